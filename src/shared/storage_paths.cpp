/*
 * Works out per-user folders from an environment lookup that the caller supplies, without touching
 * the file system. The log and cache folders each take their base from an XDG variable or, failing
 * that, from a fixed path under the home folder, then append the organisation and application
 * names. When neither source gives a base, the result is none.
 */
#include "shared/storage_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "util/log.h"

namespace tavo::shared::storage_paths {

namespace {

constexpr const char* kOrganisation = "Quorvane";
constexpr const char* kApplication = "Ky Sampling";

std::optional<std::filesystem::path> absolute_env(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The fallback must be relative, because joining an absolute path would discard the home folder.
// The home folder is looked up only when the variable is unusable.
std::optional<std::filesystem::path> base_dir(const EnvLookup& env, const char* variable,
                                              const std::filesystem::path& fallback) {
  if (auto dir = absolute_env(env, variable)) return dir;
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::filesystem::path> home_folder(const EnvLookup& env) {
  if (auto home = absolute_env(env, "HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the 16384-byte default.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry yields a zero return with `found` null, so both are checked.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/')
    return std::nullopt;
  // pw_dir points into `buffer`; the path takes its own copy before the buffer is freed.
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> log_folder(const EnvLookup& env) {
  auto base = base_dir(env, "XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / kOrganisation / kApplication / "data" / "logs";
}

std::optional<std::filesystem::path> cache_folder(const EnvLookup& env) {
  auto base = base_dir(env, "XDG_CACHE_HOME", ".cache");
  if (!base) return std::nullopt;
  return *base / kOrganisation / kApplication / "cache";
}

std::optional<std::filesystem::path> package_folder(std::string_view kind) {
  (void)kind;
  TAVO_WARN("Cannot get uwp folder, not in UWP context");
  return std::nullopt;
}

}  // namespace tavo::shared::storage_paths
