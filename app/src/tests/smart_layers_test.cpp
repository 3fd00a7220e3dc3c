// The smart-layer switch: its table, and the keyboard commands it sends to a simulated keyboard as
// the application in front, the links, the setting, the keyboard's own keys and the session change.
#include <tarnell_lib/smart_layers.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include <tarnell_lib/pellum_account.hpp>
#include <tarnell_lib/settings.hpp>

#include "desktop_support.hpp"
#include "shell_fixture.hpp"

namespace tarnell_lib::smart_layers {
namespace {

namespace fs = std::filesystem;
using tarnell_lib::testing::eventually;
using tarnell_lib::testing::FakeDesktop;
using tarnell_lib::testing::program_window;
using tlx_core::Json;

TEST(SwitchTable, EveryRow)
{
    constexpr std::uint64_t G = 7;
    struct Case {
        char const* name;
        std::optional<InForce> record;
        std::optional<std::uint8_t> wanted;
        bool force;
        Transition want;
    };
    std::string const back = "Smart layers: back to the keyboard's own layer";
    for (auto const& c : std::vector<Case> {
             { "in force, nothing wanted", InForce { G, 2 }, std::nullopt, false, { { { 0, 2 } }, std::nullopt, back } },
             { "in force, another wanted", InForce { G, 2 }, 3, false, { { { 0, 2 }, { 1, 3 } }, InForce { G, 3 }, "Smart layers: layer 3 for app" } },
             { "in force, the same wanted", InForce { G, 2 }, 2, false, { {}, InForce { G, 2 }, std::nullopt } },
             { "in force, the same wanted, forced", InForce { G, 2 }, 2, true, { { { 1, 2 } }, InForce { G, 2 }, std::nullopt } },
             { "empty, nothing wanted", std::nullopt, std::nullopt, true, { {}, std::nullopt, std::nullopt } },
             { "stale, nothing wanted", InForce { G - 1, 4 }, std::nullopt, false, { {}, InForce { G - 1, 4 }, std::nullopt } },
             { "empty, a layer wanted", std::nullopt, 5, false, { { { 1, 5 } }, InForce { G, 5 }, "Smart layers: layer 5 for app" } },
             { "stale, a layer wanted", InForce { G - 1, 4 }, 4, false, { { { 1, 4 } }, InForce { G, 4 }, "Smart layers: layer 4 for app" } },
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide(c.record, G, c.wanted, c.force, "app"), c.want);
    }
}

class SwitchTest : public tarnell_lib::testing::ShellTest {
protected:
    SwitchTest()
    {
        backends.desktop = desktop;
        backends.catalog.data_dirs = { dir / "share" };
        for (auto const* name : { "editor", "viewer", "notes", "plain" }) {
            fs::create_directories(dir / "share/applications");
            std::ofstream(dir / "share/applications" / (std::string(name) + ".desktop"))
                << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=/opt/" << name << "\n";
        }
    }

    void show(std::string const& name) { desktop->show(program_window("/opt/" + name)); }

    /// The smart-layer commands the keyboard has received, as [engage, layer].
    std::vector<LayerCommand> layer_commands() const
    {
        std::vector<LayerCommand> found;
        for (auto const& write : bus->keyboard(device)->host_writes()) {
            if (write.size() > 3 && write[1] == 0x04)
                found.push_back({ write[2], write[3] });
        }
        return found;
    }

    /// Waits for the keyboard to have received exactly these commands in all.
    void expect_commands(std::vector<LayerCommand> const& want)
    {
        eventually([&] { return layer_commands().size() >= want.size(); }, std::chrono::seconds(5));
        // A further command, if one were coming, would have been sent with the ones awaited.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(layer_commands(), want);
    }

    std::vector<std::string> switch_lines() const
    {
        std::vector<std::string> lines;
        for (auto const& entry : log.with_target("tarnell::keyboard")) {
            if (entry.message.starts_with("Smart layers"))
                lines.push_back(entry.message);
        }
        return lines;
    }

    void connect()
    {
        auto handshakes = handshake_count();
        ASSERT_TRUE(call("connect_device", Json { { "id", "usb:0" } }).ok);
        ASSERT_TRUE(eventually([&] { return handshake_count() > handshakes; }));
    }

    std::size_t handshake_count() const
    {
        std::size_t count = 0;
        for (auto const& event : payloads("connection-event"))
            count += event.is_object() && event.contains("Handshake");
        return count;
    }

    void keyboard_sends(std::uint8_t code) { bus->keyboard(device)->send_raw({ code }); }

