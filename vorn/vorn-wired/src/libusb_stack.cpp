// The bridge's USB stack on libusb: synchronous control and bulk OUT transfers, and bulk IN
// transfers submitted asynchronously so a slice can end in a cancel that keeps the bytes it had.
#include <vorn_wired/usb.hpp>

#include <algorithm>
#include <chrono>
#include <memory>

#include <libusb.h>

namespace vorn_wired {

namespace {

// Maps a negative libusb error code to the kinds the driver tells apart, keeping libusb's own text
// and the code. A time-out and an interrupted call both become Cancelled, which is the same kind a
// cancelled or timed-out asynchronous transfer gets. A missing device and a missing entity both
// become Gone.
UsbFailure failure_of(int code)
{
    std::string text = libusb_strerror(code);
    switch (code) {
    case LIBUSB_ERROR_PIPE:
        return { UsbFailureKind::Stall, text, code };
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_OVERFLOW:
        return { UsbFailureKind::Fault, text, code };
    case LIBUSB_ERROR_TIMEOUT:
    case LIBUSB_ERROR_INTERRUPTED:
        return { UsbFailureKind::Cancelled, text, code };
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return { UsbFailureKind::Gone, text, code };
    case LIBUSB_ERROR_INVALID_PARAM:
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return { UsbFailureKind::InvalidArgument, text, code };
    case LIBUSB_ERROR_ACCESS:
        return { UsbFailureKind::AccessDenied, text, code };
    default:
        return { UsbFailureKind::Other, text, code };
    }
}

// Maps the final status of an asynchronous transfer, with no system code attached. The texts match
// those transfer_failure_text gives for the same kinds. A completed status is not a failure and
// falls through to Other with the status number; bulk_in never passes a completed status here.
UsbFailure failure_of_status(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_STALL:
        return { UsbFailureKind::Stall, "endpoint stalled", {} };
    case LIBUSB_TRANSFER_NO_DEVICE:
        return { UsbFailureKind::Gone, "device disconnected", {} };
    case LIBUSB_TRANSFER_CANCELLED:
    case LIBUSB_TRANSFER_TIMED_OUT:
        return { UsbFailureKind::Cancelled, "transfer was cancelled", {} };
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_OVERFLOW:
        return { UsbFailureKind::Fault, "hardware fault or protocol violation", {} };
    case LIBUSB_TRANSFER_COMPLETED:
        break;
    }
    return { UsbFailureKind::Other, "unknown", static_cast<int>(status) };
}

// libusb reads a time-out of 0 as no time-out at all, so the milliseconds are clamped to at least
// 1. A 400 µs time-out rounds down to 0 ms and is sent as 1 ms, and a zero or negative duration
// likewise waits 1 ms.
unsigned timeout_ms(tlx_core::Duration timeout)
{
    return static_cast<unsigned>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
}

// Shuts libusb down when the last shared owner of the context lets go. Each opened device holds a
// copy, so the context stays alive while any device is still open, even after the stack is gone.
struct ContextDeleter {
    void operator()(libusb_context* context) const { libusb_exit(context); }
};

// Owns an open handle whose interface is claimed; destruction releases the interface before
// closing the handle.
class LibusbDevice final : public UsbDevice {
public:
    LibusbDevice(std::shared_ptr<libusb_context> context, libusb_device_handle* handle, std::uint8_t interface)
        : m_context(std::move(context))
        , m_handle(handle)
        , m_interface(interface)
    {
    }
    ~LibusbDevice() override
    {
        libusb_release_interface(m_handle, m_interface);
        libusb_close(m_handle);
    }

    std::expected<Bytes, UsbFailure> control_in(std::uint8_t type, std::uint8_t request, std::uint16_t value,
        std::uint16_t index, std::uint16_t length, tlx_core::Duration timeout) override
    {
        // The reply buffer starts at the requested length and is cut to what the device sent.
        // Asking for 16 bytes and getting 12 yields 12 bytes; a short reply is not an error at
        // this level.
        Bytes reply(length);
        auto const got = libusb_control_transfer(m_handle, type, request, value, index, reply.data(), length, timeout_ms(timeout));
        if (got < 0)
            return std::unexpected(failure_of(got));
        reply.resize(static_cast<std::size_t>(got));
        return reply;
    }

