/*
 * Drives one keyboard HID link from a single thread: run() loops over queued commands first, then
 * timers, then link events. When none of these is ready it blocks in the clock's wait on the
 * event, command and wake descriptors until one is readable or the next deadline passes. Every
 * link event goes through handle(), which records the handshake and protocol version, arms the
 * freeze poll on wireless links and forwards the event to the sink. A command either sends a raw
 * keyboard command or runs a job, giving it a JobContext that carries the link, clock, stop token
 * and a callback into handle(). m_stopped is the exit flag shared by all these paths: it is set
 * when the sink refuses an event or a Closed event is seen, and the loop checks it after each
 * step.
 */
#include <tlx_transport/native/session.hpp>

#include <vorn_hid_proto/commands.hpp>
#include <vorn_update/report/freeze.hpp>
#include <vorn_update/report/link.hpp>

namespace tlx_transport::native::session {

namespace hid = vorn_hid_proto;

std::expected<Session::Made, std::string> Session::create(vorn_core::hid::HidLinkHandle link, bool wireless,
    std::shared_ptr<tlx_core::Clock> clock, SessionSink sink)
{
    // The first eventfd becomes the command channel's readiness descriptor and the second is the
    // wake ring. If either cannot be created, its error text is returned and no session is built.
    auto commands_ready = tlx_core::EventFd::create();
    if (!commands_ready)
        return std::unexpected(commands_ready.error());
    auto wake = tlx_core::EventFd::create();
    if (!wake)
        return std::unexpected(wake.error());
    // The sender half goes back to the caller for posting commands. The receiver stays in the
    // session, and its descriptor is one of the three that run() waits on.
    auto [sender, receiver] = tlx_core::make_channel<SessionCommand>(std::move(*commands_ready));
    std::unique_ptr<Session> session(
        new Session(std::move(link), std::move(receiver), std::move(*wake), wireless, std::move(clock), std::move(sink)));
    return Made { std::move(session), std::move(sender) };
}

// m_clock is bound to the object owned by m_clock_owner, so the shared_ptr keeps it alive as long
// as the session. The handshake deadline starts counting from construction, not from run().
Session::Session(vorn_core::hid::HidLinkHandle link, tlx_core::Receiver<SessionCommand> commands, tlx_core::EventFd wake,
    bool wireless, std::shared_ptr<tlx_core::Clock> clock, SessionSink sink)
    : m_link(std::move(link))
    , m_commands(std::move(commands))
    , m_wake(std::move(wake))
    , m_wireless(wireless)
    , m_clock_owner(std::move(clock))
    , m_clock(*m_clock_owner)
    , m_sink(std::move(sink))
    , m_handshake_deadline(m_clock.now() + kHandshakeLimit)
{
    // Only wireless links get keep-alives. Starting the timer at now makes the first status
    // command due on the first run_timers pass.
    if (m_wireless)
        m_keep_alive = m_clock.now();
}

Session::~Session()
{
    // The owner hears of the end before the link's worker is joined.
    m_sink = nullptr;
}

void Session::send_event(SessionEvent event)
{
    // A sink that returns false no longer wants events. The session ends at the next check of
    // m_stopped instead of unwinding here.
    if (!m_sink(std::move(event)))
        m_stopped = true;
}

void Session::handle(hid::HidEvent const& event)
{
    // Once stopped, later events are dropped, so the sink sees nothing after a Closed or after it
    // refused an event.
    if (m_stopped)
        return;
    if (auto const* handshake = std::get_if<hid::Handshake>(&event))
        m_handshake = { handshake->layout_id, handshake->revision_id };
    // The version is kept for jobs through JobContext. On a wireless link each version report also
    // makes the freeze poll due at once, which is the only way a poll cleared by NoAnswer is armed
    // again.
    if (auto const* version = std::get_if<hid::ProtocolVersion>(&event)) {
        m_protocol_version = version->version;
        if (m_wireless) {
            m_freeze_poll = m_clock.now();
            // Radio info arrived with protocol 6.
            if (version->version >= 6)
                vorn_core::hid::send_command(m_link.commands, hid::command::kRadioInfo, {});
        }
    }
    // Closed is noted before forwarding and acted on after it, so the sink still receives the
    // Closed itself.
    bool const closed = std::holds_alternative<hid::Closed>(event);
    send_event(event);
    if (closed)
        m_stopped = true;
}

void Session::poll_freeze()
{
    namespace report = vorn_update::report;
    report::HidKeyboardLink link(m_link, m_clock, m_stop);
    // Reports that arrive while the blob is being read are passed to handle(), so a read does not
    // swallow keyboard events.
    auto block = report::read_blob(link, report::kFreezeBlob, report::kFreezeBlockSize, [this](hid::HidEvent event) { handle(event); });
    // If the link wrapper saw the link close but no Closed reached handle(), one Closed is
    // delivered here so the owner still hears of the end.
    if (!m_stopped && link.saw_close())
        handle(hid::Closed {});
    if (m_stopped)
        return;
    auto const now = m_clock.now();
    using Kind = report::BlobError::Kind;
    // On success or an empty blob the next poll comes after the normal period; NoAnswer disarms
    // polling; any other error retries sooner, after the retry period.
    if (block || block.error().kind == Kind::Empty)
        m_freeze_poll = now + kFreezePollPeriod;
    else if (block.error().kind == Kind::NoAnswer)
        m_freeze_poll.reset(); // only the keyboard's next protocol version makes it due again
    else
        m_freeze_poll = now + kFreezeRetryPeriod;

    // A block that fails to decode sends nothing. An empty blob is reported as nothing unread and
    // zero freezes.
    if (block) {
        if (auto decoded = report::decode_freeze_block(*block))
            send_event(FreezeBlock { decoded->unread(), decoded->freezes });
    } else if (block.error().kind == Kind::Empty) {
        send_event(FreezeBlock { false, 0 });
    }
}

void Session::run_command(SessionCommand command)
{
    // Keyboard commands go straight to the link, with no job context.
    if (auto* keyboard = std::get_if<SessionCommand::Keyboard>(&command.value)) {
        vorn_core::hid::send_command(m_link.commands, keyboard->id, keyboard->data);
        return;
    }
    // Events the job reads off the link are sent through handle(), the same way as events in the
    // main loop, and the job sees m_stop so it can give up on a stop request.
    JobContext context { m_link, m_clock, m_handshake, m_protocol_version, [this](hid::HidEvent event) { handle(event); }, m_stop };
    std::get<SessionCommand::Job>(command.value)(context);
    // A job that saw the link end without handing its Closed on: the owner still hears of it.
    if (!m_stopped && m_link.stopping())
        handle(hid::Closed {});
}

// Returns false when the session must end: either a freeze poll stopped it, or the handshake
// deadline passed with no handshake.
bool Session::run_timers()
{
    auto const now = m_clock.now();
    // The next keep-alive is due one period after the previous due time, not after now. For
    // example, if a send due at 10 s runs at 10.3 s, the next one is due at 10 s plus the period,
    // so the schedule never drifts. A loop that falls behind catches up with one send per pass.
    if (m_keep_alive && now >= *m_keep_alive) {
        vorn_core::hid::send_command(m_link.commands, hid::command::kStatus, {});
        *m_keep_alive += kKeepAlivePeriod;
    }
    if (m_freeze_poll && now >= *m_freeze_poll) {
        poll_freeze();
        if (m_stopped)
            return false;
    }
    // The clock is read again because poll_freeze may have taken time. HandshakeMissed is sent
    // once, and the loop then exits.
    if (!m_handshake && m_clock.now() >= m_handshake_deadline) {
        send_event(HandshakeMissed {});
        return false;
    }
    return true;
}

// Returns the earliest armed deadline, or nothing when none is armed. The handshake deadline
// counts only until a handshake has arrived.
std::optional<tlx_core::Instant> Session::next_deadline() const
{
    std::optional<tlx_core::Instant> next;
    auto consider = [&](std::optional<tlx_core::Instant> when) {
        if (when && (!next || *when < *next))
            next = when;
    };
    consider(m_keep_alive);
    consider(m_freeze_poll);
    if (!m_handshake)
        consider(m_handshake_deadline);
    return next;
}

/// Keyboard commands sent before the session was told to stop still go to the keyboard (a smart
/// layer released on the way out); jobs are dropped unrun.
void Session::forward_queued_commands()
{
    // Drains the queue until try_recv returns a status instead of a command, whether the queue is
    // empty or disconnected.
    for (;;) {
        auto next = m_commands.try_recv();
        auto* command = std::get_if<SessionCommand>(&next);
        if (!command)
            return;
        if (auto* keyboard = std::get_if<SessionCommand::Keyboard>(&command->value))
            vorn_core::hid::send_command(m_link.commands, keyboard->id, keyboard->data);
    }
}

void Session::run(std::stop_token stop)
{
    m_stop = std::move(stop);
    // Ringing the wake descriptor makes a blocked wait return, so a stop is noticed at once. The
    // callback is deregistered when on_stop leaves scope at return.
    std::stop_callback on_stop(m_stop, [this] { m_wake.ring(); });
    int const watched[] = { m_link.events.descriptor(), m_commands.descriptor(), m_wake.descriptor() };

    for (;;) {
        if (m_stop.stop_requested()) {
            forward_queued_commands();
            return;
        }
        // Commands take priority over timers and events. Each handled command restarts the loop,
        // so the queue is empty before timers run.
        auto command = m_commands.try_recv();
        if (auto* next = std::get_if<SessionCommand>(&command)) {
            run_command(std::move(*next));
            if (m_stopped)
                return;
            continue;
        }
        // A disconnected channel means no sender is left. The session ends without sending the
        // sink a Closed.
        if (std::get<tlx_core::RecvStatus>(command) == tlx_core::RecvStatus::Disconnected)
            return;
        if (!run_timers())
            return;
        // One event is handled per pass, and the loop then restarts, so commands queued in the
        // meantime are checked first.
        auto event = m_link.events.try_recv();
        if (auto* received = std::get_if<hid::HidEvent>(&event)) {
            handle(*received);
            if (m_stopped)
                return;
            continue;
        }
        if (std::get<tlx_core::RecvStatus>(event) == tlx_core::RecvStatus::Disconnected) {
            // The worker ended without its Closed: the link is gone all the same.
            handle(hid::Closed {});
            return;
        }
        // One wait for whichever comes first: a report, a command, the stop or the next deadline.
        m_clock.wait_readable(watched, next_deadline());
    }
}

} // namespace tlx_transport::native::session
