// What the battery store's and transfer's tests share: a stored session's summary.
#pragma once

#include <cstdint>
#include <string>

#include <tarnell_lib/battery.hpp>

namespace tarnell_lib::testing {

inline battery::Session stored(std::string id, std::uint64_t started_at, std::uint32_t count = 0)
{
    battery::Session session;
    session.id = std::move(id);
    session.device_name = "Wireless Corvane";
    session.started_at = started_at;
    session.sample_count = count;
    return session;
}

} // namespace tarnell_lib::testing
