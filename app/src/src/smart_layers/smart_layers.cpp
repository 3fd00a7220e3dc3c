#include <tarnell_lib/smart_layers.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <tarnell_lib/appwatch.hpp>
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/logs.hpp>
#include <tarnell_lib/pellum_account.hpp>
#include <tarnell_lib/settings.hpp>

namespace tarnell_lib::smart_layers {

namespace {

constexpr char kKeyboardTarget[] = "tarnell::keyboard";
constexpr std::uint8_t kEngage = 0x01;
constexpr std::uint8_t kRelease = 0x00;

void push_keyboard_entry(std::string message)
{
    logs::push_log_entry(logs::LogEntry::make(logs::LogLevel::Info, kKeyboardTarget, std::move(message)));
}

std::string engaged_text(std::uint8_t layer, std::string const& active_id)
{
    return fmt::format("Smart layers: layer {} for {}", layer, active_id);
}

} // namespace

std::optional<InForce> SmartLayerSwitch::take()
{
    return m_in_force.with_locked([](auto& in_force) { return std::exchange(in_force, std::nullopt); });
}

std::optional<InForce> SmartLayerSwitch::in_force() const
{
    return m_in_force.with_locked([](auto const& in_force) { return in_force; });
}

Transition decide(std::optional<InForce> const& record, std::uint64_t generation, std::optional<std::uint8_t> wanted, bool force,
    std::string const& active_id)
{
    // A record of an earlier session is stale: that keyboard session is gone, and nothing is released for it.
    auto const current = record && record->generation == generation ? record : std::nullopt;
    if (!current) {
        if (!wanted)
            return { {}, record, std::nullopt };
        return { { { kEngage, *wanted } }, InForce { generation, *wanted }, engaged_text(*wanted, active_id) };
    }
    if (!wanted)
        return { { { kRelease, current->layer } }, std::nullopt, "Smart layers: back to the keyboard's own layer" };
    if (*wanted != current->layer)
        return { { { kRelease, current->layer }, { kEngage, *wanted } }, InForce { generation, *wanted }, engaged_text(*wanted, active_id) };
    if (force)
        return { { { kEngage, *wanted } }, current, std::nullopt };
    return { {}, current, std::nullopt };
}

void apply_smart_layer(tarnell_platform::AppHandle& app, bool force)
{
    auto settings = app.try_state<settings::SettingsStore>();
    auto watch = app.try_state<appwatch::AppWatch>();
    auto connection = app.try_state<connection::ConnectionState>();
    auto layers = app.try_state<SmartLayerSwitch>();
    if (!settings || !watch || !connection || !layers)
        return;

    // Every input is copied under its own lock, one after another, before the connection lock.
    auto const active = watch->active();
    bool is_private = false;
    if (auto private_layouts = app.try_state<pellum_account::PrivateLayouts>()) {
        auto snapshot = connection->snapshot();
        is_private = snapshot.handshake && private_layouts->contains(snapshot.handshake->layout_id);
    }
    auto const smart = settings->get().smart_layers;

    std::optional<std::uint8_t> wanted;
    if (active && smart.enabled) {
        auto link = std::ranges::find(smart.links, *active, &settings::SmartLayerLink::app);
        // A link to layer 0 means the keyboard's own layer.
        if (link != smart.links.end() && link->layer != 0 && !is_private)
            wanted = link->layer;
    }

    // Deciding and sending under the connection and switch locks keeps two evaluations from
    // interleaving their commands, so the record always matches the last command sent.
    connection->with_locked([&](connection::ConnectionRecord& record) {
        if (record.snapshot.status != connection::ConnectionStatus::Ready || !record.live)
            return;
        auto const generation = record.session_generation;
        layers->with_locked([&](std::optional<InForce>& in_force) {
            auto transition = decide(in_force, generation, wanted, force, active.value_or(std::string {}));
            if (record.live->commands) {
                for (auto const& command : transition.commands)
                    connection::send_session_command(*record.live->commands, command);
            }
            in_force = transition.after;
            // Added under both locks; the log sink only queues the page's event, it never waits.
            if (transition.log)
                push_keyboard_entry(*transition.log);
        });
    });
}

void release_smart_layer(tarnell_platform::AppHandle& app)
{
    auto connection = app.try_state<connection::ConnectionState>();
    auto layers = app.try_state<SmartLayerSwitch>();
    if (!connection || !layers)
        return;
    // Lock order: the connection state before the switch.
    connection->with_locked([&](connection::ConnectionRecord& record) {
        if (record.snapshot.status != connection::ConnectionStatus::Ready || !record.live)
            return;
        auto const generation = record.session_generation;
        auto taken = layers->take();
        if (taken && taken->generation == generation && record.live->commands)
            connection::send_session_command(*record.live->commands, { kRelease, taken->layer });
    });
}

void toggle_smart_layers_from_keyboard(tarnell_platform::AppHandle& app)
{
    auto settings = app.try_state<settings::SettingsStore>();
    if (!settings)
        return;
    // Read and flipped under one write lock: two toggles in a row always come back to the start.
    auto changed = settings->update([](settings::Settings& record) { record.smart_layers.enabled = !record.smart_layers.enabled; });
    push_keyboard_entry(fmt::format("Smart layers turned {} from the keyboard", changed.smart_layers.enabled ? "on" : "off"));
    app.emit("smart-layers", settings::to_json(changed.smart_layers));
    apply_smart_layer(app, false);
}

void on_session_event(tarnell_platform::AppHandle& app, connection::SessionSource const&, connection::ConnectionEvent const& event)
{
    namespace events = connection::events;
    if (std::holds_alternative<connection::Handshake>(event))
        apply_smart_layer(app, false);
    else if (std::holds_alternative<events::SmartLayerToggle>(event))
        toggle_smart_layers_from_keyboard(app);
    else if (std::holds_alternative<events::SmartLayerTrigger>(event))
        apply_smart_layer(app, true);
}

} // namespace tarnell_lib::smart_layers
