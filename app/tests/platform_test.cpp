/*
 * Checks where the app looks for its data and its resources: the data folder follows from two
 * environment variables, the resources from the path of the running program. Each data folder case
 * sets its variables through scoped guards that nest and are undone in reverse order. The
 * environment belongs to the whole process, so no other thread may read or change it meanwhile.
 */
#include "glintrove/app/lib/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace glintrove::app {
namespace {

// Sets an environment variable for one scope and restores the previous value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    // Unset and empty are kept apart: a variable that was empty before is set to empty again, not
    // removed.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Platform, DataDirectoryFollowsTheXdgRules) {
  ScopedEnv home("HOME", "/home/photographer");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/user");
    EXPECT_EQ(platform_app_data_dir(), std::filesystem::path("/data/user/com.fernwaystudio.glintrove"));
  }
  // The cast gives the list one element type, as a bare nullptr would not match the strings.
  // Unset, empty and relative values must all fall back to HOME.
  for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    ScopedEnv xdg("XDG_DATA_HOME", ignored);
    EXPECT_EQ(platform_app_data_dir(),
              std::filesystem::path("/home/photographer/.local/share/com.fernwaystudio.glintrove"));
  }
  ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_FALSE(platform_app_data_dir().has_value());
}

TEST(Platform, ResourcesLieBesideTheProgram) {
  auto resources = platform_resource_dir();
  ASSERT_TRUE(resources.has_value()) << resources.error();
  auto exe = current_executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(*resources, exe->parent_path() / "resources");
  EXPECT_FALSE(is_macos());
}

}  // namespace
}  // namespace glintrove::app
