/*
 * Serves the embedded interface files on the app scheme. register_app_scheme hands serve_cb the
 * assets as its data pointer. For each request, serve_cb checks the origin, looks up the path, and
 * answers with the file's bytes, its content type and, for HTML pages, a Content-Security-Policy
 * built from that page's digests.
 */
#include "platform/gtk/app_scheme.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/content_policy.h"

namespace vestrion {
namespace {

constexpr const char* kScheme = "app";

void finish_not_found(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_cb(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const EmbeddedAssets*>(data);
  if (!is_own_uri(webkit_uri_scheme_request_get_uri(request))) return finish_not_found(request, "unknown host");
  auto file = serve_request(assets, webkit_uri_scheme_request_get_path(request));
  if (!file) return finish_not_found(request, "not found");
  // The bytes move to the heap so the GBytes can own them; its free function deletes the vector
  // when the last reference is dropped.
  auto* bytes = new std::vector<uint8_t>(std::move(file->bytes));
  GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
  // Pages carry the policy that lets only our own scripts run; the response takes the headers.
  if (file->content_type.starts_with("text/html")) {
    // Only HTML responses carry the policy header; other files get a content type alone.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string policy = content_security_policy(assets.digests_for_page(file->path));
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop this function's own references once the request has been finished with the
  // response.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

bool is_own_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string_view origin(kAppOrigin);
  return u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/');
}

void register_app_scheme(WebKitWebContext* web, const EmbeddedAssets& assets) {
  // The const_cast exists only for the gpointer parameter; with no destroy notify, the assets are
  // never freed through the scheme.
  webkit_web_context_register_uri_scheme(web, kScheme, serve_cb, const_cast<EmbeddedAssets*>(&assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace vestrion