    std::expected<void, UsbFailure> control_out(std::uint8_t type, std::uint8_t request, std::uint16_t value,
        std::uint16_t index, std::span<std::uint8_t const> data, tlx_core::Duration timeout) override
    {
        // libusb takes a non-const data pointer, so the caller's bytes are copied first.
        Bytes copy(data.begin(), data.end());
        auto const sent = libusb_control_transfer(m_handle, type, request, value, index, copy.data(),
            static_cast<std::uint16_t>(copy.size()), timeout_ms(timeout));
        if (sent < 0)
            return std::unexpected(failure_of(sent));
        return {};
    }

    std::expected<void, UsbFailure> bulk_out(std::uint8_t endpoint, std::span<std::uint8_t const> data,
        tlx_core::Duration timeout) override
    {
        // The data is copied for the same reason as in control_out; sent receives how many bytes
        // actually went out.
        Bytes copy(data.begin(), data.end());
        int sent = 0;
        auto const result = libusb_bulk_transfer(m_handle, endpoint, copy.data(), static_cast<int>(copy.size()), &sent,
            timeout_ms(timeout));
        // NOTE: a time-out that still moved every byte completed after all.
        if (result == LIBUSB_ERROR_TIMEOUT && static_cast<std::size_t>(sent) == copy.size())
            return {};
        if (result < 0)
            return std::unexpected(failure_of(result));
        return {};
    }

    std::expected<BulkSlice, UsbFailure> bulk_in(std::uint8_t endpoint, std::size_t length, tlx_core::Duration slice) override
    {
        // The buffer and the completion flag live in this stack frame, and the callback writes to
        // them through user_data. The function therefore must not return while the transfer is in
        // flight, so every path after submission waits for the callback to run.
        struct State {
            Bytes buffer;
            int done = 0;
        } state { Bytes(length), 0 };
        std::unique_ptr<libusb_transfer, decltype(&libusb_free_transfer)> transfer(libusb_alloc_transfer(0), libusb_free_transfer);
        if (!transfer)
            return std::unexpected(UsbFailure { UsbFailureKind::Other, "no memory for a transfer", LIBUSB_ERROR_NO_MEM });
        // A transfer time-out of 0 lets the transfer wait with no limit of its own; the slice
        // deadline below is what bounds it.
        libusb_fill_bulk_transfer(transfer.get(), m_handle, endpoint, state.buffer.data(), static_cast<int>(length),
            [](libusb_transfer* done) { static_cast<State*>(done->user_data)->done = 1; }, &state, 0);
        // If submission fails, nothing is in flight and the unique_ptr frees the transfer.
        if (auto const submitted = libusb_submit_transfer(transfer.get()); submitted < 0)
            return std::unexpected(failure_of(submitted));

        auto const deadline = std::chrono::steady_clock::now() + slice;
        // Events are handled until the callback sets done or the deadline passes. The time left is
        // recomputed on each pass because event handling can return early. With a 50 ms slice and
        // 30 ms already spent, tv is 0 s and 20000 µs.
        while (!state.done) {
            auto const left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                break;
            auto const micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
            timeval tv { static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000) };
            libusb_handle_events_timeout_completed(m_context.get(), &tv, &state.done);
        }
        // Whether the transfer finished on its own is captured before any cancel. A transfer that
        // completes while it is being cancelled is therefore still reported with completed false.
        bool const completed = state.done != 0;
        if (!completed) {
            libusb_cancel_transfer(transfer.get());
            // The cancel always completes the transfer; wait for it so its bytes are kept.
            while (!state.done)
                libusb_handle_events_completed(m_context.get(), &state.done);
        }
        auto const status = transfer->status;
        // actual_length counts what arrived before completion or cancel, so the buffer is cut to
        // those bytes.
        state.buffer.resize(static_cast<std::size_t>(transfer->actual_length));
        // A cancel counts as success only when this function issued it. A transfer that completed
        // keeps completed true, and any other status, such as a stall, becomes a failure.
        if (status == LIBUSB_TRANSFER_COMPLETED || (status == LIBUSB_TRANSFER_CANCELLED && !completed))
            return BulkSlice { std::move(state.buffer), completed };
        return std::unexpected(failure_of_status(status));
    }

private:
    std::shared_ptr<libusb_context> m_context;
    libusb_device_handle* m_handle;
    std::uint8_t m_interface;
};

