/*
 * Turns the bridge driver's error and event values into text: short names for enum kinds, human
 * messages that fill in the numbers each error carries, and debug strings shaped like a record
 * with its fields. Event records are also built here from raw wire bytes, and they keep the raw
 * code so an unknown event can still be shown. message on a TindralError passes the Nlip or Pipe
 * kind to the nested value's own message and wraps the event message for Event. debug_text in turn
 * quotes that message for the kinds whose detail lives in a nested value.
 */
#include <vorn_wired/error.hpp>

#include <chrono>

#include <vorn_smp/error.hpp>

namespace vorn_wired {

// Gives the enumerator's own spelling. A value outside the four named targets, such as one cast
// from a bad byte, falls through the switch and reads as "Selected".
std::string_view name(PipeTarget target)
{
    switch (target) {
    case PipeTarget::Selected:
        return "Selected";
    case PipeTarget::Left:
        return "Left";
    case PipeTarget::Right:
        return "Right";
    case PipeTarget::Stm32:
        return "Stm32";
    }
    return "Selected";
}

// Wire codes 1 through 8 map to the EventCode with value code - 1, so code 3 becomes the
// enumerator whose value is 2. A code of 0, or anything above 8, becomes Unknown. The raw code is
// kept beside the kind either way, so the message can show it.
BridgeEvent BridgeEvent::from_wire(std::uint8_t code, std::uint16_t detail)
{
    auto const kind = code >= 1 && code <= 8 ? static_cast<EventCode>(code - 1) : EventCode::Unknown;
    return { kind, code, detail };
}

namespace {
// Gives text for the event's kind alone; message adds the detail number after it.
std::string code_text(BridgeEvent const& event)
{
    switch (event.kind) {
    case EventCode::I2cNack:
        return "the target did not acknowledge on I2C";
    case EventCode::I2cTimeout:
        return "the I2C transfer timed out";
    case EventCode::I2cRecovered:
        return "the I2C bus was recovered";
    case EventCode::UartOverrun:
        return "the UART overran";
    case EventCode::RxOverflow:
        return "the receive buffer overflowed";
    case EventCode::MailboxUp:
        return "the mailbox came up";
    case EventCode::MailboxGone:
        return "the mailbox went away";
    case EventCode::TargetNotSelected:
        return "no target is selected";
    case EventCode::Unknown:
        // An unrecognised code is printed in hex with its prefix and padded to two digits, so code
        // 9 reads "event 0x09 from a newer firmware".
        return fmt::format("event {:#04x} from a newer firmware", event.code);
    }
    return {};
}
} // namespace

// The detail word follows in decimal, so a UART overrun with detail 12 reads "the UART overran
// (12)".
std::string message(BridgeEvent const& event) { return fmt::format("{} ({})", code_text(event), event.detail); }

// Each PipeError kind keeps its number in first. The 1024-byte payload limit is written into the
// text and is not read from the error.
std::string message(PipeError const& error)
{
    switch (error.kind) {
    case PipeErrorKind::PayloadTooLong:
        return fmt::format("a payload of {} bytes is past the {}-byte limit", error.first, 1024);
    case PipeErrorKind::UnknownType:
        return fmt::format("{:#04x} is not a message type this host knows", error.first);
    case PipeErrorKind::UnknownTarget:
        return fmt::format("{:#04x} is not a target", error.first);
    case PipeErrorKind::ShortEvent:
        return fmt::format("an event needs three bytes of payload, got {}", error.first);
    }
    return {};
}

// first and second mean something different for each kind: the frame size, the decoded byte count,
// the declared and actual lengths, or the checksum read and the one computed. A bad checksum
// prints both values as four hex digits, for example 0x1021.
std::string message(NlipError const& error)
{
    switch (error.kind) {
    case NlipErrorKind::FrameTooLong:
        return fmt::format("a frame of {} bytes will not fit the 16-bit length field", error.first);
    case NlipErrorKind::NotBase64:
        return fmt::format("the line is not base64: {}", error.text);
    case NlipErrorKind::Short:
        return fmt::format("a frame needs at least {} bytes, got {}", 4, error.first);
    case NlipErrorKind::LengthMismatch:
        return fmt::format("the frame says it is {} bytes and it is {}", error.first, error.second);
    case NlipErrorKind::BadCrc:
        return fmt::format("the frame's checksum is {:#06x}, the bytes come to {:#06x}", error.first, error.second);
    }
    return {};
}

// Gives the spelling of each kind for debug output; an out-of-range value reads as "Usb".
std::string_view name(TindralErrorKind kind)
{
    switch (kind) {
    case TindralErrorKind::Nlip:
        return "Nlip";
    case TindralErrorKind::Pipe:
        return "Pipe";
    case TindralErrorKind::NoBootloader:
        return "NoBootloader";
    case TindralErrorKind::Usb:
        return "Usb";
    case TindralErrorKind::AccessDenied:
        return "AccessDenied";
    case TindralErrorKind::Request:
        return "Request";
    case TindralErrorKind::Stalled:
        return "Stalled";
    case TindralErrorKind::Faulted:
        return "Faulted";
    case TindralErrorKind::ShortStatus:
        return "ShortStatus";
    case TindralErrorKind::StatusVersion:
        return "StatusVersion";
    case TindralErrorKind::ShortConfirm:
        return "ShortConfirm";
    case TindralErrorKind::ShortVersion:
        return "ShortVersion";
    case TindralErrorKind::VersionLayout:
        return "VersionLayout";
    case TindralErrorKind::ShortHash:
        return "ShortHash";
    case TindralErrorKind::FrameTooLong:
        return "FrameTooLong";
    case TindralErrorKind::Event:
        return "Event";
    case TindralErrorKind::WriteStalled:
        return "WriteStalled";
    }
    return "Usb";
}

// Request and Faulted share one text, built from the request number in hex and the reason string.
std::string message(TindralError const& error)
{
    switch (error.kind) {
    case TindralErrorKind::Nlip:
        return message(error.nlip);
    case TindralErrorKind::Pipe:
        return message(error.pipe);
    case TindralErrorKind::NoBootloader:
        return "no Brivane bootloader is plugged in";
    case TindralErrorKind::Usb:
        return error.text;
    case TindralErrorKind::AccessDenied:
        return fmt::format("no permission to open the Brivane bootloader: {}", error.text);
    case TindralErrorKind::Request:
    case TindralErrorKind::Faulted:
        return fmt::format("vendor request {:#04x} failed: {}", error.request, error.reason);
    case TindralErrorKind::Stalled:
        return fmt::format("the bootloader refused vendor request {:#04x}: it stalled", error.request);
    case TindralErrorKind::ShortStatus:
        return fmt::format("a status response needs {} bytes, got {}", 16, error.got);
    case TindralErrorKind::StatusVersion:
        return fmt::format("unsupported bootloader status version {} (expected {})", error.got, 2);
    case TindralErrorKind::ShortConfirm:
        return fmt::format("a confirm result needs {} bytes, got {}", 36, error.got);
    case TindralErrorKind::ShortVersion:
        return fmt::format("a version response needs {} bytes, got {}", 16, error.got);
    case TindralErrorKind::VersionLayout:
        return fmt::format("unsupported bootloader version layout {} (expected {})", error.got, 1);
    case TindralErrorKind::ShortHash:
        return fmt::format("a confirm names an image by {} bytes of hash and this one has {}", 32, error.got);
    case TindralErrorKind::FrameTooLong:
        return fmt::format("an encoded frame of {} bytes is past the board's {}-byte message limit", error.len, error.budget);
    case TindralErrorKind::Event:
        return fmt::format("the bridge reported {}", message(error.event));
    // The stall time is cut down to whole seconds, so 2.9 s prints as 2.
    case TindralErrorKind::WriteStalled:
        return fmt::format("the bootloader stopped taking data for {} seconds",
            std::chrono::duration_cast<std::chrono::seconds>(error.after).count());
    }
    return {};
}

// Builds a record-like string that names the kind and only the fields that kind fills. Doubled
// braces in the format emit literal braces, so a stall on request 5 prints "Stalled { request: 5
// }". The request is in decimal here, where message uses hex. Kinds whose detail lives in a nested
// value quote their full human message instead.
std::string debug_text(TindralError const& error)
{
    auto const kind = name(error.kind);
    switch (error.kind) {
    case TindralErrorKind::NoBootloader:
        return std::string(kind);
    case TindralErrorKind::Usb:
    case TindralErrorKind::AccessDenied:
        return fmt::format("{}({})", kind, vorn_smp::quoted(error.text));
    case TindralErrorKind::Stalled:
        return fmt::format("{} {{ request: {} }}", kind, error.request);
    case TindralErrorKind::Request:
    case TindralErrorKind::Faulted:
        return fmt::format("{} {{ request: {}, reason: {} }}", kind, error.request, vorn_smp::quoted(error.reason));
    case TindralErrorKind::ShortStatus:
    case TindralErrorKind::StatusVersion:
    case TindralErrorKind::ShortConfirm:
    case TindralErrorKind::ShortVersion:
    case TindralErrorKind::VersionLayout:
    case TindralErrorKind::ShortHash:
        return fmt::format("{} {{ got: {} }}", kind, error.got);
    case TindralErrorKind::FrameTooLong:
        return fmt::format("{} {{ len: {}, budget: {} }}", kind, error.len, error.budget);
    case TindralErrorKind::Nlip:
    case TindralErrorKind::Pipe:
    case TindralErrorKind::Event:
    case TindralErrorKind::WriteStalled:
        return fmt::format("{}({})", kind, vorn_smp::quoted(message(error)));
    }
    return std::string(kind);
}

} // namespace vorn_wired
