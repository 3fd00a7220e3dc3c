// The keyboard session: the thread that owns a live keyboard's report link, answers its handshake
// within a deadline, keeps a wireless board alive, polls its freeze block, asks for its radio info
// and runs the jobs its owner hands it, waiting once each turn for whatever comes first.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tlx_core/channel.hpp>
#include <tlx_core/clock.hpp>
#include <tlx_core/event_fd.hpp>
#include <vorn_core/hid/link.hpp>
#include <vorn_hid_proto/report.hpp>
#include <vorn_update/report/link.hpp>

namespace tlx_transport::native::session {

inline constexpr auto kHandshakeLimit = std::chrono::seconds(5);
inline constexpr auto kKeepAlivePeriod = std::chrono::seconds(5);
inline constexpr auto kFreezePollPeriod = std::chrono::seconds(60);
inline constexpr auto kFreezeRetryPeriod = std::chrono::seconds(10);

/// What a job running on the session thread is given.
struct JobContext {
    vorn_core::hid::HidLinkHandle& link;
    /// The session's clock, which the job's own deadlines run on.
    tlx_core::Clock& clock;
    std::optional<std::pair<std::string, std::string>> handshake; // layout id, revision id
    std::optional<std::uint8_t> protocol_version;
    /// Hands an event the job read but does not want to the session's normal handling.
    std::function<void(vorn_hid_proto::HidEvent)> forward;
    /// The session's stop: a job's waits end on it, so that a stopping session is not held by
    /// a job's reads.
    std::stop_token stop {};
};

/// A keyboard command to write, or a job to run on the session thread.
struct SessionCommand {
    struct Keyboard {
        std::uint8_t id { 0 };
        std::vector<std::uint8_t> data;
    };
    using Job = std::function<void(JobContext&)>;
    std::variant<Keyboard, Job> value;
};

/// The freeze block's news: whether an unread record is there, and how many freezes it counts.
struct FreezeBlock {
    bool unread { false };
    std::uint8_t freezes { 0 };
    bool operator==(FreezeBlock const&) const = default;
};
/// No handshake came within kHandshakeLimit of the start; the session has ended.
struct HandshakeMissed {
    bool operator==(HandshakeMissed const&) const = default;
};

/// What the session hands its owner: every keyboard event it read (a `Closed` one when the link
/// ended under it, after which nothing follows), the freeze block's news, or the missed handshake.
using SessionEvent = std::variant<vorn_hid_proto::HidEvent, FreezeBlock, HandshakeMissed>;

/// Takes each event on the session thread; false once nobody listens, which ends the session.
/// Dropped on the session thread when the session ends.
using SessionSink = std::function<bool(SessionEvent)>;

/**
 * A session's record; only the thread running run() touches it. Dropping it lets go of the sink,
 * then stops and joins the link's worker.
 *
 *   auto made = TLX_TRY(Session::create(std::move(link), wireless, clock, sink));
 *   std::jthread thread([session = std::move(made.session)](std::stop_token stop) { session->run(stop); });
 *   made.commands.send(SessionCommand { SessionCommand::Keyboard { command::kStatus, {} } });
 */
class Session {
public:
    struct Made {
        std::unique_ptr<Session> session;
        /// Dropping the last sender ends the session's run.
        tlx_core::Sender<SessionCommand> commands;
    };
    /// The handshake's deadline starts now, not when run() does. Fails only when the system has
    /// no descriptor left; the text says why.
    static std::expected<Made, std::string> create(vorn_core::hid::HidLinkHandle link, bool wireless,
        std::shared_ptr<tlx_core::Clock> clock, SessionSink sink);

    ~Session();
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    /// Runs until the link closes, the handshake is missed, the commands close, the sink stops
    /// listening or `stop` is asked; keyboard commands queued before a stop still go out.
    void run(std::stop_token stop);

private:
    Session(vorn_core::hid::HidLinkHandle link, tlx_core::Receiver<SessionCommand> commands, tlx_core::EventFd wake,
        bool wireless, std::shared_ptr<tlx_core::Clock> clock, SessionSink sink);

    void send_event(SessionEvent event);
    void handle(vorn_hid_proto::HidEvent const& event);
    void run_command(SessionCommand command);
    /// Sends what is due by now; false once the session is over.
    bool run_timers();
    std::optional<tlx_core::Instant> next_deadline() const;
    void poll_freeze();
    void forward_queued_commands();

    vorn_core::hid::HidLinkHandle m_link;
    tlx_core::Receiver<SessionCommand> m_commands;
    tlx_core::EventFd m_wake; // rung by a stop
    bool m_wireless;
    std::shared_ptr<tlx_core::Clock> m_clock_owner; // sessions can outlive whoever set the clock
    tlx_core::Clock& m_clock;
    SessionSink m_sink;
    tlx_core::Instant m_handshake_deadline;
    std::optional<tlx_core::Instant> m_keep_alive;
    std::optional<tlx_core::Instant> m_freeze_poll;
    std::optional<std::pair<std::string, std::string>> m_handshake;
    std::optional<std::uint8_t> m_protocol_version;
    bool m_stopped { false };
    std::stop_token m_stop;
};

/**
 * A job's wait for the keyboard's answer: the link's events until one of type `Record` arrives
 * or `limit` passes on the session's clock. Every event read, the answer among them, goes on to
 * the session; the answer is kept in `kept`.
 *
 *   vorn_core::hid::send_command(context.link.commands, command::kStatus, {});
 *   std::optional<vorn_hid_proto::Status> status;
 *   if (wait_for_answer(context, status, 600ms) == Answer::LinkClosed) return;
 */
enum class Answer {
    Kept,
    NoReply,
    LinkClosed,
};

template <typename Record>
Answer wait_for_answer(JobContext& context, std::optional<Record>& kept, tlx_core::Duration limit)
{
    vorn_update::report::HidKeyboardLink link(context.link, context.clock, context.stop);
    auto const deadline = context.clock.now() + limit;
    for (;;) {
        auto event = link.receive_until(deadline);
        if (!event)
            return event.error() == vorn_update::report::Silence::TimedOut ? Answer::NoReply : Answer::LinkClosed;
        bool const ended = std::holds_alternative<vorn_hid_proto::Closed>(*event);
        bool answered = false;
        if (auto const* record = std::get_if<Record>(&*event)) {
            kept = *record;
            answered = true;
        }
        context.forward(std::move(*event));
        if (ended)
            return Answer::LinkClosed;
        if (answered)
            return Answer::Kept;
    }
}

} // namespace tlx_transport::native::session
