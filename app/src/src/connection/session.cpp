// The live keyboard's session: its openers over USB and Bluetooth LE, its events, its battery sample job.
#include <tarnell_lib/session.hpp>

#include <system_error>

#include <fmt/format.h>

#include <vorn_ble/bluez.hpp>
#include <vorn_ble/uuid.hpp>
#include <vorn_core/hid/hid_device.hpp>
#include <vorn_hid_proto/commands.hpp>

namespace tarnell_lib::session {

namespace {

namespace hid = vorn_hid_proto;
namespace events = connection::events;
namespace transport = tlx_transport::native::session;
using connection::ConnectionErrorKind;
using connection::SessionCommand;

// Text defaults to empty for the kinds whose sentence message() supplies. Only Transport and
// AccessDenied callers pass text.
ConnectionError error_with(ConnectionErrorKind kind, std::string text = {})
{
    return { kind, std::move(text) };
}

// A raw state byte from 0 to 3 is cast straight to the enumerator with that number. For example, 2
// becomes the third enumerator and 7 becomes nullopt, as does a missing byte.
std::optional<battery::HalfSource> half_source(std::optional<std::uint8_t> raw)
{
    if (!raw || *raw > 3)
        return std::nullopt;
    return static_cast<battery::HalfSource>(*raw);
}

// Other has no counterpart and becomes nullopt. Every other value is carried over by its number,
// so the two enumerations must keep the same numbering.
std::optional<battery::HalfSource> half_source(std::optional<hid::HalfSource> source)
{
    if (!source || *source == hid::HalfSource::Other)
        return std::nullopt;
    return static_cast<battery::HalfSource>(*source);
}

// Copies the charge telemetry of one half into the sample. The sensor is copied only when
// chg_error is set, so a half with no charge error keeps the sample's default chg_sensor.
void fill_charge(battery::HalfSample& half, hid::HalfStatusRecord const& record)
{
    half.voltage_mv = record.voltage_mv;
    half.current_ma = record.current_ma;
    half.temp_cdeg = record.temp_cdeg;
    half.tte_min = record.tte_min;
    half.ttf_min = record.ttf_min;
    half.chg_status = record.chg_status;
    half.chg_error = record.chg_error;
    if (record.chg_error)
        half.chg_sensor = record.chg_sensor;
}

// Codes 0 to 3 get a word. Any other code is kept visible with its number, so 5 becomes "state 5".
std::string charge_state_text(std::uint8_t raw)
{
    switch (raw) {
    case 0: return "battery";
    case 1: return "floor";
    case 2: return "charging";
    case 3: return "full";
    default: return fmt::format("state {}", raw);
    }
}

/// The application's end of a session: turns its events into connection events on the session
/// thread and rings the bell; letting go of it closes the stream and rings once more.
class ConnectionSink {
public:
    ConnectionSink(keys::KeyTable table, tlx_core::Sender<ConnectionEvent> events, std::shared_ptr<connection::EventBell> bell)
        : m_table(table)
        , m_events(std::move(events))
        , m_bell(std::move(bell))
    {
    }
    // The stream is closed before the bell rings, so a reader woken by this last ring finds the
    // stream already closed rather than waiting for more.
    ~ConnectionSink()
    {
        m_events.close();
        m_bell->ring();
    }
    ConnectionSink(ConnectionSink const&) = delete;
    ConnectionSink& operator=(ConnectionSink const&) = delete;

