#include <tarnell_lib/freeze.hpp>

namespace tarnell_lib::freeze {

tlx_core::Json to_json(FreezeNotice const& notice)
{
    return { { "device_id", notice.device_id }, { "freezes", notice.freezes } };
}

bool FreezeState::set_freeze_notice(std::optional<FreezeNotice> notice)
{
    return m_notice.with_locked([&](auto& stored) {
        bool changed = stored.has_value() != notice.has_value() || (stored && notice && stored->device_id != notice->device_id);
        stored = std::move(notice);
        return changed;
    });
}

bool FreezeState::clear_freeze_notice(std::string const& device_id)
{
    return m_notice.with_locked([&](auto& stored) {
        if (!stored || stored->device_id != device_id)
            return false;
        stored.reset();
        return true;
    });
}

void emit_freeze_notice(tarnell_platform::AppHandle& app, std::optional<FreezeNotice> const& notice)
{
    app.emit("freeze-notice", notice ? to_json(*notice) : tlx_core::Json(nullptr));
}

} // namespace tarnell_lib::freeze
