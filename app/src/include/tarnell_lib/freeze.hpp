// The pending freeze notice (which keyboard recorded a freeze the user has not reported yet) and
// the freeze report commands that save or mail the keyboard's report and mark its record reported.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tlx_core/channel.hpp>
#include <tlx_core/guarded.hpp>
#include <tlx_core/json.hpp>

#include <tarnell_lib/connection.hpp>
#include <tarnell_platform/app.hpp>

namespace tarnell_lib::freeze {

struct FreezeNotice {
    std::string device_id;
    std::uint8_t freezes { 0 };
    bool operator==(FreezeNotice const&) const = default;
};

tlx_core::Json to_json(FreezeNotice const& notice);
/// The notice's JSON form, or null.
tlx_core::Json serialize_freeze_notice(std::optional<FreezeNotice> const& notice);

class FreezeState {
public:
    std::optional<FreezeNotice> notice() const
    {
        return m_notice.with_locked([](auto const& notice) { return notice; });
    }

    /// Stores the notice; answers whether it changed (another count or keyboard is a change).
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

// ---- the report

/// The most a report job may hold the session thread; past it every read ends at once.
inline constexpr auto kReportLimit = std::chrono::seconds(45);
inline constexpr std::string_view kSupportAddress = "support@brivane.com";

enum class ReportMode { Save, Send };

/// Bytes outside ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view text);
/// The pre-filled mail that asks for the report file.
std::string mail_link(std::string const& file_name);
/// Whether a stamp may complete the report's file name: letters, digits, ".", "_" and "-", not
/// starting with a dot.
bool valid_stamp(std::string_view stamp);

/// The report job for the session thread; once started it always replies with the report text,
/// also when the session stops under it (the reads it cut short show as failed).
connection::SessionCommand report_text_job(std::string name, std::string title, std::string written,
    std::optional<std::string> serial, tlx_core::Sender<std::string> reply);
/// The mark-reported job; it replies with the answer's status, or none.
connection::SessionCommand mark_reported_job(tlx_core::Sender<std::optional<std::uint8_t>> reply);

/// Asks the session for the report text and waits for it; none when the session dropped the job.
std::optional<std::string> request_report_text(tlx_core::Sender<connection::SessionCommand> commands, std::string name,
    std::string title, std::string written, std::optional<std::string> serial);
/// Asks the session to mark the freeze record reported; the failure's text otherwise.
std::expected<void, std::string> request_mark_reported(tlx_core::Sender<connection::SessionCommand> commands);

/// Builds, saves and shows the report (in send mode also opens the mail), then marks the record.
std::expected<std::string, std::string> build_freeze_report(tarnell_platform::AppHandle& app, std::string const& written,
    std::string const& stamp, ReportMode mode);

} // namespace tarnell_lib::freeze
