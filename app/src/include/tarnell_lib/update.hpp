// The application update found by the last check (least form).
#pragma once

#include <optional>
#include <string>

#include <tlx_core/guarded.hpp>

namespace tarnell_lib::update {

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
};

class PendingUpdate {
public:
    std::optional<UpdateInfo> get() const
    {
        return m_update.with_locked([](auto const& update) { return update; });
    }

private:
    tlx_core::Guarded<std::optional<UpdateInfo>> m_update;
};

} // namespace tarnell_lib::update
