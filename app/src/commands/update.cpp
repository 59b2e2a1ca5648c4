/*
 * Downloads a JSON manifest over HTTPS with libcurl and reports whether it names a newer version
 * than the installed one. check_for_updates configures a fresh handle, gathers the body and reason
 * phrase through two callbacks, and turns transport and HTTP errors into messages. The body then
 * goes to read_update_manifest, which needs no network and does the version comparison. Versions
 * are compared as lists of numbers, so anything after a hyphen or plus sign has no effect.
 */
#include "glintrove/app/commands/update.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <future>
#include <memory>
#include <mutex>

#include "glintrove/app/lib/config.h"
#include "glintrove/common/utf8.h"

namespace glintrove::app {

namespace {

// Frees the handle on every way out of check_for_updates; unique_ptr does not call it for a null
// handle.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Global set-up has to come before other curl use, and call_once makes threads that arrive
// together wait until it is done.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Filled by on_body and on_header during the transfer, so it must live until curl_easy_perform
// returns.
struct Response {
  std::string body;
  std::string reason;  // reason phrase of the last status line, when the server sent one
};

// Curl hands over the body in pieces that are not null-terminated, hence the explicit length.
// Returning any other count than the one received would make curl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Response*>(user)->body.append(data, size * count);
  return size * count;
}

// Runs for each header line, including those of redirect responses, so the last status line
// decides the reason.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n": the text after the code, if any.
    auto& reason = static_cast<Response*>(user)->reason;
    // Cleared first, so that a redirect's phrase does not survive when the final status line has
    // none.
    reason.clear();
    const auto first = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the phrase starts at 13. Without
    // a second space the reason stays empty.
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) {
      std::string_view rest = line.substr(second + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
      reason = rest;
    }
  }
  return size * count;
}

// Fallback for responses without a phrase, as is usual with HTTP/2. An empty result tells
// status_description to print the code alone.
std::string_view canonical_reason(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return {};
  }
}

// Expects a status from 400 to 599, which the caller checks; anything below 500 is called a client
// error. A 404 without a phrase gives "HTTP status client error (404 Not Found) for url (...)".
std::string status_description(long status, const std::string& reason, const std::string& url) {
  const std::string_view kind = status < 500 ? "client error" : "server error";
  std::string_view phrase = reason.empty() ? canonical_reason(status) : std::string_view(reason);
  if (phrase.empty()) return fmt::format("HTTP status {} ({}) for url ({})", kind, status, url);
  return fmt::format("HTTP status {} ({} {}) for url ({})", kind, status, phrase, url);
}

// The detail is the text from curl's error buffer. It is dropped when empty or equal to the
// general text, so the message does not repeat itself.
std::string curl_error(CURLcode code, const char* detail) {
  const std::string_view text = curl_easy_strerror(code);
  if (detail == nullptr || *detail == '\0' || text == detail) return std::string(text);
  return fmt::format("{}: {}", text, detail);
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Works by code point because spaces such as U+3000 take several bytes. The loop relies on
// decode_utf8 moving `i` past what it read; `begin` and `end` are byte offsets.
std::string trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-space code point
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = common::decode_utf8(text, i);
    if (!is_unicode_space(cp)) {
      if (!seen) begin = start;
      seen = true;
      // Moves only past non-space characters, so inner spaces are kept and trailing ones cut: "
      // 1.2 " gives begin 1 and end 4.
      end = i;
    }
  }
  if (!seen) return {};
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::uint32_t> parse_version(std::string_view text) {
  // "1.4.0-beta.2+7" is cut to "1.4.0"; otherwise the 2 and 7 would count as further version
  // numbers. When the sign is absent, find returns npos and substr keeps the whole text.
  text = text.substr(0, text.find('-'));
  text = text.substr(0, text.find('+'));
  std::vector<std::uint32_t> numbers;
  std::size_t i = 0;
  while (i < text.size()) {
    // Any non-digit only separates numbers, so "v1.2" gives 1 and 2.
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // After an overflow the value stops growing, but the digits are still consumed so that the
      // run counts as one number. Before each step the value fits 32 bits, so the multiplication
      // cannot overflow 64.
      if (!overflow) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (value > 0xFFFFFFFFu) overflow = true;
      }
      ++i;
    }
    // A number too large for 32 bits, such as 4294967296, becomes 0 but keeps its place, so later
    // numbers do not shift.
    numbers.push_back(overflow ? 0u : static_cast<std::uint32_t>(value));
  }
  return numbers;
}

