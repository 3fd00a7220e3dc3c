// Preparing the radio firmware release: looked up on the release server, downloaded, its minisign
// signature checked against the releases' key, parsed as a bundle and made the prepared firmware.
#include <tarnell_lib/radio.hpp>

#include <exception>

#include <fmt/format.h>

#include <tlx_core/base64.hpp>
#include <tlx_core/minisign.hpp>
#include <vorn_smp/mcuboot.hpp>
#include <vorn_update/cloud.hpp>
#include <vorn_update/text.hpp>

#include "flash/internal.hpp"

namespace tarnell_lib::flash {

namespace {

namespace cloud = vorn_update::cloud;
namespace http = tlx_pellum::http;
namespace native = tlx_transport::native::flash;

// This timeout is passed to release_client, whose client performs both the release lookup and the
// download.
constexpr auto kDownloadTimeout = std::chrono::seconds(300);
constexpr char kSignatureMismatch[] = "The download's signature does not match. Nothing was changed.";

bool is_loopback_http(std::string_view url)
{
    for (std::string_view prefix : { "http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/", "http://[::1]:", "http://[::1]/" }) {
        if (url.starts_with(prefix))
            return true;
    }
    return false;
}

// The release record comes from the network: its download address may only lead back into clear
// text where the test executable handed in a loopback server.
bool allowed_download(RadioReleases const& releases, std::string_view url)
{
    auto const scheme = url.substr(0, url.find(':'));
    if (scheme.size() == 5 && (scheme == "https" || scheme == "HTTPS"))
        return url.starts_with("https://") || url.starts_with("HTTPS://");
    // Clear-text http needs both the releases' allow_http flag and a loopback address.
    return releases.allow_http && is_loopback_http(url);
}

// An unreadable key, a signature that is not base64, and a failed verification all give false. The
// caller therefore shows the same mismatch message for each. Legacy minisign signatures are
// refused.
bool signature_matches(std::string const& public_key, std::string const& signature, std::vector<std::uint8_t> const& body)
{
    auto key = tlx_core::minisign::PublicKey::from_base64_text(public_key);
    if (!key)
        return false;
    auto decoded = tlx_core::base64_decode(signature);
    if (!decoded)
        return false;
    auto const text = std::string(decoded->begin(), decoded->end());
    return tlx_core::minisign::verify(*key, body, text, tlx_core::minisign::Legacy::Refuse).has_value();
}

// A bundle that fails to parse is wrapped as the update engine's Bundle error. Only the resulting
// message text is kept for the page.
std::string bundle_failure(vorn_update::text::ErrorChain context)
{
    using namespace vorn_update::text;
    auto tagged = error_from_tagged(Tagged { EngineErrorKind(EngineErrorVariant::Bundle), std::nullopt, std::move(context) });
    return to_update_error(std::move(tagged)).message;
}

} // namespace

tlx_core::Json to_json(RadioFirmware const& answer)
{
    auto json = tlx_core::Json::object();
    json["firmware"] = native::to_json(answer.firmware);
    json["version"] = answer.version;
    // Missing notes are sent as JSON null rather than left out.
    json["notes"] = answer.notes ? tlx_core::Json(*answer.notes) : tlx_core::Json(nullptr);
    return json;
}

// Every failure returns text before anything is selected, so the flash record stays untouched. The
// steps run in this order: client, release lookup, address check, capped download, signature
// check, and parse.
std::expected<std::pair<RadioFirmware, PreparedFirmware>, std::string> download_radio_firmware_blocking(
    RadioReleases const& releases, std::string const& agent)
{
    auto client = radio::release_client(releases, agent, kDownloadTimeout);
    if (!client)
        return std::unexpected(std::move(client).error());

    // The lookup can fail, which returns its text. It can also succeed with no release, which is
    // the empty case checked next.
    auto found = cloud::fetch_radio_release(**client, releases.base);
    if (!found)
        return std::unexpected(found.error().text());
    if (!*found)
        return std::unexpected(std::string("The update server has no radio firmware release for the Wireless Corvane."));
    auto release = std::move(**found);

    // The address is checked before any request is sent to it.
    if (!allowed_download(releases, release.url))
        return std::unexpected(std::string("The radio firmware's download address is not HTTPS. Nothing was changed."));
    http::Request request;
    request.url = release.url;
    request.max_body = kMaxRadioDownload;
    auto response = (*client)->send(request);
    if (!response) {
        // When the body exceeds max_body, the client fails with TooLarge. That case gets its own
        // message, and every other transport failure goes through the update engine's request
        // error text.
        if (response.error().kind == http::FailureKind::TooLarge)
            return std::unexpected(std::string("The radio firmware download is larger than 16 MiB. Nothing was changed."));
        return std::unexpected(cloud::update_request_error(std::move(response).error()).text());
    }
    // A reply outside the success range is refused with its status, e.g. 404 gives "The download
    // failed (HTTP 404)."
    if (!response->success())
        return std::unexpected(fmt::format("The download failed (HTTP {}).", response->status));
    auto const body = std::vector<std::uint8_t>(response->body.begin(), response->body.end());

    // Nothing downloaded is parsed before its signature holds.
    if (!signature_matches(releases.public_key, release.signature, body))
        return std::unexpected(std::string(kSignatureMismatch));

    // This name is the context of a parse error; for example, version 1.2.0 reads "Radio firmware
    // 1.2.0".
    auto const name = fmt::format("Radio firmware {}", release.version);
    auto bundle = vorn_smp::parse_bundle(body);
    if (!bundle)
        return std::unexpected(bundle_failure(vorn_update::text::bundle_error_with_context(name, bundle.error())));
    auto descriptor = native::firmware_descriptor_for_bundle(*bundle, native::firmware_source::Radio { release.version });
    // The answer takes a copy of the descriptor before the next line moves it into the prepared
    // firmware.
    RadioFirmware answer { descriptor, release.version, radio::trimmed_notes(release.notes) };
    return std::pair { std::move(answer), PreparedFirmware { std::move(descriptor), std::move(*bundle) } };
}

std::expected<RadioFirmware, std::string> prepare_radio(tarnell_platform::AppHandle& app)
{
    // The command body already runs on a blocking worker; a step that throws did not complete: its
    // text is the answer and nothing else happens.
    std::expected<std::pair<RadioFirmware, PreparedFirmware>, std::string> downloaded;
    try {
        // The release settings and the user agent are read here, inside the try. An exception
        // thrown while building them is answered like a failed download.
        downloaded = download_radio_firmware_blocking(radio::release_settings(app), radio::user_agent());
    } catch (std::exception const& error) {
        return std::unexpected(fmt::format("The radio firmware download stopped: {}", error.what()));
    }
    if (!downloaded) {
        detail::add_entry(logs::LogLevel::Warn, "Couldn't get the radio firmware", downloaded.error());
        return std::unexpected(downloaded.error());
    }
    auto [answer, prepared] = std::move(*downloaded);
    // The download is logged as successful even if the flash record refuses it afterwards.
    detail::add_entry(logs::LogLevel::Info, fmt::format("Downloaded radio firmware {}", answer.version));

    std::optional<radio::PreparedRadio> record;
    // Header information is kept only when the prepared firmware is a bundle whose left and right
    // MCUboot headers both parse. Otherwise the firmware is still selected, but the radio state is
    // not updated.
    if (auto const* bundle = std::get_if<vorn_smp::Bundle>(&prepared.firmware)) {
        auto left = vorn_smp::parse_mcuboot_header(bundle->left);
        auto right = vorn_smp::parse_mcuboot_header(bundle->right);
        if (left && right)
            record = radio::PreparedRadio { answer.version, std::move(*left), std::move(*right) };
    }
    auto run = app.try_state<FlashRun>();
    // A missing flash record and a refused selection both give the same answer.
    if (!run || !run->select_firmware(std::move(prepared)))
        return std::unexpected(std::string("A flash is already running."));
    // Recorded only once the flash record holds it: the offer check compares the keyboard with what
    // can actually be flashed.
    if (record) {
        if (auto state = app.try_state<radio::RadioState>())
            state->set_prepared(std::move(*record));
    }
    // The page is told of the new prepared firmware only after both records hold it.
    emit_flash_state(app);
    return answer;
}

} // namespace tarnell_lib::flash
