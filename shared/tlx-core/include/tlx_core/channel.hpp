// A typed multi-producer, single-consumer channel that closes when either side is gone; one made
// with a readiness descriptor can be waited on with poll(2) beside devices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <tlx_core/event_fd.hpp>

namespace tlx_core {

enum class RecvStatus {
    Empty,        // nothing arrived (yet)
    Disconnected, // every sender is gone and nothing is left
};

template <typename T>
using RecvResult = std::variant<T, RecvStatus>;

namespace detail {

template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders { 1 };
    bool receiver_alive { true };
    /// Readable exactly while a value waits or every sender is gone; kept so under `mutex`.
    std::optional<EventFd> readiness;
};

} // namespace detail

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }
    Sender(Sender const& other)
        : m_state(other.m_state)
    {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            ++m_state->senders;
        }
    }
    Sender(Sender&& other) noexcept
        : m_state(std::move(other.m_state))
    {
    }
    Sender& operator=(Sender other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { close(); }

    /// Queues a value; false when the receiver is gone (the value is dropped).
    bool send(T value) const
    {
        if (!m_state)
            return false;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_alive)
                return false;
            m_state->queue.push_back(std::move(value));
            if (m_state->readiness && m_state->queue.size() == 1)
                m_state->readiness->ring();
        }
        m_state->ready.notify_one();
        return true;
    }

    bool receiver_alive() const
    {
        if (!m_state)
            return false;
        std::lock_guard lock(m_state->mutex);
        return m_state->receiver_alive;
    }

    /// Gives up this sender early; the channel closes once the last one is gone.
    void close()
    {
        if (!m_state)
            return;
        bool last = false;
        {
            std::lock_guard lock(m_state->mutex);
            last = --m_state->senders == 0;
            if (last && m_state->readiness)
                m_state->readiness->ring();
        }
        if (last)
            m_state->ready.notify_all();
        m_state.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept
    {
        release();
        m_state = std::move(other.m_state);
        return *this;
    }
    Receiver(Receiver const&) = delete;
    Receiver& operator=(Receiver const&) = delete;
    ~Receiver() { release(); }

    /// Blocks until a value arrives; nothing once every sender is gone and the queue is empty.
    std::optional<T> recv()
    {
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait(lock, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        return pop_locked();
    }

    RecvResult<T> try_recv()
    {
        std::unique_lock lock(m_state->mutex);
        return result_locked();
    }

    RecvResult<T> recv_timeout(std::chrono::nanoseconds timeout)
    {
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait_for(lock, timeout, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        return result_locked();
    }

    /// Readable while a value waits or every sender is gone, for poll(2); -1 (which poll skips)
    /// for a channel made without one.
    int descriptor() const { return m_state->readiness ? m_state->readiness->descriptor() : -1; }

private:
    std::optional<T> pop_locked()
    {
        if (m_state->queue.empty())
            return std::nullopt;
        T value = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        if (m_state->readiness && m_state->queue.empty() && m_state->senders > 0)
            m_state->readiness->clear();
        return value;
    }

    RecvResult<T> result_locked()
    {
        if (auto value = pop_locked())
            return std::move(*value);
        return m_state->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty;
    }

    void release()
    {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
        m_state->queue.clear();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel()
{
    auto state = std::make_shared<detail::ChannelState<T>>();
    return { Sender<T>(state), Receiver<T>(state) };
}

/// A channel whose receiver's descriptor() a thread can wait on with poll(2).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(EventFd readiness)
{
    auto state = std::make_shared<detail::ChannelState<T>>();
    state->readiness.emplace(std::move(readiness));
    return { Sender<T>(state), Receiver<T>(state) };
}

} // namespace tlx_core
