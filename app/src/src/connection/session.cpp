#include <tarnell_lib/session.hpp>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <tlx_core/log.hpp>
#include <tlx_core/thread.hpp>
#include <vorn_ble/bluez.hpp>
#include <vorn_ble/uuid.hpp>
#include <vorn_hid_proto/commands.hpp>
#include <vorn_update/report/freeze.hpp>

namespace tarnell_lib::session {

namespace {

namespace hid = vorn_hid_proto;
namespace events = connection::events;
using connection::ConnectionErrorKind;
using connection::SessionCommand;

ConnectionError error_with(ConnectionErrorKind kind, std::string text = {})
{
    return { kind, std::move(text) };
}

/// The session's private record; only its thread touches it.
class Session {
public:
    Session(keys::KeyTable table, vorn_core::hid::HidLinkHandle link, tlx_core::Receiver<SessionCommand> commands,
        tlx_core::Sender<ConnectionEvent> events, std::shared_ptr<connection::EventBell> bell, bool wireless, std::shared_ptr<tlx_core::Clock> clock)
        : m_started(clock->now())
        , m_table(table)
        , m_link(std::move(link))
        , m_commands(std::move(commands))
        , m_events(std::move(events))
        , m_bell(std::move(bell))
        , m_wireless(wireless)
        , m_clock_owner(std::move(clock))
        , m_clock(*m_clock_owner)
    {
    }

    ~Session()
    {
        m_events.close();
        m_bell->ring();
    }

    void run(std::stop_token stop);

private:
    void send_event(ConnectionEvent event)
    {
        if (!m_events.send(std::move(event))) {
            m_stopped = true;
            return;
        }
        m_bell->ring();
    }

    void handle(vorn_core::hid::HidEvent const& event);
    void poll_freeze();
    bool link_finished() const { return m_link.stopping(); }

    /// Keyboard commands sent before the session was told to stop still go to the keyboard (a
    /// smart layer released on the way out); jobs are dropped unrun.
    void forward_queued_commands()
    {
        for (;;) {
            auto next = m_commands.try_recv();
            auto* command = std::get_if<SessionCommand>(&next);
            if (!command)
                return;
            if (auto* keyboard = std::get_if<SessionCommand::Keyboard>(&command->value))
                vorn_core::hid::send_command(m_link.commands, keyboard->id, keyboard->data);
        }
    }

