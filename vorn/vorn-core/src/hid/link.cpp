#include <vorn_core/hid/link.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <poll.h>

#include <tlx_core/event_fd.hpp>
#include <tlx_core/expected.hpp>
#include <tlx_core/log.hpp>
#include <tlx_core/thread.hpp>

namespace vorn_core::hid {

namespace {

constexpr tlx_core::log::Target kLog { "vorn_core::hid" };

using vorn_hid_proto::kBleFrameSize;
using vorn_hid_proto::kUsbInputSize;

// A worker's channels and its stop bell, made before its thread so that a refused descriptor is
// an error of the open and never one of a running worker.
struct WorkerParts {
    tlx_core::Sender<HidEvent> event_sender;
    tlx_core::Receiver<HidEvent> event_receiver;
    tlx_core::Sender<HidCommand> command_sender;
    tlx_core::Receiver<HidCommand> command_receiver;
    tlx_core::EventFd stop;
};

std::expected<WorkerParts, std::string> make_worker_parts()
{
    auto events_ready = TLX_TRY(tlx_core::EventFd::create());
    auto commands_ready = TLX_TRY(tlx_core::EventFd::create());
    auto stop = TLX_TRY(tlx_core::EventFd::create());
    // The owner, too, can wait on its events beside other descriptors.
    auto [event_sender, event_receiver] = tlx_core::make_channel<HidEvent>(std::move(events_ready));
    auto [command_sender, command_receiver] = tlx_core::make_channel<HidCommand>(std::move(commands_ready));
    return WorkerParts { std::move(event_sender), std::move(event_receiver), std::move(command_sender), std::move(command_receiver),
        std::move(stop) };
}

// How handling one report ends.
enum class Step {
    Continue,
    Close,    // the link failed: hand on Closed
    Stop,     // the owner is gone: end quietly
};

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

/**
 * Both workers' loop: writes every queued command, then waits once for whichever comes first of
 * a report (or the link's end) on `link`, a command and a stop, and hands a readable link to
 * `read_one`. Commands come first after every wake-up, so one queued while the worker waited is
 * written before any report that arrives later is read. A failed link is reported exactly once,
 * as Closed; a stop ends the worker quietly.
 */
template <typename WriteFn, typename ReadFn>
void run_worker(std::stop_token const& token, tlx_core::EventFd const& stop, int link, tlx_core::Sender<HidEvent> const& events,
    tlx_core::Receiver<HidCommand>& commands, WriteFn&& write, ReadFn&& read_one)
{
    std::stop_callback ring_on_stop(token, [&stop] { stop.ring(); });
    auto close = [&] { events.send(vorn_hid_proto::Closed {}); };
    // A channel whose senders are all gone stays readable; from then on it is left out of the wait.
    int commands_descriptor = commands.descriptor();
    decltype(commands.try_recv()) pending;
    for (;;) {
        if (token.stop_requested()) {
            // Commands the owner queued before it let go are still written: the last word of a
            // closing session (a smart layer's release) reaches the keyboard.
            while (auto* command = std::get_if<HidCommand>(&(pending = commands.try_recv()))) {
                if (!write(*command))
                    break;
            }
            return;
        }
        for (;;) {
            auto next = commands.try_recv();
            if (auto* command = std::get_if<HidCommand>(&next)) {
                if (!write(*command))
                    return close();
                continue;
            }
            if (std::get<tlx_core::RecvStatus>(next) == tlx_core::RecvStatus::Disconnected)
                commands_descriptor = -1;
            break;
        }

        std::array<pollfd, 3> waits { { { link, POLLIN, 0 }, { commands_descriptor, POLLIN, 0 }, { stop.descriptor(), POLLIN, 0 } } };
        auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitBound);
        int ready = ::poll(waits.data(), waits.size(), static_cast<int>(bound.count()));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            kLog.debug("report link closed: waiting failed: {}", std::strerror(errno));
            return close();
        }
        if (waits[2].revents != 0)
            continue; // the stop is seen at the top
        if (waits[0].revents != 0) {
            switch (read_one(waits[0].revents)) {
            case Step::Continue:
                break;
            case Step::Close:
                return close();
            case Step::Stop:
                return;
            }
        }
    }
}

