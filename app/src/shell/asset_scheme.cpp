/*
 * Answers the page's requests for its own scheme from the assets embedded in the program. WebKit
 * calls serve for each request; it looks up the asset, decompresses it and hands the body to
 * finish, which builds the response. register_asset_scheme has to run on the context before a page
 * of that scheme is loaded.
 */
#include "glintrove/app/shell/asset_scheme.h"

#include <libsoup/soup.h>

#include <string>

#include "glintrove/app/shell/asset_store.h"
#include "glintrove/app/shell/opener_rules.h"

namespace glintrove::app::shell {

namespace {

// The body moves to the heap and belongs to the GBytes, whose free function deletes it with the
// last reference. WebKit can therefore go on reading the stream after this function returns.
void finish(WebKitURISchemeRequest* request, guint status, const char* mime_type, std::string body) {
  auto* bytes = new std::string(std::move(body));
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime_type);
  // The headers replace what set_content_type said, so the type goes in here too: a module script
  // without it is refused.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime_type);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(PAGE_ORIGIN).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the references made here; the objects that still need the response, stream or
  // bytes hold their own.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// A null path is looked up as "/", which find_asset maps to the index page. A failed decompression
// answers with status 500 and the error text as its body.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = find_asset(embedded_assets(), path != nullptr ? path : "/");
  if (asset == nullptr) {
    finish(request, SOUP_STATUS_NOT_FOUND, "text/plain; charset=utf-8", "Not found");
    return;
  }
  auto body = decompress_asset(*asset);
  if (!body) {
    finish(request, SOUP_STATUS_INTERNAL_SERVER_ERROR, "text/plain; charset=utf-8", body.error());
    return;
  }
  finish(request, SOUP_STATUS_OK, std::string(asset->mime_type).c_str(), std::move(*body));
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  const std::string scheme(PAGE_SCHEME);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure keeps WebKit from treating the scheme as insecure content; CORS enabled lets
  // cross-origin requests reach it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace glintrove::app::shell