    // A session event with no connection form is dropped but keeps the session going (true). False
    // is returned only when the channel refuses the event.
    bool operator()(SessionEvent const& event)
    {
        auto converted = connection_event(event, m_table);
        if (!converted)
            return true;
        if (!m_events.send(std::move(*converted)))
            return false;
        // Rings only after the event is in the channel, so a reader woken by the bell always finds
        // it there.
        m_bell->ring();
        return true;
    }

private:
    keys::KeyTable m_table;
    tlx_core::Sender<ConnectionEvent> m_events;
    std::shared_ptr<connection::EventBell> m_bell;
};

} // namespace

// Freeze blocks and a missed handshake come from the session layer itself. A missed handshake ends
// the connection as a failed close with KelvraUnavailable, whose sentence asks the user to enable
// Kelvra. Every other event is translated as a HID event.
std::optional<ConnectionEvent> connection_event(SessionEvent const& event, keys::KeyTable table)
{
    return std::visit(
        [&](auto const& value) -> std::optional<ConnectionEvent> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, transport::FreezeBlock>)
                return events::FreezeRecord { value.unread, value.freezes };
            else if constexpr (std::is_same_v<T, transport::HandshakeMissed>)
                return events::Closed { connection::CloseReason::failed(error_with(ConnectionErrorKind::KelvraUnavailable)) };
            else
                return session_event_from_hid(value, table);
        },
        event);
}

std::optional<ConnectionEvent> session_event_from_hid(vorn_core::hid::HidEvent const& event, keys::KeyTable table)
{
    return std::visit(
        [&](auto const& value) -> std::optional<ConnectionEvent> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, hid::Handshake>) {
                // The protocol version is left unset here; the interface learns it from the
                // separate ProtocolVersion event.
                return connection::Handshake { value.layout_id, value.revision_id, std::nullopt };
            } else if constexpr (std::is_same_v<T, hid::ProtocolVersion>) {
                return events::ProtocolVersion { value.version };
            } else if constexpr (std::is_same_v<T, hid::Layer>) {
                return events::LayerChanged { value.layer };
            } else if constexpr (std::is_same_v<T, hid::Key>) {
                // Key positions are looked up by column and row in the model's table. A position
                // the table does not know yields no event, rather than a key with a guessed index.
                auto index = keys::key_index(table, value.col, value.row);
                if (!index)
                    return std::nullopt;
                return events::Key { *index, value.pressed };
            } else if constexpr (std::is_same_v<T, hid::PairingFailed>) {
                return events::PairingFailed {};
            } else if constexpr (std::is_same_v<T, hid::SmartLayerToggle>) {
                return events::SmartLayerToggle {};
            } else if constexpr (std::is_same_v<T, hid::SmartLayerTrigger>) {
                return events::SmartLayerTrigger {};
            } else if constexpr (std::is_same_v<T, hid::Status>) {
                auto const& record = value.record;
                Battery battery;
                battery.left = record.left_battery;
                battery.left_charging = record.left_charging;
                battery.right = record.right_battery;
                battery.right_charging = record.right_charging;
                // Unstable is true only when the record carries a charge-power byte whose raw
                // value is 1 or 2. A missing byte, or any other value, reads as stable.
                battery.charge_unstable = record.charge_power && (record.charge_power->raw == 1 || record.charge_power->raw == 2);
                return events::Telemetry { battery, record.trrs };
            } else if constexpr (std::is_same_v<T, hid::RadioInfo>) {
                connection::RadioInfo radio;
                if (value.left)
                    radio.left = connection::LeftRadio { fmt::format("{}.{}.{}", value.left->major, value.left->minor, value.left->patch),
                        value.left->hash, value.left->confirmed };
                if (value.right)
                    radio.right = connection::RightRadio { value.right->tag, value.right->confirmed };
                return radio;
            } else if constexpr (std::is_same_v<T, hid::Closed>) {
                // The device closing the HID stream is reported as a lost device, not as a
                // failure.
                return events::Closed { connection::CloseReason::device_lost() };
            } else {
                // HID events with no connection meaning produce nothing, and the sink skips them.
                return std::nullopt;
            }
        },
        event);
}

