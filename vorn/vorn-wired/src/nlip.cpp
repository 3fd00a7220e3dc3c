/*
 * Frames packets for a line-based text link and parses them back. nlip_encode puts a big-endian
 * length before the packet, appends a CRC-16/XMODEM checksum, base64-encodes the whole frame and
 * splits it into newline-ended lines. The first line is tagged with kFirstMarker and the rest with
 * kNextMarker. NlipDecoder takes raw bytes through push, then on each next call resynchronises on
 * markers and joins a first line with its continuations into frame_text. It returns the payload
 * once the text decodes with a matching length and checksum, and counts dropped bytes and frames
 * in discarded.
 */
#include <vorn_wired/nlip.hpp>

#include <algorithm>

#include <tlx_core/base64.hpp>
#include <tlx_core/log.hpp>

namespace vorn_wired {

namespace {
constexpr tlx_core::log::Target kLog { "vorn_wired::nlip" };

// A position needs two bytes to compare, so a marker split across the end of the buffer is not
// found until more bytes arrive.
std::optional<std::size_t> find_marker(Bytes const& bytes, std::size_t from)
{
    for (std::size_t at = from; at + 1 < bytes.size(); ++at) {
        if ((bytes[at] == kFirstMarker[0] && bytes[at + 1] == kFirstMarker[1])
            || (bytes[at] == kNextMarker[0] && bytes[at + 1] == kNextMarker[1]))
            return at;
    }
    return std::nullopt;
}
} // namespace

// Computes CRC-16/XMODEM bit by bit: start at zero, polynomial 0x1021, most significant bit first,
// no final XOR. The single byte 0x01 starts crc at 0x0100; seven plain shifts and one shift with
// the polynomial XOR leave it at 0x1021.
std::uint16_t crc16_xmodem(std::span<std::uint8_t const> bytes)
{
    std::uint16_t crc = 0;
    for (auto byte : bytes) {
        crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::expected<std::vector<Bytes>, NlipError> nlip_encode(std::span<std::uint8_t const> packet)
{
    if (packet.size() > kLargestPacket)
        return std::unexpected(NlipError { .kind = NlipErrorKind::FrameTooLong, .first = packet.size() });
    Bytes frame;
    frame.reserve(packet.size() + 4);
    // The length field counts the packet plus its two checksum bytes but not itself. A 3-byte
    // packet is therefore sent as length 5 in a 7-byte frame, and the decoder checks the decoded
    // size against the declared length plus 2.
    auto const length = packet.size() + 2;
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
    frame.insert(frame.end(), packet.begin(), packet.end());
    auto const crc = crc16_xmodem(packet);
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc));

    auto const text = tlx_core::base64_encode(frame);
    std::vector<Bytes> lines;
    // The base64 text is cut into pieces of kLineCharacters. Each line gets a two-byte marker and
    // a 0x0A newline, which are the 3 extra bytes reserved per line.
    for (std::size_t at = 0; at < text.size(); at += kLineCharacters) {
        auto const piece = std::string_view(text).substr(at, kLineCharacters);
        Bytes line;
        line.reserve(piece.size() + 3);
        std::uint8_t const* marker = lines.empty() ? kFirstMarker : kNextMarker;
        line.insert(line.end(), marker, marker + 2);
        line.insert(line.end(), piece.begin(), piece.end());
        line.push_back(0x0A);
        lines.push_back(std::move(line));
    }
    return lines;
}

// Binary-searches for the largest packet size whose encoded lines fit in budget bytes. The lambda
// adds the 4 frame bytes, rounds up to 3-byte groups of 4 base64 characters, assumes 62 groups per
// line and charges 3 bytes per line. With a budget of 100, a 68-byte packet needs 24 groups in one
// line, which is 99 bytes. A 69-byte packet needs 25 groups, which is 103 bytes, so the result is
// 68.
std::size_t largest_frame(std::size_t budget)
{
    // Even an empty packet takes 2 groups and one line, which is 11 bytes.
    if (budget < 11)
        return 0;
    auto fits = [budget](std::size_t frame) {
        auto const groups = (frame + 4 + 2) / 3;
        auto const lines = (groups + 61) / 62;
        return 4 * groups + 3 * lines <= budget;
    };
    std::size_t low = 0, high = budget;
    while (low < high) {
        // Rounding the midpoint up keeps low moving when high is low + 1, so the loop always ends.
        auto const middle = low + (high - low + 1) / 2;
        if (fits(middle))
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

void NlipDecoder::push(std::span<std::uint8_t const> bytes) { line.insert(line.end(), bytes.begin(), bytes.end()); }

// Clamps count to what is buffered, so a count larger than the buffer drops all of it; the total
// in discarded only ever grows.
void NlipDecoder::drop(std::size_t count, std::string_view reason)
{
    if (count == 0)
        return;
    count = std::min(count, line.size());
    line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(count));
    discarded += count;
    kLog.debug("discarding {} bytes {}; {} in all so far", count, reason, discarded);
}

// Returns at most one payload per call and keeps unconsumed bytes and any partly joined frame for
// the next call. After each push, a caller should keep calling until it gets nullopt.
std::optional<Bytes> NlipDecoder::next()
{
    while (line.size() >= 2) {
        auto const marker = find_marker(line, 0);
        if (!marker) {
            // The last byte is kept because it may be the first half of a marker.
            drop(line.size() - 1, "with no marker in them");
            return std::nullopt;
        }
        drop(*marker, "before the first marker");

        auto const newline = std::ranges::find(line, std::uint8_t { 0x0A });
        auto const newline_at = static_cast<std::size_t>(newline - line.begin());
        if (line.size() >= 4) {
            // A second marker before this line's newline means the line was cut off. The partial
            // frame is abandoned and parsing restarts at that marker. The search starts after the
            // current marker so that marker is not found again.
            auto const following = find_marker(line, 2);
            if (following && (newline == line.end() || newline_at > *following)) {
                frame_text.clear();
                drop(*following, "of a line that never ended");
                continue;
            }
        }
        if (newline == line.end()) {
            // A line is a few hundred bytes; this much without an end is not one.
            if (line.size() > kLineBufferLimit) {
                frame_text.clear();
                drop(line.size() - 1, "of a line too long to be one");
            }
            return std::nullopt;
        }

        auto body_end = newline_at;
        // A carriage return before the newline is stripped, so CRLF line endings also work.
        if (body_end > 2 && line[body_end - 1] == 0x0D)
            --body_end;
        std::string body(line.begin() + 2, line.begin() + static_cast<std::ptrdiff_t>(body_end));
        // Which marker opened the line is told by its first byte alone.
        bool const first = line[0] == kFirstMarker[0];
        // A continuation line only extends an open frame; when no frame is open, the whole line is
        // discarded.
        if (!first && frame_text.empty()) {
            drop(newline_at + 1, "of a continuation with no frame open");
            continue;
        }
        line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(newline_at + 1));
        if (first)
            frame_text = std::move(body);
        else
            frame_text += body;

        if (frame_text.size() > kFrameTextLimit) {
            discarded += frame_text.size();
            kLog.debug("discarding {} bytes {}; {} in all so far", frame_text.size(), "of a frame too long to be one",
                discarded);
            frame_text.clear();
            continue;
        }
        // Text that is not yet a whole number of 4-character base64 groups waits for more
        // continuation lines.
        if (frame_text.size() < 4 || frame_text.size() % 4 != 0)
            continue;

        std::optional<NlipError> failure;
        auto decoded = tlx_core::base64_decode(frame_text);
        if (!decoded) {
            failure = NlipError { .kind = NlipErrorKind::NotBase64, .text = "invalid symbol or padding" };
        } else {
            auto const& bytes = *decoded;
            // Fewer than 4 decoded bytes, or fewer than the declared length plus 2, means more
            // lines are expected. In that case frame_text is kept and parsing goes on.
            if (bytes.size() < 4)
                continue;
            std::size_t const declared = (std::size_t { bytes[0] } << 8) | bytes[1];
            if (bytes.size() < declared + 2)
                continue;
            // A frame longer than its declared length is rejected. For a declared length of 5 the
            // decoded frame must be exactly 7 bytes: bytes 2 to 4 are the payload and the last two
            // are the big-endian checksum.
            if (bytes.size() != declared + 2) {
                failure = NlipError { .kind = NlipErrorKind::LengthMismatch, .first = declared, .second = bytes.size() - 2 };
            } else {
                auto const payload = std::span(bytes).subspan(2, bytes.size() - 4);
                auto const read = static_cast<std::uint16_t>((bytes[bytes.size() - 2] << 8) | bytes.back());
                auto const computed = crc16_xmodem(payload);
                if (read != computed) {
                    failure = NlipError { .kind = NlipErrorKind::BadCrc, .first = read, .second = computed };
                } else {
                    frame_text.clear();
                    return Bytes(payload.begin(), payload.end());
                }
            }
        }
        // Decode, length and checksum failures all end here: the joined text is counted as
        // discarded, the reason is logged and the frame is closed.
        discarded += frame_text.size();
        kLog.debug("discarding {} bytes {}; {} in all so far", frame_text.size(), "of a frame that will not decode",
            discarded);
        kLog.debug("the frame was dropped because {}", message(*failure));
        frame_text.clear();
    }
    return std::nullopt;
}

} // namespace vorn_wired
