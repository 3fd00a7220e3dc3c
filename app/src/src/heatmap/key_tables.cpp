/*
 * Looks up the generated key table for a keyboard model, and finds a key's index in that table by
 * its column and row.
 */
#include <tarnell_lib/key_tables.hpp>

#include <algorithm>

#include <tarnell_lib/key_tables_data.hpp>

namespace tarnell_lib::keys {

namespace {

KeyTable table_named(std::string_view model)
{
    auto found = std::ranges::find(generated::kTables, model, &generated::Table::model);
    // An unknown model gives an empty table, so key_index on it always returns nullopt.
    if (found == generated::kTables.end())
        return {};
    return found->keys;
}

} // namespace

KeyTable key_table(tlx_core::device::KeyboardModel model)
{
    using tlx_core::device::KeyboardModel;
    // The wireless Corvane uses the wired Corvane's table.
    if (model == KeyboardModel::WirelessCorvane)
        model = KeyboardModel::Corvane;
    return table_named(tlx_core::device::model_variant(model));
}

std::optional<std::uint16_t> key_index(KeyTable table, std::uint8_t col, std::uint8_t row)
{
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].col == col && table[i].row == row)
            return static_cast<std::uint16_t>(i);
    }
    return std::nullopt;
}

} // namespace tarnell_lib::keys
