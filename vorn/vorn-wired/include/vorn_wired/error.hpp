// The bridge driver's errors: the bridge's own, the pipe's malformed messages, the NLIP framing's,
// and the events the bridge reports on its pipe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <tlx_core/clock.hpp>

namespace vorn_wired {

/// A pipe message's addressee. Values are the wire's.
enum class PipeTarget : std::uint8_t {
    Selected = 0,
    Left = 1,
    Right = 2,
    Stm32 = 3,
};

/// "Selected", "Left", "Right", "Stm32".
std::string_view name(PipeTarget target);

/// Values are never renumbered or reused; codes 1 to 8 on the wire are the first eight in order.
enum class EventCode : std::uint8_t {
    I2cNack = 0,
    I2cTimeout = 1,
    I2cRecovered = 2,
    UartOverrun = 3,
    RxOverflow = 4,
    MailboxUp = 5,
    MailboxGone = 6,
    TargetNotSelected = 7,
    Unknown = 8,
};

/// One EVENT message of the pipe.
struct BridgeEvent {
    EventCode kind = EventCode::Unknown;
    std::uint8_t code = 0;
    std::uint16_t detail = 0;

    static BridgeEvent from_wire(std::uint8_t code, std::uint16_t detail);
    friend bool operator==(BridgeEvent const&, BridgeEvent const&) = default;
};

/// "the mailbox went away (3)", "event 0x09 from a newer firmware (5)".
std::string message(BridgeEvent const& event);

/// A malformed message or frame on the bridge's pipe: its kind and what the kind's text names,
/// `first` and `second` the numbers in the order the text prints them and `text` a description it
/// quotes; what a kind does not name stays at its default.
template <typename Kind>
struct WireError {
    Kind kind {};
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::string text {};
    friend bool operator==(WireError const&, WireError const&) = default;
};

enum class PipeErrorKind : std::uint8_t {
    PayloadTooLong = 0, // the declared length
    UnknownType = 1,    // the type byte
    UnknownTarget = 2,  // the target byte
    ShortEvent = 3,     // the event's payload length
};

/// A malformed pipe message.
using PipeError = WireError<PipeErrorKind>;

std::string message(PipeError const& error);

enum class NlipErrorKind : std::uint8_t {
    FrameTooLong = 0,   // the payload length
    NotBase64 = 1,      // the decoder's description
    Short = 2,          // the decoded length
    LengthMismatch = 3, // the declared length, the actual one
    BadCrc = 4,         // the checksum read, the one the bytes come to
};

/// A frame that cannot be built or decoded.
using NlipError = WireError<NlipErrorKind>;

std::string message(NlipError const& error);

/// Values are never renumbered or reused.
enum class TindralErrorKind : std::uint8_t {
    Nlip = 0,
    Pipe = 1,
    NoBootloader = 2,
    Usb = 3,
    AccessDenied = 4,
    Request = 5,
    Stalled = 6,
    Faulted = 7,
    ShortStatus = 8,
    StatusVersion = 9,
    ShortConfirm = 10,
    ShortVersion = 11,
    VersionLayout = 12,
    ShortHash = 13,
    FrameTooLong = 14,
    Event = 15,
    WriteStalled = 16,
};

std::string_view name(TindralErrorKind kind);

/// The bridge driver's error; the fields a kind does not carry stay at their defaults.
struct TindralError {
    TindralErrorKind kind = TindralErrorKind::Usb;
    std::string text {};       // Usb, AccessDenied
    std::uint8_t request = 0;  // Request, Stalled, Faulted
    std::string reason {};     // Request, Faulted
    std::uint64_t got = 0;     // the Short… and …Version kinds, ShortHash
    std::uint64_t len = 0;     // FrameTooLong
    std::uint64_t budget = 0;  // FrameTooLong
    NlipError nlip {};
    PipeError pipe {};
    BridgeEvent event {};
    tlx_core::Duration after {}; // WriteStalled

    static TindralError usb(std::string text) { return { .kind = TindralErrorKind::Usb, .text = std::move(text) }; }
    static TindralError no_bootloader() { return { .kind = TindralErrorKind::NoBootloader }; }
    static TindralError access_denied(std::string text) { return { .kind = TindralErrorKind::AccessDenied, .text = std::move(text) }; }
    static TindralError request_failed(std::uint8_t request, std::string reason)
    {
        return { .kind = TindralErrorKind::Request, .request = request, .reason = std::move(reason) };
    }
    static TindralError stalled(std::uint8_t request) { return { .kind = TindralErrorKind::Stalled, .request = request }; }
    static TindralError faulted(std::uint8_t request, std::string reason)
    {
        return { .kind = TindralErrorKind::Faulted, .request = request, .reason = std::move(reason) };
    }
    static TindralError short_reply(TindralErrorKind kind, std::uint64_t got) { return { .kind = kind, .got = got }; }
    static TindralError from_nlip(NlipError error) { return { .kind = TindralErrorKind::Nlip, .nlip = std::move(error) }; }
    static TindralError from_pipe(PipeError error) { return { .kind = TindralErrorKind::Pipe, .pipe = error }; }
    static TindralError frame_too_long(std::uint64_t len, std::uint64_t budget)
    {
        return { .kind = TindralErrorKind::FrameTooLong, .len = len, .budget = budget };
    }
    static TindralError from_event(BridgeEvent event) { return { .kind = TindralErrorKind::Event, .event = event }; }
    static TindralError write_stalled(tlx_core::Duration after) { return { .kind = TindralErrorKind::WriteStalled, .after = after }; }

    friend bool operator==(TindralError const&, TindralError const&) = default;
};

/// The user's sentence: "the bootloader refused vendor request 0x83: it stalled".
std::string message(TindralError const& error);
/// The debug form: "Stalled { request: 131 }".
std::string debug_text(TindralError const& error);

/// The text every request and pipe transfer of a cancelled run fails with.
inline constexpr char kCancelledText[] = "the update was cancelled";

} // namespace vorn_wired

template <>
struct fmt::formatter<vorn_wired::TindralError> : fmt::formatter<std::string_view> {
    auto format(vorn_wired::TindralError const& error, fmt::format_context& context) const -> decltype(context.out())
    {
        return fmt::formatter<std::string_view>::format(vorn_wired::message(error), context);
    }
};
