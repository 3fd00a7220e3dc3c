/*
 * Checks the built-in asset table end to end. It covers fallback answers from serve_asset, the
 * exact set of thirty-six stored files and their content types, integrity values against the bytes
 * served, the inline start sheets and script hash, and the policy built from them. A small
 * hand-built table of streams made by compress covers the fallback order and damaged streams. The
 * last test decodes stored streams with the external brotli command and compares the result with
 * get.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <map>
#include <set>
#include <unistd.h>

#include <fmt/format.h>

#include <brotli/encode.h>
#include <tarnell_config/assets.hpp>

#include "test_support.hpp"

namespace tarnell_config {
namespace {

using testing::base64_digest;
using testing::bytes_of;
using testing::text_of;

std::vector<std::uint8_t> compress(std::string_view text)
{
    // The encoder reads size as the buffer capacity and overwrites it with the number of bytes
    // written, so out is shrunk afterwards. The call uses quality 5 and the default window.
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<std::uint8_t> out(size);
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<std::uint8_t const*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

// All tests share the one table built by EmbeddedAssets::embedded.
EmbeddedAssets const& assets() { return EmbeddedAssets::embedded(); }

std::string start_page() { return text_of(assets().get("/index.html").value()); }

TEST(EmbeddedAssets, RequestsFallBackToTheStartPage)
{
    struct Case {
        std::string_view request;
        std::string_view answered_by;
    };
    // Lookup is exact and case-sensitive. "/INDEX.HTML" and images not stored under the requested
    // folder therefore reach only the start page, while "/_redirects" and a stored image answer as
    // themselves.
    Case const cases[] = {
        { "/", "/index.html" },
        { "/settings", "/index.html" },
        { "/index", "/index.html" },
        { "/fonts", "/index.html" },
        { "/INDEX.HTML", "/index.html" },
        { "/battery/sessions/3", "/index.html" },
        { "/boards/wireless-corvane.png", "/index.html" },
        { "/reset/wireless-corvane-dark.png", "/index.html" },
        { "/_redirects", "/_redirects" },
        { "/boards/corvane.png", "/boards/corvane.png" },
    };
    auto const page = start_page();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request);
        auto const answer = serve_asset(assets(), c.request);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->path, c.answered_by);
        // A fallback answer must carry the start page's bytes and content type, not just its path.
        if (c.answered_by == "/index.html") {
            EXPECT_EQ(answer->content_type, "text/html");
            EXPECT_EQ(text_of(answer->bytes), page);
        }
    }
}

TEST(EmbeddedAssets, FallbacksTryHtmlThenFolderIndexThenStartPage)
{
    auto const page = compress("start"), named = compress("named page"), folder = compress("folder page");
    // Dropping the last byte leaves an unfinished stream, and appending one byte leaves data after
    // the end; brotli_decompress refuses both.
    auto const truncated = std::vector<std::uint8_t>(named.begin(), named.end() - 1);
    auto const trailing = [&] { auto bytes = named; bytes.push_back(0); return bytes; }();
    // Kept in path order for the binary search: "/a.html" comes before "/a/index.html" because '.'
    // sorts before '/'.
    EmbeddedFile const files[] = {
        { "/a.html", named },
        { "/a/index.html", folder },
        { "/b/index.html", folder },
        { "/broken.html", truncated },
        { "/index.html", page },
        { "/trailing.html", trailing },
    };
    EmbeddedAssets const table(files, {}, {});
    struct Case {
        std::string_view request;
        std::string_view path;
        std::string_view body;
    };
    // "/broken" tries "/broken" (absent), "/broken.html" (truncated, fails), "/broken/index.html"
    // (absent), then the start page.
    Case const cases[] = {
        { "/a", "/a.html", "named page" },
        { "/b", "/b/index.html", "folder page" },
        { "/broken.html", "/index.html", "start" },
        { "/broken", "/index.html", "start" },
        { "/trailing.html", "/index.html", "start" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request);
        auto const answer = serve_asset(table, c.request);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->path, c.path);
        EXPECT_EQ(text_of(answer->bytes), c.body);
    }
    // A stored entry that cannot be decoded reads as absent.
    EXPECT_FALSE(table.get("/broken.html").has_value());

    // Only a damaged start page leaves a request without an answer.
    EmbeddedFile const damaged[] = { { "/index.html", truncated } };
    EXPECT_FALSE(serve_asset(EmbeddedAssets(damaged, {}, {}), "/").has_value());
    // An empty table has no start page either.
    EXPECT_FALSE(serve_asset(EmbeddedAssets({}, {}, {}), "/").has_value());
}

TEST(EmbeddedAssets, RedirectRuleAndLockFile)
{
    auto const rule = assets().get("/_redirects");
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(text_of(*rule), "/* /index.html 200\r\n");
    EXPECT_EQ(rule->size(), 20u);

    auto const lock = std::find_if(assets().files().begin(), assets().files().end(),
                                   [](EmbeddedFile const& f) { return f.path.starts_with("/."); });
    ASSERT_NE(lock, assets().files().end());
    EXPECT_TRUE(lock->path.ends_with(".lock"));
    // The lock file is a single stored byte that decodes to no content, and serve_asset still
    // answers with it instead of falling back.
    EXPECT_EQ(lock->compressed.size(), 1u);
    auto const body = serve_asset(assets(), lock->path);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->path, lock->path);
    EXPECT_TRUE(body->bytes.empty());
}

TEST(EmbeddedAssets, HoldsTheInterfacesThirtySixFilesWithTheirContentTypes)
{
    // Hashed names carry sixteen hex digits after the stem, and the compiled module ends in
    // "_bg.wasm".
    std::regex const script(R"(/tarnell-ui-[0-9a-f]{16}\.js)"), wasm(R"(/tarnell-ui-[0-9a-f]{16}_bg\.wasm)"),
        sheet(R"(/(styles|layout|flash|connect|keyboards|logs|smart|settings|battery)-[0-9a-f]{16}\.css)");
    std::set<std::string> const fixed {
        "/index.html", "/fonts/inter-latin-var.woff2", "/fonts/OFL.txt", "/fonts/pellum.woff",
        "/boards/dunmere-qv.png", "/boards/skelmor.png", "/boards/ketrin-qv.png", "/boards/corvane.png",
        "/reset/dunmere-qv.png", "/reset/dunmere-qv-dark.png", "/reset/skelmor.png", "/reset/skelmor-dark.png",
        "/reset/ketrin-qv.png", "/reset/ketrin-qv-dark.png", "/reset/corvane.png", "/reset/corvane-dark.png",
        "/reset/wireless-corvane.png", "/icons/select-firmware.svg", "/icons/flashing.svg", "/icons/complete.svg",
        "/favicon.ico", "/apple-touch-icon.png", "/icon.png", "/_redirects",
    };
    std::map<std::string_view, int> kinds;
    std::set<std::string> seen;
    for (auto const& file : assets().files()) {
        std::string const path(file.path);
        auto const type = content_type_for(path);
        ++kinds[type];
        seen.insert(path);
        SCOPED_TRACE(path);
        EXPECT_TRUE(assets().get(path).has_value());
        if (std::regex_match(path, script)) {
            EXPECT_EQ(type, "text/javascript");
        } else if (std::regex_match(path, wasm)) {
            EXPECT_EQ(type, "application/wasm");
        } else if (std::regex_match(path, sheet)) {
            EXPECT_EQ(type, "text/css");
        } else {
            // Anything that matches none of the three patterns must be a listed fixed file or the
            // dot-named lock file.
            EXPECT_TRUE(fixed.contains(path) || path.starts_with("/.")) << "unexpected file";
        }
    }
    // 24 fixed files, one script, one module, nine sheets and the lock file make 36.
    EXPECT_EQ(assets().files().size(), 36u);
    for (auto const& path : fixed)
        EXPECT_TRUE(seen.contains(path)) << path;
    EXPECT_EQ(kinds["text/javascript"], 1);
    EXPECT_EQ(kinds["application/wasm"], 1);
    EXPECT_EQ(kinds["text/css"], 9);
    EXPECT_EQ(kinds["text/html"], 1);
    // Fifteen PNGs: four boards, nine reset pictures, apple-touch-icon and icon. "/_redirects" and
    // the lock file fall under application/octet-stream, which is not counted here.
    EXPECT_EQ(kinds["image/png"], 15);
    EXPECT_EQ(kinds["image/svg+xml"], 3);
    EXPECT_EQ(kinds["image/vnd.microsoft.icon"], 1);
    EXPECT_EQ(kinds["application/font-woff"], 2);
    EXPECT_EQ(kinds["text/plain"], 1);

    EXPECT_EQ(content_type_for("/fonts/pellum.woff"), "application/font-woff");
    EXPECT_EQ(content_type_for("/fonts/inter-latin-var.woff2"), "application/font-woff");
    EXPECT_EQ(content_type_for("/favicon.ico"), "image/vnd.microsoft.icon");
    EXPECT_EQ(content_type_for("/fonts/OFL.txt"), "text/plain");
}

TEST(EmbeddedAssets, StartPageIntegrityValuesMatchTheServedBytes)
{
    auto const page = start_page();
    // An integrity value is the base64 SHA-384 digest of the decoded bytes that get returns.
    auto const check = [](std::string const& path, std::string const& value) {
        SCOPED_TRACE(path);
        auto const bytes = assets().get(path);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(base64_digest(EVP_sha384(), *bytes), value);
    };

    // The page links only its script module; the compiled module's value travels in the start script.
    std::regex const link(R"re(<link rel="([a-z]+)" href="([^"]+)"[^>]* integrity="sha384-([^"]+)")re");
    std::vector<std::string> linked;
    // Each match checks the linked file's bytes against its value and records the rel attribute.
    for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator(); ++it) {
        check((*it)[2], (*it)[3]);
        linked.push_back((*it)[1]);
    }
    EXPECT_EQ(linked, std::vector<std::string> { "modulepreload" });
    std::smatch wasm;
    std::regex const start(R"re(module_or_path: "([^"]+)", module_integrity: "sha384-([^"]+)")re");
    ASSERT_TRUE(std::regex_search(page, wasm, start));
    check(wasm[1], wasm[2]);

    // Each page's own sheet is named, with its value, by the script module that links it.
    auto const script_path = std::find_if(assets().files().begin(), assets().files().end(), [](EmbeddedFile const& f) {
        return f.path.ends_with(".js");
    });
    ASSERT_NE(script_path, assets().files().end());
    auto const script = text_of(assets().get(script_path->path).value());
    // Sheet links inside the script appear as href and integrity pairs; the captured stem names
    // the page.
    std::regex const sheet(R"re(href:["'`](/([a-z]+)-[0-9a-f]{16}\.css)["'`],integrity:["'`]sha384-([^"'`]+))re");
    std::vector<std::string> pages;
    for (auto it = std::sregex_iterator(script.begin(), script.end(), sheet); it != std::sregex_iterator(); ++it) {
        check((*it)[1], (*it)[3]);
        pages.push_back((*it)[2]);
    }
    // These five sheets load on demand, and the other four are inlined in the start page, as
    // checked below; together they are the nine sheets.
    EXPECT_EQ(pages, (std::vector<std::string> { "layout", "flash", "smart", "settings", "battery" }));
}

TEST(EmbeddedAssets, StartPageCarriesTheStartSheetsInline)
{
    // The shared sheet, the connect screen, the keyboards page and the logs sheet, byte for byte: the
    // first screen is styled without waiting for a stylesheet.
    auto const page = start_page();
    auto const open = page.find("<style>");
    ASSERT_NE(open, std::string::npos);
    auto const body = open + std::string_view("<style>").size();
    // Takes everything between the first "<style>" and the "</style>" that follows it.
    auto const inline_styles = page.substr(body, page.find("</style>", body) - body);
    EXPECT_EQ(page.find("<style", body), std::string::npos) << "one style element";
    std::string expected;
    // The inline text must equal these four sheets joined in exactly this order.
    for (auto const name : { "styles", "connect", "keyboards", "logs" }) {
        auto const file = std::find_if(assets().files().begin(), assets().files().end(), [&](EmbeddedFile const& f) {
            return f.path.starts_with(fmt::format("/{}-", name)) && f.path.ends_with(".css");
        });
        ASSERT_NE(file, assets().files().end()) << name;
        expected += text_of(assets().get(file->path).value());
    }
    EXPECT_EQ(inline_styles, expected);
}

TEST(EmbeddedAssets, PolicyAdmitsOnlyTheHashedStartScript)
{
    auto const page = start_page();
    auto const open = page.find("<script type=\"module\">");
    ASSERT_NE(open, std::string::npos);
    auto const body_start = page.find('>', open) + 1;
    auto const inline_script = page.substr(body_start, page.find("</script>", body_start) - body_start);
    // The policy quotes the hash as 'sha256- plus the base64 digest of the script's bytes, between
    // single quotes.
    std::string const hash = "'sha256-" + base64_digest(EVP_sha256(), bytes_of(inline_script)) + "'";

    // The embedded table has no per-page hashes, so this single hash is the global one.
    auto const hashes = assets().csp_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].kind, CspHashKind::Script);
    EXPECT_EQ(hashes[0].source, hash);
    // Eight characters of 'sha256- with its opening quote, 44 base64 characters for the 32-byte
    // digest and the closing quote make 53.
    EXPECT_EQ(hashes[0].source.size(), 53u);

    auto const policy = content_security_policy(assets());
    EXPECT_NE(policy.find("script-src 'self' " + hash + " 'wasm-unsafe-eval';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("object-src 'none'"), std::string::npos) << policy;
    // Only the script-src directive, up to its ';', must lack 'unsafe-inline'; style-src does
    // allow it.
    auto const scripts = policy.substr(policy.find("script-src"), policy.find(';', policy.find("script-src")) - policy.find("script-src"));
    EXPECT_EQ(scripts.find("unsafe-inline"), std::string::npos);
}

TEST(EmbeddedAssets, StreamsDecodeWithTheBrotliTool)
{
    // Cross-check the stored streams against Debian's brotli command-line decoder.
    auto const dir = std::filesystem::temp_directory_path() / fmt::format("tarnell-assets-{}", ::getpid());
    std::filesystem::create_directories(dir);
    for (auto const path : { std::string_view("/index.html"), std::string_view("/_redirects") }) {
        auto const file = std::find_if(assets().files().begin(), assets().files().end(),
                                       [&](EmbeddedFile const& f) { return f.path == path; });
        ASSERT_NE(file, assets().files().end());
        // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
        // before the command reads the file.
        std::ofstream(dir / "stream.br", std::ios::binary)
            .write(reinterpret_cast<char const*>(file->compressed.data()), static_cast<std::streamsize>(file->compressed.size()));
        auto const command = fmt::format("brotli -d -f -o '{}' '{}'", (dir / "out").string(), (dir / "stream.br").string());
        // Needs a brotli program on the PATH; -f lets each pass overwrite the previous output.
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(dir / "out", std::ios::binary);
        std::string const decoded { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
        EXPECT_EQ(decoded, text_of(assets().get(path).value())) << path;
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tarnell_config
