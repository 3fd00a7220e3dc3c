// The page's script bridge: command calls in, answers and events out.
#include "gtk_app.hpp"

#include <algorithm>

#include <tarnell_platform/opener.hpp>
#include <tlx_core/text.hpp>

namespace tarnell_platform {

using namespace gtk_shell;

// The payload is turned into compact JSON here. Delivery to the listening windows runs later on
// the main loop through post_main.
void GtkApp::emit(std::string_view event, tlx_core::Json payload)
{
    post_main([this, name = std::string(event), json = tlx_core::compact(payload)] { deliver_event(name, json); });
}

void GtkApp::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    // data is the WindowHandle passed when the handler was connected. A message whose value is not
    // a string is dropped with no answer.
    auto* handle = static_cast<WindowHandle*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value))
        return;
    char* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    handle->app.on_message(*handle, message);
}

// Checks the caller's origin and the message shape, then builds the payload. It routes the call to
// the built-in plugin services or to the application's handler, along with a responder that
// carries the answer back to this window.
void GtkApp::on_message(WindowHandle& window, std::string const& text)
{
    // Only the window's own document may call: a page from anywhere else never gets here,
    // as navigation away from the embedded origin is refused, but the check costs nothing.
    char const* uri = window.view ? webkit_web_view_get_uri(window.view) : nullptr;
    if (!uri || !is_own_origin(uri)) {
        kLog.warn("refused a command call from {}", uri ? uri : "an unnamed page");
        return;
    }
    // Parsing does not throw here: malformed text comes back as a discarded value and is dropped
    // by the check below.
    auto message = tlx_core::Json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return;
    auto id = message.find("id");
    auto command = message.find("cmd");
    // A call needs an unsigned, nonzero id and a string cmd. Anything else is dropped without any
    // answer to the page.
    if (id == message.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0 || command == message.end()
        || !command->is_string())
        return;
    auto call_id = id->get<std::uint64_t>();
    auto name = command->get<std::string>();

    Payload payload = tlx_core::Json::object();
    // A "bytes" key wins over "args". Each element must be an unsigned number no greater than 255,
    // so [0, 255] gives two bytes, while [256] or [-1] drops the whole call. With neither key, the
    // payload stays an empty object.
    if (auto bytes = message.find("bytes"); bytes != message.end()) {
        if (!bytes->is_array())
            return;
        Bytes buffer;
        for (auto const& byte : *bytes) {
            if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 0xFF)
                return;
            buffer.push_back(byte.get<std::uint8_t>());
        }
        payload = std::move(buffer);
    } else if (auto args = message.find("args"); args != message.end()) {
        payload = std::move(*args);
    }

    // The generation captured now is compared again on the main loop when the answer arrives. If
    // the window's generation has changed or its view is gone, the answer is discarded.
    auto generation = window.generation;
    auto responder = std::make_shared<Responder>([this, &window, generation, call_id](bool ok, std::string answer) {
        post_main([this, &window, generation, call_id, ok, answer = std::move(answer)] {
            if (window.generation != generation || !window.view)
                return;
            // answer is inserted into the script verbatim, so it must already be a valid script
            // expression. ok prints as true or false.
            evaluate(window, fmt::format("window.__TARNELL__&&window.__TARNELL__.__resolve({},{},{})", call_id, ok, answer));
        });
    });

    if (name.starts_with("plugin:")) {
        handle_plugin_call(window, name, payload, responder);
        return;
    }
    Invoke call { name, std::move(payload), std::static_pointer_cast<AppHandle>(shared_from_this()), responder };
    // A missing handler, or one that returns false, answers the call with command_not_found.
    if (!m_handler || !m_handler(call))
        responder->reject(command_not_found(name));
}

namespace {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view message)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

