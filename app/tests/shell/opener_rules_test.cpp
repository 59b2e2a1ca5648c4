// What the opener hands to the desktop and which addresses count as the page's own.

#include "glintrove/app/shell/opener_rules.h"

#include <gtest/gtest.h>

#include "glintrove/testing/temp_dir.h"

namespace glintrove::app::shell {
namespace {

TEST(OpenerRulesTest, OnlyHttpsUrlsWithAHostAreOpened) {
  const std::pair<const char*, bool> cases[] = {
      {"https://glintrove.fernwaystudio.com/download", true},
      {"https://example.com/path?q=1#part", true},
      {"HTTPS://Example.com", true},
      {"https://example.com:8443/", true},
      {"http://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:support@example.com", false},
      {"app://localhost/index.html", false},
      {"https:///no-host", false},
      {"https:example.com", false},
      {"//example.com", false},
      {"example.com", false},
      {"https://exa mple.com", false},
      {"https://example.com/\nrm -rf", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    const auto checked = checked_web_url(url);
    EXPECT_EQ(checked.has_value(), allowed);
    if (checked) {
      EXPECT_EQ(*checked, url);
    }
  }
  EXPECT_EQ(checked_web_url("http://example.com").error(),
            "Only https web addresses with a host name can be opened, not \"http://example.com\".");
}

TEST(OpenerRulesTest, TheDevelopmentServerMustBeOnThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:5173", true},
      {"http://localhost:5173/", true},
      {"https://localhost:5173/", true},
      {"http://127.0.0.1:5173/", true},
      {"http://[::1]:5173/", true},
      {"http://LOCALHOST:5173", true},
      {"http://localhost.example.com:5173", false},
      {"http://example.com:5173", false},
      {"ftp://localhost/", false},
      {"localhost:5173", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(checked_dev_server_url(url).has_value(), allowed);
  }
}

TEST(OpenerRulesTest, TheViewStaysOnItsOwnOrigin) {
  struct Case {
    const char* uri;
    const char* origin;
    bool same;
  };
  const Case cases[] = {
      {"app://localhost/index.html", "app://localhost/index.html", true},
      {"app://localhost/", "app://localhost", true},
      {"app://LOCALHOST/assets/a.js", "app://localhost/index.html", true},
      {"app://localhost.evil.com/index.html", "app://localhost/index.html", false},  // not a prefix match
      {"app://evil/index.html", "app://localhost/index.html", false},
      {"https://localhost/index.html", "app://localhost/index.html", false},
      {"https://example.com/", "app://localhost/index.html", false},
      {"http://localhost:5173/src/main.tsx", "http://localhost:5173", true},
      {"http://localhost:5174/", "http://localhost:5173", false},
      {"http://localhost/", "http://localhost:80/", true},
      {"not a url", "app://localhost/index.html", false},
      {"about:blank", "app://localhost/index.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(same_origin(c.uri, c.origin), c.same);
  }
}

TEST(OpenerRulesTest, OnlyExistingAbsolutePathsAreRevealed) {
  glintrove::testing::TempDir dir;
  const auto file = dir.write("out/IMG_0001_ultraHDR.JPG", "x");
  // A refusal turns into an empty path through value_or, so it shows up as a plain mismatch with
  // the file's path.
  EXPECT_EQ(checked_reveal_path(file.string()).value_or(""), file);
  EXPECT_EQ(checked_reveal_path(dir.path().string()).value_or(""), dir.path());

  // The strings are owned because the last row is put together at run time from the temporary
  // folder's path. The empty path is reported as not absolute, not as missing.
  const std::pair<std::string, std::string> refused[] = {
      {"out/IMG_0001_ultraHDR.JPG",
       "Cannot show \"out/IMG_0001_ultraHDR.JPG\" in the file manager: it is not an absolute path."},
      {"", "Cannot show \"\" in the file manager: it is not an absolute path."},
      {(dir.path() / "missing.JPG").string(),
       "Cannot show \"" + (dir.path() / "missing.JPG").string() + "\" in the file manager: it does not exist."},
  };
  for (const auto& [path, text] : refused) {
    SCOPED_TRACE(path);
    const auto checked = checked_reveal_path(path);
    // The text can be read only from a refusal, so the test has to stop here if the path was
    // accepted.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), text);
  }
}

}  // namespace
}  // namespace glintrove::app::shell
