// Preparing a firmware file for the flash page: a bundle or a firmware image, read, parsed and made
// the record's prepared firmware.
#include <tarnell_lib/flash.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <tlx_appwatch/text.hpp>
#include <vorn_update/text.hpp>

#include "flash/internal.hpp"

namespace tarnell_lib::flash {

namespace {

namespace native = tlx_transport::native::flash;

constexpr std::array<std::uint8_t, 4> kBundleMagic { 'B', 'R', 'V', 'B' };

/// The file's bytes, up to `limit` of them when one is given, or the system's error.
std::expected<std::vector<std::uint8_t>, std::error_code> read_bytes(std::filesystem::path const& path,
    std::optional<std::size_t> limit = std::nullopt)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 65536> block {};
    for (;;) {
        auto want = block.size();
        if (limit)
            want = std::min(want, *limit - bytes.size());
        if (want == 0)
            break;
        auto got = ::read(fd, block.data(), want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            auto error = std::error_code(errno, std::generic_category());
            ::close(fd);
            return std::unexpected(error);
        }
        if (got == 0)
            break;
        bytes.insert(bytes.end(), block.begin(), block.begin() + got);
    }
    ::close(fd);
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
