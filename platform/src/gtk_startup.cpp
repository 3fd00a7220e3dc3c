// The start-up timeline: from the process's start through the main window, its page's arrival and
// first paint to the page's load, logged once as one line (the start-up benchmark reads it).
#include "gtk_app.hpp"

namespace tarnell_platform {

using namespace gtk_shell;

namespace {

// WebKitGTK has no signal for a page's first paint; the page's paint timing has it. Injected at
// document start, before the interface's own code, into the main window's own origin only.
constexpr char const* kPaintProbe = R"JS((() => {
  if (location.protocol !== 'app:' || location.host !== 'localhost') return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.startup;
  if (!channel || typeof PerformanceObserver !== 'function') return;
  const observer = new PerformanceObserver((list) => {
    const paint = list.getEntries().find((entry) => entry.name === 'first-contentful-paint');
    if (!paint) return;
    observer.disconnect();
    channel.postMessage(JSON.stringify({ first_paint_unix_ms: performance.timeOrigin + paint.startTime }));
  });
  observer.observe({ type: 'paint', buffered: true });
})();)JS";

} // namespace

void GtkApp::mark_startup(detail::StartupStep step, double at_ms)
{
    m_startup.mark(step, at_ms);
    if (auto report = m_startup.take_report())
        kLog.info("{}", *report);
}

void GtkApp::watch_startup(WindowHandle& window, WebKitUserContentManager* content)
{
    webkit_user_content_manager_register_script_message_handler(content, kStartupHandler);
    g_signal_connect(content, "script-message-received::startup", G_CALLBACK(&GtkApp::on_startup_message), &window);
    char const* allow[] = { "app://localhost/*", nullptr };
    auto* script = webkit_user_script_new(kPaintProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

void GtkApp::on_startup_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto* window = static_cast<WindowHandle*>(data);
    char const* uri = window->view ? webkit_web_view_get_uri(window->view) : nullptr;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!uri || !is_own_origin(uri) || !jsc_value_is_string(value))
        return;
    char* text = jsc_value_to_string(value);
    auto const message = tlx_core::Json::parse(text, nullptr, false);
    g_free(text);
    if (!message.is_object())
        return;
    auto const painted = message.find("first_paint_unix_ms");
    if (painted == message.end() || !painted->is_number())
        return;
    window->app.mark_startup(detail::StartupStep::Painted, detail::boot_ms_of_unix_ms(painted->get<double>()));
}

void GtkApp::on_main_window_mapped(GtkWidget*, gpointer data)
{
    static_cast<GtkApp*>(data)->mark_startup(detail::StartupStep::Shown);
}

} // namespace tarnell_platform
