/* The yardstick for the shell's start-up benchmark: one GTK window with one WebKitGTK view that
 * shows one static page, nothing else. With --like-program its web context is made as the program
 * makes its own: ephemeral (nothing kept on disk) and with the web process in its sandbox.
 *
 * Like the program it writes its start-up timeline to the standard error stream once the page has
 * painted and loaded, in the program's words, so the benchmark can set the two side by side. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tarnell</title>"
    "<style>body { font: 15px system-ui, sans-serif; margin: 3em; color: #222; background: #fafafa; }</style>"
    "</head><body><h1>Tarnell</h1><p id=\"status\">The interface is starting.</p></body></html>";

/* The page's first contentful paint, posted once as wall-clock milliseconds (as the program's probe). */
static const char paint_probe[] =
    "new PerformanceObserver((list, observer) => {"
    "  const paint = list.getEntries().find((entry) => entry.name === 'first-contentful-paint');"
    "  if (!paint) return;"
    "  observer.disconnect();"
    "  window.webkit.messageHandlers.startup.postMessage(String(performance.timeOrigin + paint.startTime));"
    "}).observe({ type: 'paint', buffered: true });";

enum { DISPLAY, WINDOW, COMMITTED, PAINTED, LOADED, STEPS };
static const char *const labels[STEPS] = { "display", "window", "page committed", "first paint", "page loaded" };
static double at[STEPS];
static double start_ms;

static double clock_ms(clockid_t clock)
{
    struct timespec now;
    clock_gettime(clock, &now);
    return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

/* The process's start on CLOCK_BOOTTIME, from field 22 of /proc/self/stat (in clock ticks). */
static double process_start_ms(void)
{
    char stat[1024] = { 0 };
    FILE *file = fopen("/proc/self/stat", "r");
    if (!file)
        return clock_ms(CLOCK_BOOTTIME);
    size_t length = fread(stat, 1, sizeof stat - 1, file);
    fclose(file);
    stat[length] = '\0';
    char *field = strrchr(stat, ')');
    for (int number = 2; field && number < 22; ++number)
        field = strchr(field + 1, ' ');
    if (!field)
        return clock_ms(CLOCK_BOOTTIME);
    return (double)strtoull(field + 1, NULL, 10) * 1e3 / (double)sysconf(_SC_CLK_TCK);
}

static void mark(int step, double when)
{
    if (at[step] != 0)
        return;
    at[step] = when;
    if (at[PAINTED] == 0 || at[LOADED] == 0)
        return;
    fprintf(stderr, "Start-up in ms after the process started:");
    for (int i = 0; i < STEPS; ++i)
        fprintf(stderr, "%s %s %.0f", i == 0 ? "" : ",", labels[i], at[i] - start_ms);
    fprintf(stderr, "\n");
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data)
{
    (void)view;
    (void)data;
    if (event == WEBKIT_LOAD_COMMITTED)
        mark(COMMITTED, clock_ms(CLOCK_BOOTTIME));
    else if (event == WEBKIT_LOAD_FINISHED)
        mark(LOADED, clock_ms(CLOCK_BOOTTIME));
}

static void on_paint(WebKitUserContentManager *content, WebKitJavascriptResult *result, gpointer data)
{
    (void)content;
    (void)data;
    char *text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    double unix_ms = strtod(text, NULL);
    g_free(text);
    mark(PAINTED, clock_ms(CLOCK_BOOTTIME) - (clock_ms(CLOCK_REALTIME) - unix_ms));
}

int main(int argc, char **argv)
{
    start_ms = process_start_ms();
    gboolean like_program = argc > 1 && strcmp(argv[1], "--like-program") == 0;
    gtk_init(&argc, &argv);
    mark(DISPLAY, clock_ms(CLOCK_BOOTTIME));
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tarnell");
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);

    WebKitUserContentManager *content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "startup");
    g_signal_connect(content, "script-message-received::startup", G_CALLBACK(on_paint), NULL);
    WebKitUserScript *probe = webkit_user_script_new(paint_probe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);

    WebKitWebContext *context = NULL;
    if (like_program) {
        context = webkit_web_context_new_ephemeral();
        webkit_web_context_set_sandbox_enabled(context, TRUE);
    }
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                              context ? "web-context" : NULL, context, NULL));
    g_object_unref(content);
    if (context)
        g_object_unref(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
    mark(WINDOW, clock_ms(CLOCK_BOOTTIME));
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
