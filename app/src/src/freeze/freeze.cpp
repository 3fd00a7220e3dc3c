/*
 * Keeps at most one unread freeze notice and builds the freeze report. Session events set or clear
 * the stored notice, and they log and emit only when it actually changes. A report starts with a
 * job sent to the Ready live session; the job reads the keyboard over the session's link and sends
 * the text back over a channel. The text is saved to Downloads, optionally opened as an email, and
 * revealed. A second job then marks the keyboard's record as reported, which clears the notice.
 * Both jobs pass a link close they consumed back to the session.
 */
#include <tarnell_lib/freeze.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <tlx_core/json_file.hpp>
#include <tlx_core/log.hpp>
#include <vorn_update/report/freeze.hpp>

#include <tarnell_lib/app_config.hpp>
#include <tarnell_lib/backends.hpp>
#include <tarnell_lib/device.hpp>
#include <tarnell_lib/logs.hpp>

namespace tarnell_lib::freeze {

namespace {

constexpr tlx_core::log::Target kLog { "tarnell_lib::freeze" };
constexpr std::string_view kKeyboardTarget = "tarnell::keyboard";
constexpr std::string_view kNotConnected = "The keyboard is not connected.";
constexpr std::string_view kSessionEnded = "the session ended";

// A copy taken under the connection lock, so commands can be sent and the device read after the
// lock is released.
struct LiveCopy {
    tlx_core::Sender<connection::SessionCommand> commands;
    tlx_core::device::DeviceInfo device;
};

/// The Ready live session's command sender and keyboard, copied under the connection lock.
std::optional<LiveCopy> ready_session(tarnell_platform::AppHandle& app)
{
    auto connection = app.try_state<connection::ConnectionState>();
    if (!connection)
        return std::nullopt;
    // A session counts only when its status is Ready and its live part holds both a command sender
    // and a device.
    return connection->with_locked([](connection::ConnectionRecord const& record) -> std::optional<LiveCopy> {
        if (record.snapshot.status != connection::ConnectionStatus::Ready || !record.live || !record.live->commands || !record.live->device)
            return std::nullopt;
        return LiveCopy { *record.live->commands, *record.live->device };
    });
}

// Keyboard entries are logged under kKeyboardTarget and tagged with the device id, so they show
// with that keyboard.
void push_keyboard_entry(logs::LogLevel level, std::string message, std::optional<std::string> detail, std::string const& device)
{
    auto entry = logs::LogEntry::make(level, std::string(kKeyboardTarget), std::move(message));
    entry.detail = std::move(detail);
    entry.device = device;
    logs::push_log_entry(std::move(entry));
}

// Turns a failed file write into its message text for the caller's log entry.
std::expected<void, std::string> write_text(std::filesystem::path const& path, std::string const& text)
{
    if (auto wrote = tlx_core::write_file_bytes(path, text); !wrote)
        return std::unexpected(wrote.error().message());
    return {};
}

// A missing status means no answer came back. Known statuses get their own words, and any other is
// shown in hex; for example, status 42 reads "status 0x2a".
std::string mark_error_text(std::optional<std::uint8_t> status)
{
    if (!status)
        return "no answer";
    switch (*status) {
    case vorn_hid_proto::kFreezeLeftSilent: return "the left half did not answer";
    case vorn_hid_proto::kFreezeNoLeftLink: return "no link to the left half";
    case vorn_hid_proto::kFreezeBusy: return "the keyboard was busy";
    default: return fmt::format("status {:#04x}", *status);
    }
}

} // namespace

tlx_core::Json to_json(FreezeNotice const& notice)
{
    tlx_core::Json json = tlx_core::Json::object();
    json["device_id"] = notice.device_id;
    json["freezes"] = notice.freezes;
    return json;
}

// With no notice the page gets JSON null.
tlx_core::Json serialize_freeze_notice(std::optional<FreezeNotice> const& notice)
{
    return notice ? to_json(*notice) : tlx_core::Json(nullptr);
}

// Compares and stores under the same lock, and returns whether the value changed so callers can
// skip repeat logs and emits.
bool FreezeState::set_freeze_notice(std::optional<FreezeNotice> notice)
{
    return m_notice.with_locked([&](auto& stored) {
        bool changed = stored != notice;
        stored = std::move(notice);
        return changed;
    });
}

// Clears only a notice that belongs to the given device; a notice for another keyboard stays.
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
    try {
        app.emit("freeze-notice", serialize_freeze_notice(notice));
    } catch (std::exception const& error) {
        kLog.warn("failed to emit {}: {}", "freeze-notice", error.what());
    }
}

