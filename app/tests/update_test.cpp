/*
 * Runs the update check against a real HTTPS server on the loopback address and compares its
 * answers and error texts with fixed expectations. The suite makes one self-signed certificate up
 * front; the server presents it and the check's settings name it as the trusted authority. A test
 * hands the server a table of paths and replies, asks it for a URL carrying the port the system
 * chose, and passes that to the check. The server answers on its own thread until it is destroyed,
 * so it has to outlive the checks that use it. Version parsing, comparison and trimming are tested
 * at the end without any network.
 */
#include "glintrove/app/commands/update.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "glintrove/common/process.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::app {
namespace {

using ::testing::StartsWith;

using glintrove::testing::TempDir;
using namespace std::chrono_literals;

// A listening TCP socket on 127.0.0.1 with a port chosen by the system.
int listen_on_loopback(int& port) {
  // Close-on-exec keeps the listening socket from leaking into programs started while it is open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  // The conditions run in order and stop at the first failure, so bind and listen are not tried on
  // an invalid descriptor.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0) {
    throw std::runtime_error("cannot listen on the loopback address");
  }
  // Binding to port 0 lets the system pick a free port, and getsockname then writes the real one
  // into `address`. It arrives in network byte order, hence ntohs. The caller owns the returned
  // descriptor and closes it.
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

struct Route {
  int status;
  std::string reason;
  std::string body;
};

// A small HTTPS server for the test: answers each GET from a fixed table of paths, one connection at a time.
class TlsServer {
 public:
  TlsServer(const std::filesystem::path& cert, const std::filesystem::path& key, std::map<std::string, Route> routes)
      : routes_(std::move(routes)) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_ || SSL_CTX_use_certificate_file(ctx_.get(), cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot set up the TLS context");
    }
    listener_ = listen_on_loopback(port_);
    // Started last, because serve() uses the context and the listener at once. The thread holds
    // `this`, so the object must stay at its address.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop, join waits until the thread has left it, and only
  // then is the listener closed. Closing it earlier would let serve() poll a descriptor number
  // that may already belong to something else.
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] std::string url(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
  }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // Waits at most 50 ms at a time, so a raised stop flag is noticed soon even when nobody
      // connects. A timeout and an error both go back to the loop condition.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // A client that connects but stays silent can block a read for two seconds at most; without
      // the limit it could hold this thread, and the join in the destructor, for good.
      timeval limit{2, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, client);
      // A failed handshake, such as plain HTTP sent to this port, gets no reply, and the loop
      // carries on with the next connection.
      if (SSL_accept(ssl) == 1) answer(ssl);
      SSL_shutdown(ssl);
      // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close
      // it and the socket needs its own close.
      SSL_free(ssl);
      ::close(client);
    }
  }

  void answer(SSL* ssl) {
    std::string request;
    char buffer[1024];
    // The request may arrive in pieces, so the blank line that ends the headers is searched for in
    // everything read so far. A GET has no body to wait for.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof(buffer));
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // Takes the path from between the first two spaces. In "GET /0.json HTTP/1.1" they stand at 3
    // and 11, so seven characters from position 4 give "/0.json".
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    const std::string path = request.substr(first_space + 1, second_space - first_space - 1);
    const auto it = routes_.find(path);
    // A path outside the table gets a 404, which the "/missing.json" case relies on.
    const Route route = it != routes_.end() ? it->second : Route{404, "Not Found", "no such file"};
    const std::string response = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        route.status, route.reason, route.body.size(), route.body);
    SSL_write(ssl, response.data(), static_cast<int>(response.size()));
  }

  std::map<std::string, Route> routes_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // A certificate made for this test, valid for the loopback address only.
    auto made = common::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                     (dir_->path() / "key.pem").string(), "-out", (dir_->path() / "cert.pem").string(),
                                     "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    // Two separate failures: openssl could not be run at all, or it ran and reported an error.
    ASSERT_TRUE(made.has_value()) << made.error();
    ASSERT_TRUE(made->succeeded()) << made->stderr_text;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Installed version 1.3.4 is the fixed point for the expected results. The certificate is
  // self-signed, so it serves as its own authority in ca_file.
  static UpdateCheckSettings settings(const std::string& url) {
    return UpdateCheckSettings{
        .manifest_url = url, .installed_version = "1.3.4", .timeout = 5000ms, .ca_file = dir_->path() / "cert.pem"};
  }
  // Returned as a temporary, so it is built directly in the caller's variable. TlsServer cannot be
  // moved, and its thread points at it.
  static TlsServer server(std::map<std::string, Route> routes) {
    return TlsServer(dir_->path() / "cert.pem", dir_->path() / "key.pem", std::move(routes));
  }

  static TempDir* dir_;
};
TempDir* UpdateCheck::dir_ = nullptr;

