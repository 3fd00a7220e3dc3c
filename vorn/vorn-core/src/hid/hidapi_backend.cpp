// The only file that talks to hidapi and to hidraw: hidapi lists the interfaces (and reads their
// usage pages from the report descriptors); the hidraw node it names is then opened directly.
#include <vorn_core/hid/hid_device.hpp>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <mutex>

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <hidapi.h>

namespace vorn_core::hid {

namespace {

// hidapi speaks wchar_t, which is UTF-32 on Linux.
std::string to_utf8(wchar_t const* text)
{
    std::string out;
    if (text == nullptr)
        return out;
    for (; *text != L'\0'; ++text) {
        auto code = static_cast<std::uint32_t>(*text);
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            code = 0xFFFD;
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

// strerror's text without the " (os error N)" some C libraries add.
std::string system_message(int code)
{
    auto text = std::string(std::strerror(code));
    auto suffix = fmt::format(" (os error {})", code);
    if (text.ends_with(suffix))
        text.resize(text.size() - suffix.size());
    return text;
}

std::string error_text(hid_device* device, char const* fallback)
{
    auto text = to_utf8(hid_error(device));
    return text.empty() ? std::string(fallback) : text;
}

// NOTE: hidapi keeps the descriptor of a device it opened to itself, and a reader that cannot wait
// on it must either sleep between reads or block where nothing can stop it. The hidraw node is
// therefore opened here, exactly as hidapi's hidraw backend opens it, and read and written with
// the same system calls; the texts of failures are the ones hidapi gives.
class HidrawDevice final : public HidDevice {
public:
    explicit HidrawDevice(int descriptor)
        : m_fd(descriptor)
    {
    }
    ~HidrawDevice() override { ::close(m_fd); }
    HidrawDevice(HidrawDevice const&) = delete;
    HidrawDevice& operator=(HidrawDevice const&) = delete;

    std::expected<void, std::string> set_nonblocking() override
    {
        int flags = ::fcntl(m_fd, F_GETFL);
        if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) < 0)
            return std::unexpected(std::string(std::strerror(errno)));
        return {};
    }

    std::expected<void, std::string> write(std::span<std::uint8_t const> report) override
    {
        if (::write(m_fd, report.data(), report.size()) < 0)
            return std::unexpected(std::string(std::strerror(errno)));
        return {};
    }

    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override
    {
        auto count = ::read(m_fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return 0;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        return static_cast<std::size_t>(count);
    }

    int descriptor() const override { return m_fd; }

private:
    int m_fd;
};

class HidapiBackend final : public HidBackend {
public:
    std::expected<std::vector<HidDeviceInfo>, std::string> enumerate(std::uint16_t vid, std::uint16_t pid) override
    {
        if (auto ready = init(); !ready)
            return std::unexpected(ready.error());
        std::vector<HidDeviceInfo> found;
        // NOTE: hidapi answers "nothing" both for no device and for a failed scan; both mean no
        // keyboard to open here.
        hid_device_info* list = hid_enumerate(vid, pid);
        for (auto* info = list; info != nullptr; info = info->next) {
            found.push_back(HidDeviceInfo {
                .path = info->path ? info->path : "",
                .vid = info->vendor_id,
                .pid = info->product_id,
                .serial = to_utf8(info->serial_number),
                .usage_page = info->usage_page,
            });
        }
        hid_free_enumeration(list);
        return found;
    }

    std::expected<std::unique_ptr<HidDevice>, std::string> open(std::string const& path) override
    {
        int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (descriptor < 0)
            return std::unexpected(fmt::format("Failed to open a device with path '{}': {}", path, std::strerror(errno)));
        // Only a hidraw node answers the report descriptor's size.
        int size = 0;
        if (::ioctl(descriptor, HIDIOCGRDESCSIZE, &size) < 0) {
            auto text = fmt::format("ioctl(GRDESCSIZE) error for '{}', not a HIDRAW device?: {}", path, std::strerror(errno));
            ::close(descriptor);
            return std::unexpected(text);
        }
        return std::make_unique<HidrawDevice>(descriptor);
    }

private:
    static std::expected<void, std::string> init()
    {
        static std::once_flag once;
        static int result = 0;
        std::call_once(once, [] { result = hid_init(); });
        if (result != 0)
            return std::unexpected(error_text(nullptr, "cannot initialise the HID library"));
        return {};
    }
};

} // namespace

bool is_access_denied(std::string_view library_text)
{
    for (auto const& [reason, code] : { std::pair<std::string_view, int> { "Operation not permitted", EPERM }, { "Permission denied", EACCES } }) {
        if (library_text.ends_with(fmt::format(": {}", reason)) || library_text.ends_with(fmt::format(": {}", system_message(code))))
            return true;
    }
    return false;
}

std::shared_ptr<HidBackend> hidapi_backend()
{
    static auto backend = std::make_shared<HidapiBackend>();
    return backend;
}

} // namespace vorn_core::hid
