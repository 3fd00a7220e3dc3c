// Preparing a firmware file for the flash page: a bundle or a firmware image, read, parsed and made
// the record's prepared firmware.
#include <tarnell_lib/flash.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <tlx_appwatch/text.hpp>
#include <vorn_update/text.hpp>

#include "flash/internal.hpp"

namespace tarnell_lib::flash {

namespace {

namespace native = tlx_transport::native::flash;

constexpr std::array<std::uint8_t, 4> kBundleMagic { 'B', 'R', 'V', 'B' };

/// No firmware the formats describe comes near this: the largest board flash is 256 KiB (a HEX text
/// of it under 1 MiB) and a bundle holds two radio images of at most 1 MiB each.
constexpr std::size_t kLargestFirmwareFile = 64 * 1024 * 1024;

/// Why a chosen path is not read at all; the texts stand where the system's error text would.
enum class Refusal { NotRegular = 1, TooLarge };

class RefusalCategory final : public std::error_category {
public:
    char const* name() const noexcept override { return "firmware file"; }
    std::string message(int code) const override
    {
        switch (static_cast<Refusal>(code)) {
        case Refusal::NotRegular:
            return "not a regular file";
        case Refusal::TooLarge:
            return fmt::format("larger than {} MiB, which no firmware is", kLargestFirmwareFile / (1024 * 1024));
        }
        return "refused";
    }
};

std::error_code refused(Refusal refusal)
{
    static RefusalCategory const category;
    return { static_cast<int>(refusal), category };
}

/// The file's bytes, up to `limit` of them when one is given, or the system's error. Only a
/// regular file is read, and only up to the largest firmware file: a pipe or a device would block
/// the worker for good or fill memory without end.
std::expected<std::vector<std::uint8_t>, std::error_code> read_bytes(std::filesystem::path const& path,
    std::optional<std::size_t> limit = std::nullopt)
{
    // Without O_NONBLOCK, opening a named pipe waits for a writer before fstat could look at it.
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    auto fail = [fd](std::error_code error) {
        ::close(fd);
        return std::unexpected(error);
    };
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return fail(std::error_code(errno, std::generic_category()));
    if (!S_ISREG(status.st_mode))
        return fail(refused(Refusal::NotRegular));
    if (static_cast<std::uint64_t>(status.st_size) > kLargestFirmwareFile)
        return fail(refused(Refusal::TooLarge));
    // The file may grow after fstat: one byte past the bound is read to tell.
    std::size_t const bound = std::min(limit.value_or(kLargestFirmwareFile + 1), kLargestFirmwareFile + 1);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(std::min(static_cast<std::size_t>(status.st_size), bound));
    std::array<std::uint8_t, 65536> block {};
    while (bytes.size() < bound) {
        auto const want = std::min(block.size(), bound - bytes.size());
        auto got = ::read(fd, block.data(), want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(std::error_code(errno, std::generic_category()));
        if (got == 0)
            break;
        bytes.insert(bytes.end(), block.begin(), block.begin() + got);
    }
    ::close(fd);
    if (bytes.size() > kLargestFirmwareFile)
        return std::unexpected(refused(Refusal::TooLarge));
    return bytes;
}

bool starts_as_bundle(std::filesystem::path const& path)
{
    // A file that cannot be read here is read again as an image, which reports the failure.
    auto head = read_bytes(path, kBundleMagic.size());
    return head && std::ranges::equal(*head, kBundleMagic);
}

/// A bundle's failure in the engine's own form; only its text reaches the page.
std::string bundle_failure(vorn_update::text::ErrorChain context)
{
    using namespace vorn_update::text;
    auto tagged = error_from_tagged(Tagged { EngineErrorKind(EngineErrorVariant::Bundle), std::nullopt, std::move(context) });
    return to_update_error(std::move(tagged)).message;
}

} // namespace

std::string source_name(std::filesystem::path const& path)
{
    auto name = path.filename();
    if (name.empty() || name == "." || name == "..")
        return tlx_appwatch::text::lossy_utf8(path.string());
    return tlx_appwatch::text::lossy_utf8(name.string());
}

std::expected<PreparedFirmware, std::string> read_firmware_file_blocking(std::filesystem::path const& path)
{
    auto source = native::firmware_source::File { source_name(path) };
    auto const shown = path.string();
    if (starts_as_bundle(path)) {
        auto bytes = read_bytes(path);
        if (!bytes)
            return std::unexpected(bundle_failure(vorn_update::text::io_error_with_context(shown, bytes.error())));
        auto bundle = vorn_smp::parse_bundle(*bytes);
        if (!bundle)
            return std::unexpected(bundle_failure(vorn_update::text::bundle_error_with_context(shown, bundle.error())));
        auto descriptor = native::firmware_descriptor_for_bundle(*bundle, std::move(source));
        return PreparedFirmware { std::move(descriptor), std::move(*bundle) };
    }
    auto bytes = read_bytes(path);
    if (!bytes)
        return std::unexpected(vorn_core::message(vorn_core::CoreError::io(shown, bytes.error().message())));
    auto firmware = vorn_core::firmware::Firmware::parse(*bytes);
    if (!firmware)
        return std::unexpected(vorn_core::message(firmware.error()));
    auto descriptor = native::firmware_descriptor_for_image(*firmware, std::move(source));
    return PreparedFirmware { std::move(descriptor), std::move(*firmware) };
}

std::expected<FirmwareDescriptor, std::string> prepare_file(tarnell_platform::AppHandle& app, std::filesystem::path const& path)
{
    // The command body already runs on a blocking worker; a read that throws counts as a blocking
    // step that did not complete: its text is the answer and nothing else happens.
    std::expected<PreparedFirmware, std::string> prepared;
    try {
        prepared = read_firmware_file_blocking(path);
    } catch (std::exception const& error) {
        return std::unexpected(fmt::format("The file could not be read: {}", error.what()));
    }
    if (!prepared) {
        detail::add_entry(logs::LogLevel::Warn, "Couldn't read that firmware file", prepared.error());
        return std::unexpected(prepared.error());
    }
    auto descriptor = prepared->descriptor;
    auto run = app.try_state<FlashRun>();
    if (!run || !run->select_firmware(std::move(*prepared)))
        return std::unexpected(std::string("A flash is already running."));
    emit_flash_state(app);
    return descriptor;
}

} // namespace tarnell_lib::flash
