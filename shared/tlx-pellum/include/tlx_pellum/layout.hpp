// One configurator layout as the program holds it: the layout, its tags, one revision with its
// layers, and the four actions of every key. Read leniently from the service's text, written
// whole for the interface.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tlx_core/json.hpp>
#include <tlx_pellum/error.hpp>

namespace tlx_pellum::layout {

struct Modifiers {
    bool leftCtrl { false };
    bool leftShift { false };
    bool leftAlt { false };
    bool leftGui { false };
    bool rightCtrl { false };
    bool rightShift { false };
    bool rightAlt { false };
    bool rightGui { false };
    bool operator==(Modifiers const&) const = default;
};

struct MacroStep {
    std::string code;
    std::optional<std::uint32_t> delay;
    std::optional<Modifiers> modifiers;
    bool operator==(MacroStep const&) const = default;
};

struct Macro {
    std::optional<std::string> name;
    std::vector<MacroStep> keys;
    bool applyAlt { false };
    bool endEnter { false };
    bool operator==(Macro const&) const = default;
};

struct KeyStep {
    std::string code;
    std::optional<std::string> color;
    std::optional<std::uint8_t> layer;
    std::optional<Macro> macro;
    std::optional<Modifiers> modifiers;
    std::optional<std::string> description;
    bool operator==(KeyStep const&) const = default;
};

struct PellumKey {
    std::optional<KeyStep> tap;
    std::optional<KeyStep> hold;
    std::optional<KeyStep> doubleTap;
    std::optional<KeyStep> tapHold;
    std::optional<std::string> customLabel;
    std::optional<std::string> glowColor;
    std::optional<std::string> icon;
    std::optional<std::string> emoji;
    std::optional<std::uint32_t> tappingTerm;
    bool operator==(PellumKey const&) const = default;
};

struct Layer {
    std::optional<std::string> hashId;
    std::optional<std::string> builtIn;
    std::uint8_t position { 0 };
    std::string title;
    std::optional<std::string> color;
    std::vector<PellumKey> keys;
    bool operator==(Layer const&) const = default;
};

struct Revision {
    std::optional<std::string> hashId;
    std::optional<std::string> title;
    std::optional<std::string> createdAt;
    std::string model;
    std::optional<std::string> qmkVersion;
    std::optional<bool> qmkUptodate;
    bool hasDeletedLayers { false };
    std::optional<std::string> md5;
    std::optional<std::string> hexUrl;
    std::optional<std::string> zipUrl;
    std::vector<Layer> layers;
    bool operator==(Revision const&) const = default;
};

struct Tag {
    std::optional<std::string> id;
    std::optional<std::string> hashId;
    std::string name;
    bool operator==(Tag const&) const = default;
};

struct Layout {
    std::optional<std::string> hashId;
    std::string title;
    std::optional<std::string> geometry;
    bool privacy { false };
    std::vector<Tag> tags;
    bool lastRevisionCompiled { false };
    bool isLatestRevision { false };
    Revision revision;
    bool operator==(Layout const&) const = default;

    /// The whole layout as compact JSON for the interface: every field, absent ones as null.
    std::string serialize() const;
};

/// Reads one layout from its JSON text; a fault is Unexpected with its line and column.
std::expected<Layout, ClientError> parse_layout(std::string_view text);

/// The layout as the JSON object the interface receives.
tlx_core::Json to_json(Layout const& layout);

} // namespace tlx_pellum::layout
