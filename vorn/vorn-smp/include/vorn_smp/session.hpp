// The update-session group of the left half: declaring an update of both halves before anything
// is written, and closing the session the board opened for it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <vorn_smp/client.hpp>
#include <vorn_smp/error.hpp>

namespace vorn_smp {

/// The requests go to group 0x43; the board's result codes for them name group 66 (0x42), the
/// default group the replies are checked with.
inline constexpr std::uint16_t kSessionGroup = 0x43;
inline constexpr std::uint8_t kDeclareCommand = 0;
inline constexpr std::uint8_t kCloseCommand = 2;

/// What the update will write: each half's slot hash and whole-image SHA-256, and the version label.
struct UpdateDeclaration {
    Bytes lslot; // the hash the left half's slot will report for its image
    Bytes lup;   // SHA-256 of the whole left image, as the upload's "sha"
    Bytes rslot;
    Bytes rup;
    std::string ver; // the bundle's name
    bool redo = false; // write even where a half already carries the image

    friend bool operator==(UpdateDeclaration const&, UpdateDeclaration const&) = default;
};

/// Which step the board expects next.
struct NextStep {
    enum class Kind : std::uint8_t {
        NoneDeclared = 0,
        Right = 1,
        Left = 2,
        Nothing = 3,
        Unlisted = 4, // a step this host has no name for; `number` keeps it for the log
    };
    Kind kind = Kind::NoneDeclared;
    std::uint32_t number = 0;

    friend bool operator==(NextStep const&, NextStep const&) = default;
};

/// The board's answer to a declare or a close; a missing key (or one of another type) reads as
/// the default here.
struct DeclareReply {
    bool open = false;
    std::uint32_t id = 0;
    std::string ver;
    NextStep next;
    bool ldone = false;
    bool rdone = false;
    bool rseen = false;
    Bytes lhash;
    std::optional<Bytes> rtag;
    std::uint32_t ttl = 0;
    bool guard = true; // only {"guard": false} turns it off

    friend bool operator==(DeclareReply const&, DeclareReply const&) = default;
};

/// "lslot", "lup", "rslot", "rup", "ver", and "redo" last when set.
Bytes encode_declaration(UpdateDeclaration const& declaration);
/// Declares the update, or asks again for the state of the open session.
std::expected<DeclareReply, SmpError> declare_update(SmpClient& client, UpdateDeclaration const& declaration);
/// Closes the session; the reply tells whether the board still holds one open.
std::expected<DeclareReply, SmpError> close_update_session(SmpClient& client, std::uint32_t id);
std::expected<DeclareReply, SmpError> decode_declare_reply(std::span<std::uint8_t const> body);

} // namespace vorn_smp
