/*
 * Wraps a nonblocking, packet-mode Linux pipe so that whole reports pass from a writer end to a
 * reader end held by one object. create opens both ends close-on-exec and sizes the pipe to hold
 * kHostReportLimit pages. offer writes one report and succeeds only on a complete write. read
 * returns zero when nothing is waiting and an error once the writer has closed. close_writer may
 * run before the destructor, which calls it again without effect.
 */
#include <tlx_sim/report_pipe.hpp>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace sim {

std::expected<std::unique_ptr<ReportPipe>, std::string> ReportPipe::create()
{
    int ends[2];
    if (::pipe2(ends, O_DIRECT | O_NONBLOCK | O_CLOEXEC) < 0)
        return std::unexpected(fmt::format("cannot make a report pipe: {}", std::strerror(errno)));
    std::unique_ptr<ReportPipe> pipe(new ReportPipe(ends[0], ends[1]));
    // NOTE: in packet mode every write takes one page of the pipe however short it is, so a pipe
    // of 64 pages holds exactly 64 reports.
    auto page = ::sysconf(_SC_PAGESIZE);
    auto size = static_cast<int>(page * static_cast<long>(kHostReportLimit));
    // The kernel may round the requested size up, so any size other than the exact one is refused,
    // which keeps the report count exact.
    int given = ::fcntl(ends[1], F_SETPIPE_SZ, size);
    if (given < 0)
        return std::unexpected(fmt::format("cannot size a report pipe: {}", std::strerror(errno)));
    if (given != size)
        return std::unexpected(fmt::format("a report pipe came out {} bytes long instead of {}", given, size));
    return pipe;
}

ReportPipe::~ReportPipe()
{
    close_writer();
    ::close(m_read);
}

bool ReportPipe::offer(std::span<std::uint8_t const> report)
{
    if (m_write < 0)
        return false;
    auto written = ::write(m_write, report.data(), report.size());
    // A short or failed write, including one into a full pipe, gives false.
    return written == static_cast<ssize_t>(report.size());
}

void ReportPipe::close_writer()
{
    if (m_write >= 0)
        ::close(m_write);
    m_write = -1;
}

std::expected<std::size_t, std::string> ReportPipe::read(std::span<std::uint8_t> buffer)
{
    auto count = ::read(m_read, buffer.data(), buffer.size());
    if (count < 0) {
        // Zero means nothing to read yet, so callers can poll again.
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        return std::unexpected(std::string(std::strerror(errno)));
    }
    if (count == 0)
        return std::unexpected(std::string("the writer has closed"));
    return static_cast<std::size_t>(count);
}

} // namespace sim
