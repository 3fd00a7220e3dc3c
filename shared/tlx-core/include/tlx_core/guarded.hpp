// A value that can only be reached while its mutex is held.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tlx_core {

/// Owns a value and its mutex; the only way in is with_locked(), so the lock cannot be forgotten.
template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value)
        : m_value(std::move(value))
    {
    }

    template <typename Fn>
    decltype(auto) with_locked(Fn&& fn)
    {
        std::lock_guard lock(m_mutex);
        return std::forward<Fn>(fn)(m_value);
    }

    template <typename Fn>
    decltype(auto) with_locked(Fn&& fn) const
    {
        std::lock_guard lock(m_mutex);
        return std::forward<Fn>(fn)(m_value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value {};
};

/// As Guarded, with shared readers and one writer.
template <typename T>
class RwGuarded {
public:
    RwGuarded() = default;
    explicit RwGuarded(T value)
        : m_value(std::move(value))
    {
    }

    template <typename Fn>
    decltype(auto) read(Fn&& fn) const
    {
        std::shared_lock lock(m_mutex);
        return std::forward<Fn>(fn)(m_value);
    }

    template <typename Fn>
    decltype(auto) write(Fn&& fn)
    {
        std::unique_lock lock(m_mutex);
        return std::forward<Fn>(fn)(m_value);
    }

private:
    mutable std::shared_mutex m_mutex;
    T m_value {};
};

} // namespace tlx_core
