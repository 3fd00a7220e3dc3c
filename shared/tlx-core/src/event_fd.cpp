#include <tlx_core/event_fd.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

namespace tlx_core {

std::expected<EventFd, std::string> EventFd::create()
{
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return std::unexpected(std::string("cannot make a wake-up descriptor: ") + std::strerror(errno));
    return EventFd(fd);
}

EventFd::EventFd(EventFd&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

EventFd& EventFd::operator=(EventFd&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

EventFd::~EventFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void EventFd::ring() const
{
    std::uint64_t one = 1;
    // NOTE: the only failure of a non-blocking eventfd write is a counter at its maximum, which is
    // readable already: the ring has done its work either way.
    while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) { }
}

void EventFd::clear() const
{
    std::uint64_t count = 0;
    // One read takes the whole count back to zero; EAGAIN means it was clear already.
    while (::read(m_fd, &count, sizeof count) < 0 && errno == EINTR) { }
}

} // namespace tlx_core
