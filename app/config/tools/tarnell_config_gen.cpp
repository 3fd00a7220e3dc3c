// Build-time generator: turns the configuration file and the interface's build output into C++.
//   tarnell_config_gen config <tarnell.conf.json> <out.cpp> <package-name> <author> <description> <installer-kind>
//   tarnell_config_gen assets <dist folder> <out.cpp>
// Output is rewritten only when it changes, so an unchanged interface does not rebuild the program.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

[[noreturn]] void fail(std::string const& message)
{
    std::fprintf(stderr, "tarnell_config_gen: %s\n", message.c_str());
    std::exit(1);
}

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(fmt::format("cannot read {}", path.string()));
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

void write_if_changed(fs::path const& path, std::string const& text)
{
    std::error_code error;
    if (fs::exists(path, error) && read_file(path) == text)
        return;
    fs::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        fail(fmt::format("cannot write {}", path.string()));
}

// A C++ string literal of any bytes, split into lines; octal escapes have a fixed width, so the
// next character can never extend one.
std::string cpp_literal(std::string_view bytes, std::size_t line_width = 96)
{
    std::string out = "\"";
    std::size_t column = 0;
    for (unsigned char c : bytes) {
        if (column >= line_width) {
            out += "\"\n    \"";
            column = 0;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            column += 2;
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
            column += 1;
        } else {
            out += fmt::format("\\{:03o}", c);
            column += 4;
        }
    }
    out += '"';
    return out;
}

std::string cpp_quoted(std::string_view text) { return cpp_literal(text, 1 << 20); }

