/*
 * Stores one heatmap record per layout and revision as a JSON file in the data folder's heatmaps
 * folder. Reading runs text, parse, read_heatmap_record, read_heatmap, read_layers, and each step
 * passes the first ReadError upward. Writing runs to_json, compact text, then an atomic write.
 * HeatmapStore::get turns any read or parse failure into a default record, while put logs a failed
 * write and returns its message to the caller.
 */
#include <tarnell_lib/heatmap.hpp>

#include <fmt/format.h>

#include <tarnell_lib/pellum.hpp>
#include <tlx_core/expected.hpp>
#include <tlx_core/json_file.hpp>
#include <tlx_core/log.hpp>

namespace tarnell_lib::heatmap {

namespace {

constexpr tlx_core::log::Target kLog { "tarnell_lib::heatmap" };

using namespace tlx_core::json_read;

// Accepts only an array of arrays, and each count must fit in 32 bits. The first non-array layer
// or out-of-range count fails the whole read. Empty outer or inner arrays are kept as they are.
std::expected<std::vector<std::vector<std::uint32_t>>, ReadError> read_layers(Value const& value)
{
    if (value.kind() != Value::Kind::Array)
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::vector<std::uint32_t>> layers;
    for (auto const& layer : value.items()) {
        if (layer.kind() != Value::Kind::Array)
            return std::unexpected(invalid_type(layer, "a sequence"));
        std::vector<std::uint32_t> counts;
        for (auto const& count : layer.items())
            counts.push_back(static_cast<std::uint32_t>(TLX_TRY(read_unsigned(count, 0xFFFF'FFFF, "u32"))));
        layers.push_back(std::move(counts));
    }
    return layers;
}

std::expected<Heatmap, ReadError> read_heatmap(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "Heatmap", { "layers" }));
    // A record without "layers" reads as an empty layer list.
    return Heatmap { TLX_TRY(record.with_default<std::vector<std::vector<std::uint32_t>>>("layers", {}, read_layers)) };
}

} // namespace

std::filesystem::path heatmap_path(std::filesystem::path const& data_folder, std::string_view layout_id,
                                   std::string_view revision_id)
{
    // Each id passes through sanitize_file_stem before the two are joined with a hyphen, giving
    // heatmaps/<layout>-<revision>.json.
    return data_folder / "heatmaps" / fmt::format("{}-{}.json", pellum::sanitize_file_stem(layout_id), pellum::sanitize_file_stem(revision_id));
}

tlx_core::Json to_json(HeatmapRecord const& record)
{
    tlx_core::Json heatmap = tlx_core::Json::object();
    heatmap["layers"] = record.heatmap.layers;
    tlx_core::Json json = tlx_core::Json::object();
    json["enabled"] = record.enabled;
    json["heatmap"] = std::move(heatmap);
    return json;
}

std::string heatmap_record_to_json(HeatmapRecord const& record)
{
    return tlx_core::compact(to_json(record));
}

std::expected<HeatmapRecord, ReadError> read_heatmap_record(Value const& value)
{
    auto record = TLX_TRY(Record::open(value, "HeatmapRecord", { "enabled", "heatmap" }));
    HeatmapRecord result;
    // Both fields fall back when absent: enabled to false, and heatmap to one with no layers.
    result.enabled = TLX_TRY(record.with_default("enabled", false, read_bool));
    result.heatmap = TLX_TRY(record.with_default<Heatmap>("heatmap", {}, read_heatmap));
    return result;
}

std::expected<HeatmapRecord, ReadError> parse_heatmap_record(std::string_view text)
{
    auto value = TLX_TRY(parse(text));
    return read_heatmap_record(value);
}

HeatmapStore::HeatmapStore(std::filesystem::path data_folder)
    : m_data_folder(std::move(data_folder))
{
}

HeatmapRecord HeatmapStore::get(std::string_view layout_id, std::string_view revision_id) const
{
    auto path = heatmap_path(m_data_folder, layout_id, revision_id);
    // A file that cannot be read at all (missing, a folder, no access) is no stored heatmap; only
    // one that reads but does not parse is worth a warning.
    auto text = tlx_core::read_file_bytes(path);
    if (!text)
        return {};
    auto record = parse_heatmap_record(*text);
    if (!record) {
        kLog.warn("ignoring unreadable {}: {}", path.string(), record.error().text());
        return {};
    }
    return *record;
}

std::expected<void, std::string> HeatmapStore::put(std::string_view layout_id, std::string_view revision_id,
                                                   HeatmapRecord const& record) const
{
    auto path = heatmap_path(m_data_folder, layout_id, revision_id);
    auto saved = tlx_core::write_json_atomic(path, heatmap_record_to_json(record));
    if (saved)
        return {};
    // The page shows this text, so a heatmap that was not stored is never reported as saved.
    kLog.warn("failed to save {}: {}", path.string(), saved.error().message());
    return std::unexpected(saved.error().message());
}

} // namespace tarnell_lib::heatmap