// The version is trimmed but otherwise reported as written, so "  v1.4 " is shown as "v1.4". It
// counts as newer because 4 beats 3 in the second place. "1.3.4-hotfix" compares as 1.3.4 and
// offers no update. The last case surrounds the version with a no-break space, an em space and a
// line break, all of which must go.
TEST_F(UpdateCheck, ComparesTheManifestVersionWithTheInstalledOne) {
  struct Case {
    std::string manifest;
    std::string latest;
    bool available;
  };
  const std::vector<Case> cases = {
      {R"({"latestVersion":"1.3.5"})", "1.3.5", true},
      {R"({"latestVersion":"1.3.4"})", "1.3.4", false},
      {R"({"latestVersion":"1.3.3"})", "1.3.3", false},
      {R"({"latestVersion":"  v1.4 "})", "v1.4", true},
      {R"({"latestVersion":"1.3.4-hotfix"})", "1.3.4-hotfix", false},
      {"{\"latestVersion\":\"\\u00a0\\u20031.10.0\\n\"}", "1.10.0", true},
  };
  std::map<std::string, Route> routes;
  // One path per case, from /0.json upwards, lets a single server carry the whole table.
  for (std::size_t i = 0; i < cases.size(); ++i) routes[fmt::format("/{}.json", i)] = {200, "OK", cases[i].manifest};
  auto running = server(routes);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].manifest);
    auto result = check_for_updates(settings(running.url(fmt::format("/{}.json", i))));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->current_version, "1.3.4");
    EXPECT_EQ(result->latest_version, cases[i].latest);
    EXPECT_EQ(result->update_available, cases[i].available);
    EXPECT_FALSE(result->published_at.has_value());
    EXPECT_FALSE(result->download_url.has_value());
    EXPECT_TRUE(result->release_notes.empty());
  }
}

TEST_F(UpdateCheck, CopiesTheManifestDetails) {
  auto running =
      server({{"/app-update.json",
               {200, "OK",
                R"({"latestVersion":"2.0.0","publishedAt":"2025-03-01","downloadUrl":"https://example.test/get",)"
                R"("releaseNotes":["Faster scans","New flavor"]})"}}});
  auto result = check_for_updates(settings(running.url("/app-update.json")));
  ASSERT_TRUE(result.has_value()) << result.error();
  // Comparing the dumped text fixes the order and spelling of the keys as well as the values.
  EXPECT_EQ(to_json(*result).dump(),
            R"({"currentVersion":"1.3.4","latestVersion":"2.0.0","updateAvailable":true,"publishedAt":"2025-03-01",)"
            R"("downloadUrl":"https://example.test/get","releaseNotes":["Faster scans","New flavor"]})");
}

// The status is judged before the body: the 500 reply's "oops" is not JSON, yet the error speaks
// of the status. A version made only of spaces is reported as missing, not as unreadable.
TEST_F(UpdateCheck, EachFailureHasItsText) {
  auto running = server({
      {"/garbage.json", {200, "OK", "<html>not json</html>"}},
      {"/no-version.json", {200, "OK", R"({"publishedAt":"2025-03-01"})"}},
      {"/blank.json", {200, "OK", R"({"latestVersion":"   "})"}},
      {"/broken.json", {500, "Internal Server Error", "oops"}},
  });
  struct Case {
    std::string path;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"/missing.json",
       fmt::format("Update server returned an error: HTTP status client error (404 Not Found) for url ({})",
                   running.url("/missing.json"))},
      {"/broken.json",
       fmt::format("Update server returned an error: HTTP status server error (500 Internal Server Error) for url ({})",
                   running.url("/broken.json"))},
      {"/garbage.json", "Update manifest could not be read: parse error at line 1, column 1"},
      {"/no-version.json", "Update manifest could not be read: missing field `latestVersion`"},
      {"/blank.json", "Update manifest did not include a latest version."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = check_for_updates(settings(running.url(c.path)));
    ASSERT_FALSE(result.has_value());
    // Only the beginning is compared, since a parse error goes on with further detail after the
    // position.
    EXPECT_THAT(result.error(), StartsWith(c.error_prefix));
  }
}

// The kernel completes the TCP connection, so the check gets as far as waiting for a TLS reply
// that does not come, and only its time limit can end it.
TEST_F(UpdateCheck, AServerThatNeverAnswersRunsIntoTheTimeLimit) {
  int port = 0;
  const int silent = listen_on_loopback(port);  // accepts connections in the kernel, never speaks
  auto check = settings(fmt::format("https://127.0.0.1:{}/app-update.json", port));
  check.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto result = check_for_updates(check);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(silent);
  // The socket is already closed here, because a failed ASSERT returns from the test and would
  // skip a later close.
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), StartsWith("Could not contact the update server: Timeout was reached"));
  // Five seconds is also the limit that settings() gives by default, so finishing sooner shows
  // that the 300 ms were applied, with room for a slow machine.
  EXPECT_LT(elapsed, 5s);
}