std::string base64(unsigned char const* data, std::size_t size)
{
    std::string out(4 * ((size + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string digest_base64(EVP_MD const* md, std::string_view bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, md, nullptr) != 1)
        fail("digest failed");
    return base64(digest.data(), length);
}

// ---- configuration ----------------------------------------------------------------------------

struct Fields {
    std::ostringstream out;
    void line(std::string const& text) { out << "    " << text << '\n'; }
};

std::string text_of(Json const& value, std::string_view where)
{
    if (!value.is_string())
        fail(fmt::format("{} must be a string", where));
    return value.get<std::string>();
}

bool bool_of(Json const& value, std::string_view where)
{
    if (!value.is_boolean())
        fail(fmt::format("{} must be true or false", where));
    return value.get<bool>();
}

std::string number_of(Json const& value, std::string_view where)
{
    if (!value.is_number())
        fail(fmt::format("{} must be a number", where));
    return fmt::format("{}", value.get<double>());
}

std::string list_of(Json const& value, std::string_view where)
{
    if (!value.is_array())
        fail(fmt::format("{} must be a list", where));
    std::string out = "{";
    for (auto const& item : value)
        out += cpp_quoted(text_of(item, where)) + ", ";
    return out + "}";
}

// Walks an object's members through a table of known keys; an unknown key fails the build, so a
// misspelt setting cannot be silently ignored.
void members(Json const& object, std::string_view where,
             std::map<std::string, std::function<void(Json const&)>, std::less<>> const& known)
{
    if (!object.is_object())
        fail(fmt::format("{} must be an object", where));
    for (auto const& [key, value] : object.items()) {
        auto found = known.find(key);
        if (found == known.end())
            fail(fmt::format("unknown key \"{}\" in {}", key, where));
        found->second(value);
    }
}

std::string generate_config(fs::path const& file, std::string const& package_name, std::string const& author,
                            std::string const& description, std::string const& installer_kind)
{
    constexpr std::array<std::string_view, 5> known_kinds { "deb", "rpm", "appimage", "msi", "nsis" };
    if (std::find(known_kinds.begin(), known_kinds.end(), installer_kind) == known_kinds.end())
        fail(fmt::format("installer kind \"{}\" is not one the updater knows", installer_kind));

    std::string const text = read_file(file);
    Json const root = Json::parse(text, nullptr, false);
    if (root.is_discarded())
        fail(fmt::format("{} is not JSON", file.string()));

    Fields c;
    std::string version;
    auto str = [&](std::string field) { return [&c, field](Json const& v) { c.line(fmt::format("c.{} = {};", field, cpp_quoted(text_of(v, field)))); }; };
    auto flag = [&](std::string field) { return [&c, field](Json const& v) { c.line(fmt::format("c.{} = {};", field, bool_of(v, field))); }; };

    members(root, "the configuration", {
        { "$schema", [](Json const&) {} },
        { "productName", str("product_name") },
        { "version", [&](Json const& v) { version = text_of(v, "version"); c.line(fmt::format("c.version = {};", cpp_quoted(version))); } },
        { "identifier", str("identifier") },
        { "build", [&](Json const& build) {
              members(build, "build", {
                  { "devUrl", str("build.dev_url") },
                  { "frontendDist", str("build.frontend_dist") },
                  { "beforeDevCommand", str("build.before_dev_command") },
                  { "beforeBuildCommand", str("build.before_build_command") },
              });
          } },
        { "app", [&](Json const& app) {
              members(app, "app", {
                  { "withGlobalObject", flag("with_global_object") },
                  { "windows", [&](Json const& windows) {
                        if (!windows.is_array())
                            fail("app.windows must be a list");
                        for (auto const& window : windows) {
                            c.line("{");
                            c.line("    WindowConfig w;");
                            auto wstr = [&](std::string f) { return [&c, f](Json const& v) { c.line(fmt::format("    w.{} = {};", f, cpp_quoted(text_of(v, f)))); }; };
                            auto wflag = [&](std::string f) { return [&c, f](Json const& v) { c.line(fmt::format("    w.{} = {};", f, bool_of(v, f))); }; };
                            auto wnum = [&](std::string f) { return [&c, f](Json const& v) { c.line(fmt::format("    w.{} = {};", f, number_of(v, f))); }; };
                            members(window, "a window", {
                                { "label", wstr("label") }, { "url", wstr("url") }, { "title", wstr("title") },
                                { "width", wnum("width") }, { "height", wnum("height") },
                                { "minWidth", wnum("min_width") }, { "minHeight", wnum("min_height") },
                                { "maxWidth", wnum("max_width") }, { "maxHeight", wnum("max_height") },
                                { "x", wnum("x") }, { "y", wnum("y") }, { "center", wflag("center") },
                                { "create", wflag("create") }, { "visible", wflag("visible") },
                                { "focus", wflag("focus") }, { "focusable", wflag("focusable") },
                                { "resizable", wflag("resizable") }, { "maximizable", wflag("maximizable") },
                                { "minimizable", wflag("minimizable") }, { "closable", wflag("closable") },
                                { "decorations", wflag("decorations") }, { "shadow", wflag("shadow") },
                                { "fullscreen", wflag("fullscreen") }, { "maximized", wflag("maximized") },
                                { "transparent", wflag("transparent") }, { "alwaysOnTop", wflag("always_on_top") },
                                { "alwaysOnBottom", wflag("always_on_bottom") }, { "skipTaskbar", wflag("skip_taskbar") },
                                { "contentProtected", wflag("content_protected") },
                                { "visibleOnAllWorkspaces", wflag("visible_on_all_workspaces") },
                                { "dragDropEnabled", wflag("drag_drop_enabled") },
                                { "theme", wstr("theme") }, { "backgroundColor", wstr("background_color") },
                                { "incognito", wflag("incognito") }, { "zoomHotkeysEnabled", wflag("zoom_hotkeys_enabled") },
                                { "browserExtensionsEnabled", wflag("browser_extensions_enabled") },
                                { "useHttpsScheme", wflag("use_https_scheme") },
                                { "javascriptDisabled", wflag("javascript_disabled") },
                                { "devtools", wflag("devtools") },
                            });
                            c.line("    c.windows.push_back(std::move(w));");
                            c.line("}");
                        }
                    } },
                  { "security", [&](Json const& security) {
                        members(security, "app.security", {
                            { "csp", [&](Json const& v) {
                                  if (!v.is_null())
                                      c.line(fmt::format("c.security.csp = {};", cpp_quoted(text_of(v, "csp"))));
                              } },
                            { "assetProtocol", [&](Json const& protocol) {
                                  members(protocol, "app.security.assetProtocol", {
                                      { "enable", flag("security.asset_protocol.enable") },
                                      { "scope", [&](Json const& v) { c.line(fmt::format("c.security.asset_protocol.scope = {};", list_of(v, "scope"))); } },
                                  });
                              } },
                        });
                    } },
              });
          } },
        { "plugins", [&](Json const& plugins) {
              members(plugins, "plugins", {
                  { "deep-link", [&](Json const& link) {
                        members(link, "plugins.deep-link", {
                            { "desktop", [&](Json const& desktop) {
                                  members(desktop, "plugins.deep-link.desktop", {
                                      { "schemes", [&](Json const& v) { c.line(fmt::format("c.plugins.deep_link_schemes = {};", list_of(v, "schemes"))); } },
                                  });
                              } },
                        });
                    } },
                  { "updater", [&](Json const& updater) {
                        members(updater, "plugins.updater", {
                            { "endpoints", [&](Json const& v) { c.line(fmt::format("c.plugins.updater.endpoints = {};", list_of(v, "endpoints"))); } },
                            { "pubkey", str("plugins.updater.pubkey") },
                        });
                    } },
                  { "radio", [&](Json const& radio) {
                        members(radio, "plugins.radio", {
                            { "pubkey", str("plugins.radio.pubkey") },
                        });
                    } },
              });
          } },
        { "bundle", [&](Json const& bundle) {
              members(bundle, "bundle", {
                  { "active", flag("bundle.active") },
                  { "targets", [&](Json const& v) { c.line(fmt::format("c.bundle.targets = {};", list_of(v, "targets"))); } },
                  { "createUpdaterArtifacts", flag("bundle.create_updater_artifacts") },
                  { "icon", [&](Json const& v) { c.line(fmt::format("c.bundle.icon = {};", list_of(v, "icon"))); } },
              });
          } },
    });

    // The record's version must be a plain release "major.minor.patch" for the fixed version fields.
    unsigned major = 0, minor = 0, patch = 0;
    char end = 0;
    if (std::sscanf(version.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &end) != 3)
        fail(fmt::format("version \"{}\" is not major.minor.patch", version));
    std::string const product = root.value("productName", "");

    std::string out;
    out += "// Generated by tarnell_config_gen from tarnell.conf.json; edit that file instead.\n";
    out += "#include \"generated.hpp\"\n\nnamespace tarnell_config::generated {\n\n";
    out += "AppConfig make_app_config()\n{\n    AppConfig c;\n" + c.out.str() + "    return c;\n}\n\n";
    out += fmt::format("PackageInfo make_package_info()\n{{\n    return PackageInfo {{ {}, SemVer {{ {}, {}, {}, {{}}, {{}} }}, {}, {}, {} }};\n}}\n\n",
                       cpp_quoted(product), major, minor, patch, cpp_quoted(author), cpp_quoted(description), cpp_quoted(package_name));
    out += fmt::format("ProgramInfo make_program_info()\n{{\n    return ProgramInfo {{ {}, {}, {}, {}, {}, {{ {}, {}, {}, 0 }}, {} }};\n}}\n\n",
                       cpp_quoted(fmt::format("{}", [&] { std::string s = author; std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); }); return s; }())),
                       cpp_quoted(product), cpp_quoted(product), cpp_quoted(version), cpp_quoted(version), major, minor, patch, cpp_quoted(installer_kind));
    out += "std::string_view config_file_text()\n{\n    static constexpr char text[] = " + cpp_literal(text) + ";\n";
    out += "    return { text, sizeof text - 1 };\n}\n\n} // namespace tarnell_config::generated\n";
    return out;
}

