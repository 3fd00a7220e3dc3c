// The keyboard-MCU DFU service's answers, states and faults, and the update client's error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_core/clock.hpp>
#include <vorn_ble/error.hpp>

namespace vorn_ble::dfu::client {

/// The largest image the keyboard MCU takes.
inline constexpr std::size_t kImageLimit = 245760;

enum class DfuStateKind : std::uint8_t {
    Idle = 0,
    Ready = 1,
    Done = 2,
    Error = 3,
    NotReady = 4,
    Unknown = 5, // code 5 and above
};

/// The bootloader's state as the board reports it; keeps the code of states we do not know.
struct DfuState {
    std::uint8_t code = 0;
    DfuStateKind kind() const { return code >= 5 ? DfuStateKind::Unknown : static_cast<DfuStateKind>(code); }
    bool operator==(DfuState const&) const = default;
};

enum class DfuFaultKind : std::uint8_t {
    None = 0,
    Erase = 1,
    Write = 2,
    Locked = 3,
    BadLength = 4,
    Verify = 5,
    Enter = 6,
    Unknown = 7, // code 7 and above
};

struct DfuFault {
    std::uint8_t code = 0;
    DfuFaultKind kind() const { return code >= 7 ? DfuFaultKind::Unknown : static_cast<DfuFaultKind>(code); }
    bool operator==(DfuFault const&) const = default;
};

std::string message(DfuState state);
std::string message(DfuFault fault);

/// One answer of the board: state, fault (None when only one byte came), and the image bytes taken so far.
struct DfuAnswer {
    DfuState status;
    DfuFault fault;
    std::optional<std::uint32_t> value;
    bool operator==(DfuAnswer const&) const = default;
};

/// Values are never renumbered or reused.
enum class DfuClientErrorKind : std::uint8_t {
    Ble = 0,
    NoBoard = 1,
    Ambiguous = 2,
    Malformed = 3,
    Refused = 4,
    Timeout = 5,
    NotReady = 6,
    ImageTooLarge = 7,
    EmptyImage = 8,
    ChunkTooSmall = 9,
};

class DfuClientError {
public:
    static DfuClientError ble(BleError error);
    static DfuClientError no_board(std::optional<std::string> name);
    static DfuClientError ambiguous(std::vector<std::string> labels);
    static DfuClientError malformed(std::string text);
    static DfuClientError refused(DfuState status, DfuFault fault);
    static DfuClientError timeout(std::string doing, tlx_core::Duration waited);
    static DfuClientError not_ready(tlx_core::Duration waited);
    static DfuClientError image_too_large(std::size_t size);
    static DfuClientError empty_image();
    static DfuClientError chunk_too_small(std::size_t chunk);

    DfuClientErrorKind kind() const { return m_kind; }
    /// The BleError of `Ble`.
    std::optional<BleError> const& ble_error() const { return m_ble; }
    /// The name asked for (NoBoard), the text (Malformed) or the step (Timeout).
    std::optional<std::string> const& text() const { return m_text; }
    std::vector<std::string> const& labels() const { return m_labels; }
    DfuState status() const { return m_status; }
    DfuFault fault() const { return m_fault; }
    tlx_core::Duration waited() const { return m_waited; }
    std::size_t size() const { return m_size; }

    bool operator==(DfuClientError const&) const = default;

private:
    explicit DfuClientError(DfuClientErrorKind kind)
        : m_kind(kind)
    {
    }

    DfuClientErrorKind m_kind;
    std::optional<BleError> m_ble;
    std::optional<std::string> m_text;
    std::vector<std::string> m_labels;
    DfuState m_status;
    DfuFault m_fault;
    tlx_core::Duration m_waited {};
    std::size_t m_size = 0;
};

std::string message(DfuClientError const& error);
std::string_view name(DfuClientErrorKind kind);

/// Reads an answer; no bytes at all is `Malformed`.
std::expected<DfuAnswer, DfuClientError> parse_answer(std::span<std::uint8_t const> bytes);

} // namespace vorn_ble::dfu::client

template <>
struct fmt::formatter<vorn_ble::dfu::client::DfuClientError> : fmt::formatter<std::string> {
    template <typename Context>
    auto format(vorn_ble::dfu::client::DfuClientError const& error, Context& context) const
    {
        return fmt::formatter<std::string>::format(vorn_ble::dfu::client::message(error), context);
    }
};
