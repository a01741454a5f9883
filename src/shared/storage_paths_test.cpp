/*
 * Checks the folder functions against a map standing in for the environment, so the real variables
 * of the account running the tests do not matter. The case without HOME still reads the real
 * password database, and the packaged-folder case checks the logged warning as well as the empty
 * result.
 */
#include "shared/storage_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "util/log.h"

namespace tavo::shared::storage_paths {
namespace {

// The lambda holds its own copy of the map, so the lookup stays valid after this function returns.
EnvLookup env(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(StoragePaths, FollowTheXdgFolders) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* logs;
    const char* cache;
  };
  const Case cases[] = {
      {{{"HOME", "/home/ann"}},
       "/home/ann/.local/share/Quorvane/Ky Sampling/data/logs",
       "/home/ann/.cache/Quorvane/Ky Sampling/cache"},
      {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/data"}, {"XDG_CACHE_HOME", "/tmp/c"}},
       "/data/Quorvane/Ky Sampling/data/logs",
       "/tmp/c/Quorvane/Ky Sampling/cache"},
      // Relative or empty XDG values are ignored.
      {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "rel"}, {"XDG_CACHE_HOME", ""}},
       "/home/ann/.local/share/Quorvane/Ky Sampling/data/logs",
       "/home/ann/.cache/Quorvane/Ky Sampling/cache"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_folder(env(c.env)), std::filesystem::path(c.logs));
    EXPECT_EQ(cache_folder(env(c.env)), std::filesystem::path(c.cache));
  }
}

TEST(StoragePaths, WithoutHomeTheAccountsHomeIsUsed) {
  // The password database gives some absolute home folder for the test's user.
  const auto logs = log_folder(env({}));
  // Stops the test here when there is no path, since the next lines dereference it.
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->is_absolute());
  // Only the ending is compared, because the home folder in front differs between accounts.
  EXPECT_THAT(logs->string(), ::testing::EndsWith("/.local/share/Quorvane/Ky Sampling/data/logs"));
}

TEST(StoragePaths, NeverPackaged) {
  log::ScopedCapture cap;
  EXPECT_EQ(package_folder("LocalFolder"), std::nullopt);
  EXPECT_THAT(cap->messages(log::Level::Warn),
              ::testing::ElementsAre("Cannot get uwp folder, not in UWP context"));
}

}  // namespace
}  // namespace tavo::shared::storage_paths