// Missing numbers count as 0, so "1.2" equals "1.2.0". Parts compare as numbers, not text: "1.10"
// is greater than "1.9".
std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto left = parse_version(a);
  const auto right = parse_version(b);
  const std::size_t length = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint32_t x = i < left.size() ? left[i] : 0;
    const std::uint32_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

// The timeout limits the whole transfer, redirects included. Without a ca_file, curl keeps its
// default certificate settings.
UpdateCheckSettings default_update_check_settings() {
  return UpdateCheckSettings{
      .manifest_url = std::string(config::update_manifest_url()),
      .installed_version = std::string(config::VERSION),
      .timeout = std::chrono::milliseconds(6000),
      .ca_file = std::nullopt,
  };
}

std::expected<UpdateCheckResult, std::string> read_update_manifest(std::string_view body,
                                                                   std::string_view installed_version) {
  auto manifest = read_json_text(body, update_manifest_from_json);
  if (!manifest) return std::unexpected("Update manifest could not be read: " + manifest.error());

  // Trimmed before the test, so a version made only of spaces is refused too.
  std::string latest = trim_unicode_space(manifest->latest_version);
  if (latest.empty()) return std::unexpected(std::string("Update manifest did not include a latest version."));

  UpdateCheckResult result;
  result.current_version = installed_version;
  // Must run before `latest` is moved from below. Only a strictly greater version counts; text
  // without digits parses to no numbers and so is never greater.
  result.update_available = compare_versions(latest, installed_version) == std::strong_ordering::greater;
  result.latest_version = std::move(latest);
  result.published_at = std::move(manifest->published_at);
  result.download_url = std::move(manifest->download_url);
  result.release_notes = std::move(manifest->release_notes);
  return result;
}

std::expected<UpdateCheckResult, std::string> check_for_updates(const UpdateCheckSettings& settings) {
  init_curl_once();
  const auto prepare_error = [](const std::string& why) {
    return std::unexpected("Could not prepare update client: " + why);
  };
  CurlHandle curl(curl_easy_init());
  if (!curl) return prepare_error("could not create an HTTP client");

  Response response;
  // Starts zeroed, so an empty first byte means curl has given no detail.
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  // Chained with && below, so the first option that fails ends the set-up. CURLOPT_NOSIGNAL
  // matters because the command runs this on a separate thread, where signal-based timeouts are
  // unsuitable.
  const auto check = [](CURLcode code) { return code == CURLE_OK; };
  // Only HTTPS, also across redirects: the manifest must come from a server that proves who it is.
  bool ok =
      check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer)) &&
      check(curl_easy_setopt(h, CURLOPT_URL, settings.manifest_url.c_str())) &&
      check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https")) &&
      check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https")) &&
      check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L)) && check(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L)) &&
      check(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()))) &&
      check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L)) && check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body)) &&
      check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &response)) &&
      check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header)) &&
      check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &response));
  // A given ca_file replaces the default bundle, and clearing CAPATH keeps curl's default
  // certificate directory from being used beside it.
  if (ok && settings.ca_file) {
    ok = check(curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file->c_str())) &&
         check(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  }
  if (!ok) return prepare_error(error_buffer[0] != '\0' ? error_buffer : "could not configure the HTTP client");

  const CURLcode sent = curl_easy_perform(h);
  // Covers transport failures only: without CURLOPT_FAILONERROR an HTTP error status still returns
  // CURLE_OK and is tested separately below.
  if (sent != CURLE_OK) {
    return std::unexpected("Could not contact the update server: " + curl_error(sent, error_buffer));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400 && status <= 599) {
    char* effective_url = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective_url);
    // Names the address reached after redirects, falling back to the configured one. The text is
    // copied because curl owns the pointer.
    const std::string url = effective_url != nullptr ? effective_url : settings.manifest_url;
    return std::unexpected("Update server returned an error: " + status_description(status, response.reason, url));
  }

  return read_update_manifest(response.body, settings.installed_version);
}

void register_update_commands(CommandTable& table) {
  table.add(Command{
      .name = "check_for_updates",
      .args = {},
      .handler = [](AppHandle&, const Json&) -> std::expected<Json, std::string> {
        // The check runs as its own task and shares nothing with other commands; the call is answered
        // when the task ends.
        auto task = std::async(std::launch::async, [] { return check_for_updates(default_update_check_settings()); });
        // Blocks until the task ends. An exception thrown in the task is rethrown here, and
        // dispatch turns it into an error text.
        auto result = task.get();
        if (!result) return std::unexpected(result.error());
        return to_json(*result);
      },
  });
}

}  // namespace glintrove::app