/// The argument's value when it has the wanted JSON type, else the refusal to answer with.
template <typename T>
std::expected<T, std::string> argument(tlx_core::Json const& args, std::string_view command, std::string_view key)
{
    auto found = args.find(key);
    if (found == args.end())
        return std::unexpected(invalid_args(command, key, fmt::format("missing required key {}", key)));
    // Only two cases exist: bool checks for a JSON boolean, and every other T takes the string
    // branch.
    if constexpr (std::is_same_v<T, bool>) {
        if (found->is_boolean())
            return found->get<bool>();
        return std::unexpected(invalid_args(command, key, fmt::format("invalid type: {}, expected a boolean", found->type_name())));
    } else {
        if (found->is_string())
            return found->get<std::string>();
        return std::unexpected(invalid_args(command, key, fmt::format("invalid type: {}, expected a string", found->type_name())));
    }
}

} // namespace

std::span<GtkApp::ServiceEntry const> GtkApp::services()
{
    // In name order; a new service is one row here and its handler.
    static constexpr ServiceEntry kServices[] = {
        { "plugin:dialog|open", &GtkApp::serve_open_dialog },
        { "plugin:event|listen", &GtkApp::serve_listen },
        { "plugin:event|unlisten", &GtkApp::serve_unlisten },
        { "plugin:opener|open_url", &GtkApp::serve_open_url },
        { "plugin:window|set_always_on_top", &GtkApp::serve_keep_above },
    };
    // The table is static, so the returned span stays valid for the whole program.
    return kServices;
}

std::vector<std::string_view> shell_service_names()
{
    std::vector<std::string_view> names;
    for (auto const& service : GtkApp::services())
        names.push_back(service.name);
    // Sorted here so the list is in name order whatever order the table rows are in.
    std::ranges::sort(names);
    return names;
}

void GtkApp::handle_plugin_call(WindowHandle& window, std::string const& name, Payload const& payload,
                        std::shared_ptr<Responder> const& responder)
{
    // The access test runs before the lookup. A refused name is therefore rejected with the test's
    // own error, even when no service of that name exists.
    if (m_config.plugin_access) {
        if (auto allowed = m_config.plugin_access(window.config.label, name); !allowed) {
            responder->reject(allowed.error());
            return;
        }
    }
    auto const services = GtkApp::services();
    // The match is exact on the full name, including the "plugin:" prefix and the part after the
    // pipe.
    auto service = std::ranges::find(services, std::string_view(name), &ServiceEntry::name);
    if (service == services.end()) {
        responder->reject(command_not_found(name));
        return;
    }
    // A raw byte payload or a non-object names no key: every argument then counts as missing.
    static tlx_core::Json const kNoArguments = tlx_core::Json::object();
    auto const* args = std::get_if<tlx_core::Json>(&payload);
    (this->*service->serve)(window, args && args->is_object() ? *args : kNoArguments, responder);
}

void GtkApp::serve_listen(WindowHandle& window, tlx_core::Json const& args, std::shared_ptr<Responder> const& responder)
{
    auto event = argument<std::string>(args, "plugin:event|listen", "event");
    if (!event)
        return responder->reject(event.error());
    // Listening is kept per window as a set, so listening twice leaves one entry and a single
    // unlisten removes it. Held events of this name are released on a later pass of the main loop.
    window.listened.insert(*event);
    responder->resolve(nullptr);
    post_main([this, &window, name = *event] { release_held(window, name); });
}

void GtkApp::serve_unlisten(WindowHandle& window, tlx_core::Json const& args, std::shared_ptr<Responder> const& responder)
{
    auto event = argument<std::string>(args, "plugin:event|unlisten", "event");
    if (!event)
        return responder->reject(event.error());
    window.listened.erase(*event);
    responder->resolve(nullptr);
}

