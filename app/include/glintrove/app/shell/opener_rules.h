#pragma once
// Which addresses and paths the window hands to the desktop, and which addresses the page itself may be
// shown from. Pure checks; opener.cpp and window.cpp do the launching and the navigation decisions.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace glintrove::app::shell {

// The origin the embedded page is served from.
inline constexpr std::string_view PAGE_SCHEME = "app";
inline constexpr std::string_view PAGE_ORIGIN = "app://localhost";
inline constexpr std::string_view PAGE_URL = "app://localhost/index.html";

// A web page the opener may show in the default browser: an https URL with a host, nothing else. Gives
// the URL back unchanged, or a rejection text that names it.
[[nodiscard]] std::expected<std::string, std::string> checked_web_url(std::string_view url);

// GLINTROVE_DEV_URL: the page's development server, an http or https URL on this machine (localhost,
// 127.0.0.1 or [::1]).
[[nodiscard]] std::expected<std::string, std::string> checked_dev_server_url(std::string_view url);

// Whether `uri` has the same scheme, host and port as `origin` (a URL whose path is ignored). Used to
// keep the view on the page's own origin.
[[nodiscard]] bool same_origin(std::string_view uri, std::string_view origin);

// A file or folder the opener may reveal in the file manager: an absolute path that exists.
[[nodiscard]] std::expected<std::filesystem::path, std::string> checked_reveal_path(std::string_view path);

}  // namespace glintrove::app::shell