// An unread FreezeRecord becomes a notice with its freeze count, and a read one clears the notice.
// Nothing is logged or emitted unless the stored value changed. A Closed event clears only the
// closing source's notice.
void on_session_event(tarnell_platform::AppHandle& app, connection::SessionSource const& source, connection::ConnectionEvent const& event)
{
    auto freezes = app.try_state<FreezeState>();
    if (!freezes)
        return;
    if (auto const* record = std::get_if<connection::events::FreezeRecord>(&event)) {
        std::optional<FreezeNotice> notice;
        if (record->unread)
            notice = FreezeNotice { source.id, record->freezes };
        if (!freezes->set_freeze_notice(notice))
            return;
        if (notice)
            push_keyboard_entry(logs::LogLevel::Warn, "Your keyboard experienced an internal error.", std::nullopt, source.id);
        emit_freeze_notice(app, notice);
    } else if (std::holds_alternative<connection::events::Closed>(event)) {
        if (freezes->clear_freeze_notice(source.id))
            emit_freeze_notice(app, std::nullopt);
    }
}

// Keeps only unreserved ASCII bytes and escapes every other byte as %XX in upper case; for
// example, a space becomes "%20". It works byte by byte, so a multi-byte UTF-8 character becomes
// several escapes.
std::string percent_encode(std::string_view text)
{
    std::string out;
    for (unsigned char byte : text) {
        bool const plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-'
            || byte == '.' || byte == '_' || byte == '~';
        if (plain)
            out.push_back(static_cast<char>(byte));
        else
            out += fmt::format("%{:02X}", byte);
    }
    return out;
}

// The subject and body are percent-encoded because they hold spaces and go into a mailto query.
std::string mail_link(std::string const& file_name)
{
    auto subject = fmt::format("Wireless Corvane report {}", file_name);
    auto body = fmt::format("Attach {} from your Downloads folder.", file_name);
    return fmt::format("mailto:{}?subject={}&body={}", kSupportAddress, percent_encode(subject), percent_encode(body));
}

