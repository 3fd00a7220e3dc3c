/*
 * Reads and sets image slot state, resets the board, and uploads an image in chunks, all through
 * smp_request. Each reply is decoded as CBOR and checked with rc_meaning before its fields are
 * read. A listing that fails to decode gets one retry after without_dangling_key trims it.
 * upload_image sizes each chunk with fit_chunk against the client's current request limit and
 * halves that limit on timeouts. It follows the offset the device reports, bounded by the stall
 * counts and upload_request_bound.
 */
#include <vorn_smp/img.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include <openssl/evp.h>

#include <tlx_core/expected.hpp>
#include <tlx_core/log.hpp>
#include <vorn_smp/cbor.hpp>

namespace vorn_smp {

namespace {

constexpr tlx_core::log::Target kLog { "vorn_smp::client" };
constexpr tlx_core::log::Target kImgLog { "vorn_smp::img" };

constexpr std::uint64_t kMostOffset = std::numeric_limits<std::uint32_t>::max();

/// The listing's entry keys, as a half that ran out of room leaves one dangling before its breaks.
constexpr std::string_view kSlotKeys[] = { "image", "slot", "hash", "active", "version", "pending", "bootable",
    "confirmed", "permanent" };

constexpr std::uint8_t kBreak = 0xFF;
constexpr std::uint8_t kShortText = 0x60; // a text string head with its length (below 24) in the low bits

// Missing or mistyped fields fall back: slot to 0, every flag to false, version and hash left
// empty; image takes as_u32's result without a default.
ImageSlot slot_from(cbor::Value const& entry)
{
    ImageSlot slot;
    slot.image = cbor::as_u32(entry.find("image"));
    slot.slot = cbor::as_u32(entry.find("slot")).value_or(0);
    if (auto const* version = cbor::as_text(entry.find("version")))
        slot.version = *version;
    if (auto const* hash = cbor::as_bytes(entry.find("hash")))
        slot.hash = *hash;
    slot.bootable = cbor::as_bool(entry.find("bootable")).value_or(false);
    slot.pending = cbor::as_bool(entry.find("pending")).value_or(false);
    slot.confirmed = cbor::as_bool(entry.find("confirmed")).value_or(false);
    slot.active = cbor::as_bool(entry.find("active")).value_or(false);
    slot.permanent = cbor::as_bool(entry.find("permanent")).value_or(false);
    return slot;
}

/// The listing with a dangling key before its closing breaks cut off, or none when it has none.
std::optional<Bytes> without_dangling_key(std::span<std::uint8_t const> body)
{
    auto const breaks = static_cast<std::size_t>(
        std::find_if(body.rbegin(), body.rend(), [](std::uint8_t byte) { return byte != kBreak; }) - body.rbegin());
    if (breaks == 0)
        return std::nullopt;
    auto const before = body.first(body.size() - breaks);
    // The shortest dangling key, "slot" with its head, takes 5 bytes.
    if (before.size() < 5)
        return std::nullopt;
    for (auto key : kSlotKeys) {
        auto const taken = key.size() + 1;
        if (before.size() < taken)
            continue;
        auto const tail = before.last(taken);
        if (tail[0] != kShortText + key.size() || !std::equal(key.begin(), key.end(), tail.begin() + 1))
            continue;
        Bytes shortened(before.begin(), before.end() - static_cast<std::ptrdiff_t>(taken));
        shortened.insert(shortened.end(), breaks, kBreak);
        return shortened;
    }
    return std::nullopt;
}

// Both inputs stay within uint32 here, so the 64-bit sum cannot wrap before it is clamped and
// narrowed.
std::uint32_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return static_cast<std::uint32_t>(std::min(a + b, kMostOffset));
}

} // namespace