    tlx_core::Instant m_started; // when the session was started, not when its thread got going
    keys::KeyTable m_table;
    vorn_core::hid::HidLinkHandle m_link;
    tlx_core::Receiver<SessionCommand> m_commands;
    tlx_core::Sender<ConnectionEvent> m_events;
    std::shared_ptr<connection::EventBell> m_bell;
    bool m_wireless;
    std::shared_ptr<tlx_core::Clock> m_clock_owner; // sessions can outlive whoever set the clock
    tlx_core::Clock& m_clock;
    std::optional<std::pair<std::string, std::string>> m_handshake;
    std::optional<std::uint8_t> m_protocol_version;
    std::optional<tlx_core::Instant> m_freeze_poll;
    bool m_handshake_seen { false };
    bool m_stopped { false };
    std::stop_token m_stop;
};

void Session::handle(vorn_core::hid::HidEvent const& event)
{
    if (m_stopped)
        return;
    if (auto const* handshake = std::get_if<hid::Handshake>(&event)) {
        m_handshake_seen = true;
        m_handshake = { handshake->layout_id, handshake->revision_id };
    }
    if (auto const* version = std::get_if<hid::ProtocolVersion>(&event)) {
        m_protocol_version = version->version;
        if (m_wireless) {
            m_freeze_poll = m_clock.now();
            // Radio info arrived with protocol 6.
            if (version->version >= 6)
                vorn_core::hid::send_command(m_link.commands, hid::command::kRadioInfo, {});
        }
    }
    if (auto converted = session_event_from_hid(event, m_table))
        send_event(std::move(*converted));
    if (std::holds_alternative<hid::Closed>(event))
        m_stopped = true;
}

void Session::poll_freeze()
{
    namespace report = vorn_update::report;
    report::HidKeyboardLink link(m_link, m_clock, m_stop);
    auto block = report::read_blob(link, report::kFreezeBlob, report::kFreezeBlockSize, [this](vorn_core::hid::HidEvent event) { handle(event); });
    if (!m_stopped && link.saw_close())
        handle(hid::Closed {});
    if (m_stopped)
        return;
    auto const now = m_clock.now();
    using Kind = report::BlobError::Kind;
    if (block || block.error().kind == Kind::Empty)
        m_freeze_poll = now + kFreezePollPeriod;
    else if (block.error().kind == Kind::NoAnswer)
        m_freeze_poll.reset(); // only the keyboard's next protocol version makes it due again
    else
        m_freeze_poll = now + kFreezeRetryPeriod;

    if (block) {
        if (auto decoded = report::decode_freeze_block(*block))
            send_event(events::FreezeRecord { decoded->unread(), decoded->freezes });
    } else if (block.error().kind == Kind::Empty) {
        send_event(events::FreezeRecord { false, 0 });
    }
}

void Session::run(std::stop_token stop)
{
    m_stop = std::move(stop);
    auto const started = m_started;
    auto const handshake_deadline = started + kHandshakeLimit;
    std::optional<tlx_core::Instant> keep_alive;
    if (m_wireless)
        keep_alive = started;
    auto forward = [this](vorn_core::hid::HidEvent event) { handle(event); };

    for (;;) {
        if (m_stop.stop_requested()) {
            forward_queued_commands();
            return;
        }
        auto next = m_commands.try_recv();
        if (auto* command = std::get_if<SessionCommand>(&next)) {
            if (auto* keyboard = std::get_if<SessionCommand::Keyboard>(&command->value)) {
                vorn_core::hid::send_command(m_link.commands, keyboard->id, keyboard->data);
                continue;
            }
            connection::JobContext context { m_link, m_clock, m_handshake, m_protocol_version, forward };
            std::get<SessionCommand::Job>(command->value)(context);
            if (m_stopped)
                return;
            if (link_finished()) {
                send_event(events::Closed { connection::CloseReason::device_lost() });
                return;
            }
            continue;
        }
        if (std::get<tlx_core::RecvStatus>(next) == tlx_core::RecvStatus::Disconnected)
            return;

        auto now = m_clock.now();
        if (keep_alive && now >= *keep_alive) {
            vorn_core::hid::send_command(m_link.commands, hid::command::kStatus, {});
            *keep_alive += kKeepAlivePeriod;
        }
        if (m_freeze_poll && now >= *m_freeze_poll) {
            poll_freeze();
            if (m_stopped)
                return;
        }
        if (!m_handshake_seen && m_clock.now() >= handshake_deadline) {
            send_event(events::Closed { connection::CloseReason::failed(error_with(ConnectionErrorKind::KelvraUnavailable)) });
            return;
        }
        auto event = m_link.events.recv_timeout(kReadWindow);
        if (auto* received = std::get_if<vorn_core::hid::HidEvent>(&event)) {
            handle(*received);
            if (m_stopped)
                return;
        }
    }
}

enum class Answer {
    Kept,
    NoReply,
    LinkClosed,
};

/// Waits for one answer of the sample job; every event read goes on to the session.
template <typename Record>
Answer wait_for_answer(connection::JobContext& context, std::optional<Record>& kept)
{
    auto const deadline = context.clock.now() + kSampleAnswerLimit;
    for (;;) {
        auto const now = context.clock.now();
        if (now >= deadline)
            return Answer::NoReply;
        // NOTE: waited in short slices so that the deadline follows the session's clock.
        auto next = context.link.events.recv_timeout(std::min<tlx_core::Duration>(deadline - now, kReadWindow));
        if (auto const* status = std::get_if<tlx_core::RecvStatus>(&next)) {
            if (*status == tlx_core::RecvStatus::Disconnected || context.link.stopping())
                return Answer::LinkClosed;
            continue;
        }
        auto event = std::get<vorn_core::hid::HidEvent>(std::move(next));
        bool const closed = std::holds_alternative<hid::Closed>(event);
        bool answered = false;
        if (auto const* record = std::get_if<Record>(&event)) {
            kept = *record;
            answered = true;
        }
        context.forward(std::move(event));
        if (closed)
            return Answer::LinkClosed;
        if (answered)
            return Answer::Kept;
    }
}

std::optional<battery::HalfSource> half_source(std::optional<std::uint8_t> raw)
{
    if (!raw || *raw > 3)
        return std::nullopt;
    return static_cast<battery::HalfSource>(*raw);
}

std::optional<battery::HalfSource> half_source(std::optional<hid::HalfSource> source)
{
    if (!source || *source == hid::HalfSource::Other)
        return std::nullopt;
    return static_cast<battery::HalfSource>(*source);
}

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

std::string system_message(int code)
{
    auto text = std::string(std::strerror(code));
    auto suffix = fmt::format(" (os error {})", code);
    if (text.ends_with(suffix))
        text.resize(text.size() - suffix.size());
    return text;
}

} // namespace

std::optional<ConnectionEvent> session_event_from_hid(vorn_core::hid::HidEvent const& event, keys::KeyTable table)
{
    return std::visit(
        [&](auto const& value) -> std::optional<ConnectionEvent> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, hid::Handshake>) {
                return connection::Handshake { value.layout_id, value.revision_id, std::nullopt };
            } else if constexpr (std::is_same_v<T, hid::ProtocolVersion>) {
                return events::ProtocolVersion { value.version };
            } else if constexpr (std::is_same_v<T, hid::Layer>) {
                return events::LayerChanged { value.layer };
            } else if constexpr (std::is_same_v<T, hid::Key>) {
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
                return events::Closed { connection::CloseReason::device_lost() };
            } else {
                return std::nullopt;
            }
        },
        event);
}

