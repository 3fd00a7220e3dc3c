// Each keyboard model's keys in index order, as switch-matrix positions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <tlx_core/device.hpp>

namespace tarnell_lib::keys {

struct KeyPosition {
    std::uint8_t row;
    std::uint8_t col;
};

/// Key i of the model sits at entry i.
using KeyTable = std::span<KeyPosition const>;

/// The model's table; the wireless Corvane shares the Corvane's.
KeyTable key_table(tlx_core::device::KeyboardModel model);
/// The index of the first key at that column and row, or nothing.
std::optional<std::uint16_t> key_index(KeyTable table, std::uint8_t col, std::uint8_t row);

} // namespace tarnell_lib::keys
