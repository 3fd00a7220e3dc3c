/*
 * Builds and reads ErrorChain values, each an ordered list of links where the front link is the
 * outermost context and later links are deeper causes. Factory helpers wrap plain messages and
 * SMP, bundle, I/O, BLE and UpdateError values, and prepend context text. A Tagged link carries an
 * optional engine error kind and half together with its own inner chain. to_update_error flattens
 * a chain by walking those tags and joining every link's text with ": ". The remaining helpers
 * format halves, name lists and hash mismatches for messages shown to the user.
 */
#include <vorn_update/text.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <vorn_smp/mcuboot.hpp>

namespace vorn_update::text {

namespace {

// Renders the halves by their variant names inside brackets, so two halves give "[a, b]" and an
// empty list gives "[]".
std::string halves_debug(std::vector<Half> const& halves)
{
    std::vector<std::string_view> names;
    for (auto half : halves)
        names.push_back(tlx_core::half_variant(half));
    return fmt::format("[{}]", fmt::join(names, ", "));
}

// Accumulator for walk; each field stays empty until the first Tagged link that sets it.
struct Found {
    std::optional<EngineErrorKind> kind;
    std::optional<Half> half;
};

// Depth-first and pre-order: a Tagged link's own kind and half are taken before its inner chain,
// and earlier links before later ones, so the outermost tag wins. Links that are not Tagged are
// skipped and nothing inside them is searched. Example: [Tagged{kind Rejected, no half, inner
// [Tagged{half Right}]}] yields kind Rejected and half Right.
void walk(ErrorChain const& chain, Found& found)
{
    for (auto const& link : chain.links()) {
        auto const* tagged = std::get_if<Tagged>(&link.value);
        if (tagged == nullptr)
            continue;
        if (!found.kind && tagged->kind)
            found.kind = tagged->kind;
        if (!found.half && tagged->half)
            found.half = tagged->half;
        walk(tagged->inner, found);
    }
}

} // namespace

std::string debug_text(EngineErrorKind const& kind)
{
    // Only these two variants carry a halves list in their text, giving "<name> { halves: [..] }";
    // every other variant prints its name alone.
    if (kind.variant == EngineErrorVariant::NotReverted || kind.variant == EngineErrorVariant::NotConfirmed)
        return fmt::format("{} {{ halves: {} }}", tlx_core::update::error_kind_name(kind.variant), halves_debug(kind.halves));
    return std::string(tlx_core::update::error_kind_name(kind.variant));
}

std::string debug_text(UpdateError const& error)
{
    // An absent half prints as None; the message goes through vorn_smp::quoted.
    auto half = error.half ? fmt::format("Some({})", tlx_core::half_variant(*error.half)) : std::string("None");
    return fmt::format("UpdateError {{ kind: {}, half: {}, message: {} }}", debug_text(error.kind), half,
        vorn_smp::quoted(error.message));
}

ErrorChain::ErrorChain(ErrorLink link)
{
    m_links.push_back(std::move(link));
}

// Inserts the text at the front, so it becomes the outermost link and text() prints it first:
// error_from_message("x").context("y").text() is "y: x".
ErrorChain ErrorChain::context(std::string text) &&
{
    m_links.insert(m_links.begin(), ErrorLink { std::move(text) });
    return std::move(*this);
}

ErrorChain ErrorChain::context(std::string text) const&
{
    // Copies the chain and prepends to the copy, leaving the original unchanged.
    return ErrorChain(*this).context(std::move(text));
}

ErrorLink const& ErrorChain::outermost() const
{
    // Requires a non-empty chain; every constructor in this file starts with one link and context
    // only ever adds more.
    return m_links.front();
}

// Joins the link texts, outermost first, with ": " between them; one link gives its text with no
// separator.
std::string ErrorChain::text() const
{
    std::string out;
    for (std::size_t i = 0; i < m_links.size(); ++i) {
        if (i > 0)
            out += ": ";
        out += link_text(m_links[i]);
    }
    return out;
}

bool operator==(ErrorChain const& left, ErrorChain const& right)
{
    return left.m_links == right.m_links;
}

// Turns one link into text; a Tagged link contributes the whole text of its inner chain, so nested
// chains flatten into a single ": "-joined line.
std::string link_text(ErrorLink const& link)
{
    struct Text {
        std::string operator()(std::string const& message) const { return message; }
        std::string operator()(vorn_smp::SmpError const& error) const { return vorn_smp::message(error); }
        std::string operator()(vorn_smp::BundleError const& error) const { return vorn_smp::message(error); }
        std::string operator()(Tagged const& tagged) const { return tagged.inner.text(); }
        std::string operator()(UpdateError const& error) const { return error.message; }
    };
    return std::visit(Text {}, link.value);
}

ErrorChain error_from_message(std::string text)
{
    return ErrorChain(ErrorLink { std::move(text) });
}

ErrorChain ble_reach_error(vorn_core::ble::BleError const& error)
{
    // The BLE error's message becomes the inner link, under a fixed Bluetooth context line.
    return error_from_message(vorn_core::ble::message(error)).context("Could not reach the keyboard over Bluetooth");
}

ErrorChain error_from_smp(vorn_smp::SmpError error)
{
    return ErrorChain(ErrorLink { std::move(error) });
}

ErrorChain smp_error_with_context(vorn_smp::SmpError error, std::string context)
{
    return error_from_smp(std::move(error)).context(std::move(context));
}

ErrorChain error_from_tagged(Tagged tagged)
{
    return ErrorChain(ErrorLink { std::move(tagged) });
}

ErrorChain io_error_with_context(std::string_view file, std::error_code error)
{
    return error_from_message(error.message()).context(fmt::format("Failed to read {}", file));
}

ErrorChain bundle_error_with_context(std::string_view file, vorn_smp::BundleError error)
{
    return ErrorChain(ErrorLink { std::move(error) }).context(fmt::format("Cannot read the bundle {}", file));
}

ErrorChain radio_link_down(ErrorChain cause)
{
    // Adds the radio-link context to the cause, then tags the result with RadioLinkDown against
    // the right half.
    return error_from_tagged({ EngineErrorVariant::RadioLinkDown, Half::Right,
        std::move(cause).context("The halves' radio link is down") });
}

ErrorChain right_rejected_image()
{
    return error_from_tagged({ EngineErrorVariant::Rejected, Half::Right,
        error_from_message("the right half rejected the image: bad signature or corrupt file") });
}

ErrorChain confirm_failed(ErrorChain cause, Half half)
{
    // Adds context only; no tag is added, so the kind and half come from whatever the cause
    // already carries.
    return std::move(cause).context(fmt::format("Could not confirm the {} half's image", half));
}

ErrorChain error_from_update_error(UpdateError error)
{
    return ErrorChain(ErrorLink { std::move(error) });
}

UpdateError to_update_error(ErrorChain error)
{
    Found found;
    walk(error, found);
    // With no Tagged link setting a kind the result is Other, and the half stays empty; the
    // message is the whole chain's text.
    return { found.kind.value_or(EngineErrorVariant::Other), found.half, error.text() };
}

std::vector<std::string> half_name(std::span<Half const> halves)
{
    std::vector<std::string> names;
    for (auto half : halves)
        names.emplace_back(tlx_core::half_text(half));
    return names;
}

std::string join_strings(std::span<std::string const> texts, std::string_view separator)
{
    return fmt::format("{}", fmt::join(texts, separator));
}

// Consumes entries from the front of the caller's span, which is passed by reference, so a later
// call carries on after the entry returned. Entries are skipped when the bundle image for that
// half has no parseable header or its hash equals the reported one. An empty reported hash is
// shown as "nothing it would name". Returns nullopt once the span is used up.
std::optional<std::string> describe_active_image(std::span<ReportedImage const>& entries, vorn_smp::Bundle const& bundle)
{
    while (!entries.empty()) {
        auto const& [half, hash] = entries.front();
        entries = entries.subspan(1);
        auto expected = vorn_smp::parse_mcuboot_header(bundle.image(half));
        if (!expected || *expected == hash)
            continue;
        auto shown = hash.empty() ? std::string("nothing it would name") : vorn_smp::short_hash(hash);
        return fmt::format("the {} half is carrying {}", half, shown);
    }
    return std::nullopt;
}

} // namespace vorn_update::text