// ---- assets -----------------------------------------------------------------------------------

std::string compress(std::string const& bytes)
{
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0)
        size = bytes.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<std::uint8_t const*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        fail("brotli compression failed");
    out.resize(size);
    return out;
}

// The start page's one inline script: the policy admits it by this hash and no other inline script.
std::string inline_script(std::string const& page)
{
    std::string_view rest = page;
    std::string found;
    int count = 0;
    while (true) {
        auto open = rest.find("<script");
        if (open == std::string_view::npos)
            break;
        auto tag_end = rest.find('>', open);
        auto close = rest.find("</script>", tag_end);
        if (tag_end == std::string_view::npos || close == std::string_view::npos)
            fail("index.html has an unterminated script");
        std::string_view tag = rest.substr(open, tag_end - open);
        if (tag.find(" src=") == std::string_view::npos) {
            found = std::string(rest.substr(tag_end + 1, close - tag_end - 1));
            ++count;
        }
        rest = rest.substr(close + 9);
    }
    if (count != 1)
        fail(fmt::format("index.html must hold exactly one inline script, it holds {}", count));
    return found;
}

std::string generate_assets(fs::path const& dist)
{
    if (!fs::exists(dist / "index.html"))
        fail(fmt::format("{} has no index.html: build the interface first (npm --prefix ui run build)", dist.string()));

    std::vector<std::pair<std::string, fs::path>> files;
    for (auto const& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file())
            continue;
        files.emplace_back("/" + fs::relative(entry.path(), dist).generic_string(), entry.path());
    }
    std::sort(files.begin(), files.end());

    std::string out;
    out += "// Generated by tarnell_config_gen from the interface's build output; do not edit.\n";
    out += "#include \"generated.hpp\"\n\nnamespace tarnell_config::generated {\nnamespace {\n\n";
    std::string table;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string const stream = compress(read_file(files[i].second));
        out += fmt::format("// {}\nalignas(8) constexpr char kFile{}[] = {};\n\n", files[i].first, i, cpp_literal(stream));
        table += fmt::format("    {{ {}, {{ reinterpret_cast<std::uint8_t const*>(kFile{}), {} }} }},\n", cpp_quoted(files[i].first), i, stream.size());
    }
    std::string const hash = "'sha256-" + digest_base64(EVP_sha256(), inline_script(read_file(dist / "index.html"))) + "'";
    out += "} // namespace\n\n";
    out += "std::span<EmbeddedFile const> embedded_files()\n{\n    static EmbeddedFile const files[] = {\n" + table + "    };\n    return files;\n}\n\n";
    out += "std::span<CspHash const> embedded_global_hashes()\n{\n    static constexpr CspHash hashes[] = {\n";
    out += fmt::format("        {{ CspHashKind::Script, {} }},\n    }};\n    return hashes;\n}}\n\n", cpp_quoted(hash));
    out += "} // namespace tarnell_config::generated\n";
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 7 && args[0] == "config") {
        write_if_changed(args[2], generate_config(args[1], args[3], args[4], args[5], args[6]));
        return 0;
    }
    if (args.size() == 3 && args[0] == "assets") {
        write_if_changed(args[2], generate_assets(args[1]));
        return 0;
    }
    fail("usage: tarnell_config_gen config <file.json> <out.cpp> <package-name> <author> <description> <installer-kind>\n"
         "       tarnell_config_gen assets <dist folder> <out.cpp>");
}