std::expected<LiveSession, ConnectionError> start_session(DeviceInfo const& device, keys::KeyTable table,
    vorn_core::hid::HidLinkHandle link, std::shared_ptr<tlx_core::Clock> clock)
{
    auto [command_sender, command_receiver] = tlx_core::make_channel<SessionCommand>();
    auto [event_sender, event_receiver] = tlx_core::make_channel<ConnectionEvent>();
    auto bell = std::make_shared<connection::EventBell>();
    bool wireless = device.model == tlx_core::device::KeyboardModel::WirelessCorvane;
    auto session = std::make_shared<Session>(table, std::move(link), std::move(command_receiver), std::move(event_sender), bell, wireless, std::move(clock));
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
    session.reset();
    live.commands.emplace(std::move(command_sender));
    live.device = device;
    live.events = std::make_shared<connection::EventStream>(connection::EventStream { std::move(event_receiver), bell });
    return live;
}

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
    if (!sample.left.source && status)
        sample.left.source = half_source(status->left_state);
    sample.right.source = half_source(charge ? charge->right.source : std::nullopt);
    if (!sample.right.source && status)
        sample.right.source = half_source(status->right_state);
    return sample;
}

void read_battery_sample(battery::SampleRequest request, connection::JobContext& context)
{
    std::vector<std::string> errors;
    std::optional<hid::Status> status;
    vorn_core::hid::send_command(context.link.commands, hid::command::kStatus, {});
    switch (wait_for_answer(context, status)) {
    case Answer::LinkClosed: return;
    case Answer::NoReply: errors.emplace_back("telemetry: no reply"); break;
    case Answer::Kept: break;
    }
    std::optional<hid::HalfStatus> charge;
    vorn_core::hid::send_command(context.link.commands, hid::command::kHalfStatus, {});
    switch (wait_for_answer(context, charge)) {
    case Answer::LinkClosed: return;
    case Answer::NoReply: errors.emplace_back("charge telemetry: no reply"); break;
    case Answer::Kept: break;
    }
    std::optional<hid::StatusRecord> record;
    if (status)
        record = status->record;
    // A recorder that stopped listening simply drops it.
    request.reply.send(sample_from_records(request.t, record, charge, std::move(errors)));
}

connection::SessionCommand battery_sample_job(battery::SampleRequest request)
{
    return connection::SessionCommand { connection::SessionCommand::Job { [request](connection::JobContext& context) {
        read_battery_sample(request, context);
    } } };
}