// Wires one channel and one bell shared by both ends. The sink, moved into the session's callback,
// sends into the channel; the returned EventStream reads from it. The sink is released when the
// session is destroyed, and that closes the stream.
std::expected<LiveSession, ConnectionError> start_session(DeviceInfo const& device, keys::KeyTable table,
    vorn_core::hid::HidLinkHandle link, std::shared_ptr<tlx_core::Clock> clock)
{
    auto [event_sender, event_receiver] = tlx_core::make_channel<ConnectionEvent>();
    auto bell = std::make_shared<connection::EventBell>();
    auto sink = std::make_shared<ConnectionSink>(table, std::move(event_sender), bell);
    // Only the WirelessCorvane model tells the session it is wireless.
    bool wireless = device.model == tlx_core::device::KeyboardModel::WirelessCorvane;
    auto made = transport::Session::create(std::move(link), wireless, std::move(clock),
        [sink = std::move(sink)](SessionEvent event) { return (*sink)(event); });
    if (!made)
        return std::unexpected(error_with(ConnectionErrorKind::Transport, made.error()));
    std::shared_ptr<transport::Session> session = std::move(made->session);
    LiveSession live;
    try {
        live.thread = connection::SessionThread::spawn("tlx-hid-session", [session](std::stop_token stop) mutable {
            session->run(std::move(stop));
            // Dropping the record closes the event stream and the link on this thread.
            session.reset();
        });
    } catch (std::system_error const& error) {
        return std::unexpected(error_with(ConnectionErrorKind::Transport, error.what()));
    }
    // Drops this thread's reference, so the session thread's copy is the last one. The session,
    // and with it the sink and link, is therefore destroyed on that thread once run returns. If
    // spawning threw, this function's copy is released on that early return instead.
    session.reset();
    live.commands.emplace(std::move(made->commands));
    live.device = device;
    // The stream gets the same bell the sink rings, so the application can hang its wake-up on it.
    live.events = std::make_shared<connection::EventStream>(connection::EventStream { std::move(event_receiver), bell });
    return live;
}

// Either record may be missing after a failed read. The sample keeps whatever arrived, plus the
// error lines explaining what did not.
battery::Sample sample_from_records(std::uint64_t t, std::optional<hid::StatusRecord> const& status,
    std::optional<hid::HalfStatus> const& charge, std::vector<std::string> errors)
{
    battery::Sample sample;
    sample.t = t;
    sample.errors = std::move(errors);
    if (status) {
        sample.left.soc = status->left_battery;
        sample.left.charging = status->left_charging;
        sample.left.vbus = status->left_vbus;
        sample.right.soc = status->right_battery;
        sample.right.charging = status->right_charging;
        sample.right.vbus = status->right_vbus;
        battery::ChargePolicy usb;
        usb.charge_limit_ma = status->charge_limit_ma;
        usb.charge_current_ma = status->charge_current_ma;
        if (status->charge_state)
            usb.charge_state = charge_state_text(status->charge_state->raw);
        sample.usb = usb;
    }
    if (charge) {
        fill_charge(sample.left, charge->left);
        fill_charge(sample.right, charge->right);
    }
    // The charge telemetry names the source more precisely; the status record stands in for it.
    sample.left.source = half_source(charge ? charge->left.source : std::nullopt);
    // If charge telemetry is absent or reports Other, the left source falls back to the status
    // record's left_state, which is then valid only from 0 to 3.
    if (!sample.left.source && status)
        sample.left.source = half_source(status->left_state);
    sample.right.source = half_source(charge ? charge->right.source : std::nullopt);
    if (!sample.right.source && status)
        sample.right.source = half_source(status->right_state);
    return sample;
}

