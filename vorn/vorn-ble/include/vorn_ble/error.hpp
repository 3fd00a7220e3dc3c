// The one error of every Bluetooth LE operation, and the options a characteristic link is opened with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <vorn_ble/uuid.hpp>
#include <vorn_core/ble/link.hpp>

namespace vorn_ble {

/// The report link worker's kinds: one numbering for both sides of the adapter.
using BleErrorKind = vorn_core::ble::BleErrorKind;

class BleError {
public:
    static BleError no_adapter() { return BleError(BleErrorKind::NoAdapter, {}); }
    /// `feature` names what is missing: "{feature} is not supported on this platform".
    static BleError unsupported(std::string feature) { return BleError(BleErrorKind::Unsupported, std::move(feature)); }
    static BleError not_found(std::string text) { return BleError(BleErrorKind::NotFound, std::move(text)); }
    static BleError missing(std::string device, Uuid characteristic)
    {
        BleError error(BleErrorKind::Missing, std::move(device));
        error.m_characteristic = characteristic;
        return error;
    }
    /// `label` names the board as board_label() does.
    static BleError not_bonded(std::string label) { return BleError(BleErrorKind::NotBonded, std::move(label)); }
    /// A step label and a reason, e.g. "connecting: the board is out of reach".
    static BleError platform(std::string text) { return BleError(BleErrorKind::Platform, std::move(text)); }

    BleErrorKind kind() const { return m_kind; }
    /// The variant's own text: the feature, the not-found text, the device id, the label or the platform text.
    std::string const& detail() const { return m_text; }
    /// The characteristic a `Missing` error names.
    Uuid characteristic() const { return m_characteristic; }

    bool operator==(BleError const&) const = default;

private:
    BleError(BleErrorKind kind, std::string text)
        : m_kind(kind)
        , m_text(std::move(text))
    {
    }

    BleErrorKind m_kind;
    std::string m_text;
    Uuid m_characteristic {};
};

/// The user's sentence.
std::string message(BleError const& error);
/// The variant's identifier, for logs.
using vorn_core::ble::name;

/// How a characteristic link is opened.
struct LinkOptions {
    /// Subscribe to notifications or indications at once and queue them for recv_timeout.
    bool follow = false;
    /// The caller will write; kept with the link, nothing depends on it.
    bool write = false;
    /// Writes are requests answered by the board rather than commands.
    bool acked = false;

    bool operator==(LinkOptions const&) const = default;
};

} // namespace vorn_ble

/// fmt 9 formats only enumerations through format_as, so the sentence gets a formatter of its own.
template <>
struct fmt::formatter<vorn_ble::BleError> : fmt::formatter<std::string> {
    template <typename Context>
    auto format(vorn_ble::BleError const& error, Context& context) const
    {
        return fmt::formatter<std::string>::format(vorn_ble::message(error), context);
    }
};