void run_usb_hid_worker(std::stop_token const& token, WorkerParts& parts, HidDevice& device)
{
    auto write = [&](HidCommand const& command) { return write_usb(device, command); };
    auto read_one = [&](short revents) -> Step {
        std::array<std::uint8_t, kUsbInputSize> buffer {};
        auto read = device.read(buffer);
        if (!read) {
            kLog.debug("report link closed: {}", read.error());
            return Step::Close;
        }
        if (*read == 0) {
            // NOTE: a descriptor that keeps reporting a hang-up with nothing to read would end
            // every later wait at once: its device is gone.
            if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                kLog.debug("report link closed: the device went away");
                return Step::Close;
            }
            return Step::Continue;
        }
        return deliver(std::span(buffer).first(std::min(*read, buffer.size())), parts.event_sender, write);
    };
    run_worker(token, parts.stop, device.descriptor(), parts.event_sender, parts.command_receiver, write, read_one);
}

void run_ble_worker(std::stop_token const& token, WorkerParts& parts, ble::GattLink& write_link, ble::GattLink& notify_link)
{
    // A write can wait on the system for its whole time-out; the worker's stop ends it.
    std::stop_callback cancel_calls(token, [&] {
        write_link.cancel();
        notify_link.cancel();
    });
    auto write = [&](HidCommand const& command) { return write_ble(write_link, command); };
    auto read_one = [&](short) -> Step {
        auto next = notify_link.recv_timeout(std::chrono::nanoseconds::zero());
        if (!next) {
            kLog.debug("report link closed: {}", ble::message(next.error()));
            return Step::Close;
        }
        if (!*next)
            return Step::Continue;
        return deliver(**next, parts.event_sender, write);
    };
    run_worker(token, parts.stop, notify_link.notification_descriptor(), parts.event_sender, parts.command_receiver, write, read_one);
}

// Every thread of the program is named; a link worker is also told when to stop.
template <typename Body>
std::jthread spawn_worker(std::string name, Body body)
{
    return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token token) mutable {
        tlx_core::set_current_thread_name(name);
        body(token);
    });
}

} // namespace

HidLinkHandle::HidLinkHandle(tlx_core::Receiver<HidEvent> events_, tlx_core::Sender<HidCommand> commands_, std::jthread thread_)
    : events(std::move(events_))
    , commands(std::move(commands_))
    , thread(std::move(thread_))
{
}

void HidLinkHandle::stop()
{
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
}

bool HidLinkHandle::stopping() const
{
    return !thread.joinable() || thread.get_stop_token().stop_requested();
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

std::expected<HidLinkHandle, CoreError> open_usb_hid_link(HidBackend& backend, std::uint16_t vid, std::uint16_t pid,
    UsbLinkTarget const& target)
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

    auto parts = make_worker_parts();
    if (!parts)
        return std::unexpected(CoreError::hid(parts.error()));
    auto events = std::move(parts->event_receiver);
    auto commands = std::move(parts->command_sender);
    auto thread = spawn_worker("tlx-hid-link", [parts = std::move(*parts), device = std::move(*device)](std::stop_token const& token) mutable {
        run_usb_hid_worker(token, parts, *device);
    });
    HidLinkHandle handle(std::move(events), std::move(commands), std::move(thread));
    send_command(handle.commands, vorn_hid_proto::command::kHello, {});
    return handle;
}

HidLinkHandle start_link_worker(std::unique_ptr<ble::GattLink> write_link, std::unique_ptr<ble::GattLink> notify_link)
{
    auto parts = make_worker_parts();
    if (!parts)
        throw std::system_error(std::make_error_code(std::errc::too_many_files_open), parts.error());
    auto events = std::move(parts->event_receiver);
    auto commands = std::move(parts->command_sender);
    auto thread = spawn_worker("tlx-ble-link",
        [parts = std::move(*parts), write_link = std::move(write_link), notify_link = std::move(notify_link)](
            std::stop_token const& token) mutable { run_ble_worker(token, parts, *write_link, *notify_link); });
    HidLinkHandle handle(std::move(events), std::move(commands), std::move(thread));
    send_command(handle.commands, vorn_hid_proto::command::kHello, {});
    return handle;
}

} // namespace vorn_core::hid
