// Serving the embedded interface and the local files the page may show over custom URI schemes.
#include "gtk_app.hpp"

namespace tarnell_platform {

using namespace gtk_shell;

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* self = static_cast<GtkApp*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<Asset> asset;
    bool const page = std::string_view(webkit_uri_scheme_request_get_scheme(request)) == kScheme;
    if (page && is_own_origin(uri) && self->m_config.assets)
        asset = self->m_config.assets(webkit_uri_scheme_request_get_path(request));
    else if (!page && uri.starts_with(kLocalFileOrigin) && self->m_config.local_files)
        asset = self->m_config.local_files(webkit_uri_scheme_request_get_path(request));
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s was not found", std::string(uri).c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    // The header set below replaces everything the response carries, the type given to
    // set_content_type included: with nosniff and no type WebKit applies no stylesheet.
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", asset->content_type.c_str());
    if (page && !self->m_config.content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", self->m_config.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

} // namespace tarnell_platform