// Creates its libusb context on first use and takes a fresh device list on every call.
class LibusbStack final : public UsbStack {
public:
    std::expected<std::vector<UsbEntry>, UsbFailure> list() override
    {
        auto context = ensure_context();
        if (!context)
            return std::unexpected(context.error());
        libusb_device** devices = nullptr;
        auto const count = libusb_get_device_list(m_context.get(), &devices);
        if (count < 0)
            return std::unexpected(failure_of(static_cast<int>(count)));
        std::vector<UsbEntry> entries;
        // Every device gets an entry at its list position, including those whose descriptor could
        // not be read, so the indexes line up with the list open takes.
        for (ssize_t at = 0; at < count; ++at) {
            libusb_device_descriptor descriptor {};
            UsbEntry entry { .index = static_cast<std::size_t>(at) };
            if (libusb_get_device_descriptor(devices[at], &descriptor) == 0) {
                entry.vid = descriptor.idVendor;
                entry.pid = descriptor.idProduct;
                entry.bcd_device = descriptor.bcdDevice;
            } else {
                entry.readable = false;
            }
            entries.push_back(entry);
        }
        // The second argument unreferences the devices as the list is freed.
        libusb_free_device_list(devices, 1);
        return entries;
    }

    // Takes a fresh device list, so index names the same device as in list only while the set of
    // attached devices has not changed between the two calls. The unique_ptr frees this list on
    // every return.
    std::expected<OpenedDevice, UsbFailure> open(std::size_t index, std::uint8_t interface) override
    {
        auto context = ensure_context();
        if (!context)
            return std::unexpected(context.error());
        libusb_device** devices = nullptr;
        auto const count = libusb_get_device_list(m_context.get(), &devices);
        if (count < 0)
            return std::unexpected(failure_of(static_cast<int>(count)));
        std::unique_ptr<libusb_device*, void (*)(libusb_device**)> list(devices, [](libusb_device** held) {
            libusb_free_device_list(held, 1);
        });
        // An index past the end of the list is reported as a missing device, which maps to Gone.
        if (index >= static_cast<std::size_t>(count))
            return std::unexpected(failure_of(LIBUSB_ERROR_NO_DEVICE));
        auto* device = devices[index];
        libusb_device_handle* handle = nullptr;
        // libusb_open takes its own reference to the device, so the handle stays valid after the
        // list is freed.
        if (auto const opened = libusb_open(device, &handle); opened < 0)
            return std::unexpected(failure_of(opened));
        libusb_set_auto_detach_kernel_driver(handle, 1);
        if (auto const claimed = libusb_claim_interface(handle, interface); claimed < 0) {
            // The LibusbDevice does not own the handle yet, so a failed claim must close it here.
            libusb_close(handle);
            return std::unexpected(failure_of(claimed));
        }
        // From here on the handle belongs to the LibusbDevice, so any later return releases the
        // interface and closes it. The endpoints stay empty unless the descriptor lookup below
        // finds the interface.
        OpenedDevice opened { std::make_unique<LibusbDevice>(m_context, handle, interface), std::nullopt };

        libusb_config_descriptor* config = nullptr;
        // If the active configuration cannot be read, the device is still returned, with no
        // endpoint list.
        if (libusb_get_active_config_descriptor(device, &config) == 0) {
            for (int at = 0; at < config->bNumInterfaces; ++at) {
                auto const& candidate = config->interface[at];
                // Interfaces with no alternate setting, or with a different number, are skipped.
                if (candidate.num_altsetting < 1 || candidate.altsetting[0].bInterfaceNumber != interface)
                    continue;
                // The first alternate setting is the active one: the bridge is never switched.
                auto const& setting = candidate.altsetting[0];
                std::vector<EndpointInfo> endpoints;
                for (int e = 0; e < setting.bNumEndpoints; ++e)
                    endpoints.push_back({ setting.endpoint[e].bEndpointAddress, setting.endpoint[e].bmAttributes,
                        setting.endpoint[e].wMaxPacketSize });
                opened.endpoints = std::move(endpoints);
            }
            libusb_free_config_descriptor(config);
        }
        return opened;
    }

private:
    // Initialises libusb once. A failed init leaves m_context null, so the next call tries again.
    // Callers read m_context directly after this succeeds.
    std::expected<void, UsbFailure> ensure_context()
    {
        if (m_context)
            return {};
        libusb_context* context = nullptr;
        if (auto const result = libusb_init(&context); result < 0)
            return std::unexpected(failure_of(result));
        m_context = std::shared_ptr<libusb_context>(context, ContextDeleter {});
        return {};
    }

    std::shared_ptr<libusb_context> m_context;
};

} // namespace

// Each call makes a separate stack with its own lazily created context.
std::shared_ptr<UsbStack> libusb_stack() { return std::make_shared<LibusbStack>(); }

} // namespace vorn_wired
