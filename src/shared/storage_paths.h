// The bridge's per-user folders, on the XDG base directories:
//   log folder:   ${XDG_DATA_HOME:-~/.local/share}/Quorvane/Ky Sampling/data/logs
//   cache folder: ${XDG_CACHE_HOME:-~/.cache}/Quorvane/Ky Sampling/cache
// Nothing is created and nothing cached; any thread may call. A relative XDG
// value is ignored, as the XDG rules say. None when no home folder is known.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::shared::storage_paths {

// Reads one environment variable; none when unset. Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

std::optional<std::filesystem::path> log_folder(const EnvLookup& env = process_env());
std::optional<std::filesystem::path> cache_folder(const EnvLookup& env = process_env());

// A packaged installation's folder ("LocalFolder" or "LocalCacheFolder"). The
// bridge is never packaged on Linux: logs the Warn line and gives none.
std::optional<std::filesystem::path> package_folder(std::string_view kind);

// The user's home folder: $HOME if absolute, else the password database.
std::optional<std::filesystem::path> home_folder(const EnvLookup& env = process_env());

}  // namespace tavo::shared::storage_paths