    std::shared_ptr<FakeDesktop> desktop { std::make_shared<FakeDesktop>() };
    std::uint32_t device { 0 };
};

TEST_F(SwitchTest, TheKeyboardFollowsTheApplicationInFront)
{
    start();
    call("link_smart_layer", Json { { "layer", 2 }, { "app", "editor" }, { "name", "Editor" } });
    call("link_smart_layer", Json { { "layer", 3 }, { "app", "viewer" } });
    call("link_smart_layer", Json { { "layer", 2 }, { "app", "notes" } });
    call("link_smart_layer", Json { { "layer", 0 }, { "app", "plain" } });
    call("set_smart_layers_enabled", Json { { "enabled", true } });
    device = bus->plug({ .vid = 0x3297, .pid = 0x1977, .serial = "S1", .bus = 1, .ports = { 1 } });
    ASSERT_TRUE(eventually([&] { return app->try_state<device::DeviceMap>()->size() == 1; }));

    // Nothing is sent while no keyboard is ready; the handshake engages the wanted layer.
    show("editor");
    ASSERT_TRUE(eventually([&] { return payloads("active-app").size() == 1; }));
    connect();
    expect_commands({ { 1, 2 } });

    show("viewer"); // 2 → 3
    expect_commands({ { 1, 2 }, { 0, 2 }, { 1, 3 } });
    show("plain"); // a link to layer 0 is no link
    expect_commands({ { 1, 2 }, { 0, 2 }, { 1, 3 }, { 0, 3 } });
    show("editor");
    show("notes"); // both on layer 2: nothing
    expect_commands({ { 1, 2 }, { 0, 2 }, { 1, 3 }, { 0, 3 }, { 1, 2 } });
    EXPECT_EQ(switch_lines(), (std::vector<std::string> {
                                  "Smart layers: layer 2 for editor",
                                  "Smart layers: layer 3 for viewer",
                                  "Smart layers: back to the keyboard's own layer",
                                  "Smart layers: layer 2 for editor",
                              }));
    // The lines are made under the connection and switch locks; the page hears them all the same.
    auto heard = payloads("log-entry");
    EXPECT_TRUE(std::ranges::any_of(heard, [](Json const& entry) { return entry["message"] == "Smart layers: layer 3 for viewer"; }));

    // The keyboard's trigger sends the layer in force again, without a log line; its toggle turns
    // the setting off (releasing the layer) and on again.
    keyboard_sends(0x0A);
    expect_commands({ { 1, 2 }, { 0, 2 }, { 1, 3 }, { 0, 3 }, { 1, 2 }, { 1, 2 } });
    keyboard_sends(0x09);
    expect_commands({ { 1, 2 }, { 0, 2 }, { 1, 3 }, { 0, 3 }, { 1, 2 }, { 1, 2 }, { 0, 2 } });
    EXPECT_FALSE(app->try_state<settings::SettingsStore>()->get().smart_layers.enabled);
    keyboard_sends(0x09);
    auto commands = std::vector<LayerCommand> { { 1, 2 }, { 0, 2 }, { 1, 3 }, { 0, 3 }, { 1, 2 }, { 1, 2 }, { 0, 2 }, { 1, 2 } };
    expect_commands(commands);
    auto told = payloads("smart-layers");
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0]["enabled"], false);
    EXPECT_EQ(told[1], Json::parse(R"({"enabled":true,"links":[{"layer":2,"app":"editor","name":"Editor"},
        {"layer":3,"app":"viewer"},{"layer":2,"app":"notes"},{"layer":0,"app":"plain"}]})"));
    auto lines = switch_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()), (std::vector<std::string> {
                                                                            "Smart layers turned off from the keyboard",
                                                                            "Smart layers: back to the keyboard's own layer",
                                                                            "Smart layers turned on from the keyboard",
                                                                            "Smart layers: layer 2 for notes",
                                                                        }));

    // A private layout gets no smart layer; once it loads again the layer comes back.
    auto private_layouts = app->try_state<pellum_account::PrivateLayouts>();
    private_layouts->mark("sim01", true);
    apply_smart_layer(*app, false);
    commands.push_back({ 0, 2 });
    expect_commands(commands);
    private_layouts->mark("sim01", false);
    apply_smart_layer(*app, false);
    commands.push_back({ 1, 2 });
    expect_commands(commands);

    // Unlinking the application in front releases its layer; a requested disconnect releases the
    // layer in force before the session closes.
    call("unlink_smart_layer", Json { { "app", "notes" } });
    commands.push_back({ 0, 2 });
    expect_commands(commands);
    show("editor");
    commands.push_back({ 1, 2 });
    expect_commands(commands);
    call("disconnect_device");
    commands.push_back({ 0, 2 });
    expect_commands(commands);
    EXPECT_EQ(app->try_state<SmartLayerSwitch>()->in_force(), std::nullopt);
}

TEST_F(SwitchTest, ALayerLeftOnALostSessionIsNeverReleasedOnTheNext)
{
    start();
    call("link_smart_layer", Json { { "layer", 4 }, { "app", "editor" } });
    call("set_smart_layers_enabled", Json { { "enabled", true } });
    device = bus->plug({ .vid = 0x3297, .pid = 0x1977, .serial = "S2", .bus = 1, .ports = { 1 } });
    ASSERT_TRUE(eventually([&] { return app->try_state<device::DeviceMap>()->size() == 1; }));
    show("editor");
    connect();
    expect_commands({ { 1, 4 } });
    auto const first = app->try_state<SmartLayerSwitch>()->in_force();
    ASSERT_TRUE(first.has_value());

    // The link fails under the session: nothing can be released, and the record stays behind.
    bus->keyboard(device)->disconnect();
    ASSERT_TRUE(eventually([&] { return call("get_connection").value["status"] == "Disconnected"; }));
    EXPECT_EQ(app->try_state<SmartLayerSwitch>()->in_force(), first);

    bus->keyboard(device)->reconnect();
    connect();
    expect_commands({ { 1, 4 }, { 1, 4 } });
    auto const second = app->try_state<SmartLayerSwitch>()->in_force();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->generation, first->generation);
    EXPECT_EQ(switch_lines(), (std::vector<std::string> { "Smart layers: layer 4 for editor", "Smart layers: layer 4 for editor" }));

    // At exit the layer is released before the session is closed.
    shut_down(*app, ExitWaits { tlx_core::system_clock() });
    expect_commands({ { 1, 4 }, { 1, 4 }, { 0, 4 } });
}

} // namespace
} // namespace tarnell_lib::smart_layers
