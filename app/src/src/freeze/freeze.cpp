#include <tarnell_lib/freeze.hpp>

#include <tarnell_lib/logs.hpp>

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

void on_session_event(tarnell_platform::AppHandle& app, connection::SessionSource const& source, connection::ConnectionEvent const& event)
{
    auto freezes = app.try_state<FreezeState>();
    if (!freezes)
        return;
    if (auto const* record = std::get_if<connection::events::FreezeRecord>(&event)) {
        if (record->unread) {
            FreezeNotice notice { source.id, record->freezes };
            if (freezes->set_freeze_notice(notice)) {
                auto entry = logs::LogEntry::make(logs::LogLevel::Warn, "tarnell::keyboard", "Your keyboard experienced an internal error.");
                entry.device = source.id;
                logs::push_log_entry(std::move(entry));
                emit_freeze_notice(app, notice);
            }
        } else if (freezes->set_freeze_notice(std::nullopt)) {
            emit_freeze_notice(app, std::nullopt);
        }
    } else if (std::holds_alternative<connection::events::Closed>(event)) {
        if (freezes->clear_freeze_notice(source.id))
            emit_freeze_notice(app, std::nullopt);
    }
}

} // namespace tarnell_lib::freeze
