/*
 * Implements the Opener through GIO and the session bus. open_uri hands a link to the default
 * handler for its scheme. reveal_file first asks the FileManager1 service to show the file's URI;
 * failing that, it opens the parent folder's URI with its default handler. The helpers turn each
 * GError into its message text and free it, so every failure comes back as a plain string.
 */
#include <tarnell_platform/opener.hpp>

#include <gio/gio.h>

#include <fmt/format.h>

namespace tarnell_platform {

namespace {

// A call to the file manager waits at most this long; a file manager that starts on demand
// answers well within it.
constexpr int kFileManagerTimeoutMs = 5000;

// Takes ownership of the error: its message is copied before the error is freed. A null error
// gives "unknown error".
std::string take_message(GError* error)
{
    std::string text = error ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

std::expected<void, std::string> launch_default(std::string const& uri)
{
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return std::unexpected(take_message(error));
    return {};
}

// g_filename_to_uri accepts only an absolute path, so a relative file fails here before the bus is
// contacted.
std::expected<std::string, std::string> file_uri(std::filesystem::path const& path)
{
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri)
        return std::unexpected(take_message(error));
    std::string text(uri);
    g_free(uri);
    return text;
}

std::expected<void, std::string> show_items(std::string const& uri)
{
    GError* error = nullptr;
    // The call returns a reference to the shared session connection, which is released below.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus)
        return std::unexpected(take_message(error));
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    // ShowItems takes a list of URIs and a startup id; the list holds just this one URI and the id
    // is empty. The call blocks for at most kFileManagerTimeoutMs.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kFileManagerTimeoutMs, nullptr, &error);
    // The bus reference is dropped before the reply is checked, so it is released on both the
    // success and the failure path.
    g_object_unref(bus);
    if (!reply)
        return std::unexpected(take_message(error));
    g_variant_unref(reply);
    return {};
}

class DesktopOpener final : public Opener {
public:
    std::expected<void, std::string> reveal_file(std::filesystem::path const& file) override
    {
        auto uri = file_uri(file);
        if (!uri)
            return std::unexpected(uri.error());
        auto shown = show_items(*uri);
        if (shown)
            return {};
        // Without a file manager on the bus, the folder opened by its default handler still shows the file.
        auto folder = file_uri(file.parent_path());
        if (!folder)
            return std::unexpected(folder.error());
        auto opened = launch_default(*folder);
        // When the fallback also fails, both messages are joined as "<show error>; <open error>",
        // so the caller sees why each step failed.
        if (!opened)
            return std::unexpected(fmt::format("{}; {}", shown.error(), opened.error()));
        return {};
    }

    std::expected<void, std::string> open_uri(std::string const& uri) override { return launch_default(uri); }
};

} // namespace

// Each call makes a new opener, which holds no state of its own.
std::shared_ptr<Opener> desktop_opener()
{
    return std::make_shared<DesktopOpener>();
}

} // namespace tarnell_platform
