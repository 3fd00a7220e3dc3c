// The pending freeze notice: which keyboard reported freezes the user has not seen yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <tlx_core/guarded.hpp>
#include <tlx_core/json.hpp>

#include <tarnell_lib/connection.hpp>
#include <tarnell_platform/app.hpp>

namespace tarnell_lib::freeze {

struct FreezeNotice {
    std::string device_id;
    std::uint32_t freezes { 0 };
};

tlx_core::Json to_json(FreezeNotice const& notice);

class FreezeState {
public:
    std::optional<FreezeNotice> notice() const
    {
        return m_notice.with_locked([](auto const& notice) { return notice; });
    }

    /// Stores the notice; answers whether it changed (a count change for the same keyboard does not count).
    bool set_freeze_notice(std::optional<FreezeNotice> notice);
    /// Removes the notice of that keyboard; answers whether there was one.
    bool clear_freeze_notice(std::string const& device_id);

private:
    tlx_core::Guarded<std::optional<FreezeNotice>> m_notice;
};

/// Emits `freeze-notice` with the notice, or null.
void emit_freeze_notice(tarnell_platform::AppHandle& app, std::optional<FreezeNotice> const& notice);

/// Follows the live keyboard's freeze record: an unread one raises the notice, a read one or the
/// keyboard's going clears it.
void on_session_event(tarnell_platform::AppHandle& app, connection::SessionSource const& source,
    connection::ConnectionEvent const& event);

} // namespace tarnell_lib::freeze
