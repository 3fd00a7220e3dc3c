/*
 * Tests a native session by playing its keyboard over in-memory channels on a fake clock.
 * SessionRig builds a link whose events the test sends and whose written commands it reads. It
 * creates the session with a sink that forwards each event to a channel, and runs the session on
 * its own thread. Each test drives the session only through the rig (keyboard events, clock
 * advances, session commands or a stop) and then checks which commands and events come out, in
 * order.
 */
#include <tlx_transport/native/session.hpp>

#include <thread>

#include <gtest/gtest.h>

#include <vorn_hid_proto/commands.hpp>

namespace tlx_transport::native::session {
namespace {

namespace hid = vorn_hid_proto;
using namespace std::chrono_literals;

/// A session on a link the test plays the keyboard of, on virtual time: the test sends the
/// keyboard's events, reads the commands written to it and the events the session hands on.
class SessionRig {
public:
    // Builds three channels: keyboard events into the link, commands out of it, and session events
    // out of the sink. The test keeps the far end of each; `wireless` goes straight to
    // Session::create.
    explicit SessionRig(bool wireless)
    {
        auto [keyboard, events] = tlx_core::make_channel<hid::HidEvent>(tlx_core::EventFd::create().value());
        auto [commands, written] = tlx_core::make_channel<hid::HidCommand>();
        m_keyboard.emplace(std::move(keyboard));
        m_written.emplace(std::move(written));
        // The worker is played by the test; the handle's own thread only carries the stop.
        vorn_core::hid::HidLinkHandle link(std::move(events), std::move(commands), std::jthread([](std::stop_token) { }));
        auto [out, heard] = tlx_core::make_channel<SessionEvent>();
        m_heard.emplace(std::move(heard));
        // value() throws if create failed, so a session that cannot be built fails the test while
        // the rig is being constructed.
        auto made = Session::create(std::move(link), wireless, clock, [out = std::move(out)](SessionEvent event) { return out.send(std::move(event)); });
        commands_sender.emplace(std::move(made.value().commands));
        // The session moves into the thread and is reset there once run returns. This drops its
        // sink, so next_event sees Disconnected instead of waiting out its bound.
        m_thread = std::jthread([session = std::move(made->session)](std::stop_token stop) mutable {
            session->run(std::move(stop));
            session.reset();
        });
    }

    void keyboard_sends(hid::HidEvent event) { m_keyboard->send(std::move(event)); }

    /// The next command the session wrote, within a generous bound.
    std::optional<std::uint8_t> next_command()
    {
        // Anything the channel answers other than a command, whether a timeout or a closed
        // channel, becomes nullopt.
        auto next = m_written->recv_timeout(10s);
        if (auto* command = std::get_if<hid::HidCommand>(&next))
            return command->id;
        return std::nullopt;
    }

    /// The next event handed on; nothing once the session has ended and let go of its sink.
    std::optional<SessionEvent> next_event()
    {
        auto next = m_heard->recv_timeout(10s);
        if (auto* event = std::get_if<SessionEvent>(&next))
            return std::move(*event);
        // A timeout fails this expectation; only a disconnected channel is an accepted way to get
        // nothing.
        EXPECT_EQ(std::get<tlx_core::RecvStatus>(next), tlx_core::RecvStatus::Disconnected) << "no event within the bound";
        return std::nullopt;
    }

    // Only asks the thread to stop; run sees the request through the stop token it was given.
    void stop() { m_thread.request_stop(); }

