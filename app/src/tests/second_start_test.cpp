#include <tarnell_lib/deep_link.hpp>

#include <gtest/gtest.h>

#include <tarnell_platform/link_scheme.hpp>

#include "shell_fixture.hpp"

namespace tarnell_lib {
namespace {

using tarnell_platform::WindowOp;
constexpr char const* kLink = "tarnell://flash?geometry=corvane&layout=Ab_1&revision=r-2";

class SecondStartTest : public testing::ShellTest {
protected:
    void start_with(std::vector<std::string> arguments)
    {
        // The arguments are set before the plugins' init and start() run, so a link among them is
        // there when start-up looks.
        app->set_arguments(arguments);
        // As the shell does when it is built: the plugins first, in their order.
        for (auto const& plugin : plugins()) {
            if (plugin.init) {
                ASSERT_TRUE(plugin.init(*app).has_value()) << plugin.name;
            }
        }
        start();
    }

    // Counts the flash-link events emitted so far.
    std::size_t flash_links() const
    {
        auto events = app->events();
        return static_cast<std::size_t>(std::ranges::count(events, "flash-link", &tarnell_platform::EmittedEvent::name));
    }
};

TEST_F(SecondStartTest, TheStartUpLinkWaitsForTheInterface)
{
    start_with({ "/usr/bin/tarnell", kLink });
    // Start-up writes the app's desktop entry under the test's data directory.
    EXPECT_TRUE(std::filesystem::exists(dir / "data/applications/io.brivane.tarnell.desktop"));
    EXPECT_EQ(flash_links(), 1u);
    EXPECT_EQ(call("take_flash_link").value, "tarnell://flash?geometry=corvane&layout=Ab_1&revision=r-2");
    // take_flash_link hands the link out once, and a second call gives null.
    EXPECT_EQ(call("take_flash_link").value, nullptr);
}

TEST_F(SecondStartTest, ASecondStartHandsOverItsLinkAndBringsTheWindowForward)
{
    start_with({ "/usr/bin/tarnell" });
    // Only window operations after this point are compared.
    auto const ops_before = app->window_ops().size();

    app->second_start({ "/usr/bin/tarnell" });
    EXPECT_EQ(flash_links(), 0u);
    auto ops = app->window_ops();
    EXPECT_EQ(std::vector<WindowOp>(ops.begin() + static_cast<std::ptrdiff_t>(ops_before), ops.end()),
              (std::vector<WindowOp> { { "main", "show" }, { "main", "unminimize" }, { "main", "set-focus" } }));

    // The geometry value "nope" makes the link ignored: no event is sent and a log line names it.
    app->second_start({ "/usr/bin/tarnell", "tarnell://flash?geometry=nope&layout=a&revision=b" });
    EXPECT_EQ(flash_links(), 0u);
    EXPECT_EQ(log.with_target("tarnell::app").back().message, "Ignored a tarnell:// link");

    app->second_start({ "/usr/bin/tarnell", kLink });
    EXPECT_EQ(flash_links(), 1u);
    EXPECT_EQ(call("take_flash_link").value, "tarnell://flash?geometry=corvane&layout=Ab_1&revision=r-2");
}

TEST_F(SecondStartTest, AWindowThatWillNotShowIsLogged)
{
    start_with({ "/usr/bin/tarnell" });
    app->fail_next("main", "unminimize", "the window is gone");
    app->second_start({ "/usr/bin/tarnell" });
    auto entry = log.with_target("tarnell::app").back();
    EXPECT_EQ(entry.message, "Couldn't bring the window to the front");
    EXPECT_EQ(entry.detail, "the window is gone");
    // When unminimize fails, focus is not attempted afterwards.
    EXPECT_NE(app->window_ops().back().op, "set-focus");
}

} // namespace
} // namespace tarnell_lib
