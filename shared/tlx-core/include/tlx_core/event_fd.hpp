// A Linux eventfd: a descriptor one thread waits on with poll(2) beside device descriptors, and
// any other thread makes readable.
#pragma once

#include <expected>
#include <string>

namespace tlx_core {

/**
 * A wake-up descriptor. ring() makes it readable until clear(); both may be called from any
 * thread, and several rings before one clear() count as one.
 *
 *   auto stop = TLX_TRY(tlx_core::EventFd::create());
 *   pollfd fds[] = { { device, POLLIN, 0 }, { stop.descriptor(), POLLIN, 0 } };
 */
class EventFd {
public:
    /// Fails only when the process has run out of descriptors; the text says why.
    static std::expected<EventFd, std::string> create();

    EventFd(EventFd&& other) noexcept;
    EventFd& operator=(EventFd&& other) noexcept;
    EventFd(EventFd const&) = delete;
    EventFd& operator=(EventFd const&) = delete;
    ~EventFd();

    int descriptor() const { return m_fd; }
    void ring() const;
    void clear() const;

private:
    explicit EventFd(int fd)
        : m_fd(fd)
    {
    }

    int m_fd { -1 };
};

} // namespace tlx_core
