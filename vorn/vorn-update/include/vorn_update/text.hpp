// The update engine's error chain, the tag that gives a failure its kind and half, the run's
// failure record made from a chain, and the engine's small text helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <tlx_core/half.hpp>
#include <tlx_core/update.hpp>
#include <vorn_core/ble/link.hpp>
#include <vorn_smp/bundle.hpp>
#include <vorn_smp/error.hpp>

namespace vorn_update::text {

using tlx_core::Half;

/// The engine tags its failures with the kinds the flash record shows, and `Cancelled` besides.
using EngineErrorVariant = tlx_core::update::UpdateErrorKind;

/// The kind of a failed run.
struct EngineErrorKind {
    EngineErrorVariant variant = EngineErrorVariant::Other;
    std::vector<Half> halves; // NotReverted and NotConfirmed: the halves concerned, in the order the step listed them

    EngineErrorKind() = default;
    EngineErrorKind(EngineErrorVariant unit) // NOLINT(google-explicit-constructor): kinds are written as their variant
        : variant(unit)
    {
    }
    static EngineErrorKind not_reverted(std::vector<Half> halves) { return { EngineErrorVariant::NotReverted, std::move(halves) }; }
    static EngineErrorKind not_confirmed(std::vector<Half> halves) { return { EngineErrorVariant::NotConfirmed, std::move(halves) }; }

    friend bool operator==(EngineErrorKind const&, EngineErrorKind const&) = default;

private:
    EngineErrorKind(EngineErrorVariant with_halves, std::vector<Half> list)
        : variant(with_halves)
        , halves(std::move(list))
    {
    }
};

/// "Rejected", "NotReverted { halves: [Left, Right] }".
std::string debug_text(EngineErrorKind const& kind);

/// The run's failure record.
struct UpdateError {
    EngineErrorKind kind;
    std::optional<Half> half;
    std::string message; // the whole chain, outermost first, joined by ": "

    friend bool operator==(UpdateError const&, UpdateError const&) = default;
};

/// `UpdateError { kind: Rejected, half: Some(Right), message: "…" }`.
std::string debug_text(UpdateError const& error);

struct ErrorLink;

/**
 * An engine error: its outermost error first, each wrapping the next as its cause. A step wraps
 * the error it got with a context saying what it was doing; the chain's text is every error's
 * text, outermost first, joined by ": ".
 *   auto error = smp_error_with_context(failure, "Could not read the left half's images");
 *   error.text(); // "Could not read the left half's images: no reply within 15s"
 */
class ErrorChain {
public:
    explicit ErrorChain(ErrorLink link);

    /// The same chain with `text` as its new outermost error.
    ErrorChain context(std::string text) &&;
    ErrorChain context(std::string text) const&;

    /// Outermost first; never empty.
    std::vector<ErrorLink> const& links() const { return m_links; }
    ErrorLink const& outermost() const;

    /// The joined form: "A: B: C".
    std::string text() const;

    /// The first error of type T, outermost first; the walk stops at a `Tagged`, which names no cause.
    template <typename T>
    T const* find() const;

    friend bool operator==(ErrorChain const&, ErrorChain const&);

private:
    std::vector<ErrorLink> m_links;
};

/// The tag a step puts on its failure: a kind, a half, or both, around the step's own chain.
/// Its text is the inner chain's text; it has no cause of its own.
struct Tagged {
    std::optional<EngineErrorKind> kind;
    std::optional<Half> half;
    ErrorChain inner;

    friend bool operator==(Tagged const&, Tagged const&) = default;
};

/// One error of a chain: a plain message or context, a lower layer's error, a tag, or a run's
/// failure record handed back through an error path.
struct ErrorLink {
    std::variant<std::string, vorn_smp::SmpError, vorn_smp::BundleError, Tagged, UpdateError> value;

    friend bool operator==(ErrorLink const&, ErrorLink const&) = default;
};

/// The error's own text (a `Tagged` shows its inner chain's joined text).
std::string link_text(ErrorLink const& link);

template <typename T>
T const* ErrorChain::find() const
{
    for (auto const& link : m_links) {
        if (auto const* found = std::get_if<T>(&link.value))
            return found;
    }
    return nullptr;
}

// --- Constructors ------------------------------------------------------------------------------

/// A chain whose only error is `text`.
ErrorChain error_from_message(std::string text);

/// A chain whose only error is the formatted text: format_error("No bootloader appeared in {} seconds.", 60).
template <typename... Args>
ErrorChain format_error(fmt::format_string<Args...> format, Args&&... args)
{
    return error_from_message(fmt::format(format, std::forward<Args>(args)...));
}

/// "Could not reach the keyboard over Bluetooth" around the backend's error.
ErrorChain ble_reach_error(vorn_core::ble::BleError const& error);
ErrorChain error_from_smp(vorn_smp::SmpError error);
/// `context` around the SMP error.
ErrorChain smp_error_with_context(vorn_smp::SmpError error, std::string context);
ErrorChain error_from_tagged(Tagged tagged);
/// "Failed to read {file}" around the system's read error.
ErrorChain io_error_with_context(std::string_view file, std::error_code error);
/// "Cannot read the bundle {file}" around the bundle reader's error.
ErrorChain bundle_error_with_context(std::string_view file, vorn_smp::BundleError error);
/// Tagged { RadioLinkDown, Right } around "The halves' radio link is down" and its cause.
ErrorChain radio_link_down(ErrorChain cause);
/// Tagged { Rejected, Right } around "the right half rejected the image: bad signature or corrupt file".
ErrorChain right_rejected_image();
/// "Could not confirm the {half} half's image" around the cause; no kind or half is attached here.
ErrorChain confirm_failed(ErrorChain cause, Half half);
/// A run's failure record as the outermost error; its kind and half are not read again.
ErrorChain error_from_update_error(UpdateError error);

/// The run's failure record: the first kind and the first half of the tags met from the outermost
/// error inwards (a tag's inner chain is walked right after the tag), `Other` and none when no tag
/// supplies them, and the chain's text.
UpdateError to_update_error(ErrorChain error);

// --- Text operations ---------------------------------------------------------------------------

using vorn_smp::magic_display;

/// "left" or "right" for each half, in order.
std::vector<std::string> half_name(std::span<Half const> halves);

/// The texts with `separator` between neighbours; empty for none.
std::string join_strings(std::span<std::string const> texts, std::string_view separator);

/// A half and the hash of an image it reports running.
using ReportedImage = std::pair<Half, std::vector<std::uint8_t>>;

/// The next note on a half that carries another image than the bundle's, consuming `entries` up to
/// and including the entry it describes: "the left half is carrying 0a1b2c3d…4e5f6a7b", or
/// "the right half is carrying nothing it would name" for an empty hash. Entries whose bundle image
/// has no hash are passed over. None once the entries are used up.
std::optional<std::string> describe_active_image(std::span<ReportedImage const>& entries, vorn_smp::Bundle const& bundle);

} // namespace vorn_update::text

/// fmt::format("{}", chain) prints the joined form.
template <>
struct fmt::formatter<vorn_update::text::ErrorChain> : fmt::formatter<std::string_view> {
    auto format(vorn_update::text::ErrorChain const& error, fmt::format_context& context) const -> decltype(context.out())
    {
        return fmt::formatter<std::string_view>::format(error.text(), context);
    }
};

template <>
struct fmt::formatter<vorn_update::text::UpdateError> : fmt::formatter<std::string_view> {
    auto format(vorn_update::text::UpdateError const& error, fmt::format_context& context) const -> decltype(context.out())
    {
        return fmt::formatter<std::string_view>::format(error.message, context);
    }
};
