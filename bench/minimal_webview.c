/* The yardstick for the shell's start-up benchmark: one GTK window with one WebKitGTK view that
 * shows one static page, nothing else. With --like-program its web context is made as the program
 * makes its own: ephemeral (nothing kept on disk) and with the web process in its sandbox. */
#include <string.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tarnell</title>"
    "<style>body { font: 15px system-ui, sans-serif; margin: 3em; color: #222; background: #fafafa; }</style>"
    "</head><body><h1>Tarnell</h1><p id=\"status\">The interface is starting.</p></body></html>";

int main(int argc, char **argv)
{
    gboolean like_program = argc > 1 && strcmp(argv[1], "--like-program") == 0;
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tarnell");
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
    GtkWidget *view;
    if (like_program) {
        WebKitWebContext *context = webkit_web_context_new_ephemeral();
        webkit_web_context_set_sandbox_enabled(context, TRUE);
        view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
        g_object_unref(context);
    } else {
        view = webkit_web_view_new();
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
