/*
 * Sends one SMP request over an SmpLink and waits for its reply, and converts headers to and from
 * their eight-byte wire form. smp_request builds the frame from an encoded header and the body,
 * and writes it in pieces no longer than the link's largest write. It then reads into the client's
 * receive buffer until a whole frame is there. Replies carrying another sequence are discarded,
 * and the wait goes on under the same deadline. Bytes left in that buffer after a reply or an
 * error are dropped when the next request starts.
 */
#include <vorn_smp/client.hpp>

#include <algorithm>

#include <tlx_core/log.hpp>

namespace vorn_smp {

namespace {

constexpr tlx_core::log::Target kLog { "vorn_smp::client" };

bool tracing()
{
    return tlx_core::log::max_level() >= static_cast<std::uint8_t>(tlx_core::log::Level::Trace)
        && tlx_core::log::logger() != nullptr;
}

/// Frames as the trace log shows them: lower-case hexadecimal, two digits a byte.
std::string hex_text(std::span<std::uint8_t const> bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

// Any op other than Read, reply ops included, maps to WriteRsp; the result is only compared for a
// log line.
SmpOp reply_op(SmpOp request)
{
    return request == SmpOp::Read ? SmpOp::ReadRsp : SmpOp::WriteRsp;
}

} // namespace

std::string_view name(SmpOp op)
{
    switch (op) {
    case SmpOp::Read:
        return "Read";
    case SmpOp::ReadRsp:
        return "ReadRsp";
    case SmpOp::Write:
        return "Write";
    case SmpOp::WriteRsp:
        return "WriteRsp";
    }
    return "?";
}

// Version goes in bits 3–4 and op in bits 0–2 of byte 0, with length and group big-endian: version
// 1, op 2, length 300 gives 0x0A, flags, 0x01, 0x2C, and higher bits are dropped.
std::array<std::uint8_t, SmpHeader::kSize> SmpHeader::encode() const
{
    return {
        static_cast<std::uint8_t>(((version & 0x03) << 3) | (op & 0x07)),
        flags,
        static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length),
        static_cast<std::uint8_t>(group >> 8),
        static_cast<std::uint8_t>(group),
        sequence,
        id,
    };
}

// The top three bits of byte 0 are ignored, so op always comes out 0–7 and is not checked against
// SmpOp here.
SmpHeader SmpHeader::decode(std::span<std::uint8_t const, kSize> bytes)
{
    return {
        .op = static_cast<std::uint8_t>(bytes[0] & 0x07),
        .version = static_cast<std::uint8_t>((bytes[0] >> 3) & 0x03),
        .flags = bytes[1],
        .length = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]),
        .group = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]),
        .sequence = bytes[6],
        .id = bytes[7],
    };
}

SmpClient::SmpClient(std::unique_ptr<SmpLink> link, tlx_core::Duration reply_timeout, tlx_core::Clock& clock)
    : m_reply_timeout(reply_timeout)
    , m_link(std::move(link))
    , m_largest_write(m_link->largest_write())
    , m_request_limit(m_largest_write)
    , m_clock(&clock)
{
}

std::expected<Bytes, SmpError> smp_request(SmpClient& client, SmpOp op, std::uint16_t group, std::uint8_t id,
    std::span<std::uint8_t const> body)
{
    // The sequence is taken before any check, so a request refused for its size still uses up a
    // number.
    auto const sequence = client.m_sequence++;
    if (body.size() > kLargestBody)
        return std::unexpected(SmpError::payload_too_long(body.size()));

    SmpHeader const header { .op = static_cast<std::uint8_t>(op), .length = static_cast<std::uint16_t>(body.size()),
        .group = group, .sequence = sequence, .id = id };
    Bytes frame;
    frame.reserve(SmpHeader::kSize + body.size());
    auto const head = header.encode();
    frame.insert(frame.end(), head.begin(), head.end());
    frame.insert(frame.end(), body.begin(), body.end());

    if (!client.m_receive.empty()) {
        kLog.debug("dropping {} bytes left over from an earlier request", client.m_receive.size());
        client.m_receive.clear();
    }
    if (tracing())
        kLog.trace("--> {}", hex_text(frame));

    // A zero step would keep the loop below on its first piece forever.
    if (client.m_largest_write == 0)
        return std::unexpected(SmpError::mtu_too_small(0));
    // With a largest write of 20, a 50-byte frame goes out as 20, 20 and 10 bytes; a failed write
    // abandons the rest.
    for (std::size_t at = 0; at < frame.size(); at += client.m_largest_write) {
        auto const piece = std::span(frame).subspan(at, std::min(client.m_largest_write, frame.size() - at));
        if (auto written = client.m_link->write(piece); !written)
            return std::unexpected(SmpError::transport(std::move(written).error()));
    }

    auto& buffer = client.m_receive;
    // One deadline covers the whole wait, including replies read and discarded for other
    // sequences, and each read gets only the time left.
    auto const deadline = client.m_clock->now() + client.m_reply_timeout;
    while (true) {
        // Wait until one whole frame is buffered.
        std::optional<SmpHeader> reply;
        while (!reply) {
            if (buffer.size() >= SmpHeader::kSize) {
                auto const raw_op = static_cast<std::uint8_t>(buffer[0] & 0x07);
                if (raw_op > static_cast<std::uint8_t>(SmpOp::WriteRsp))
                    return std::unexpected(SmpError::bad_op(raw_op));
                auto const candidate = SmpHeader::decode(std::span(buffer).first<SmpHeader::kSize>());
                if (buffer.size() >= SmpHeader::kSize + candidate.length) {
                    reply = candidate;
                    break;
                }
            }
            auto const left = deadline - client.m_clock->now();
            if (left <= tlx_core::Duration::zero())
                return std::unexpected(SmpError::timeout(client.m_reply_timeout));
            auto bytes = client.m_link->read(left);
            if (!bytes)
                return std::unexpected(SmpError::transport(std::move(bytes).error()));
            // A read that succeeds with nothing is treated as running out of time.
            if (!*bytes)
                return std::unexpected(SmpError::timeout(client.m_reply_timeout));
            buffer.insert(buffer.end(), (*bytes)->begin(), (*bytes)->end());
        }

        auto const frame_end = buffer.begin() + static_cast<std::ptrdiff_t>(SmpHeader::kSize + reply->length);
        Bytes reply_body(buffer.begin() + SmpHeader::kSize, frame_end);
        if (tracing())
            kLog.trace("<-- {} {}", hex_text(std::span(buffer).first(SmpHeader::kSize)), hex_text(reply_body));
        // Only this frame is erased; bytes of a following frame stay buffered.
        buffer.erase(buffer.begin(), frame_end);

        if (reply->sequence != sequence) {
            kLog.debug("ignoring a reply for seq {} (waiting on {})", reply->sequence, sequence);
            continue;
        }
        if (reply->group != group || reply->id != id)
            return std::unexpected(SmpError::mismatch({ group, id }, { reply->group, reply->id }));
        // A wrong reply op is only logged; the body is still returned.
        if (auto const got = static_cast<SmpOp>(reply->op); got != reply_op(op))
            kLog.debug("reply op {}, expected {}", name(got), name(reply_op(op)));
        return reply_body;
    }
}

} // namespace vorn_smp