// Accepts only letters, digits, ".", "_" and "-", with no leading dot. For example, "x_1-a"
// passes, while "../x" fails both on the leading dot and on "/".
bool valid_stamp(std::string_view stamp)
{
    if (stamp.starts_with('.'))
        return false;
    return std::ranges::all_of(stamp, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

// Builds the report inputs now and fills in the handshake and protocol version from the session
// when the job runs. The link's reads are bounded to kReportLimit from that moment.
connection::SessionCommand report_text_job(std::string name, std::string title, std::string written,
    std::optional<std::string> serial, tlx_core::Sender<std::string> reply)
{
    vorn_update::report::ReportInputs inputs { std::move(title), std::move(written), std::move(name), std::move(serial), {}, {} };
    return { connection::SessionCommand::Job { [inputs = std::move(inputs), reply](connection::JobContext& context) mutable {
        inputs.handshake = context.handshake;
        inputs.protocol_version = context.protocol_version;
        vorn_update::report::HidKeyboardLink link(context.link, context.clock, context.stop, context.clock.now() + kReportLimit);
        auto text = vorn_update::report::format_keyboard_report(link, inputs);
        // The report's reads consume every event, the link's end among them: the session still
        // has to hear of it, or it would stay Ready over a dead link.
        if (link.saw_close())
            context.forward(vorn_hid_proto::Closed {});
        // A session stopped under the report (a disconnect, a flash, a move) has cut its reads
        // short; the text still goes back, those reads shown as failed, so what was read is kept.
        reply.send(std::move(text));
    } } };
}

// Every event read while marking is forwarded to the session as it arrives. The job notes whether
// one of them was Closed, so a link close is never forwarded twice.
connection::SessionCommand mark_reported_job(tlx_core::Sender<std::optional<std::uint8_t>> reply)
{
    return { connection::SessionCommand::Job { [reply](connection::JobContext& context) mutable {
        vorn_update::report::HidKeyboardLink link(context.link, context.clock, context.stop);
        bool closed = false;
        auto status = vorn_update::report::mark_freeze_reported(link, [&](vorn_hid_proto::HidEvent event) {
            closed = closed || std::holds_alternative<vorn_hid_proto::Closed>(event);
            context.forward(std::move(event));
        });
        if (link.saw_close() && !closed)
            context.forward(vorn_hid_proto::Closed {});
        reply.send(status);
    } } };
}

// Blocks the caller until the job replies. It gives nullopt when the session will not take the job
// or drops it without replying.
std::optional<std::string> request_report_text(tlx_core::Sender<connection::SessionCommand> commands, std::string name,
    std::string title, std::string written, std::optional<std::string> serial)
{
    auto [sender, receiver] = tlx_core::make_channel<std::string>();
    auto job = report_text_job(std::move(name), std::move(title), std::move(written), std::move(serial), std::move(sender));
    if (!commands.send(std::move(job)))
        return std::nullopt;
    // The job bounds its own reads; a session that drops it unrun closes the channel.
    return receiver.recv();
}

// A refused job and a missing reply both read as the session having ended.
std::expected<void, std::string> request_mark_reported(tlx_core::Sender<connection::SessionCommand> commands)
{
    auto [sender, receiver] = tlx_core::make_channel<std::optional<std::uint8_t>>();
    if (!commands.send(mark_reported_job(std::move(sender))))
        return std::unexpected(std::string(kSessionEnded));
    auto reply = receiver.recv();
    if (!reply)
        return std::unexpected(std::string(kSessionEnded));
    // Only kFreezeDone counts as marked; any other status, or none, becomes error text.
    if (*reply && **reply == vorn_hid_proto::kFreezeDone)
        return {};
    return std::unexpected(mark_error_text(*reply));
}

std::expected<std::string, std::string> build_freeze_report(tarnell_platform::AppHandle& app, std::string const& written,
    std::string const& stamp, ReportMode mode)
{
    // The stamp becomes part of a file name in the user's Downloads folder.
    if (!valid_stamp(stamp))
        return std::unexpected(std::string("The report's name may hold only letters, digits, \".\", \"_\" and \"-\", and may not start with \".\"."));
    // The session is checked before any path work, so a disconnected keyboard fails with
    // kNotConnected.
    auto live = ready_session(app);
    if (!live)
        return std::unexpected(std::string(kNotConnected));
    auto downloads = app.paths().downloads_dir();
    if (!downloads)
        return std::unexpected(std::string("No Downloads folder."));
    // For example, stamp "abc" gives "tarnell-report-abc.txt".
    auto const file_name = fmt::format("{}-report-{}.txt", "tarnell", stamp);
    auto const path = *downloads / file_name;
    auto const title = fmt::format("tarnell {}", app_version());
    auto const device_id = live->device.id;

    // Blocks until the session's report job replies; a missing reply is reported as not connected.
    auto text = request_report_text(live->commands, device::device_display_name(live->device), title, written, live->device.serial);
    if (!text)
        return std::unexpected(std::string(kNotConnected));
    // A failed save is logged for the keyboard and returned, and nothing is opened or marked.
    if (auto wrote = write_text(path, *text); !wrote) {
        auto detail = fmt::format("Couldn't save {}: {}.", file_name, wrote.error());
        push_keyboard_entry(logs::LogLevel::Error, "Couldn't save the report", detail, device_id);
        return std::unexpected(detail);
    }
    push_keyboard_entry(logs::LogLevel::Info, fmt::format("Report saved to {}", path.string()), std::nullopt, device_id);

    auto backends = app.try_state<Backends>();
    auto opener = backends ? backends->opener : nullptr;
    // In Send mode a mail draft is opened. Failing to open it, or to reveal the file below, only
    // warns, because the report is already saved.
    if (mode == ReportMode::Send) {
        auto opened = opener ? opener->open_uri(mail_link(file_name)) : std::unexpected(std::string("no desktop to open it"));
        if (!opened)
            kLog.warn("could not open the email: {}", opened.error());
    }
    auto shown = opener ? opener->reveal_file(path) : std::unexpected(std::string("no file manager"));
    if (!shown)
        kLog.warn("could not show {}: {}", path.string(), shown.error());

    // Only the keyboard the report was built for may have its record marked.
    std::expected<void, std::string> marked = std::unexpected(std::string(kSessionEnded));
    // The session is looked up again because the connection may have changed during the report. If
    // it is gone, or now holds another keyboard, marked keeps the session-ended error.
    if (auto now_live = ready_session(app); now_live && now_live->device.id == device_id)
        marked = request_mark_reported(std::move(now_live->commands));
    // A failed mark is only warned about; the file name is still returned and the notice is kept.
    if (!marked) {
        kLog.warn("the freeze record was not marked as reported: {}", marked.error());
    } else if (auto state = app.try_state<FreezeState>(); state && state->clear_freeze_notice(device_id)) {
        emit_freeze_notice(app, std::nullopt);
    }
    return file_name;
}

} // namespace tarnell_lib::freeze
