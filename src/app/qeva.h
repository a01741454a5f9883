// Client of the maker's local data service (QEVA) and its controller.
//
//   application information: GET  https://<host>:65492/v/1/api/app-info
//   restart:                 POST https://<host>:65493/v/1/api/restart-dataservice
// The host is TAVO_DATA_SERVICE_HOST (default "localhost"). The module keeps no
// state; every call makes its own HTTPS client.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/http_client.h"

namespace tavo::app::qeva {

struct QevaAppInfo {
  std::string version;
  std::optional<bool> ky_sampling_app_installed;  // "kySamplingAppInstalled"; null = unknown
  bool operator==(const QevaAppInfo&) const = default;
};

// Reads the reply strictly: an object with a text "version" and an optional
// true/false/null "kySamplingAppInstalled" (other members ignored; a repeated
// member, a wrong type or text after the value refused), or an array of exactly
// those two values. None when unreadable.
std::optional<QevaAppInfo> parse_app_info(std::string_view text);

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
inline constexpr Version kMinimumVersion{1, 13, 1};

// The first word of "version" as three unsigned 64-bit numbers, or none.
std::optional<Version> parse_version(std::string_view text);

// True when the version is at least 1.13.1; logs the Info line when older.
bool check_version(const QevaAppInfo& info);

struct Endpoints {
  std::string host = "localhost";
  std::uint16_t info_port = 65492;
  std::uint16_t restart_port = 65493;
  std::string info_url() const;
  std::string restart_url() const;
};
// The endpoints with TAVO_DATA_SERVICE_HOST applied.
Endpoints endpoints_from_env();

using ClientFactory =
    std::function<std::expected<std::unique_ptr<shared::HttpClient>, std::string>()>;
ClientFactory default_client_factory();

// None when the service gave no usable answer (logs the status when not 200).
std::optional<QevaAppInfo> get_app_info(const Endpoints& endpoints,
                                        const ClientFactory& make_client);

std::expected<void, std::string> restart_dataservice(const Endpoints& endpoints,
                                                     const ClientFactory& make_client);

// `qeva_restart_thread`'s body: the restart, its failure logged as Error.
void restart_and_log(const Endpoints& endpoints, const ClientFactory& make_client);

// The start-up decision: ask for the application information and, when the
// service does not know that the sampling application is installed and is
// recent enough, call `start_restart` (which starts the detached restart thread).
// Returns true when the restart was started.
bool check_at_startup(const Endpoints& endpoints, const ClientFactory& make_client,
                      const std::function<void()>& start_restart);

}  // namespace tavo::app::qeva
