#include <tarnell_lib/session.hpp>

#include <thread>

#include <gtest/gtest.h>

#include <vorn_hid_proto/report.hpp>

namespace tarnell_lib::session {
namespace {

namespace hid = vorn_hid_proto;
using tlx_core::Json;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

/// Virtual time that hurries: each wait that ends with nothing to read moves it on 100 ms after
/// at most 50 ms of real time, so a wait with no answer runs out after a few such waits.
class HurryingClock final : public tlx_core::Clock {
public:
    tlx_core::Instant now() override
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    std::uint64_t unix_ms() override { return 0; }
    void sleep_for(tlx_core::Duration) override { }
    bool wait_readable(std::span<int const> descriptors, std::optional<tlx_core::Instant> deadline) override
    {
        auto& real = tlx_core::system_clock();
        if (real.wait_readable(descriptors, real.now() + 50ms))
            return true;
        std::lock_guard lock(m_mutex);
        m_now = deadline ? std::min(*deadline, m_now + 100ms) : m_now + 100ms;
        return false;
    }

private:
    std::mutex m_mutex;
    tlx_core::Instant m_now {};
};

/// A report with its code, version 1, declared length and the bytes from offset 3 on.
Bytes report(std::uint8_t code, std::uint8_t length, std::map<std::size_t, std::uint8_t> const& bytes, std::size_t size = 32)
{
    Bytes out(size, 0);
    out[0] = code;
    out[1] = 1;
    out[2] = length;
    for (auto [offset, value] : bytes)
        out[offset] = value;
    return out;
}

/// A keyboard link whose answers to each command a test scripts: the reports it sends back, parsed
/// as its worker would.
class ScriptedLink {
public:
    explicit ScriptedLink(std::map<std::uint8_t, std::vector<hid::HidEvent>> answers)
    {
        // Waited on as a real worker's events are.
        auto [event_sender, event_receiver] = tlx_core::make_channel<hid::HidEvent>(tlx_core::EventFd::create().value());
        auto [command_sender, command_receiver] = tlx_core::make_channel<hid::HidCommand>();
        // The worker is played by the responder below; the handle's own thread only carries the stop.
        m_link.emplace(std::move(event_receiver), std::move(command_sender), std::jthread([](std::stop_token) { }));
        m_responder = std::thread([answers = std::move(answers), events = std::move(event_sender), commands = std::move(command_receiver),
                                      this]() mutable {
            for (;;) {
                auto next = commands.recv_timeout(5ms);
                if (auto* command = std::get_if<hid::HidCommand>(&next)) {
                    {
                        std::lock_guard lock(m_mutex);
                        m_commands.push_back(command->id);
                    }
                    for (auto const& event : answers[command->id])
                        events.send(event);
                } else if (std::get<tlx_core::RecvStatus>(next) == tlx_core::RecvStatus::Disconnected) {
                    return;
                }
            }
        });
    }
    ~ScriptedLink()
    {
        m_link.reset();
        m_responder.join();
    }

    /// The worker has ended: nothing arrives any more.
    void end() { m_link->thread.request_stop(); }

    /// Runs the job as the session thread would; answers the Sample, if one was sent.
    std::optional<battery::Sample> run(std::uint64_t t = 1234)
    {
        auto [reply, replies] = tlx_core::make_channel<battery::Sample>();
        HurryingClock clock;
        connection::JobContext context { *m_link, clock, std::nullopt, std::nullopt,
            [this](hid::HidEvent event) { forwarded.push_back(hid::event_name(event)); } };
        {
            // Dropping the job after its run closes the reply channel, as the session thread does.
            auto command = battery_sample_job(battery::SampleRequest { std::move(reply), t });
            std::get<connection::SessionCommand::Job>(command.value)(context);
        }
        auto answer = replies.try_recv();
        if (auto* sample = std::get_if<battery::Sample>(&answer))
            return *sample;
        EXPECT_EQ(std::get<tlx_core::RecvStatus>(answer), tlx_core::RecvStatus::Disconnected) << "the reply channel is closed";
        return std::nullopt;
    }

    std::vector<std::uint8_t> commands() const
    {
        std::lock_guard lock(m_mutex);
        return m_commands;
    }