// Takes one optional leading '+' and then digits only; empty text, any other character, overflow
// past uint64 and zero all give nullopt, so "+250" is 250 but "0" and " 5" give nothing.
std::optional<std::uint64_t> parse_env_number(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (auto character : text) {
        if (character < '0' || character > '9')
            return std::nullopt;
        auto const digit = static_cast<std::uint64_t>(character - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (value == 0)
        return std::nullopt;
    return value;
}

Sha256 sha256(std::span<std::uint8_t const> bytes)
{
    Sha256 digest {};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// The first decode is retried only for a non-empty body that without_dangling_key can trim, and
// the last decode's error is returned on failure. A refusing rc is returned before any field is
// read, and each element of "images" becomes one ImageSlot in order.
std::expected<std::vector<ImageSlot>, SmpError> parse_image_state(std::span<std::uint8_t const> body)
{
    auto value = cbor::decode_cbor(body);
    if (!value && !body.empty()) {
        if (auto shortened = without_dangling_key(body)) {
            kImgLog.debug("the board's listing was cut short at {} bytes; read what is there", body.size());
            value = cbor::decode_cbor(*shortened);
        }
    }
    if (!value)
        return std::unexpected(std::move(value).error());
    if (auto refused = rc_meaning(*value, kImageGroup))
        return std::unexpected(std::move(*refused));
    auto const* images = value->find("images");
    auto const* entries = images != nullptr ? images->get<cbor::Array>() : nullptr;
    if (entries == nullptr)
        return std::unexpected(SmpError::malformed("no \"images\" array in the image state"));
    std::vector<ImageSlot> slots;
    slots.reserve(entries->size());
    for (auto const& entry : *entries)
        slots.push_back(slot_from(entry));
    return slots;
}

std::expected<std::vector<ImageSlot>, SmpError> read_image_state(SmpClient& client)
{
    // A Read with an empty CBOR map as its body.
    auto const body = cbor::encode_cbor({});
    auto reply = TLX_TRY(smp_request(client, SmpOp::Read, kImageGroup, kImageStateCommand, body));
    return parse_image_state(reply);
}

Bytes write_image_state(std::span<std::uint8_t const> hash, bool confirm)
{
    return cbor::encode_cbor({ { "hash", cbor::Value(Bytes(hash.begin(), hash.end())) }, { "confirm", cbor::Value(confirm) } });
}

// Writes to the same command read_image_state reads and returns the listing the board answers
// with.
std::expected<std::vector<ImageSlot>, SmpError> set_image_state(SmpClient& client, std::span<std::uint8_t const> hash,
    bool confirm)
{
    auto const body = write_image_state(hash, confirm);
    auto reply = TLX_TRY(smp_request(client, SmpOp::Write, kImageGroup, kImageStateCommand, body));
    return parse_image_state(reply);
}

// A timeout counts as success, since the board may reboot before replying; any other transport
// error, an undecodable reply or a refusing rc is returned.
std::expected<void, SmpError> reset_board(SmpClient& client)
{
    auto const body = cbor::encode_cbor({});
    auto reply = smp_request(client, SmpOp::Write, kOsGroup, kResetCommand, body);
    if (!reply) {
        if (reply.error().kind() == SmpErrorKind::Timeout) {
            kLog.info("no reply to the reset; the board rebooted first");
            return {};
        }
        return std::unexpected(std::move(reply).error());
    }
    auto value = TLX_TRY(cbor::decode_cbor(*reply));
    if (auto refused = rc_meaning(value, kOsGroup))
        return std::unexpected(std::move(*refused));
    return {};
}

// "off" goes in every chunk; "image", "len" and "sha" (if given) only at offset 0, so the reserve
// of 5 covers the largest body.
Bytes encode_upload_chunk(std::uint32_t image, std::uint32_t offset, std::uint32_t length,
    std::optional<Sha256> const& sha, std::span<std::uint8_t const> data)
{
    std::vector<cbor::Entry> entries;
    entries.reserve(5);
    entries.push_back({ "off", cbor::Integer { false, offset } });
    if (offset == 0) {
        entries.push_back({ "image", cbor::Integer { false, image } });
        entries.push_back({ "len", cbor::Integer { false, length } });
        if (sha)
            entries.push_back({ "sha", Bytes(sha->begin(), sha->end()) });
    }
    entries.push_back({ "data", Bytes(data.begin(), data.end()) });
    return cbor::encode_cbor(entries);
}

// Returns the whole request size, SMP header included, except the n data bytes themselves, which
// the caller adds; with n=0 it is the chunk's fixed cost.
std::size_t encoded_chunk_len(std::uint32_t image, std::uint32_t offset, std::uint32_t length, Sha256 const& sha,
    std::size_t n)
{
    // The body without data has the one-byte head of an empty byte string where n bytes need theirs.
    auto const empty = encode_upload_chunk(image, offset, length, sha, {}).size();
    return empty - cbor::head_length(0) + cbor::head_length(n) + SmpHeader::kSize;
}

std::size_t fit_chunk(std::size_t limit, std::uint32_t image, std::uint32_t offset, std::uint32_t length,
    Sha256 const& sha, std::size_t left)
{
    // With limit 300 and a fixed cost of 40, n starts at min(260, left). If 260 bytes need a head
    // two bytes longer than the empty one, needed is 302, n drops to 258 and fits exactly. A limit
    // at or below the fixed cost gives 0.
    auto const fixed = encoded_chunk_len(image, offset, length, sha, 0);
    auto n = std::min(limit > fixed ? limit - fixed : 0, left);
    // The data's head may be longer than the empty one; each step lowers n by the excess, and as
    // n drops the head may shrink again, so this settles on the largest n that fits.
    while (n > 0) {
        auto const needed = encoded_chunk_len(image, offset, length, sha, n) + n;
        if (needed <= limit)
            break;
        n -= std::min(needed - limit, n);
    }
    return n;
}

// Bounds the replies that fail to take the upload past its furthest offset. It sizes a chunk at
// the smallest limit halving can reach (the limit shifted by kMostHalvings, not below
// largest_write) and at the image's last offset. It then allows 16 plus 4 per request: 1000 bytes
// at 100 per request gives 16 + 4*10 = 56.
std::size_t upload_request_bound(std::size_t request_limit, std::size_t largest_write, std::uint32_t image,
    std::uint32_t length, Sha256 const& sha)
{
    auto const halved = request_limit >> kMostHalvings;
    auto const smallest = std::min(request_limit, std::max(halved, largest_write));
    // The widest offset of the image costs the most header; the digest goes only with offset 0.
    auto const widest = std::max<std::uint32_t>(length, 2) - 1;
    auto const per_request = std::max<std::size_t>(fit_chunk(smallest, image, widest, length, sha, length), 1);
    return 16 + 4 * ((std::size_t { length } + per_request - 1) / per_request);
}

// Needs a non-empty image whose size fits uint32 offsets. Environment variables may set a pause
// between requests and cap the request limit before the first chunk. Each chunk then starts where
// the device last said, and sink hears progress at start, after each reply and at the end.
std::expected<void, SmpError> upload_image(SmpClient& client, std::uint32_t image, std::span<std::uint8_t const> bytes,
    UploadSink const& sink)
{
    if (bytes.size() > kMostOffset)
        return std::unexpected(SmpError::image_too_large(bytes.size()));
    if (bytes.empty())
        return std::unexpected(SmpError::empty_image());
    auto const total = static_cast<std::uint32_t>(bytes.size());
    auto const sha = sha256(bytes);

    std::optional<tlx_core::Duration> pause;
    if (auto const* text = std::getenv(kUploadPaceVariable)) {
        if (auto const ms = parse_env_number(text)) {
            // The clamp keeps the millisecond count times a million inside int64.
            pause = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*ms, INT64_MAX / 1'000'000)));
            kLog.debug("pacing uploads by {} ms", *ms);
        }
    }
    if (auto const* text = std::getenv(kRequestLimitVariable)) {
        if (auto const cap = parse_env_number(text)) {
            // The cap only lowers the client's limit and never below kSmallestRequestCap; bound is
            // computed afterwards from the capped limit.
            auto const limit = std::max<std::uint64_t>(kSmallestRequestCap, std::min<std::uint64_t>(client.request_limit(), *cap));
            if (limit != client.request_limit()) {
                client.set_request_limit(static_cast<std::size_t>(limit));
                kLog.debug("request limit capped to {} bytes", limit);
            }
        }
    }

    sink(TransferStage::writing(0, total));
    std::uint32_t offset = 0;
    int stalls = 0;
    int halvings = 0;
    // A half that sends the upload back and forth resets the stall count with every reply that
    // goes forth again; the replies that take it no further than it has been are counted apart.
    std::uint32_t furthest = 0;
    std::size_t unmoved = 0;
    auto const bound = upload_request_bound(client.request_limit(), client.largest_write(), image, total, sha);

    while (offset < total) {
        auto const limit = client.request_limit();
        auto const n = fit_chunk(limit, image, offset, total, sha, total - offset);
        if (n == 0)
            return std::unexpected(SmpError::chunk_too_small(limit));

        auto const body = encode_upload_chunk(image, offset, total, sha, bytes.subspan(offset, n));
        auto reply = smp_request(client, SmpOp::Write, kImageGroup, kUploadCommand, body);
        if (!reply) {
            // Only a timeout is retried, while the limit is above largest_write and halvings
            // remain; the same offset is resent with a smaller chunk, leaving stalls and unmoved
            // untouched.
            if (reply.error().kind() != SmpErrorKind::Timeout || limit <= client.largest_write() || halvings >= kMostHalvings)
                return std::unexpected(std::move(reply).error());
            auto const lowered = std::max(limit / 2, client.largest_write());
            client.set_request_limit(lowered);
            kLog.warn("no reply to a {}-byte chunk in {}; trying {} bytes per request", n,
                duration_text(client.reply_timeout()), lowered);
            ++halvings;
            continue;
        }

        auto const value = TLX_TRY(cbor::decode_cbor(*reply));
        if (auto refused = rc_meaning(value, kImageGroup))
            return std::unexpected(std::move(*refused));

        auto const sent_end = saturating_add(offset, n);
        std::uint32_t taken = 0;
        // "off" is where the device wants the next chunk: above total is an error, below offset
        // moves the upload back, below sent_end is a partial take, above sent_end skips bytes the
        // board already holds.
        if (auto const reported = cbor::as_u32(value.find("off"))) {
            taken = *reported;
            if (taken > total)
                return std::unexpected(SmpError::bad_offset(taken, total));
            if (taken < offset)
                kImgLog.warn("the device sent the upload back from {} to {}", offset, taken);
            else if (taken < sent_end)
                kImgLog.debug("the device took {} of {} bytes at {}", taken - offset, n, offset);
        } else {
            kImgLog.warn("the device did not report an offset; assuming it took all {} bytes", n);
            taken = std::min(sent_end, total);
        }
        if (sent_end < taken)
            kLog.info("the board already holds this image up to byte {} of {}; skipping ahead from {}", taken, total, offset);

        // stalls counts consecutive replies that did not move past the offset just sent from;
        // kMostStalls in a row end the upload.
        if (taken > offset) {
            stalls = 0;
        } else if (++stalls == kMostStalls) {
            return std::unexpected(SmpError::stalled(offset));
        }
        // unmoved never resets: a device alternating between 0 and 500 clears stalls on each
        // forward reply but adds to unmoved on every reply after the first.
        if (taken > furthest) {
            furthest = taken;
        } else if (++unmoved == bound) {
            kImgLog.warn("{} replies did not take the upload past byte {}; giving up at {}", unmoved, furthest, offset);
            return std::unexpected(SmpError::stalled(offset));
        }
        sink(TransferStage::writing(taken, total));
        if (pause)
            client.clock().sleep_for(*pause);
        offset = taken;
    }
    sink(TransferStage::finished());
    return {};
}

// Names come out in the fixed order active, confirmed, pending, permanent, bootable; an empty
// vector when none is set.
std::vector<std::string_view> describe_slot_flags(ImageSlot const& slot)
{
    std::vector<std::string_view> names;
    auto const flags = std::array<std::pair<bool, std::string_view>, 5> { {
        { slot.active, "active" },
        { slot.confirmed, "confirmed" },
        { slot.pending, "pending" },
        { slot.permanent, "permanent" },
        { slot.bootable, "bootable" },
    } };
    for (auto const& [set, name] : flags) {
        if (set)
            names.push_back(name);
    }
    return names;
}

} // namespace vorn_smp
