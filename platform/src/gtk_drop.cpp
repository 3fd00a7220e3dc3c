// Files dragged onto a window from outside: the page hears them as its drag events
// (window:drag-enter, window:drag-over, window:drag-leave, window:drag-drop with the local paths).
// WebKit never sees those drags, so a dropped file is never opened in the view.
#include "gtk_app.hpp"

namespace tarnell_platform {

using namespace gtk_shell;

namespace {

constexpr char const* kDragEnter = "window:drag-enter";
constexpr char const* kDragOver = "window:drag-over";
constexpr char const* kDragLeave = "window:drag-leave";
constexpr char const* kDragDrop = "window:drag-drop";

GdkAtom uri_list()
{
    return gdk_atom_intern_static_string("text/uri-list");
}

/// A drag of files from another program. The page's own drags (text, links, pictures) and drags
/// that carry no file list stay WebKit's.
bool is_file_drag(GtkWidget* widget, GdkDragContext* context)
{
    if (auto* source = gtk_drag_get_source_widget(context); source && gtk_widget_get_toplevel(source) == gtk_widget_get_toplevel(widget))
        return false;
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list())
            return true;
    }
    return false;
}

/// Where the pointer is, in the view's pixels.
tlx_core::Json at(gint x, gint y)
{
    auto point = tlx_core::Json::object();
    point["x"] = x;
    point["y"] = y;
    auto payload = tlx_core::Json::object();
    payload["position"] = std::move(point);
    return payload;
}

} // namespace

void GtkApp::watch_drops(WindowHandle& window)
{
    // Without the page's drag events WebKit keeps its own drop handling; a file it would open
    // is refused like any other address outside the interface.
    if (!window.config.drag_drop)
        return;
    // Connected before WebKit's own class handlers run: a file drag ends here.
    g_signal_connect(window.view, "drag-motion", G_CALLBACK(&GtkApp::on_drag_motion), &window);
    g_signal_connect(window.view, "drag-leave", G_CALLBACK(&GtkApp::on_drag_leave), &window);
    g_signal_connect(window.view, "drag-drop", G_CALLBACK(&GtkApp::on_drag_drop), &window);
    g_signal_connect(window.view, "drag-data-received", G_CALLBACK(&GtkApp::on_drag_data_received), &window);
}

gboolean GtkApp::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data)
{
    auto& window = *static_cast<WindowHandle*>(data);
    if (!window.drag_inside && !is_file_drag(widget, context))
        return FALSE;
    auto action = (gdk_drag_context_get_actions(context) & GDK_ACTION_COPY) ? GDK_ACTION_COPY
                                                                            : gdk_drag_context_get_suggested_action(context);
    gdk_drag_status(context, action, time);
    window.leave_pending = false;
    if (!std::exchange(window.drag_inside, true))
        window.app.deliver_to(window, kDragEnter, tlx_core::compact(at(x, y)));
    window.app.deliver_to(window, kDragOver, tlx_core::compact(at(x, y)));
    return TRUE;
}

void GtkApp::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data)
{
    auto& window = *static_cast<WindowHandle*>(data);
    if (!window.drag_inside)
        return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    window.leave_pending = true;
    window.app.post_main([&window] {
        if (!std::exchange(window.leave_pending, false))
            return;
        window.drag_inside = false;
        window.app.deliver_to(window, kDragLeave, "null");
    });
}

gboolean GtkApp::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data)
{
    auto& window = *static_cast<WindowHandle*>(data);
    if (!window.drag_inside)
        return FALSE;
    window.leave_pending = false;
    window.drag_inside = false;
    window.drop_requested = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

void GtkApp::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection,
                                   guint, guint time, gpointer data)
{
    auto& window = *static_cast<WindowHandle*>(data);
    if (!std::exchange(window.drop_requested, false))
        return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    // Only files on this machine: the page prepares them by path.
    auto paths = tlx_core::Json::array();
    char** uris = gtk_selection_data_get_uris(selection);
    for (char** uri = uris; uri && *uri; ++uri) {
        if (char* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
            paths.push_back(std::string(path));
            g_free(path);
        }
    }
    g_strfreev(uris);
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    auto payload = at(x, y);
    payload["paths"] = std::move(paths);
    window.app.deliver_to(window, kDragDrop, tlx_core::compact(payload));
}

} // namespace tarnell_platform