// Runs as a job on the session thread: it asks for status, then for charge telemetry, waiting up
// to kSampleAnswerLimit for each. A closed link abandons the job and sends no reply. A missing
// answer adds an error line and carries on, so the recorder still gets a partial sample.
void read_battery_sample(battery::SampleRequest request, connection::JobContext& context)
{
    std::vector<std::string> errors;
    std::optional<hid::Status> status;
    vorn_core::hid::send_command(context.link.commands, hid::command::kStatus, {});
    switch (transport::wait_for_answer(context, status, kSampleAnswerLimit)) {
    case transport::Answer::LinkClosed: return;
    case transport::Answer::NoReply: errors.emplace_back("telemetry: no reply"); break;
    case transport::Answer::Kept: break;
    }
    std::optional<hid::HalfStatus> charge;
    vorn_core::hid::send_command(context.link.commands, hid::command::kHalfStatus, {});
    switch (transport::wait_for_answer(context, charge, kSampleAnswerLimit)) {
    case transport::Answer::LinkClosed: return;
    case transport::Answer::NoReply: errors.emplace_back("charge telemetry: no reply"); break;
    case transport::Answer::Kept: break;
    }
    // Only the status record inside the answer goes into the sample.
    std::optional<hid::StatusRecord> record;
    if (status)
        record = status->record;
    // A recorder that stopped listening simply drops it.
    request.reply.send(sample_from_records(request.t, record, charge, std::move(errors)));
}

connection::SessionCommand battery_sample_job(battery::SampleRequest request)
{
    // The request is copied into the job, so its reply channel lives as long as the queued
    // command.
    return connection::SessionCommand { connection::SessionCommand::Job { [request](connection::JobContext& context) {
        read_battery_sample(request, context);
    } } };
}

// A function-local static is created once, on first use, and shared by every caller. It serializes
// USB HID opens across threads.
std::mutex& hid_open_lock()
{
    static std::mutex lock;
    return lock;
}

ConnectionError usb_open_error(vorn_core::CoreError const& error)
{
    switch (error.kind) {
    case vorn_core::CoreErrorKind::NoKeyboardFound:
        return error_with(ConnectionErrorKind::DeviceNotFound);
    case vorn_core::CoreErrorKind::Hid:
        // A HID failure is AccessDenied when its detail says so; otherwise it is Transport. Both
        // keep the core library's text, which message() then shows.
        return error_with(vorn_core::hid::is_access_denied(error.detail) ? ConnectionErrorKind::AccessDenied : ConnectionErrorKind::Transport,
            vorn_core::message(error));
    // Opening a keyboard's HID link reports only the two above; the firmware and flash errors share the enumeration.
    case vorn_core::CoreErrorKind::Usb:
    case vorn_core::CoreErrorKind::Transfer:
    case vorn_core::CoreErrorKind::Dfu:
    case vorn_core::CoreErrorKind::InvalidFirmware:
    case vorn_core::CoreErrorKind::IncompatibleFirmware:
    case vorn_core::CoreErrorKind::UnsupportedDevice:
    case vorn_core::CoreErrorKind::AccessDenied:
    case vorn_core::CoreErrorKind::Timeout:
    case vorn_core::CoreErrorKind::Network:
    case vorn_core::CoreErrorKind::Io:
        break;
    }
    // Any kind that reaches here is reported as Transport with the core library's message.
    return error_with(ConnectionErrorKind::Transport, vorn_core::message(error));
}

std::expected<LiveSession, ConnectionError> open_usb_session(DeviceInfo const& device, Backends const& backends)
{
    // Opening needs a keyboard of known model, because the key table below is chosen by model.
    if (!device.kind.is_keyboard() || !device.model)
        return std::unexpected(error_with(ConnectionErrorKind::Unsupported));
    auto table = keys::key_table(*device.model);
    // The chosen keyboard, not merely the first of its model: two alike boards can be attached.
    vorn_core::hid::UsbLinkTarget target;
    // An empty serial is treated as none, leaving the target to match any board with this vid and
    // pid.
    if (device.serial && !device.serial->empty())
        target.serial = device.serial;
    // Starts as an error so the variable has a value before the try; only the open's own result
    // replaces it.
    std::expected<vorn_core::hid::HidLinkHandle, vorn_core::CoreError> link = std::unexpected(vorn_core::CoreError::no_keyboard_found());
    try {
        // The lock covers only the open call and is released when the try block ends, before the
        // session starts.
        std::lock_guard lock(hid_open_lock());
        link = vorn_core::hid::open_usb_hid_link(*backends.hid, device.vid, device.pid, target);
    } catch (std::system_error const& error) {
        // The system refused the link's worker thread.
        return std::unexpected(error_with(ConnectionErrorKind::Transport, error.what()));
    }
    if (!link)
        return std::unexpected(usb_open_error(link.error()));
    return start_session(device, table, std::move(*link), backends.clock);
}

