// The file dialogs: GTK's native chooser, for the program's own dialogs and for the page's.
#include "gtk_app.hpp"

namespace tarnell_platform {

using namespace gtk_shell;

namespace {

// Both flags default to false and the title to empty; these defaults stand whenever the page
// leaves a key out.
struct OpenRequest {
    std::string title;
    bool multiple { false };
    bool directory { false };
    std::vector<FileFilter> filters;
};

/// The page's `{ options: { title, multiple, directory, filters: [{ name, extensions }] } }`;
/// every key of the options may be left out.
std::expected<OpenRequest, std::string> read_open_request(tlx_core::Json const& args)
{
    // The "options" key itself is required, even though each of its members may be left out.
    if (!args.is_object() || !args.contains("options"))
        return std::unexpected(std::string("missing required key options"));
    auto const& options = args["options"];
    if (!options.is_object())
        return std::unexpected(std::string("options must be an object"));
    OpenRequest request;
    if (auto title = options.find("title"); title != options.end() && !title->is_null()) {
        if (!title->is_string())
            return std::unexpected(std::string("title must be a string"));
        request.title = title->get<std::string>();
    }
    // Both flags are read the same way: absent or null keeps false, and a boolean sets the flag.
    // For example, {"multiple": true} sets multiple and leaves directory false.
    for (auto [key, flag] : { std::pair { "multiple", &request.multiple }, std::pair { "directory", &request.directory } }) {
        auto found = options.find(key);
        if (found == options.end() || found->is_null())
            continue;
        if (!found->is_boolean())
            return std::unexpected(fmt::format("{} must be a boolean", key));
        *flag = found->get<bool>();
    }
    auto filters = options.find("filters");
    if (filters == options.end() || filters->is_null())
        return request;
    if (!filters->is_array())
        return std::unexpected(std::string("filters must be a list"));
    // One malformed filter or extension fails the whole request; nothing is skipped.
    for (auto const& filter : *filters) {
        auto name = filter.is_object() ? filter.find("name") : filter.end();
        auto extensions = filter.is_object() ? filter.find("extensions") : filter.end();
        if (!filter.is_object() || name == filter.end() || !name->is_string() || extensions == filter.end()
            || !extensions->is_array())
            return std::unexpected(std::string("each filter needs a name and a list of extensions"));
        FileFilter read { name->get<std::string>(), {} };
        for (auto const& extension : *extensions) {
            if (!extension.is_string())
                return std::unexpected(std::string("each extension must be a string"));
            read.extensions.push_back(extension.get<std::string>());
        }
        request.filters.push_back(std::move(read));
    }
    return request;
}

// Allocated once per dialog and passed as the signal's data. on_file_dialog_response takes
// ownership and frees it.
struct PendingOpen {
    std::shared_ptr<Responder> responder;
    bool multiple;
};

} // namespace

GtkFileChooserNative* gtk_shell::new_file_chooser(GtkWindow* parent, GtkFileChooserAction action, std::string const& title,
                                                  std::vector<FileFilter> const& filters)
{
    auto const* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
    auto* chooser = gtk_file_chooser_native_new(title.c_str(), parent, action, accept, "_Cancel");
    // The dialog is modal only when there is a parent window.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
    for (auto const& filter : filters) {
        auto* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (auto const& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, fmt::format("*.{}", extension).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), gtk_filter);
    }
    return chooser;
}

void GtkApp::serve_open_dialog(WindowHandle& window, tlx_core::Json const& args, std::shared_ptr<Responder> const& responder)
{
    auto request = read_open_request(args);
    if (!request) {
        responder->reject(fmt::format("invalid args `options` for command `plugin:dialog|open`: {}", request.error()));
        return;
    }
    auto action = request->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto* parent = window.widget ? GTK_WINDOW(window.widget) : nullptr;
    auto* chooser = new_file_chooser(parent, action, request->title, request->filters);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), request->multiple);
    // The answer comes on the response signal: the main loop runs on while the dialog shows.
    auto* pending = new PendingOpen { responder, request->multiple };
    g_signal_connect(chooser, "response", G_CALLBACK(&GtkApp::on_file_dialog_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkApp::on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    // Ownership of the PendingOpen is taken here. Disconnecting by data afterwards keeps a second
    // response from reaching the freed object.
    std::unique_ptr<PendingOpen> pending(static_cast<PendingOpen*>(data));
    g_signal_handlers_disconnect_by_data(dialog, data);
    // Cancelling or closing the dialog resolves with null rather than rejecting.
    if (response != GTK_RESPONSE_ACCEPT) {
        pending->responder->resolve(nullptr);
        g_object_unref(dialog);
        return;
    }
    auto paths = tlx_core::Json::array();
    bool remote = false;
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item; item = item->next) {
        char* path = g_file_get_path(G_FILE(item->data));
        // g_file_get_path gives null for a file with no local path. One such file fails the whole
        // answer, even if the other files are local.
        if (path)
            paths.push_back(std::string(path));
        else
            remote = true;
        g_free(path);
    }
    g_slist_free_full(files, g_object_unref);
    // Drops the reference made by gtk_file_chooser_native_new; the cancel path above does the
    // same.
    g_object_unref(dialog);
    if (remote || paths.empty()) {
        pending->responder->reject("the chosen file is not a local path");
        return;
    }
    // With multiple set the page gets the array of paths; otherwise it gets the first path alone,
    // as a string such as "/home/a.txt".
    pending->responder->resolve(pending->multiple ? paths : paths.front());
}

} // namespace tarnell_platform
