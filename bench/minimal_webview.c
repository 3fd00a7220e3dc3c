/* The yardstick for the shell's start-up benchmark: one GTK window with one WebKitGTK view that
 * shows one static page, nothing else. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tarnell</title>"
    "<style>body { font: 15px system-ui, sans-serif; margin: 3em; color: #222; background: #fafafa; }</style>"
    "</head><body><h1>Tarnell</h1><p id=\"status\">The interface is starting.</p></body></html>";

int main(int argc, char **argv)
{
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tarnell");
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
    GtkWidget *view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