void GtkApp::serve_open_url(WindowHandle&, tlx_core::Json const& args, std::shared_ptr<Responder> const& responder)
{
    constexpr std::string_view kCommand = "plugin:opener|open_url";
    auto url = argument<std::string>(args, kCommand, "url");
    if (!url)
        return responder->reject(url.error());
    std::optional<std::string> with;
    // "with" may be absent or null. If it is present but not a string, the call is rejected.
    if (auto named = args.find("with"); named != args.end() && !named->is_null()) {
        auto program = argument<std::string>(args, kCommand, "with");
        if (!program)
            return responder->reject(program.error());
        with = *program;
    }
    // With no address test configured, every address is refused.
    if (!m_config.open_url_access)
        return responder->reject(fmt::format("no address test is set: {} is not opened", tlx_core::shorten(*url, tlx_core::kQuoteLimit)));
    if (auto allowed = m_config.open_url_access(*url, with); !allowed)
        return responder->reject(allowed.error());
    // GIO's default handler for the address's scheme, through the OpenURI portal when sandboxed;
    // the address is handed over as data, never run.
    if (auto opened = desktop_opener()->open_uri(*url); !opened)
        return responder->reject(opened.error());
    responder->resolve(nullptr);
}

void GtkApp::serve_keep_above(WindowHandle& window, tlx_core::Json const& args, std::shared_ptr<Responder> const& responder)
{
    auto value = argument<bool>(args, "plugin:window|set_always_on_top", "value");
    if (!value)
        return responder->reject(value.error());
    // A window that fails its alive check is answered with that error before the widget is
    // touched.
    if (auto alive = window.alive(); !alive)
        return responder->reject(alive.error());
    gtk_window_set_keep_above(GTK_WINDOW(window.widget), *value);
    responder->resolve(nullptr);
}

namespace {

std::string emit_script(std::string const& name, std::string const& json)
{
    // The name is quoted through js_string, but json is inserted as it stands, so it must be valid
    // JSON text.
    return fmt::format("window.__TARNELL__&&window.__TARNELL__.__emit({},{})", js_string(name), json);
}

} // namespace

// Returns true only when the window has a view and has listened for this name. That is the only
// case where a script is run or batched.
bool GtkApp::deliver_to(WindowHandle& window, std::string const& name, std::string const& json)
{
    if (!window.view || !window.listened.contains(name))
        return false;
    evaluate(window, emit_script(name, json));
    return true;
}

void GtkApp::deliver_event(std::string const& name, std::string const& json)
{
    bool delivered = false;
    for (auto& window : m_windows)
        delivered = deliver_to(*window, name, json) || delivered;
    // An event no window took is held only while m_holding is set. At most kHeldEventLimit are
    // kept, and the oldest is dropped first.
    if (!delivered && m_holding) {
        m_held.emplace_back(name, json);
        if (m_held.size() > kHeldEventLimit)
            m_held.pop_front();
    }
}

void GtkApp::release_held(WindowHandle& window, std::string const& name)
{
    // Each held event with this name is emitted in arrival order and then removed, even when the
    // view is gone. Held events of other names stay.
    for (auto it = m_held.begin(); it != m_held.end();) {
        if (it->first != name) {
            ++it;
            continue;
        }
        if (window.view)
            evaluate(window, emit_script(name, it->second));
        it = m_held.erase(it);
    }
}

void GtkApp::evaluate(WindowHandle& window, std::string const& script)
{
    // Outside batching, a script runs at once. While batching, scripts gather in window.batch
    // until flush_scripts runs them.
    if (!window.app.m_batching) {
        run_script(window, script);
        return;
    }
    // A burst of keyboard reports becomes one script run per pass of the main loop instead of one
    // per event, so the web process is never handed more runs than it can take. Each call keeps
    // its own try, so one failing listener does not swallow the calls after it.
    window.batch += "try{";
    window.batch += script;
    window.batch += "}catch(e){console.error(e)}\n";
}

void GtkApp::flush_scripts()
{
    for (auto& window : m_windows) {
        // The exchange empties the batch even when the view is gone, so scripts queued for a
        // missing view are dropped.
        auto batch = std::exchange(window->batch, {});
        if (!batch.empty() && window->view)
            run_script(*window, batch);
    }
}

void GtkApp::run_script(WindowHandle& window, std::string const& script)
{
    // No cancellable and no callback are passed, so the script's result and errors are not
    // observed here.
    webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

} // namespace tarnell_platform
