// A USB host's buffer of a simulated keyboard's input reports, kept as hidraw keeps one per open
// file: at most 64 reports, newer ones dropped while it is full, read through a descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace sim {

/// How many unread input reports one open hidraw file keeps; the kernel drops newer ones.
inline constexpr std::size_t kHostReportLimit = 64;

/**
 * A kernel packet pipe (pipe2 with O_DIRECT) sized to hold kHostReportLimit reports: each write
 * is one report, each read takes one, and the read end is a descriptor a reader waits on with
 * poll(2) exactly as it waits on a hidraw node. The pipe keeps both of its ends, so a report
 * offered after the reader went can never raise SIGPIPE.
 *
 *   auto pipe = TLX_TRY(sim::ReportPipe::create());
 *   pipe->offer(report);             // false: full, the report is lost
 *   pipe->read(buffer);              // 0 when none waits; an error once the writer has closed
 */
class ReportPipe {
public:
    static std::expected<std::unique_ptr<ReportPipe>, std::string> create();
    ~ReportPipe();
    ReportPipe(ReportPipe const&) = delete;
    ReportPipe& operator=(ReportPipe const&) = delete;

    /// Queues one report without waiting; false when the buffer is full (or closed) and the
    /// report was dropped.
    bool offer(std::span<std::uint8_t const> report);
    /// Ends the writing side: the reader sees the end once it has read what is queued.
    void close_writer();

    /// Readable while a report waits, and once the writer has closed.
    int descriptor() const { return m_read; }
    /// One report's size (the rest of a report longer than `buffer` is lost), 0 when none waits,
    /// or nothing once the writer has closed and every report was read.
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer);

private:
    ReportPipe(int read, int write)
        : m_read(read)
        , m_write(write)
    {
    }

    int m_read;
    int m_write;
};

} // namespace sim
