// The connection's queue on its way out: the sending role, sending the queue one event at a time,
// and a close's wait for its own Closed.
#include <tarnell_lib/connection.hpp>

#include <chrono>

#include "connection/internal.hpp"

namespace tarnell_lib::connection {

using detail::backends_of;
using detail::guarded;
using detail::kLog;
using detail::state_of;

namespace {

// A sender never waits for the main loop, so a close waits only for the steps of the events
// queued before its own; short all the same, as a close on the main loop holds the window.
constexpr auto kSentWaitLimit = std::chrono::milliseconds(500);
constexpr auto kSentWaitPoll = std::chrono::milliseconds(5);

/// True on a thread while it sends the connection's queued events.
thread_local bool t_sending = false;

/// Hands the sending role back however the sending ends: kept by a thread that threw, it would
/// leave every later event queued with no one to send it.
class SendingRole {
public:
    explicit SendingRole(ConnectionState& state)
        : m_state(state)
    {
        t_sending = true;
    }
    ~SendingRole()
    {
        t_sending = false;
        if (m_held)
            m_state.with_locked([](ConnectionRecord& record) {
                record.sending = false;
                // A close waiting for an event still queued sends it itself.
                for (auto const& bell : record.sent_bells)
                    bell->ring();
            });
    }
    SendingRole(SendingRole const&) = delete;
    SendingRole& operator=(SendingRole const&) = delete;
    /// Handed back with the last event sent, in the locked step that found the queue empty.
    void handed_back() { m_held = false; }

private:
    ConnectionState& m_state;
    bool m_held { true };
};

/// One event's send, in three steps that each run whatever the others do: what comes before it
/// (the session's subscribers, or the closer's log line), the page, then what follows it.
void send_one(tarnell_platform::AppHandle& app, OutgoingEvent const& outgoing)
{
    if (outgoing.before)
        guarded(outgoing.event, [&] { outgoing.before(app, outgoing.event); });
    guarded(outgoing.event, [&] { app.emit("connection-event", to_json(outgoing.event)); });
    // An event whose step could not be stamped (out of memory) is told the state as it is now.
    follow_connection_event(app, outgoing.event, outgoing.left ? *outgoing.left : state_of(app)->moment());
}

/// Sends the queued events one at a time until none is left, unless another thread is sending
/// them: that one sends these too, in their order.
void send_all(tarnell_platform::AppHandle& app, ConnectionState& state)
{
    if (state.with_locked([](ConnectionRecord& record) { return std::exchange(record.sending, true); }))
        return;
    SendingRole role(state);
    for (;;) {
        auto next = state.with_locked([&](ConnectionRecord& record) -> std::optional<OutgoingEvent> {
            if (record.outbox.empty()) {
                record.sending = false;
                role.handed_back();
                return std::nullopt;
            }
            auto outgoing = std::move(record.outbox.front());
            record.outbox.pop_front();
            return outgoing;
        });
        if (!next)
            return;
        send_one(app, *next);
        state.with_locked([](ConnectionRecord& record) {
            ++record.sent;
            for (auto const& bell : record.sent_bells)
                bell->ring();
        });
    }
}

/// Where a close stands with the event numbered `number`.
enum class Standing {
    Sent,
    /// Another thread is sending the queue.
    Sending,
    /// Queued with no one sending it: a sender that threw handed its role back.
    Unsent,
};

Standing standing_of(ConnectionState& state, std::uint64_t number)
{
    return state.with_locked([&](ConnectionRecord const& record) {
        if (record.sent >= number)
            return Standing::Sent;
        if (record.sending)
            return Standing::Sending;
        // An empty queue with the event uncounted: the sender that took it threw before it could
        // count it; nothing is left to wait for.
        return record.outbox.empty() ? Standing::Sent : Standing::Unsent;
    });
}

/// Waits, within a bound, until the event numbered `number` has been sent; sends it itself when
/// nobody else is sending.
void wait_sent(tarnell_platform::AppHandle& app, ConnectionState& state, std::uint64_t number)
{
    auto& clock = *backends_of(app)->clock;
    std::optional<tlx_core::Instant> deadline;
    std::shared_ptr<tlx_core::EventFd> bell;
    for (;;) {
        auto const standing = standing_of(state, number);
        if (standing == Standing::Sent)
            break;
        if (standing == Standing::Unsent) {
            send_all(app, state);
            continue;
        }
        if (!deadline) {
            // The bound is set before the bell is hung up, which is where a waiting close can be
            // seen; the next look comes after it is hung up, so no ring is missed.
            deadline = clock.now() + kSentWaitLimit;
            if (auto made = tlx_core::EventFd::create())
                bell = std::make_shared<tlx_core::EventFd>(std::move(*made));
            if (bell)
                state.with_locked([&](ConnectionRecord& record) { record.sent_bells.push_back(bell); });
            continue;
        }
        if (clock.now() >= *deadline) {
            kLog.warn("a close goes on after {} ms with its Closed still queued behind earlier events", kSentWaitLimit.count());
            break;
        }
        if (bell) {
            int const watched[] = { bell->descriptor() };
            clock.wait_readable(watched, *deadline);
            bell->clear();
        } else {
            // NOTE: a process out of descriptors has no wake-up; it looks again after a short sleep.
            clock.sleep_for(kSentWaitPoll);
        }
    }
    if (bell)
        state.with_locked([&](ConnectionRecord& record) { std::erase(record.sent_bells, bell); });
}

} // namespace

namespace detail {

void send_queued(tarnell_platform::AppHandle& app, ConnectionState& state)
{
    send_all(app, state);
}

void send_queued_and_wait(tarnell_platform::AppHandle& app, ConnectionState& state, Queued const& queued)
{
    if (t_sending) // queued from inside a send, this thread sends it next
        return;
    wait_sent(app, state, queued.number);
}

} // namespace detail

} // namespace tarnell_lib::connection
