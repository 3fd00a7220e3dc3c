/*
 * Simulates a HalfKay bootloader that receives 131-byte output reports, each carrying a block
 * address and 128 bytes, and copies each block into an in-memory flash image. Address 0xFFFF marks
 * a reboot instead of a write. Tests can make opens or writes fail a set number of times and can
 * install a hook that sees each report's sequence number. Every accessor takes the mutex and
 * returns a copy.
 */
#include <tlx_sim/bootloaders.hpp>

#include <algorithm>

#include <tlx_sim/bus.hpp>

namespace sim {

namespace {

// A report is one zero byte, two address bytes and the 128 data bytes: 1 + 2 + 128 = 131.
constexpr std::size_t kReportSize = 131;
constexpr std::size_t kBlockSize = 128;
constexpr std::uint16_t kRebootAddress = 0xFFFF;

} // namespace

// The flash image starts as kFlashSize zero bytes.
HalfkayBootloader::HalfkayBootloader()
    : m_flash(kFlashSize, 0x00)
{
}

// Checks run in this order: disconnected, injected failure, report shape, then address. A rejected
// report therefore never reaches the address log.
std::expected<void, std::string> HalfkayBootloader::write(std::span<std::uint8_t const> report)
{
    std::function<void(std::size_t)> hook;
    std::size_t number = 0;
    {
        std::lock_guard lock(m_mutex);
        // The counter starts at 0 and grows for every report, including those rejected below.
        number = m_seen++;
        hook = m_hook;
    }
    // The hook runs outside the lock, so it may call disconnect or fail_writes without
    // deadlocking.
    if (hook)
        hook(number);
    std::lock_guard lock(m_mutex);
    if (!m_connected)
        return std::unexpected(std::string(kUnpluggedText));
    // Each injected failure uses up one report and is counted in failed_writes.
    if (m_failures > 0) {
        --m_failures;
        ++m_failed;
        return std::unexpected(std::string("Broken pipe"));
    }
    // The board's HID descriptor fixes the output report size: anything else never arrives.
    if (report.size() != kReportSize || report[0] != 0x00)
        return std::unexpected(std::string("Invalid argument"));
    // The address is little-endian. For example, bytes 0x80 and 0x01 give 0x0180, which is 384.
    auto address = static_cast<std::uint16_t>(report[1] | (report[2] << 8));
    // Every well-formed report's address is logged, including the reboot marker and addresses the
    // write ignores.
    m_addresses.push_back(address);
    if (address == kRebootAddress) {
        m_rebooted = true;
        return {};
    }
    // Misaligned or out-of-range blocks are accepted without touching flash. For example, address
    // 0x0040 succeeds but writes nothing.
    if (address % kBlockSize != 0 || address >= kFlashSize)
        return {};
    std::copy_n(report.begin() + 3, kBlockSize, m_flash.begin() + address);
    return {};
}

void HalfkayBootloader::fail_writes(int count)
{
    std::lock_guard lock(m_mutex);
    m_failures = count;
}

void HalfkayBootloader::refuse_opens(int count)
{
    std::lock_guard lock(m_mutex);
    m_refusals = count;
}

// Each true answer uses up one refusal. A count of zero or less refuses nothing.
bool HalfkayBootloader::refuse_open()
{
    std::lock_guard lock(m_mutex);
    if (m_refusals <= 0)
        return false;
    --m_refusals;
    return true;
}

void HalfkayBootloader::on_report(std::function<void(std::size_t)> hook)
{
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

void HalfkayBootloader::disconnect()
{
    std::lock_guard lock(m_mutex);
    m_connected = false;
}

bool HalfkayBootloader::connected() const
{
    std::lock_guard lock(m_mutex);
    return m_connected;
}

std::vector<std::uint8_t> HalfkayBootloader::flash() const
{
    std::lock_guard lock(m_mutex);
    return m_flash;
}

std::vector<std::uint16_t> HalfkayBootloader::addresses() const
{
    std::lock_guard lock(m_mutex);
    return m_addresses;
}

std::size_t HalfkayBootloader::failed_writes() const
{
    std::lock_guard lock(m_mutex);
    return m_failed;
}

bool HalfkayBootloader::rebooted() const
{
    std::lock_guard lock(m_mutex);
    return m_rebooted;
}

} // namespace sim
