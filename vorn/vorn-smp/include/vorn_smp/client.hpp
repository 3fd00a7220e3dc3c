// The SMP client of one link to one half: the byte link under it, the 8-byte header, and one
// request written and its reply found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tlx_core/clock.hpp>
#include <vorn_smp/error.hpp>

namespace vorn_smp {

using Bytes = std::vector<std::uint8_t>;

/// The byte link under a client: a Bluetooth LE characteristic pair, or the bridge's pipe.
class SmpLink {
public:
    virtual ~SmpLink() = default;
    /// The most bytes one write may carry.
    virtual std::size_t largest_write() = 0;
    virtual std::expected<void, LinkError> write(std::span<std::uint8_t const> bytes) = 0;
    /// The next bytes that arrived (any number, not aligned with frames), or none when the
    /// time-out passes first.
    virtual std::expected<std::optional<Bytes>, LinkError> read(tlx_core::Duration timeout) = 0;
};

/// Values are the header's op bits.
enum class SmpOp : std::uint8_t {
    Read = 0,
    ReadRsp = 1,
    Write = 2,
    WriteRsp = 3,
};

/// "Read", "ReadRsp", "Write", "WriteRsp".
std::string_view name(SmpOp op);

/// The 8-byte header before every body; multi-byte fields big-endian.
///   byte 0    version (bits 3-4) and op (bits 0-2)
///   byte 1    flags
///   bytes 2-3 body length
///   bytes 4-5 group
///   byte 6    sequence number
///   byte 7    command id
struct SmpHeader {
    static constexpr std::size_t kSize = 8;
    /// Version field 1 is the SMP version 2 header that requests carry.
    static constexpr std::uint8_t kVersion = 1;

    std::uint8_t op = 0; // bits 0-2 of byte 0, as received
    std::uint8_t version = kVersion;
    std::uint8_t flags = 0;
    std::uint16_t length = 0;
    std::uint16_t group = 0;
    std::uint8_t sequence = 0;
    std::uint8_t id = 0;

    std::array<std::uint8_t, kSize> encode() const;
    static SmpHeader decode(std::span<std::uint8_t const, kSize> bytes);

    friend bool operator==(SmpHeader const&, SmpHeader const&) = default;
};

/// The longest body the 16-bit length field carries.
inline constexpr std::size_t kLargestBody = 0xFFFF;

/// The client of one link; made by the link's owner, used by one thread at a time.
/**
 *   SmpClient client(std::move(link), 15s);
 *   auto reply = TLX_TRY(smp_request(client, SmpOp::Read, 1, 0, cbor::encode_cbor({})));
 */
class SmpClient {
public:
    /// Writes in the link's largest write; a request may take as many bytes until told otherwise.
    SmpClient(std::unique_ptr<SmpLink> link, tlx_core::Duration reply_timeout,
        tlx_core::Clock& clock = tlx_core::system_clock());

    tlx_core::Duration reply_timeout() const { return m_reply_timeout; }
    void set_reply_timeout(tlx_core::Duration timeout) { m_reply_timeout = timeout; }
    std::size_t largest_write() const { return m_largest_write; }
    void set_largest_write(std::size_t bytes) { m_largest_write = bytes; }
    /// The most bytes one request may take, header included; the image upload sizes by it.
    std::size_t request_limit() const { return m_request_limit; }
    void set_request_limit(std::size_t bytes) { m_request_limit = bytes; }
    /// The sequence number the next request takes.
    std::uint8_t sequence() const { return m_sequence; }
    SmpLink& link() { return *m_link; }
    tlx_core::Clock& clock() { return *m_clock; }

private:
    friend std::expected<Bytes, SmpError> smp_request(SmpClient& client, SmpOp op, std::uint16_t group, std::uint8_t id,
        std::span<std::uint8_t const> body);

    Bytes m_receive;
    tlx_core::Duration m_reply_timeout;
    std::unique_ptr<SmpLink> m_link;
    std::size_t m_largest_write;
    std::size_t m_request_limit;
    std::uint8_t m_sequence = 0;
    tlx_core::Clock* m_clock;
};

/// Sends one request and returns its reply's body (exactly as long as its header says).
/// Every call takes a sequence number, refused or not; frames for other numbers are dropped.
std::expected<Bytes, SmpError> smp_request(SmpClient& client, SmpOp op, std::uint16_t group, std::uint8_t id,
    std::span<std::uint8_t const> body);

} // namespace vorn_smp
