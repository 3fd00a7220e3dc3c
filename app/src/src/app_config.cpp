/*
 * Turns the application's configuration into the platform shell's settings. window_configs maps
 * each window marked for creation to whole-pixel sizes. shell_config adds callbacks that serve
 * bundled assets, serve local files within the asset protocol's scope, and answer plugin and
 * URL-opening checks. Each callback captures the shared context, or the scope built once from it,
 * so these live as long as the shell keeps the callbacks. A local file is read whole into memory,
 * and only after the scope has resolved its path and its size has passed the limit.
 */
#include <tarnell_lib/app_config.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <tarnell_config/scope.hpp>
#include <tlx_core/log.hpp>

namespace tarnell_lib {

namespace {

constexpr tlx_core::log::Target kLog { "tarnell_lib::app_config" };
// Local files the page shows are pictures (application icons); anything larger is refused.
constexpr std::uintmax_t kLocalFileLimit = 16 * 1024 * 1024;

// Rounds a logical size to the nearest whole pixel, with halves going away from zero: 799.5 gives
// 800 and 1.4 gives 1.
int pixels(double logical)
{
    return static_cast<int>(std::lround(logical));
}

// The scope resolves the encoded path first; a refusal is logged with its reason and yields
// nothing. A file whose size can't be read, or that exceeds kLocalFileLimit, is never opened.
std::optional<tarnell_platform::Asset> read_local_file(tarnell_config::AssetScope const& scope, std::string_view encoded_path)
{
    auto file = scope.resolve(encoded_path);
    if (!file) {
        kLog.debug("refused the local file {}: {}", encoded_path, tarnell_config::name(file.error()));
        return std::nullopt;
    }
    std::error_code error;
    auto size = std::filesystem::file_size(*file, error);
    if (error || size > kLocalFileLimit)
        return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // A stream that failed to open stays failed, and then nothing is served.
    if (!in)
        return std::nullopt;
    auto text = bytes.str();
    // The content type is chosen from the resolved path's name, not from the bytes read.
    return tarnell_platform::Asset { { text.begin(), text.end() }, std::string(tarnell_config::content_type_for(file->string())) };
}

/// The asset protocol's scope with $HOME and $LOCALDATA filled from this session, or none.
std::shared_ptr<tarnell_config::AssetScope const> local_file_scope(tarnell_config::AppConfig const& config)
{
    if (!config.security.asset_protocol.enable)
        return nullptr;
    // An unset or empty HOME, and a missing local data folder, become /nonexistent rather than an
    // empty path.
    char const* home = std::getenv("HOME");
    auto local = tarnell_platform::Paths::from_process(config.identifier).local_data_base();
    tarnell_config::ScopeFolders folders {
        home && *home ? std::filesystem::path(home) : std::filesystem::path("/nonexistent"),
        local ? *local : std::filesystem::path("/nonexistent"),
    };
    return std::make_shared<tarnell_config::AssetScope const>(config.security.asset_protocol.scope, folders);
}

} // namespace

std::string_view app_version()
{
    // Reads the process-wide configuration, not a context passed in.
    return tarnell_config::app_config().version;
}

std::vector<tarnell_platform::WindowConfig> window_configs(tarnell_config::AppConfig const& config)
{
    std::vector<tarnell_platform::WindowConfig> windows;
    for (auto const& window : config.windows) {
        // Windows with create off are left out, so the result can be shorter than config.windows.
        if (!window.create)
            continue;
        windows.push_back(tarnell_platform::WindowConfig {
            .label = window.label,
            .title = window.title,
            .page = window.url,
            .width = pixels(window.width),
            .height = pixels(window.height),
            .min_width = pixels(window.min_width.value_or(0)),
            .min_height = pixels(window.min_height.value_or(0)),
            .resizable = window.resizable,
            .decorated = window.decorations,
            .visible = window.visible,
            .drag_drop = window.drag_drop_enabled,
        });
    }
    return windows;
}

tarnell_platform::ShellConfig shell_config(std::shared_ptr<tarnell_config::Context const> context)
{
    auto const& config = context->config;
    return tarnell_platform::ShellConfig {
        .identifier = config.identifier,
        .product_name = config.product_name,
        .version = config.version,
        .windows = window_configs(config),
        .assets = [context](std::string_view path) -> std::optional<tarnell_platform::Asset> {
            // Bundled assets come from the context's asset table; a path it doesn't serve yields
            // nothing.
            auto answer = tarnell_config::serve_asset(context->assets, path);
            if (!answer)
                return std::nullopt;
            return tarnell_platform::Asset { std::move(answer->bytes), std::string(answer->content_type) };
        },
        .local_files = [scope = local_file_scope(config)](std::string_view path) -> std::optional<tarnell_platform::Asset> {
            if (!scope)
                return std::nullopt;
            return read_local_file(*scope, path);
        },
        .content_security_policy = context->content_security_policy,
        .plugin_access = [context](std::string_view window_label, std::string_view command) {
            // Plugin calls from the page are always checked as local-origin calls.
            return tarnell_config::check_call(context->access, window_label, tarnell_config::CallOrigin::Local, command);
        },
        .open_url_access = [context](std::string_view url, std::optional<std::string_view> with) {
            return tarnell_config::check_open_url(context->access, url, with);
        },
    };
}

} // namespace tarnell_lib