std::mutex& hid_open_lock()
{
    static std::mutex lock;
    return lock;
}

bool is_access_denied(std::string const& hid_text)
{
    for (auto const& [reason, code] : { std::pair<std::string_view, int> { "Operation not permitted", EPERM }, { "Permission denied", EACCES } }) {
        if (hid_text.ends_with(fmt::format(": {}", reason)) || hid_text.ends_with(fmt::format(": {}", system_message(code))))
            return true;
    }
    return false;
}

ConnectionError usb_open_error(vorn_core::CoreError const& error)
{
    switch (error.kind) {
    case vorn_core::CoreErrorKind::NoKeyboardFound:
        return error_with(ConnectionErrorKind::DeviceNotFound);
    case vorn_core::CoreErrorKind::Hid:
        return error_with(is_access_denied(error.detail) ? ConnectionErrorKind::AccessDenied : ConnectionErrorKind::Transport,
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
    return error_with(ConnectionErrorKind::Transport, vorn_core::message(error));
}

std::expected<LiveSession, ConnectionError> open_usb_session(DeviceInfo const& device, Backends const& backends)
{
    if (!device.kind.is_keyboard() || !device.model)
        return std::unexpected(error_with(ConnectionErrorKind::Unsupported));
    auto table = keys::key_table(*device.model);
    // The chosen keyboard, not merely the first of its model: two alike boards can be attached.
    vorn_core::hid::UsbLinkTarget target;
    if (device.serial && !device.serial->empty())
        target.serial = device.serial;
    std::expected<vorn_core::hid::HidLinkHandle, vorn_core::CoreError> link = std::unexpected(vorn_core::CoreError::no_keyboard_found());
    {
        std::lock_guard lock(hid_open_lock());
        link = vorn_core::hid::open_usb_hid_link(*backends.hid, device.vid, device.pid, target);
    }
    if (!link)
        return std::unexpected(usb_open_error(link.error()));
    return start_session(device, table, std::move(*link), backends.clock);
}

std::expected<LiveSession, ConnectionError> open_ble_session(DeviceInfo const& device, std::string const& board_key,
    Backends const& backends)
{
    using tlx_core::device::KeyboardModel;
    if (device.transport != tlx_core::device::Transport::Ble || device.model != KeyboardModel::WirelessCorvane)
        return std::unexpected(error_with(ConnectionErrorKind::Wireless));
    if (!device.kind.is_keyboard())
        return std::unexpected(error_with(ConnectionErrorKind::Unsupported));
    auto table = keys::key_table(KeyboardModel::Corvane);
    std::unique_ptr<vorn_ble::BleBackend> backend = backends.ble();
    auto boards = backend->list_boards();
    if (!boards)
        return std::unexpected(error_with(ConnectionErrorKind::Transport, vorn_ble::message(boards.error())));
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
    if (!matching.front()->bonded)
        return std::unexpected(error_with(ConnectionErrorKind::Transport,
            vorn_ble::message(vorn_ble::BleError::not_bonded(matching.front()->name.value_or(board_key)))));
    backend->stop_watcher();
    auto open_error = [](vorn_ble::BleError const& error) {
        return error.kind() == vorn_ble::BleErrorKind::Missing ? error_with(ConnectionErrorKind::WirelessFirmware)
                                                               : error_with(ConnectionErrorKind::Transport, vorn_ble::message(error));
    };
    namespace uuids = vorn_ble::uuids;
    auto notify = backend->open_link_with(board_key, uuids::kLiveService, uuids::kLiveNotify, { .follow = true, .write = false, .acked = false });
    if (!notify)
        return std::unexpected(open_error(notify.error()));
    auto write = backend->open_link_with(board_key, uuids::kLiveService, uuids::kLiveWrite, { .follow = false, .write = true, .acked = false });
    if (!write)
        return std::unexpected(open_error(write.error()));
    auto link = vorn_core::hid::start_link_worker(std::move(*write), std::move(*notify));
    return start_session(device, table, std::move(link), backends.clock);
}

} // namespace tarnell_lib::session
