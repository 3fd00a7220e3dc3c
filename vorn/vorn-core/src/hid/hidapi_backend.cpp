// The only file that talks to hidapi.
#include <vorn_core/hid/hid_device.hpp>

#include <cwchar>
#include <mutex>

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

std::string error_text(hid_device* device, char const* fallback)
{
    auto text = to_utf8(hid_error(device));
    return text.empty() ? std::string(fallback) : text;
}

class HidapiDevice final : public HidDevice {
public:
    explicit HidapiDevice(hid_device* device)
        : m_device(device)
    {
    }
    ~HidapiDevice() override { hid_close(m_device); }
    HidapiDevice(HidapiDevice const&) = delete;
    HidapiDevice& operator=(HidapiDevice const&) = delete;

    std::expected<void, std::string> set_nonblocking() override
    {
        if (hid_set_nonblocking(m_device, 1) != 0)
            return std::unexpected(error_text(m_device, "cannot switch to non-blocking reads"));
        return {};
    }

    std::expected<void, std::string> write(std::span<std::uint8_t const> report) override
    {
        if (hid_write(m_device, report.data(), report.size()) < 0)
            return std::unexpected(error_text(m_device, "write failed"));
        return {};
    }

    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override
    {
        int count = hid_read(m_device, buffer.data(), buffer.size());
        if (count < 0)
            return std::unexpected(error_text(m_device, "read failed"));
        return static_cast<std::size_t>(count);
    }

private:
    hid_device* m_device;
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
        if (auto ready = init(); !ready)
            return std::unexpected(ready.error());
        hid_device* device = hid_open_path(path.c_str());
        if (device == nullptr)
            return std::unexpected(error_text(nullptr, "cannot open the device"));
        return std::make_unique<HidapiDevice>(device);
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

std::shared_ptr<HidBackend> hidapi_backend()
{
    static auto backend = std::make_shared<HidapiBackend>();
    return backend;
}

} // namespace vorn_core::hid
