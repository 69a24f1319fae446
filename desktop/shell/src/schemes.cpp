/*
 * Registers two URL schemes on the web context. "app" serves the embedded page files, inflated,
 * with the configured Content-Security-Policy on every reply including 404s. "asset" serves files
 * below the asset root through answer_asset_request, honouring a Range header. finish builds each
 * response and takes ownership of its body stream and headers, and both schemes are marked secure
 * and CORS-enabled.
 */
#include "schemes.hpp"

#include <gio/gunixinputstream.h>
#include <unistd.h>

#include <string_view>

#include "asset_response.hpp"
#include "embedded_files.hpp"

namespace tavelin::shell {

namespace {

// g_bytes_new copies the text, so the stream does not depend on the string's lifetime.
GInputStream* text_stream(const std::string& text) {
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    return s;
}

// Consumes `body` and `headers`: the headers go to the response and the body reference is dropped
// once the response holds it.
void finish(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, int status, const char* reason,
            const std::string& content_type, SoupMessageHeaders* headers) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // Set both on the response and in the header set, since the headers are applied to the
    // response next.
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
}

void serve_app(WebKitURISchemeRequest* request, gpointer data) {
    const auto& config = *static_cast<const SchemeConfig*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    // Both the bare origin and "/" load the page's entry file.
    if (path.empty() || path == "/") path = "/index.html";
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Added before the lookup so the 404 reply carries the policy too.
    soup_message_headers_replace(headers, "Content-Security-Policy", config.content_security_policy.c_str());
    const EmbeddedFile* file = find_file(config.files, path);
    // A file that fails to inflate is answered like a missing one.
    auto body = file ? decompress(*file) : Result<std::string>(Error("not found"));
    if (!body) {
        std::string text = "Not found: " + path + "\n";
        finish(request, text_stream(text), static_cast<gint64>(text.size()), 404, "Not Found",
               "text/plain; charset=utf-8", headers);
        return;
    }
    finish(request, text_stream(*body), static_cast<gint64>(body->size()), 200, "OK", content_type_for(path), headers);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto& config = *static_cast<const SchemeConfig*>(data);
    std::optional<std::string_view> range;
    // Only the Range header is read; answer_asset_request decides the status, slice and type from
    // it.
    if (SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request)) {
        if (const char* r = soup_message_headers_get_one(in, "Range")) range = r;
    }
    AssetResponse answer = answer_asset_request(config.asset_root, webkit_uri_scheme_request_get_uri(request), range);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Sent on every asset reply, errors included, so the media player knows it may ask for byte
    // ranges.
    soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
    if (!answer.content_range.empty())
        soup_message_headers_replace(headers, "Content-Range", answer.content_range.c_str());
    // No descriptor means an error reply, whose reason also serves as its body.
    if (answer.fd < 0) {
        std::string text = answer.reason + "\n";
        finish(request, text_stream(text), static_cast<gint64>(text.size()), answer.status, answer.reason.c_str(),
               answer.content_type, headers);
        return;
    }
    soup_message_headers_replace(headers, "Content-Length", std::to_string(answer.length).c_str());
    GInputStream* body = nullptr;
    if (answer.status == 206) {
        // The response length does not stop the reader, so the body holds exactly the slice.
        std::string slice(answer.length, '\0');
        std::uint64_t got = 0;
        while (got < answer.length) {
            ssize_t n =
                ::pread(answer.fd, slice.data() + got, answer.length - got, static_cast<off_t>(answer.offset + got));
            // An error or end of file stops the loop; the body then holds only the bytes read.
            if (n <= 0) break;
            got += static_cast<std::uint64_t>(n);
        }
        ::close(answer.fd);
        slice.resize(got);
        body = text_stream(slice);
    } else {
        // A full reply streams straight from the descriptor, and the stream closes it when done.
        body = g_unix_input_stream_new(answer.fd, TRUE);
    }
    finish(request, body, static_cast<gint64>(answer.length), answer.status, answer.reason.c_str(), answer.content_type,
           headers);
}

}  // namespace

// Each handler keeps a raw pointer to `config` and no destroy notify is given, so the config must
// outlive the context; the const_cast only fits it into the gpointer slot.
void register_schemes(WebKitWebContext* context, const SchemeConfig& config) {
    auto* data = const_cast<SchemeConfig*>(&config);
    webkit_web_context_register_uri_scheme(context, "app", serve_app, data, nullptr);
    webkit_web_context_register_uri_scheme(context, "asset", serve_asset, data, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Both schemes are secure and CORS-enabled so the page can fetch from one scheme to the other.
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");
}

}  // namespace tavelin::shell