    std::vector<std::string_view> forwarded;

private:
    std::optional<vorn_core::hid::HidLinkHandle> m_link;
    std::thread m_responder;
    mutable std::mutex m_mutex;
    std::vector<std::uint8_t> m_commands;
};

std::vector<hid::HidEvent> parsed(Bytes const& bytes)
{
    auto result = hid::parse_report(bytes);
    return result.event ? std::vector<hid::HidEvent> { *result.event } : std::vector<hid::HidEvent> {};
}

TEST(BatterySample, FromReportBytesToTheSample)
{
    // Every boundary of the table: kept at the edge, absent just past it.
    auto const edges_status = report(0x0D, 29,
        { { 3, 100 }, { 4, 0x83 }, { 5, 2 }, { 6, 101 }, { 7, 0x03 }, { 8, 7 }, { 14, 0xF4 }, { 15, 0x01 }, { 18, 4 } });
    auto const edges_charge = report(0x0E, 28,
        { { 3, 4 }, { 8, 0x00 }, { 9, 0x80 }, { 10, 0xFD }, { 11, 0xFF }, { 12, 0xFE }, { 13, 0xFF }, { 14, 0xFF }, { 15, 0x00 },
            { 16, 0xFF }, { 17, 3 }, { 18, 0x3C }, { 19, 0x0F }, { 20, 0x00 }, { 21, 0x80 }, { 22, 0xDD }, { 23, 0xFF }, { 24, 0xFF },
            { 25, 0xFF }, { 26, 90 }, { 28, 1 }, { 29, 0xFF }, { 30, 5 } });
    struct Case {
        char const* name;
        Bytes status;
        Bytes charge;
        char const* want;
    };
    Case const cases[] = {
        { "boundaries", edges_status, edges_charge,
            R"({"t":1234,"left":{"soc":100,"current_ma":0,"tte_min":65533,"chg_error":0,"chg_sensor":0,"source":"esb","charging":true,"vbus":true},)"
            R"("right":{"voltage_mv":3900,"temp_cdeg":-35,"ttf_min":90,"chg_status":1,"source":"wired"},)"
            R"("usb":{"charge_limit_ma":500,"charge_state":"state 4"}})" },
        { "a status record cut short before byte 14, no charge telemetry", report(0x0D, 10, { { 3, 50 }, { 4, 0x80 }, { 5, 1 }, { 6, 0xFF }, { 8, 0 }, { 18, 3 } }), {},
            R"({"t":1234,"left":{"soc":50,"source":"nrf","charging":false,"vbus":false},"right":{"source":"unknown"},"usb":{},)"
            R"("errors":["charge telemetry: no reply"]})" },
        { "charge state full, charge current kept, a record of version 2 is no answer",
            report(0x0D, 29, { { 3, 0xFF }, { 6, 0xFF }, { 5, 9 }, { 8, 9 }, { 16, 0x2C }, { 17, 0x01 }, { 18, 3 } }),
            Bytes { 0x0E, 2, 28, 1, 0x3C, 0x0F },
            R"({"t":1234,"left":{},"right":{},"usb":{"charge_current_ma":300,"charge_state":"full"},"errors":["charge telemetry: no reply"]})" },
        { "charge state none, a charge telemetry that declares no bytes",
            report(0x0D, 29, { { 3, 0xFF }, { 6, 0xFF }, { 5, 9 }, { 8, 9 }, { 18, 0xFF } }), report(0x0E, 0, { { 3, 1 }, { 4, 1 } }),
            R"({"t":1234,"left":{},"right":{},"usb":{}})" },
        { "neither answers", {}, {}, R"({"t":1234,"left":{},"right":{},"errors":["telemetry: no reply","charge telemetry: no reply"]})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link({ { 0x0D, parsed(c.status) }, { 0x0E, parsed(c.charge) } });
        auto sample = link.run();
        ASSERT_TRUE(sample);
        EXPECT_EQ(tlx_core::compact(battery::to_json(*sample)), c.want);
        EXPECT_EQ(link.commands(), (std::vector<std::uint8_t> { 0x0D, 0x0E })) << "the charge telemetry is asked for even without a status";
    }
}

TEST(BatterySample, EveryEventReadGoesOnToTheSession)
{
    auto const status = hid::parse_report(report(0x0D, 29, { { 3, 40 } })).event.value();
    auto const charge = hid::parse_report(report(0x0E, 28, { { 3, 1 } })).event.value();
    // A status record that comes late, during the charge telemetry's wait, is handed on but not used.
    ScriptedLink link({ { 0x0D, { hid::Layer { 2 } } }, { 0x0E, { hid::Key { 1, 2, true }, status, charge } } });
    auto sample = link.run();
    ASSERT_TRUE(sample);
    EXPECT_EQ(link.forwarded, (std::vector<std::string_view> { "Layer", "Key", "Status", "HalfStatus" }));
    EXPECT_EQ(sample->errors, (std::vector<std::string> { "telemetry: no reply" }));
    EXPECT_FALSE(sample->usb);
    EXPECT_EQ(sample->left.soc, std::nullopt);
    EXPECT_EQ(sample->left.source, battery::HalfSource::Nrf);
}

TEST(BatterySample, ALinkThatClosesMidJobSendsNothing)
{
    auto const status = hid::parse_report(report(0x0D, 29, { { 3, 40 } })).event.value();
    {
        SCOPED_TRACE("the worker's Closed event");
        ScriptedLink link({ { 0x0D, { status } }, { 0x0E, { hid::Closed {} } } });
        EXPECT_FALSE(link.run());
        EXPECT_EQ(link.forwarded, (std::vector<std::string_view> { "Status", "Closed" }));
    }
    {
        SCOPED_TRACE("the worker ended without a word");
        ScriptedLink link(std::map<std::uint8_t, std::vector<hid::HidEvent>> {});
        link.end();
        EXPECT_FALSE(link.run());
        EXPECT_EQ(std::ranges::count(link.commands(), 0x0E), 0) << "stopped at once, nothing more asked";
    }
}

} // namespace
} // namespace tarnell_lib::session