std::expected<LiveSession, ConnectionError> open_ble_session(DeviceInfo const& device, std::string const& board_key,
    Backends const& backends)
{
    using tlx_core::device::KeyboardModel;
    // The transport and model are checked before the device kind, so a non-BLE or non-wireless
    // device reports Wireless even if it is not a keyboard.
    if (device.transport != tlx_core::device::Transport::Ble || device.model != KeyboardModel::WirelessCorvane)
        return std::unexpected(error_with(ConnectionErrorKind::Wireless));
    if (!device.kind.is_keyboard())
        return std::unexpected(error_with(ConnectionErrorKind::Unsupported));
    // The key table is the Corvane's, not the wireless model's.
    auto table = keys::key_table(KeyboardModel::Corvane);
    std::unique_ptr<vorn_ble::BleBackend> backend = backends.ble();
    auto boards = backend->list_boards();
    if (!boards)
        return std::unexpected(error_with(ConnectionErrorKind::Transport, vorn_ble::message(boards.error())));
    // Boards are matched by id against board_key. None is DeviceNotFound; two or more is a
    // Transport error listing their names, falling back to the id, e.g. "more than one board
    // matches: A, B".
    std::vector<vorn_ble::BleBoard const*> matching;
    for (auto const& board : *boards) {
        if (board.id == board_key)
            matching.push_back(&board);
    }
    if (matching.empty())
        return std::unexpected(error_with(ConnectionErrorKind::DeviceNotFound));
    if (matching.size() > 1) {
        std::string names;
        for (auto const* board : matching)
            names += fmt::format("{}{}", names.empty() ? "" : ", ", board->name.value_or(board->id));
        return std::unexpected(error_with(ConnectionErrorKind::Transport, fmt::format("more than one board matches: {}", names)));
    }
    // An unbonded board is refused before any link is opened, with the not-bonded message naming
    // it.
    if (!matching.front()->bonded)
        return std::unexpected(error_with(ConnectionErrorKind::Transport,
            vorn_ble::message(vorn_ble::BleError::not_bonded(matching.front()->name.value_or(board_key)))));
    backend->stop_watcher();
    auto open_error = [](vorn_ble::BleError const& error) {
        // A Missing error means the board lacks the live service or characteristic, which is
        // reported as WirelessFirmware; any other error is Transport with its text.
        return error.kind() == vorn_ble::BleErrorKind::Missing ? error_with(ConnectionErrorKind::WirelessFirmware)
                                                               : error_with(ConnectionErrorKind::Transport, vorn_ble::message(error));
    };
    namespace uuids = vorn_ble::uuids;
    // Two links on the live service: one follows notifications without writing, the other only
    // writes. If the second fails, the first is released on the early return.
    auto notify = backend->open_link_with(board_key, uuids::kLiveService, uuids::kLiveNotify, { .follow = true, .write = false, .acked = false });
    if (!notify)
        return std::unexpected(open_error(notify.error()));
    auto write = backend->open_link_with(board_key, uuids::kLiveService, uuids::kLiveWrite, { .follow = false, .write = true, .acked = false });
    if (!write)
        return std::unexpected(open_error(write.error()));
    std::optional<vorn_core::hid::HidLinkHandle> link;
    try {
        // The worker takes both links: the write link for commands, the notify link for events.
        link.emplace(vorn_core::hid::start_link_worker(std::move(*write), std::move(*notify)));
    } catch (std::system_error const& error) {
        // The system refused the worker's thread or one of its descriptors.
        return std::unexpected(error_with(ConnectionErrorKind::Transport, error.what()));
    }
    return start_session(device, table, std::move(*link), backends.clock);
}

} // namespace tarnell_lib::session
