// Image management on one half: the image-state listing, test and confirm, restart, and the
// upload of an image into the spare slot.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorn_smp/client.hpp>
#include <vorn_smp/error.hpp>

namespace vorn_smp {

// Groups and command ids of the requests here.
inline constexpr std::uint8_t kResetCommand = 5;      // group 0, Write
inline constexpr std::uint8_t kParametersCommand = 6; // group 0, Read: buffer size and count
inline constexpr std::uint8_t kImageStateCommand = 0; // group 1, Read lists, Write marks for test or confirms
inline constexpr std::uint8_t kUploadCommand = 1;     // group 1, Write

/// Environment variables read at the start of every upload (decimal, an optional leading "+";
/// unset, unreadable or 0 mean nothing): a pause after every accepted chunk, in milliseconds,
/// and a cap on the request size in bytes that never goes below kSmallestRequestCap.
inline constexpr char kUploadPaceVariable[] = "VORN_UPLOAD_PACE_MS";
inline constexpr char kRequestLimitVariable[] = "VORN_REQUEST_LIMIT";
inline constexpr std::size_t kSmallestRequestCap = 64;

/// Times the request limit is halved in one upload after silent chunks before a silence ends it.
inline constexpr int kMostHalvings = 4;
/// Replies in a row that leave the offset where it was before the upload gives up.
inline constexpr int kMostStalls = 4;

using Sha256 = std::array<std::uint8_t, 32>;

/// One entry of the image-state listing; a missing field (or one of another type) reads as the
/// default here.
struct ImageSlot {
    std::optional<std::uint32_t> image;
    std::uint32_t slot = 0; // 0 the image the half boots, 1 the spare slot
    std::string version;
    Bytes hash;
    bool bootable = false;
    bool pending = false;
    bool confirmed = false;
    bool active = false;
    bool permanent = false;

    friend bool operator==(ImageSlot const&, ImageSlot const&) = default;
};

/// Where a transfer stands. The upload reports only Writing (bytes the half holds, image length)
/// and, at the end, Done.
struct TransferStage {
    enum class Kind : std::uint8_t {
        Erasing = 0,
        Writing = 1,
        Checking = 2,
        Done = 3,
    };
    Kind kind = Kind::Writing;
    std::uint64_t done = 0;
    std::uint64_t total = 0;

    static constexpr TransferStage writing(std::uint64_t done, std::uint64_t total) { return { Kind::Writing, done, total }; }
    static constexpr TransferStage finished() { return { Kind::Done, 0, 0 }; }

    friend bool operator==(TransferStage const&, TransferStage const&) = default;
};

/// Called on the uploading thread before the next request is sent.
using UploadSink = std::function<void(TransferStage const&)>;

/// The value of one of the two variables' texts, or none when it has no effect.
std::optional<std::uint64_t> parse_env_number(std::string_view text);

std::expected<std::vector<ImageSlot>, SmpError> read_image_state(SmpClient& client);
/// Reads a listing, also one the half cut short inside an entry and closed with break bytes.
std::expected<std::vector<ImageSlot>, SmpError> parse_image_state(std::span<std::uint8_t const> body);
/// {"hash": hash, "confirm": confirm}.
Bytes write_image_state(std::span<std::uint8_t const> hash, bool confirm);
/// Marks the image with that hash for test (confirm false) or confirms it; gives the new listing.
std::expected<std::vector<ImageSlot>, SmpError> set_image_state(SmpClient& client, std::span<std::uint8_t const> hash,
    bool confirm);
/// Restarts the half; a half that restarts before it answers counts as done.
std::expected<void, SmpError> reset_board(SmpClient& client);

/// {"off", then at offset 0 "image", "len" and "sha" when given, then "data"}.
Bytes encode_upload_chunk(std::uint32_t image, std::uint32_t offset, std::uint32_t length,
    std::optional<Sha256> const& sha, std::span<std::uint8_t const> data);
/// Bytes a request with n data bytes takes beyond the data, the 8-byte header included.
std::size_t encoded_chunk_len(std::uint32_t image, std::uint32_t offset, std::uint32_t length, Sha256 const& sha,
    std::size_t n);
/// The most data bytes (at most `left`) a request at this offset can carry within `limit`; 0 when none fits.
std::size_t fit_chunk(std::size_t limit, std::uint32_t image, std::uint32_t offset, std::uint32_t length,
    Sha256 const& sha, std::size_t left);
/// The most replies one upload takes that do not move it past the furthest offset it has reached:
/// four times the requests the image needs at the smallest request size the upload can fall to
/// (four halvings, never below the largest write), and 16 more. A half that moves its offset back
/// and forth never stalls by the count of replies in a row; this ends it as Stalled all the same,
/// while a half that advances with every reply, however little, is never stopped by it.
std::size_t upload_request_bound(std::size_t request_limit, std::size_t largest_write, std::uint32_t image,
    std::uint32_t length, Sha256 const& sha);

/**
 * Uploads the image into the half's spare slot: every request filled up to the client's request
 * limit, the offset the half reports followed, the limit halved after a silent chunk, and the
 * upload given up when the half stops advancing.
 *   TLX_TRY_VOID(upload_image(client, 0, image, [&](TransferStage const& stage) { show(stage); }));
 */
std::expected<void, SmpError> upload_image(SmpClient& client, std::uint32_t image, std::span<std::uint8_t const> bytes,
    UploadSink const& sink);

/// The names of the set flags in the order "active", "confirmed", "pending", "permanent", "bootable".
std::vector<std::string_view> describe_slot_flags(ImageSlot const& slot);

/// SHA-256 of the bytes.
Sha256 sha256(std::span<std::uint8_t const> bytes);

} // namespace vorn_smp
