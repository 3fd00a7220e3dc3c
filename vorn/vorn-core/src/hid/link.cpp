#include <vorn_core/hid/link.hpp>

#include <tlx_core/log.hpp>
#include <tlx_core/thread.hpp>

namespace vorn_core::hid {

namespace {

constexpr tlx_core::log::Target kLog { "vorn_core::hid" };

using vorn_hid_proto::kBleFrameSize;
using vorn_hid_proto::kUsbInputSize;

struct Channels {
    tlx_core::Sender<HidEvent> event_sender;
    tlx_core::Receiver<HidEvent> event_receiver;
    tlx_core::Sender<HidCommand> command_sender;
    tlx_core::Receiver<HidCommand> command_receiver;
};

Channels make_channels()
{
    auto [event_sender, event_receiver] = tlx_core::make_channel<HidEvent>();
    auto [command_sender, command_receiver] = tlx_core::make_channel<HidCommand>();
    return { std::move(event_sender), std::move(event_receiver), std::move(command_sender), std::move(command_receiver) };
}

// How a pass of a worker loop ends.
enum class Step {
    Continue,
    Close,    // the link failed: hand on Closed
    Stop,     // the owner is gone: end quietly
};

std::optional<HidCommand> next_command(tlx_core::Receiver<HidCommand>& commands)
{
    auto next = commands.try_recv();
    if (auto* command = std::get_if<HidCommand>(&next))
        return std::move(*command);
    return std::nullopt;
}

bool write_usb(HidDevice& device, HidCommand const& command)
{
    auto report = vorn_hid_proto::usb_output_report(command);
    return device.write(report).has_value();
}

bool write_ble(ble::GattLink& link, HidCommand const& command)
{
    auto frame = vorn_hid_proto::ble_frame(command);
    return write_command(link, frame).has_value();
}

template <typename WriteFn>
bool write_queued(tlx_core::Receiver<HidCommand>& commands, WriteFn&& write)
{
    while (auto command = next_command(commands)) {
        if (!write(*command))
            return false;
    }
    return true;
}

// Replies go out before the event is handed on, so the keyboard never waits on the owner.
template <typename WriteFn>
Step deliver(std::span<std::uint8_t const> report, tlx_core::Sender<HidEvent> const& events, WriteFn&& write)
{
    auto parsed = vorn_hid_proto::parse_report(report);
    for (auto const& reply : parsed.replies) {
        if (!write(reply))
            return Step::Close;
    }
    if (parsed.event && !events.send(std::move(*parsed.event)))
        return Step::Stop;
    return Step::Continue;
}

// Both workers: one pass after another while the owner lets them; a failed link is reported
// exactly once, as Closed. Commands the owner queued before it let go are still written: the
// last word of a closing session (a smart layer's release) reaches the keyboard.
template <typename PassFn, typename FlushFn>
void run_passes(std::atomic<bool> const& running, tlx_core::Sender<HidEvent> const& events, PassFn&& pass, FlushFn&& flush)
{
    while (running.load()) {
        switch (pass()) {
        case Step::Continue:
            break;
        case Step::Close:
            events.send(vorn_hid_proto::Closed {});
            return;
        case Step::Stop:
            return;
        }
    }
    flush();
}

} // namespace

HidLinkHandle::HidLinkHandle(tlx_core::Receiver<HidEvent> events_, tlx_core::Sender<HidCommand> commands_,
    std::shared_ptr<std::atomic<bool>> running_, std::thread thread_)
    : events(std::move(events_))
    , commands(std::move(commands_))
    , running(std::move(running_))
    , thread(std::move(thread_))
{
}

HidLinkHandle& HidLinkHandle::operator=(HidLinkHandle&& other) noexcept
{
    if (this != &other) {
        let_go();
        events = std::move(other.events);
        commands = std::move(other.commands);
        running = std::move(other.running);
        thread = std::move(other.thread);
    }
    return *this;
}

HidLinkHandle::~HidLinkHandle()
{
    let_go();
}

void HidLinkHandle::let_go()
{
    // NOTE: a joinable std::thread would terminate the process when destroyed; a forgotten
    // handle instead asks its worker to stop, which it notices within one idle period.
    if (thread.joinable()) {
        if (running)
            running->store(false);
        thread.detach();
    }
}

IoError hid_io_error(std::string library_text)
{
    return IoError { std::move(library_text) };
}

void send_command(tlx_core::Sender<HidCommand> const& commands, std::uint8_t id, std::span<std::uint8_t const> data)
{
    commands.send(HidCommand { id, vorn_hid_proto::Bytes(data.begin(), data.end()) });
}

std::expected<void, IoError> write_command(ble::GattLink& link, std::span<std::uint8_t const, kBleFrameSize> frame)
{
    auto length = vorn_hid_proto::ble_frame_length(frame);
    auto written = link.write(frame.first(length));
    if (!written)
        return std::unexpected(IoError { ble::message(written.error()) });
    return {};
}

void run_usb_hid_worker(std::unique_ptr<HidDevice> device, tlx_core::Sender<HidEvent> events,
    tlx_core::Receiver<HidCommand> commands, std::shared_ptr<std::atomic<bool>> running, tlx_core::Clock& clock)
{
    auto write = [&](HidCommand const& command) { return write_usb(*device, command); };
    run_passes(*running, events, [&]() -> Step {
        if (!write_queued(commands, write))
            return Step::Close;
        std::array<std::uint8_t, kUsbInputSize> buffer {};
        auto read = device->read(buffer);
        if (!read) {
            kLog.debug("report link closed: {}", read.error());
            return Step::Close;
        }
        if (*read == 0) {
            clock.sleep_for(kIdlePeriod);
            return Step::Continue;
        }
        return deliver(std::span(buffer).first(std::min(*read, buffer.size())), events, write);
    }, [&] { write_queued(commands, write); });
}

void run_link_worker(std::unique_ptr<ble::GattLink> write_link, std::unique_ptr<ble::GattLink> notify_link,
    tlx_core::Sender<HidEvent> events, tlx_core::Receiver<HidCommand> commands, std::shared_ptr<std::atomic<bool>> running)
{
    auto write = [&](HidCommand const& command) { return write_ble(*write_link, command); };
    run_passes(*running, events, [&]() -> Step {
        if (!write_queued(commands, write))
            return Step::Close;
        auto next = notify_link->recv_timeout(kIdlePeriod);
        if (!next) {
            kLog.debug("report link closed: {}", ble::message(next.error()));
            return Step::Close;
        }
        if (!*next)
            return Step::Continue;
        return deliver(**next, events, write);
    }, [&] { write_queued(commands, write); });
}

std::expected<HidLinkHandle, CoreError> open_usb_hid_link(HidBackend& backend, std::shared_ptr<tlx_core::Clock> clock,
    std::uint16_t vid, std::uint16_t pid, UsbLinkTarget const& target)
{
    auto interfaces = backend.enumerate(vid, pid);
    if (!interfaces)
        return std::unexpected(CoreError::hid(interfaces.error()));

    // NOTE: two keyboards of one model share vid and pid; the caller's serial or path picks the
    // one it means, where taking the first could open the other keyboard.
    HidDeviceInfo const* chosen = nullptr;
    for (auto const& info : *interfaces) {
        if (info.vid != vid || info.pid != pid || info.usage_page != vorn_hid_proto::kUsagePage)
            continue;
        if (target.serial && info.serial != *target.serial)
            continue;
        if (target.path && info.path != *target.path)
            continue;
        chosen = &info;
        break;
    }
    if (!chosen)
        return std::unexpected(CoreError::no_keyboard_found());

    auto device = backend.open(chosen->path);
    if (!device)
        return std::unexpected(CoreError::hid(device.error()));
    if (auto nonblocking = (*device)->set_nonblocking(); !nonblocking)
        return std::unexpected(CoreError::hid(nonblocking.error()));

    auto channels = make_channels();
    auto running = std::make_shared<std::atomic<bool>>(true);
    // spawn_named takes a copyable body, so the move-only parts travel in one shared parcel.
    struct Parcel {
        std::unique_ptr<HidDevice> device;
        tlx_core::Sender<HidEvent> events;
        tlx_core::Receiver<HidCommand> commands;
    };
    auto parcel = std::make_shared<Parcel>(Parcel { std::move(*device), std::move(channels.event_sender),
        std::move(channels.command_receiver) });
    auto thread = tlx_core::spawn_named("tlx-hid-link", [parcel, running, clock = std::move(clock)] {
        run_usb_hid_worker(std::move(parcel->device), std::move(parcel->events), std::move(parcel->commands), running, *clock);
    });
    HidLinkHandle handle(std::move(channels.event_receiver), std::move(channels.command_sender), std::move(running), std::move(thread));
    send_command(handle.commands, vorn_hid_proto::command::kHello, {});
    return handle;
}

HidLinkHandle start_link_worker(std::unique_ptr<ble::GattLink> write_link, std::unique_ptr<ble::GattLink> notify_link)
{
    auto channels = make_channels();
    auto running = std::make_shared<std::atomic<bool>>(true);
    struct Parcel {
        std::unique_ptr<ble::GattLink> write_link;
        std::unique_ptr<ble::GattLink> notify_link;
        tlx_core::Sender<HidEvent> events;
        tlx_core::Receiver<HidCommand> commands;
    };
    auto parcel = std::make_shared<Parcel>(Parcel { std::move(write_link), std::move(notify_link),
        std::move(channels.event_sender), std::move(channels.command_receiver) });
    auto thread = tlx_core::spawn_named("tlx-ble-link", [parcel, running] {
        run_link_worker(std::move(parcel->write_link), std::move(parcel->notify_link), std::move(parcel->events),
            std::move(parcel->commands), running);
    });
    HidLinkHandle handle(std::move(channels.event_receiver), std::move(channels.command_sender), std::move(running), std::move(thread));
    send_command(handle.commands, vorn_hid_proto::command::kHello, {});
    return handle;
}

} // namespace vorn_core::hid