    // The session is created with this clock, so advancing it here moves the session's deadlines.
    std::shared_ptr<tlx_core::FakeClock> clock { std::make_shared<tlx_core::FakeClock>() };
    // Feeds SessionCommands to the running session; resetting it closes the session's commands,
    // which ends the session.
    std::optional<tlx_core::Sender<SessionCommand>> commands_sender;

private:
    std::optional<tlx_core::Sender<hid::HidEvent>> m_keyboard;
    std::optional<tlx_core::Receiver<hid::HidCommand>> m_written;
    std::optional<tlx_core::Receiver<SessionEvent>> m_heard;
    std::jthread m_thread;
};

SessionEvent keyboard_event(hid::HidEvent event)
{
    return SessionEvent { std::move(event) };
}

TEST(Session, TheHandshakeDeadlineRunsOnTheSessionClock)
{
    SessionRig rig(false);
    // Stops 100ms short of the limit, so the next event wakes the session while its deadline is
    // still ahead, and it must pass the event on instead of reporting a miss.
    rig.clock->advance(kHandshakeLimit - 100ms);
    // Heard after the session has looked at its timers once more.
    rig.keyboard_sends(hid::Layer { 1 });
    EXPECT_EQ(rig.next_event(), keyboard_event(hid::Layer { 1 }));
    // The last 100ms reach the limit exactly; the session reports the miss and then ends.
    rig.clock->advance(100ms);
    EXPECT_EQ(rig.next_event(), SessionEvent { HandshakeMissed {} });
    EXPECT_EQ(rig.next_event(), std::nullopt) << "the session has ended";
}

TEST(Session, AWirelessBoardIsKeptAliveAskedForItsRadioAndItsFreezeBlock)
{
    SessionRig rig(true);
    EXPECT_EQ(rig.next_command(), hid::command::kStatus) << "the first keep-alive at once";
    rig.keyboard_sends(hid::Handshake { "lay01", "rev01" });
    rig.keyboard_sends(hid::ProtocolVersion { 6 });
    EXPECT_EQ(rig.next_event(), keyboard_event(hid::Handshake { "lay01", "rev01" }));
    EXPECT_EQ(rig.next_event(), keyboard_event(hid::ProtocolVersion { 6 }));
    // Once a wireless board has handshaken, it is asked for its radio info and then for its freeze
    // block, in that order.
    EXPECT_EQ(rig.next_command(), hid::command::kRadioInfo);
    EXPECT_EQ(rig.next_command(), hid::command::kBlobChunk);
    rig.keyboard_sends(hid::BlobChunk { 0, hid::kBlobNoSuchBlob, 0, 0, {} });
    EXPECT_EQ(rig.next_event(), SessionEvent(FreezeBlock { false, 0 })) << "no block: nothing unread";

    rig.clock->advance(kKeepAlivePeriod);
    EXPECT_EQ(rig.next_command(), hid::command::kStatus);
    // Brings the total advance since the first poll to kFreezePollPeriod. Keep-alives may fall due
    // along the way, so status commands are skipped until the poll appears.
    rig.clock->advance(kFreezePollPeriod - kKeepAlivePeriod);
    std::optional<std::uint8_t> command;
    do
        command = rig.next_command();
    while (command == hid::command::kStatus);
    EXPECT_EQ(command, hid::command::kBlobChunk) << "the next poll, after the keep-alives due by then";
}

TEST(Session, JobsReadAnswersAndHandOnTheRest)
{
    SessionRig rig(false);
    rig.keyboard_sends(hid::Handshake { "lay01", "rev01" });
    EXPECT_TRUE(rig.next_event());
    using Reply = std::pair<Answer, std::optional<std::string>>;
    auto [reply, replies] = tlx_core::make_channel<Reply>();
    // The job gets the link through its context: it writes its own Status command and waits up to
    // 600ms for the answer.
    rig.commands_sender->send(SessionCommand { SessionCommand::Job { [reply](JobContext& context) {
        vorn_core::hid::send_command(context.link.commands, hid::command::kStatus, {});
        std::optional<hid::Status> status;
        auto answer = wait_for_answer(context, status, 600ms);
        reply.send({ answer, context.handshake ? std::optional(context.handshake->first) : std::nullopt });
    } } });
    EXPECT_EQ(rig.next_command(), hid::command::kStatus);
    rig.keyboard_sends(hid::Layer { 3 });
    rig.keyboard_sends(hid::Status {});
    auto answered = replies.recv_timeout(10s);
    ASSERT_TRUE(std::holds_alternative<Reply>(answered));
    // The Layer that arrives first is not the answer, so the job keeps waiting until the Status
    // comes. It also sees the handshake the session took earlier.
    EXPECT_EQ(std::get<Reply>(answered), (Reply { Answer::Kept, "lay01" }));
    EXPECT_EQ(rig.next_event(), keyboard_event(hid::Layer { 3 })) << "read by the job, handled by the session";
    EXPECT_EQ(rig.next_event(), keyboard_event(hid::Status {}));
}

TEST(Session, EndsAtOnceOnAStopTheLinksEndOrItsCommandsClosing)
{
    {
        SCOPED_TRACE("a stop, with no deadline ahead: the keyboard command sent before it still goes out");
        SessionRig rig(false);
        rig.keyboard_sends(hid::Handshake { "lay01", "rev01" });
        EXPECT_TRUE(rig.next_event());
        // Queued before the stop, this command must still be written before the session ends.
        rig.commands_sender->send(SessionCommand { SessionCommand::Keyboard { hid::command::kSmartLayer, { 1, 2 } } });
        rig.stop();
        EXPECT_EQ(rig.next_command(), hid::command::kSmartLayer);
        EXPECT_EQ(rig.next_event(), std::nullopt);
    }
    {
        SCOPED_TRACE("the link's end");
        SessionRig rig(false);
        rig.keyboard_sends(hid::Closed {});
        EXPECT_EQ(rig.next_event(), keyboard_event(hid::Closed {}));
        EXPECT_EQ(rig.next_event(), std::nullopt);
    }
    {
        SCOPED_TRACE("the commands closing");
        SessionRig rig(false);
        // Dropping the only sender closes the session's commands, and the session ends with no
        // event handed on.
        rig.commands_sender.reset();
        EXPECT_EQ(rig.next_event(), std::nullopt);
    }
}

} // namespace
} // namespace tlx_transport::native::session
