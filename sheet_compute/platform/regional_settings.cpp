/*
 * Holds one process-wide source function behind a mutex; reads return its result, or default
 * settings while none is installed.
 */
#include "platform/regional_settings.h"

#include <mutex>

namespace sheet::platform {

namespace {

std::mutex& SourceMutex() {
  static std::mutex m;
  return m;
}

RegionalSettingsSource& Source() {
  static RegionalSettingsSource source;
  return source;
}

}  // namespace

std::optional<RegionalSettings> ReadUserRegionalSettings() {
  RegionalSettingsSource source;
  {
    // Copying under the lock lets the source run unlocked, so it may install another without
    // deadlock.
    const std::lock_guard lock(SourceMutex());
    source = Source();
  }
  if (source) return source();
  return RegionalSettings{};
}

void SetRegionalSettingsSourceForTesting(RegionalSettingsSource source) {
  const std::lock_guard lock(SourceMutex());
  Source() = std::move(source);
}

}  // namespace sheet::platform
