/*
 * Two command handlers read and write one stored heatmap record, keyed by the "layoutId" and
 * "revisionId" text arguments, through the HeatmapStore kept in the application state under
 * "store".
 */
#include "heatmap/commands.hpp"

#include <tlx_core/expected.hpp>

#include <tarnell_lib/heatmap.hpp>

namespace tarnell_lib::commands {

CommandResult get_heatmap(CommandContext& context)
{
    auto layout_id = TLX_TRY(context.text("layoutId"));
    auto revision_id = TLX_TRY(context.text("revisionId"));
    auto store = TLX_TRY(context.state<heatmap::HeatmapStore>("store"));
    // A missing or unparsable file comes back as a default record, so this only fails on a bad
    // argument or a missing store.
    return heatmap::to_json(store->get(layout_id, revision_id));
}

CommandResult put_heatmap(CommandContext& context)
{
    auto layout_id = TLX_TRY(context.text("layoutId"));
    auto revision_id = TLX_TRY(context.text("revisionId"));
    auto record = TLX_TRY(context.record("record", heatmap::read_heatmap_record));
    auto store = TLX_TRY(context.state<heatmap::HeatmapStore>("store"));
    TLX_TRY_VOID(store->put(layout_id, revision_id, record));
    return tlx_core::Json(nullptr);
}

} // namespace tarnell_lib::commands