TEST_F(UpdateCheck, RefusesAnUntrustedServerAndPlainHttp) {
  auto running = server({{"/app-update.json", {200, "OK", R"({"latestVersion":"9.9.9"})"}}});
  auto untrusted = settings(running.url("/app-update.json"));
  untrusted.ca_file.reset();  // the system's trust store does not know the test's certificate
  auto result = check_for_updates(untrusted);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), StartsWith("Could not contact the update server: "));

  std::string plain = running.url("/app-update.json");
  // Replaces the five letters of "https" and keeps host, port and path, so only the scheme differs
  // from a URL that works.
  plain.replace(0, 5, "http");
  auto insecure = check_for_updates(settings(plain));
  ASSERT_FALSE(insecure.has_value());
  EXPECT_THAT(insecure.error(), StartsWith("Could not contact the update server: "));
}

TEST(Versions, ParseAndCompare) {
  // A part too large for 32 bits counts as 0. The limit is exact: 4294967295 is kept, while
  // 4294967296 becomes 0.
  EXPECT_EQ(parse_version("10.0.99999999999"), (std::vector<std::uint32_t>{10, 0, 0}));
  EXPECT_EQ(parse_version("v1.4"), (std::vector<std::uint32_t>{1, 4}));
  // Whatever follows "-" or "+" is dropped, so the "2" of "beta.2" does not become a fourth part.
  EXPECT_EQ(parse_version("1.4.0-beta.2"), (std::vector<std::uint32_t>{1, 4, 0}));
  EXPECT_EQ(parse_version("2.1+build.7"), (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(parse_version("4294967295.4294967296"), (std::vector<std::uint32_t>{4294967295u, 0}));
  EXPECT_TRUE(parse_version("beta").empty());
  struct Case {
    std::string a;
    std::string b;
    std::strong_ordering order;
  };
  // Missing parts count as 0, which makes "1.3" equal to "1.3.0" and an empty text equal to "0.0".
  // Parts compare as numbers, so 1.10 is above 1.9.9.
  const std::vector<Case> cases = {
      {"1.3.5", "1.3.4", std::strong_ordering::greater},      {"1.3", "1.3.0", std::strong_ordering::equal},
      {"1.4.0-beta.2", "1.4.0", std::strong_ordering::equal}, {"1.10", "1.9.9", std::strong_ordering::greater},
      {"1.3.4", "1.3.4.1", std::strong_ordering::less},       {"", "0.0", std::strong_ordering::equal},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  // Wide and line-separator spaces are cut from the ends, while the space inside stays.
  EXPECT_EQ(trim_unicode_space("\u3000 x y\u2028"), "x y");
}

}  // namespace
}  // namespace glintrove::app
