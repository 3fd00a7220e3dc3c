/*
 * Turns DFU states, faults and client errors into readable text, builds DfuClientError values, and
 * parses the answer characteristic's bytes into a DfuAnswer. Each factory sets the kind plus only
 * the fields that kind uses, and message(DfuClientError) reads back just those fields, so the two
 * must stay paired. Malformed and Timeout dereference text that their factories always supply,
 * while NoBoard treats its text as optional.
 */
#include <vorn_ble/dfu/error.hpp>
#include <vorn_smp/error.hpp>

#include <chrono>

#include <fmt/format.h>

namespace vorn_ble::dfu::client {

// Unknown shows the raw code so an unfamiliar state is still visible; the trailing return covers
// enum values outside the listed kinds.
std::string message(DfuState state)
{
    switch (state.kind()) {
    case DfuStateKind::Idle:
        return "idle";
    case DfuStateKind::Ready:
        return "ready";
    case DfuStateKind::Done:
        return "done";
    case DfuStateKind::Error:
        return "error";
    case DfuStateKind::NotReady:
        return "the STM32 is not in its bootloader";
    case DfuStateKind::Unknown:
        return fmt::format("a state this vorn does not know ({})", state.code);
    }
    return {};
}

// Built like the state messages; Unknown shows the raw fault code.
std::string message(DfuFault fault)
{
    switch (fault.kind()) {
    case DfuFaultKind::None:
        return "no fault";
    case DfuFaultKind::Erase:
        return "the STM32's flash could not be erased";
    case DfuFaultKind::Write:
        return "the write stopped part-way; the old firmware is erased";
    case DfuFaultKind::Locked:
        return "another update is in progress";
    case DfuFaultKind::BadLength:
        return "the image is empty or too large";
    case DfuFaultKind::Verify:
        return "the image failed its CRC check";
    case DfuFaultKind::Enter:
        return "the STM32 did not reach its bootloader";
    case DfuFaultKind::Unknown:
        return fmt::format("an unrecognised fault ({})", fault.code);
    }
    return {};
}

// Each factory starts from the kind-only constructor, so any field a kind does not use keeps
// whatever that constructor gives it.
DfuClientError DfuClientError::ble(BleError error)
{
    DfuClientError out(DfuClientErrorKind::Ble);
    out.m_ble = std::move(error);
    return out;
}

// The name is optional; without one, the message leaves out the matching part.
DfuClientError DfuClientError::no_board(std::optional<std::string> name)
{
    DfuClientError out(DfuClientErrorKind::NoBoard);
    out.m_text = std::move(name);
    return out;
}

DfuClientError DfuClientError::ambiguous(std::vector<std::string> labels)
{
    DfuClientError out(DfuClientErrorKind::Ambiguous);
    out.m_labels = std::move(labels);
    return out;
}

DfuClientError DfuClientError::malformed(std::string text)
{
    DfuClientError out(DfuClientErrorKind::Malformed);
    out.m_text = std::move(text);
    return out;
}

DfuClientError DfuClientError::refused(DfuState status, DfuFault fault)
{
    DfuClientError out(DfuClientErrorKind::Refused);
    out.m_status = status;
    out.m_fault = fault;
    return out;
}

// doing names what was awaited (the client passes texts such as kErasing), and waited is the limit
// that ran out.
DfuClientError DfuClientError::timeout(std::string doing, tlx_core::Duration waited)
{
    DfuClientError out(DfuClientErrorKind::Timeout);
    out.m_text = std::move(doing);
    out.m_waited = waited;
    return out;
}

DfuClientError DfuClientError::not_ready(tlx_core::Duration waited)
{
    DfuClientError out(DfuClientErrorKind::NotReady);
    out.m_waited = waited;
    return out;
}

// ImageTooLarge and ChunkTooSmall share m_size: one stores the image size, the other the rejected
// chunk.
DfuClientError DfuClientError::image_too_large(std::size_t size)
{
    DfuClientError out(DfuClientErrorKind::ImageTooLarge);
    out.m_size = size;
    return out;
}

DfuClientError DfuClientError::empty_image()
{
    return DfuClientError(DfuClientErrorKind::EmptyImage);
}

DfuClientError DfuClientError::chunk_too_small(std::size_t chunk)
{
    DfuClientError out(DfuClientErrorKind::ChunkTooSmall);
    out.m_size = chunk;
    return out;
}

// Ble defers to the BLE error's own message. The other kinds format their stored fields, quoting a
// board name and spelling durations through the vorn_smp helpers.
std::string message(DfuClientError const& error)
{
    switch (error.kind()) {
    case DfuClientErrorKind::Ble:
        return message(*error.ble_error());
    case DfuClientErrorKind::NoBoard:
        return error.text() ? fmt::format("no bonded Brivane board to talk to matching {}", vorn_smp::quoted(*error.text()))
                            : std::string("no bonded Brivane board to talk to");
    case DfuClientErrorKind::Ambiguous:
        return fmt::format("more than one board matches: {}", fmt::join(error.labels(), ", "));
    case DfuClientErrorKind::Malformed:
        return *error.text();
    case DfuClientErrorKind::Refused:
        return fmt::format("the keyboard refused: {} (status {})", message(error.fault()), message(error.status()));
    case DfuClientErrorKind::Timeout:
        return fmt::format("the keyboard said nothing while {} ({})", *error.text(), vorn_smp::duration_text(error.waited()));
    case DfuClientErrorKind::NotReady:
        return fmt::format("the STM32 did not reach its bootloader within {}", vorn_smp::duration_text(error.waited()));
    case DfuClientErrorKind::ImageTooLarge:
        return fmt::format("the image is too large ({} bytes, maximum {})", error.size(), kImageLimit);
    case DfuClientErrorKind::EmptyImage:
        return "the image is empty";
    case DfuClientErrorKind::ChunkTooSmall:
        return fmt::format("{} bytes per write is not enough to carry an image", error.size());
    }
    return {};
}

// Returns the enumerator's spelling; a value outside the enumeration gives "Unknown".
std::string_view name(DfuClientErrorKind kind)
{
    switch (kind) {
    case DfuClientErrorKind::Ble:
        return "Ble";
    case DfuClientErrorKind::NoBoard:
        return "NoBoard";
    case DfuClientErrorKind::Ambiguous:
        return "Ambiguous";
    case DfuClientErrorKind::Malformed:
        return "Malformed";
    case DfuClientErrorKind::Refused:
        return "Refused";
    case DfuClientErrorKind::Timeout:
        return "Timeout";
    case DfuClientErrorKind::NotReady:
        return "NotReady";
    case DfuClientErrorKind::ImageTooLarge:
        return "ImageTooLarge";
    case DfuClientErrorKind::EmptyImage:
        return "EmptyImage";
    case DfuClientErrorKind::ChunkTooSmall:
        return "ChunkTooSmall";
    }
    return "Unknown";
}

// A one-byte answer gets fault code 0, and fewer than six bytes leave value empty. E.g. {2, 0,
// 0x10, 0x27, 0, 0} gives state code 2, fault 0 and value 0x2710 = 10000.
std::expected<DfuAnswer, DfuClientError> parse_answer(std::span<std::uint8_t const> bytes)
{
    // Byte 0 state, byte 1 fault, bytes 2..5 little-endian count of image bytes taken; later bytes ignored.
    if (bytes.empty())
        return std::unexpected(DfuClientError::malformed("the keyboard answered with no bytes at all"));
    // State and fault wrap the raw bytes; their message() prints that code when kind() gives
    // Unknown.
    DfuAnswer answer { DfuState { bytes[0] }, DfuFault { bytes.size() > 1 ? bytes[1] : std::uint8_t { 0 } }, std::nullopt };
    if (bytes.size() >= 6)
        answer.value = static_cast<std::uint32_t>(bytes[2]) | (static_cast<std::uint32_t>(bytes[3]) << 8)
            | (static_cast<std::uint32_t>(bytes[4]) << 16) | (static_cast<std::uint32_t>(bytes[5]) << 24);
    return answer;
}

} // namespace vorn_ble::dfu::client
