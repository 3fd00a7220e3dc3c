// What the radio firmware's tests share: its fixtures, and a stand-in release server handed in
// with the key the fixtures are signed with.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include <tlx_core/base64.hpp>
#include <tlx_core/json.hpp>
#include <tlx_pellum_testing/loopback_server.hpp>

#include <tarnell_lib/backends.hpp>

namespace radio_test {

inline constexpr char kReleasePath[] = "/update/brivane/io-brivane-wireless-corvane/corvane2/0.0.0";

inline std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

/// The signatures and the key that made them (fixtures/radio/make-signatures.sh).
inline std::filesystem::path radio_fixture(std::string const& name)
{
    return std::filesystem::path(TARNELL_TESTS_DIR) / "fixtures/radio" / name;
}

inline std::filesystem::path bundle_fixture(std::string const& name)
{
    return std::filesystem::path(TARNELL_BUNDLE_FIXTURES) / name;
}

inline std::string base64_of(std::string const& text)
{
    return tlx_core::base64_encode(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
}

/// The release server as the test executable hands it in, with the test key.
struct ReleaseServer {
    tlx_pellum_testing::LoopbackServer server;

    tarnell_lib::RadioReleases releases() const
    {
        return tarnell_lib::RadioReleases { server.url() + "/update/brivane", base64_of(read_file(radio_fixture("test-key.pub"))),
            tlx_pellum::http::make_curl_client(), true };
    }

    /// Publishes `body` as the release of `version`, signed with the signature file's text.
    void publish(std::string const& version, tlx_core::Json notes, std::string body, std::string const& signature_text)
    {
        tlx_core::Json release = { { "version", version }, { "notes", notes }, { "url", server.url() + "/files/radio.brvb" },
            { "signature", base64_of(signature_text) } };
        server.on(kReleasePath, tlx_pellum_testing::Reply::json(release.dump()));
        server.on("/files/radio.brvb", tlx_pellum_testing::Reply::typed("application/octet-stream", std::move(body)));
    }

    /// The bundle fixture's release, signed with the test key.
    void publish_signed(std::string const& version)
    {
        publish(version, "Better range.", read_file(bundle_fixture("release.brvb")), read_file(radio_fixture("release.brvb.minisig")));
    }
};

} // namespace radio_test
