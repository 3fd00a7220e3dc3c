// WebDriver automation of the main window, for the end-to-end test program only.
#include "gtk_app.hpp"

#include <cstdio>

namespace tarnell_platform {

using namespace gtk_shell;

// Runs when a WebDriver session starts. It labels the session with the configured product name and
// version, then answers the session's later requests for a view through on_automation_create_view.
void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
{
    auto* self = static_cast<GtkApp*>(data);
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->m_config.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // A version that does not fully match three dotted numbers leaves the unread parts at zero, so
    // "2.4" is reported as 2.4.0.
    std::sscanf(self->m_config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_create_view), self);
}

WebKitWebView* GtkApp::on_automation_create_view(WebKitAutomationSession*, gpointer data)
{
    auto* self = static_cast<GtkApp*>(data);
    // Hands the session the first window in m_windows order that still has a view, and null when
    // no window has one.
    for (auto& window : self->m_windows) {
        if (window->view)
            return window->view;
    }
    return nullptr;
}

} // namespace tarnell_platform
