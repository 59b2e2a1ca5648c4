/*
 * Decides which addresses and paths may be opened, shown or treated as the page's own. The URL
 * checks share parse, which yields null for anything but an absolute URL, and compare scheme and
 * host in lower case. An accepted URL is returned exactly as it was given, not normalised.
 */
#include "glintrove/app/shell/opener_rules.h"

#include <glib.h>

#include <memory>

namespace glintrove::app::shell {

namespace {

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

// An absolute URL, or nullptr. Spaces and control characters are refused here: GLib's parser lets them
// through, and a URL that goes to another program must not carry them.
UriPtr parse(std::string_view text) {
  for (const char c : text) {
    // The cast keeps UTF-8 bytes, which are negative where char is signed, from counting as
    // control characters. An embedded NUL is refused too, so c_str() below cannot cut the text
    // short.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return nullptr;
  }
  return UriPtr(g_uri_parse(std::string(text).c_str(), G_URI_FLAGS_NONE, nullptr));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = g_ascii_tolower(c);
  return out;
}

// An empty result stands for a URL without a host, such as about:blank.
std::string host_of(GUri* uri) { return g_uri_get_host(uri) == nullptr ? "" : lower(g_uri_get_host(uri)); }

}  // namespace

std::expected<std::string, std::string> checked_web_url(std::string_view url) {
  const auto refused = [&] {
    return std::unexpected("Only https web addresses with a host name can be opened, not \"" + std::string(url) +
                           "\".");
  };
  const UriPtr uri = parse(url);
  if (!uri || lower(g_uri_get_scheme(uri.get())) != "https" || host_of(uri.get()).empty()) return refused();
  return std::string(url);
}

std::expected<std::string, std::string> checked_dev_server_url(std::string_view url) {
  const UriPtr uri = parse(url);
  if (uri) {
    const std::string scheme = lower(g_uri_get_scheme(uri.get()));
    const std::string host = host_of(uri.get());
    // The host is compared whole, so localhost.example.com does not pass. GLib gives an IPv6 host
    // without its brackets, hence the bare ::1.
    if ((scheme == "http" || scheme == "https") && (host == "localhost" || host == "127.0.0.1" || host == "::1")) {
      return std::string(url);
    }
  }
  return std::unexpected("GLINTROVE_DEV_URL must be an http:// or https:// address on localhost, not \"" +
                         std::string(url) + "\"");
}

bool same_origin(std::string_view uri_text, std::string_view origin_text) {
  const UriPtr uri = parse(uri_text);
  const UriPtr origin = parse(origin_text);
  if (!uri || !origin) return false;
  const std::string scheme = lower(g_uri_get_scheme(uri.get()));
  if (scheme != lower(g_uri_get_scheme(origin.get()))) return false;
  if (host_of(uri.get()) != host_of(origin.get())) return false;
  // A missing port means the scheme's default one for both sides.
  const auto port = [](GUri* u, const std::string& s) {
    const int p = g_uri_get_port(u);
    if (p != -1) return p;
    return s == "https" ? 443 : s == "http" ? 80 : -1;
  };
  return port(uri.get(), scheme) == port(origin.get(), scheme);
}

std::expected<std::filesystem::path, std::string> checked_reveal_path(std::string_view text) {
  const std::filesystem::path path(text);
  if (text.empty() || !path.is_absolute()) {
    return std::unexpected("Cannot show \"" + std::string(text) +
                           "\" in the file manager: it is not an absolute path.");
  }
  // With an error code exists does not throw; a path that cannot be examined gives false and is
  // refused as well.
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    return std::unexpected("Cannot show \"" + std::string(text) + "\" in the file manager: it does not exist.");
  }
  return path;
}

}  // namespace glintrove::app::shell
