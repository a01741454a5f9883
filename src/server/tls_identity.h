// The listener's TLS identity: where its certificate chain comes from and how a
// TLS server configuration is built for each accepted connection.
//
// Chain sources, in order: the last downloaded chain (kept in memory), the
// cached file "<listener host>.chained.pem" in the cache folder, and the chain
// provisioned in the TLS folder. The private key is always the provisioned
// key.pem, read from the file on every use (mode 0600 required) and never logged.
//
// The download never runs in a connection's path: when no downloaded chain that
// still validates is held, building a configuration asks the object's download
// thread for one and goes on with the next source. After a failed download the
// next one waits: `download_retry_first`, doubled after each further failure up
// to `download_retry_max` (TlsSettings), measured on the given clock; a
// success ends the wait.
//
// One CertificateSources object holds the two in-memory caches, the failure
// counters and the download thread (ended and joined by the destructor); the
// program uses the process-wide one, tests build their own. All members may be
// called from any thread: a configuration only ever try-locks each cache, so one
// call never waits for another's network or disk access.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "protocol/bridge_error.h"
#include "server/server_settings.h"
#include "server/tls_pem.h"
#include "util/clock.h"

namespace tavo::server::tls {

// GET of one URL: the body or a display text. The default is the bridge's HTTPS
// client (certificate checks on) with the settings' CA file.
using Fetch = std::function<std::expected<std::string, std::string>(const std::string& url)>;

// The bridge's HTTPS client (certificate checks on) with the settings' CA file.
Fetch https_fetch(const TlsSettings& settings);

class CertificateSources {
 public:
  // `fetch` defaults to https_fetch(settings); `clock` times the retry waits.
  explicit CertificateSources(TlsSettings settings, Fetch fetch = {},
                              util::Clock& clock = util::steady_clock());
  ~CertificateSources();
  CertificateSources(const CertificateSources&) = delete;
  CertificateSources& operator=(const CertificateSources&) = delete;

  // A TLS 1.3-only server configuration from the first usable chain and the
  // provisioned key; every failure is a SystemIoError with its text. Never
  // waits for the network (see above). The files are read on every call;
  // while the chain and key read are those of the configuration built last,
  // that configuration is returned again (shared).
  std::expected<ServerContext, protocol::BridgeError> server_config();

  // Asks the download thread for the chain unless a download is already asked
  // for or running, or the wait after a failure has not yet passed. Returns at once.
  void request_download();
  // Blocks until no download is asked for or running (tests).
  void wait_for_download();

  // Fetches the chain; validates it, stores it in the cache file and returns it.
  // None on any failure (logged for the first five consecutive failures).
  // Blocks for the whole request; the download thread's work.
  std::optional<std::string> download_certificate();
  // The cache file's content when it validates; none otherwise (logged likewise).
  std::optional<std::string> read_cached_certificate();
  // Key match with the provisioned key and validity period of the leaf.
  std::expected<void, std::string> validate_certificate(std::string_view chain_pem) const;

  std::uint64_t download_failures() const { return download_failures_.load(); }
  std::uint64_t disk_failures() const { return disk_failures_.load(); }
  const TlsSettings& settings() const { return settings_; }

 // SHA-256 of what a configuration was built from.
  using Digest = std::array<unsigned char, 32>;

 private:
  struct Cache {
    std::once_flag created;
    std::mutex mutex;
    std::optional<std::string> chain;
  };
  enum class Pick { Used, Skipped };

  std::expected<std::string, std::string> read_provisioned_key() const;
  // The configuration built last, shared, when it was built from `inputs`.
  std::optional<ServerContext> reuse_built(const std::optional<Digest>& inputs);
  void keep_built(const ServerContext& context, const std::optional<Digest>& inputs);
  // The held download when it validates; otherwise asks for a download.
  Pick use_download(std::string& out);
  // The held or freshly read cache file; on success `out` holds the chain to use.
  Pick use_disk(std::string& out);
  void download_loop();

  TlsSettings settings_;
  Fetch fetch_;
  util::Clock& clock_;
  Cache download_cache_;
  // Building a configuration parses the key and the chain (under OpenSSL's
  // global locks, which hundreds of handshakes at once contend for): one
  // built from the same chain and key text is shared instead.
  std::mutex built_mutex_;
  ServerContext built_;
  Digest built_inputs_{};
  Cache disk_cache_;
  std::atomic<std::uint64_t> download_failures_{0};
  std::atomic<std::uint64_t> disk_failures_{0};

  // The download thread and what it is asked; guarded by download_mutex_.
  std::mutex download_mutex_;
  std::condition_variable download_wake_;
  bool download_asked_ = false;
  bool downloading_ = false;
  bool stopping_ = false;
  util::Clock::Duration retry_wait_{};  // zero after a success
  std::optional<util::Clock::TimePoint> retry_at_;
  std::thread downloader_;
};

// The process-wide sources, configured from the environment on first use.
CertificateSources& process_sources();

}  // namespace tavo::server::tls
