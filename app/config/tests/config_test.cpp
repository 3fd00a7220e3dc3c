/*
 * Checks the generated configuration record against fixed expectations, from window geometry and
 * update addresses to the two minisign keys. It also checks that the embedded copy of the
 * configuration file matches the file on disk byte for byte. A table drives the SemVer parser
 * through accepted and rejected texts. The build_context tests confirm that the asset table,
 * policy and decoded window icon are assembled, and that an empty table yields no icon at all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <tarnell_config/config.hpp>
#include <tlx_core/minisign.hpp>

#include "test_support.hpp"

namespace tarnell_config {
namespace {

// Decodes standard base64 and returns an empty string if the input is malformed.
std::string decode_base64(std::string_view text)
{
    // EVP_DecodeBlock writes 3 bytes for every 4 input characters, including padding, so 3/4 of
    // the input length plus slack always fits.
    std::string out(3 * text.size() / 4 + 3, '\0');
    int const length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
    // A negative length means the input was not valid base64; the empty result then makes the
    // later size and prefix checks fail.
    if (length < 0)
        return {};
    // EVP_DecodeBlock counts padded positions as zero bytes, so each '=' among the last two
    // characters marks one byte to drop. For example, 4 characters ending in one '=' give length
    // 3, trimmed to 2. min keeps an empty or one-character input from reading before begin.
    auto const padding = std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '=');
    out.resize(static_cast<std::size_t>(length) - static_cast<std::size_t>(padding));
    return out;
}

TEST(AppConfig, HoldsTheProgramsIdentityWindowAndPlugins)
{
    auto const& config = app_config();
    EXPECT_EQ(config.product_name, "Tarnell");
    EXPECT_EQ(config.version, "2.1.1");
    EXPECT_EQ(config.identifier, "io.brivane.tarnell");
    EXPECT_TRUE(config.with_global_object);
    EXPECT_FALSE(config.security.csp.has_value());
    EXPECT_TRUE(config.security.asset_protocol.enable);
    EXPECT_EQ(config.security.asset_protocol.scope,
              (std::vector<std::string> { "/usr/share/icons/**", "/usr/share/pixmaps/**",
                                          "/usr/share/app-install/icons/**", "$HOME/.local/share/icons/**",
                                          "$HOME/.local/share/flatpak/exports/share/icons/**",
                                          "/var/lib/flatpak/exports/share/icons/**", "/snap/**/meta/gui/**",
                                          "$LOCALDATA/tarnell/app-icons/**" }));
    EXPECT_EQ(config.plugins.deep_link_schemes, std::vector<std::string> { "tarnell" });
    ASSERT_EQ(config.plugins.updater.endpoints.size(), 2u);
    EXPECT_EQ(config.windows.size(), 1u);
    // A label with no matching window gives a null pointer rather than a default window.
    EXPECT_EQ(config.window("settings"), nullptr);
}

TEST(AppConfig, MainWindowStartsHiddenAt960By680AndCannotShrinkBelow640By480)
{
    auto const* window = app_config().window("main");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->url, "index.html");
    EXPECT_EQ(window->title, "Tarnell");
    EXPECT_EQ(window->width, 960);
    EXPECT_EQ(window->height, 680);
    EXPECT_EQ(window->min_width, 640);
    EXPECT_EQ(window->min_height, 480);
    // Each of these optional fields must be unset; a set one would be truthy and fail the check.
    EXPECT_FALSE(window->max_width || window->max_height || window->x || window->y);
    EXPECT_FALSE(window->visible);
    EXPECT_TRUE(window->create && window->focus && window->resizable && window->decorations && window->closable);
    EXPECT_TRUE(window->drag_drop_enabled);
    EXPECT_FALSE(window->center || window->fullscreen || window->always_on_top || window->transparent
                 || window->skip_taskbar || window->use_https_scheme || window->javascript_disabled);
    EXPECT_FALSE(window->devtools.has_value());
}

TEST(AppConfig, PackageAndProgramInformation)
{
    auto const& package = package_info();
    EXPECT_EQ(package.name, "Tarnell");
    EXPECT_EQ(package.version, (SemVer { 2, 1, 1, {}, {} }));
    EXPECT_EQ(package.version.text(), "2.1.1");
    EXPECT_EQ(package.authors, "Brivane");
    EXPECT_EQ(package.description, "Companion app for Brivane keyboards");
    EXPECT_EQ(package.package_name, "tarnell");

    auto const& program = program_info();
    EXPECT_EQ(program.company_name, "brivane");
    EXPECT_EQ(program.file_description, "Tarnell");
    EXPECT_EQ(program.product_version, "2.1.1");
    EXPECT_EQ(program.fixed_version, (std::array<std::uint16_t, 4> { 2, 1, 1, 0 }));
    // The installer kind is baked in at build time, so the test accepts any member of
    // kInstallerKinds rather than one value.
    EXPECT_NE(std::find(kInstallerKinds.begin(), kInstallerKinds.end(), program.installer_kind), kInstallerKinds.end());
}

TEST(AppConfig, UpdateAddressesNameLinuxTheInstallerKindAndTheVersion)
{
    ProgramInfo program = program_info();
    // The kind is pinned so the expected paths below are fixed; only the architecture varies by
    // build machine.
    program.installer_kind = "deb";
    auto const urls = update_urls(app_config(), program, package_info().version.text());
    ASSERT_EQ(urls.size(), 2u);
    std::string const arch(update_arch());
    // The first endpoint yields a path with both architecture and installer kind, the second one
    // with the architecture alone.
    EXPECT_TRUE(urls[0].ends_with("/update/brivane-group/io-brivane-tarnell/linux-" + arch + "-deb/2.1.1")) << urls[0];
    EXPECT_TRUE(urls[1].ends_with("/update/brivane-group/io-brivane-tarnell/linux-" + arch + "/2.1.1")) << urls[1];
    for (auto const& url : urls) {
        EXPECT_TRUE(url.starts_with("https://")) << url;
        // A leftover "{{" would mean a template placeholder was not substituted.
        EXPECT_EQ(url.find("{{"), std::string::npos) << url;
    }
}

TEST(AppConfig, InterfaceCopyOfTheFileYieldsTheSameVersion)
{
    // TARNELL_CONFIG_FILE must name the configuration file the record was generated from, so the
    // embedded text can be compared against it.
    std::ifstream in(TARNELL_CONFIG_FILE, std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(config_file_text(), file.str());
    // Parsing without exceptions returns a discarded value on bad JSON, which the is_object
    // assertion then rejects.
    auto const parsed = nlohmann::json::parse(config_file_text(), nullptr, false);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed.value("version", ""), package_info().version.text());
}

TEST(AppConfig, PublicKeyIsAMinisignPublicKeyFile)
{
    auto const& pubkey = app_config().plugins.updater.pubkey;
    // 152 base64 characters decode to 114 bytes (152 / 4 × 3), with no padding.
    EXPECT_EQ(pubkey.size(), 152u);
    auto const file = decode_base64(pubkey);
    auto const newline = file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    auto const comment = file.substr(0, newline);
    // The length of size - newline - 2 leaves out the trailing newline that the next assertion
    // requires.
    auto const key_line = file.substr(newline + 1, file.size() - newline - 2);
    ASSERT_TRUE(file.ends_with("\n"));
    ASSERT_TRUE(comment.starts_with("untrusted comment: minisign public key ")) << comment;

    // The key line: "Ed", the key id (little-endian), the 32-byte Ed25519 key.
    auto const key = decode_base64(key_line);
    // The 42 bytes are 2 for the "Ed" tag, 8 for the key id and 32 for the key.
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    std::string id;
    // Bytes 9 down to 2 are printed most significant first as 16 uppercase hex digits, so they can
    // be compared with the id at the end of the comment line.
    for (int i = 9; i >= 2; --i)
        id += fmt::format("{:02X}", static_cast<unsigned char>(key[static_cast<std::size_t>(i)]));
    EXPECT_EQ(comment.substr(comment.rfind(' ') + 1), id);

    // The updater's verifier reads the key as the record keeps it.
    auto const parsed = tlx_core::minisign::PublicKey::from_base64_text(pubkey);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // Bytes 2 to 9 are compared in file order, so the parser must keep the id exactly as stored,
    // not reversed.
    EXPECT_TRUE(std::equal(parsed->key_id.begin(), parsed->key_id.end(), key.begin() + 2,
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

TEST(AppConfig, RadioKeyIsAMinisignPublicKeyApartFromTheUpdateKey)
{
    auto const& radio = app_config().plugins.radio.pubkey;
    EXPECT_EQ(radio.size(), 152u);
    auto const parsed = tlx_core::minisign::PublicKey::from_base64_text(radio);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    auto const update = tlx_core::minisign::PublicKey::from_base64_text(app_config().plugins.updater.pubkey);
    ASSERT_TRUE(update.has_value()) << update.error();
    // Both the id and the key must differ, so neither key can verify what the other signs.
    EXPECT_NE(parsed->key_id, update->key_id);
    EXPECT_NE(parsed->key, update->key);
}

TEST(SemVer, ParsesReleasesAndRefusesMalformedText)
{
    struct Case {
        std::string_view text;
        std::optional<SemVer> want;
    };
    // Leading zeros are refused in the three numbers and in numeric prerelease parts ("rc.01").
    // They are allowed in alphanumeric prerelease parts ("rc.0a") and in build metadata
    // ("build.01"). An empty part, as in "2.1.1-" or "a..b", is refused.
    Case const cases[] = {
        { "2.1.1", SemVer { 2, 1, 1, {}, {} } },
        { "0.0.0", SemVer { 0, 0, 0, {}, {} } },
        { "10.20.30-rc.1+build.5", SemVer { 10, 20, 30, "rc.1", "build.5" } },
        { "2.1", std::nullopt },
        { "2.1.1.0", std::nullopt },
        { "02.1.1", std::nullopt },
        { "2.1.x", std::nullopt },
        { "2.1.1-", std::nullopt },
        { "2.1.1+a..b", std::nullopt },
        { "2.1.1-rc.01", std::nullopt },
        { "2.1.1-rc.0", SemVer { 2, 1, 1, "rc.0", {} } },
        { "2.1.1-rc.0a", SemVer { 2, 1, 1, "rc.0a", {} } },
        { "2.1.1+build.01", SemVer { 2, 1, 1, {}, "build.01" } },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_semver(c.text), c.want);
        if (c.want) {
            // Each accepted text must print back unchanged, so text() adds nothing such as padding
            // or a default prerelease.
            EXPECT_EQ(parse_semver(c.text)->text(), c.text);
        }
    }
}

TEST(BuildContext, AssemblesRecordTablesIconAndPolicy)
{
    auto const context = build_context(EmbeddedAssets::embedded());
    EXPECT_EQ(context.config.identifier, "io.brivane.tarnell");
    // The allowed count is pinned, so any change to the access table must update this number.
    EXPECT_EQ(context.access.allowed.size(), 101u);
    EXPECT_EQ(context.assets.files().size(), EmbeddedAssets::embedded().files().size());
    // The context's policy must be the one computed from the same asset table, not a separately
    // built string.
    EXPECT_EQ(context.content_security_policy, content_security_policy(EmbeddedAssets::embedded()));

    ASSERT_GE(context.icon_png.size(), 8u);
    std::array<std::uint8_t, 8> const signature { 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a };
    // The icon bytes must begin with the fixed eight-byte signature array.
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), context.icon_png.begin()));
    ASSERT_TRUE(context.default_window_icon.has_value());
    EXPECT_EQ(context.default_window_icon->width, 512u);
    EXPECT_EQ(context.default_window_icon->height, 512u);
    // 512 × 512 pixels at 4 bytes each gives 1,048,576 bytes.
    EXPECT_EQ(context.default_window_icon->rgba.size(), 512u * 512u * 4u);
}

TEST(BuildContext, ATableWithoutAnIconLeavesTheRecordWithoutOne)
{
    // An asset table built from three empty parts has no files, so there is no icon to decode.
    EmbeddedAssets const empty({}, {}, {});
    auto const context = build_context(empty);
    EXPECT_FALSE(context.default_window_icon.has_value());
    EXPECT_TRUE(context.icon_png.empty());

    std::string error;
    // A valid eight-byte header followed by junk must still fail and fill in the error text.
    EXPECT_FALSE(decode_png(testing::bytes_of("\x89PNG\r\n\x1a\nnot really"), &error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace tarnell_config
