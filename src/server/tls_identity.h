// The listener's TLS identity: where its certificate chain comes from and how a
// TLS server configuration is built for each accepted connection.
//
// Chain sources, in order: the last downloaded chain (kept in memory, fetched
// again from the certificate host when it no longer validates), the cached file
// "<listener host>.chained.pem" in the cache folder, and the chain provisioned in
// the TLS folder. The private key is always the provisioned key.pem, read from
// the file on every use (mode 0600 required) and never logged.
//
// One CertificateSources object holds the two in-memory caches and the failure
// counters; the program uses the process-wide one, tests build their own. All
// members may be called from any thread: each cache is only ever try-locked, so
// one call never waits for another's network or disk access.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bridge_error.h"
#include "server/server_settings.h"
#include "server/tls_pem.h"

namespace tavo::server::tls {

// GET of one URL: the body or a display text. The default is the bridge's HTTPS
// client (certificate checks on) with the settings' CA file.
using Fetch = std::function<std::expected<std::string, std::string>(const std::string& url)>;

class CertificateSources {
 public:
  explicit CertificateSources(TlsSettings settings, Fetch fetch = {});
  CertificateSources(const CertificateSources&) = delete;
  CertificateSources& operator=(const CertificateSources&) = delete;

  // A TLS 1.3-only server configuration from the first usable chain and the
  // provisioned key; every failure is a SystemIoError with its text.
  std::expected<ServerContext, protocol::BridgeError> server_config();

  // Fetches the chain; validates it, stores it in the cache file and returns it.
  // None on any failure (logged for the first five consecutive failures).
  std::optional<std::string> download_certificate();
  // The cache file's content when it validates; none otherwise (logged likewise).
  std::optional<std::string> read_cached_certificate();
  // Key match with the provisioned key and validity period of the leaf.
  std::expected<void, std::string> validate_certificate(std::string_view chain_pem) const;

  std::uint64_t download_failures() const { return download_failures_.load(); }
  std::uint64_t disk_failures() const { return disk_failures_.load(); }
  const TlsSettings& settings() const { return settings_; }

 private:
  struct Cache {
    std::once_flag created;
    std::mutex mutex;
    std::optional<std::string> chain;
  };
  enum class Pick { Used, Skipped };

  std::expected<std::string, std::string> read_provisioned_key() const;
  // Tries one cached source; on success `out` holds the chain to use.
  Pick try_cache(Cache& cache, bool download, std::string& out);

  TlsSettings settings_;
  Fetch fetch_;
  Cache download_cache_;
  Cache disk_cache_;
  std::atomic<std::uint64_t> download_failures_{0};
  std::atomic<std::uint64_t> disk_failures_{0};
};

// The process-wide sources, configured from the environment on first use.
CertificateSources& process_sources();

}  // namespace tavo::server::tls
