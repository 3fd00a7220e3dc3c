// One instance per session: a second start hands its command line to the first over the session bus.
#include "gtk_app.hpp"

#include <cstdio>

#include <unistd.h>

namespace tarnell_platform {

using namespace gtk_shell;

// Registers the configured identifier with GApplication. If another process already owns it, this
// process forwards its own arguments to that owner and ends with the status the owner returns, so
// the call never returns there. The only error returned is an invalid identifier.
std::expected<void, std::string> GtkApp::start_single_instance(SecondInstanceFn on_second)
{
    // Stored before registration so that the command-line handler already has the callback when a
    // hand-over arrives in the owning process.
    m_on_second = std::move(on_second);
    if (!g_application_id_is_valid(m_config.identifier.c_str()))
        return std::unexpected(fmt::format("{} is not a valid application id", m_config.identifier));
    m_single = g_application_new(m_config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(m_single, "command-line", G_CALLBACK(&GtkApp::on_command_line), this);
    GError* error = nullptr;
    if (!g_application_register(m_single, nullptr, &error)) {
        // Without a session bus every start runs on its own.
        kLog.warn("running without the single-instance hand-over: {}", error ? error->message : "unknown error");
        g_clear_error(&error);
        g_clear_object(&m_single);
        return {};
    }
    if (g_application_get_is_remote(m_single)) {
        std::vector<char*> argv;
        for (auto& argument : m_arguments)
            argv.push_back(argument.data());
        // The vector ends with a null pointer as C argv does, and the count passed excludes it:
        // three arguments give a vector of four and a count of 3.
        argv.push_back(nullptr);
        int status = g_application_run(m_single, static_cast<int>(argv.size() - 1), argv.data());
        // _exit skips the stdio flushing a normal exit does, so buffered output is flushed first
        // or it would be lost.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    return {};
}

// Runs in the owning process for each forwarded command line. The arguments are copied into
// strings before the GLib array is freed, and the 0 it returns becomes the exit status of the
// forwarding process.
int GtkApp::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data)
{
    auto* self = static_cast<GtkApp*>(data);
    int count = 0;
    char** argv = g_application_command_line_get_arguments(command_line, &count);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i)
        arguments.emplace_back(argv[i]);
    g_strfreev(argv);
    char const* directory = g_application_command_line_get_cwd(command_line);
    if (self->m_on_second)
        self->m_on_second(arguments, directory ? directory : "");
    return 0;
}

} // namespace tarnell_platform
