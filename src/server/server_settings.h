// Configuration of the WebSocket server and its TLS identity, read from the
// environment once at start (the bridge reads no configuration file):
//   TAVO_LISTEN_HOST      listener host name                 (default "localhost")
//   TAVO_CERT_HOST        host[:port] serving the chain      (default under ".invalid")
//   TAVO_TLS_DIR          provisioned key.pem and chain.pem  (default
//                         ${XDG_CONFIG_HOME:-~/.config}/Quorvane/Ky Sampling/tls)
//   TAVO_CA_FILE          extra CA bundle for the download   (default none)
//   TAVO_ALLOWED_ORIGINS  comma-separated browser origins    (default loopback + listener host)
// Plain values: tests build their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/storage_paths.h"

namespace tavo::server {

inline constexpr const char* kDefaultListenHost = "localhost";
inline constexpr const char* kDefaultCertHost = "certs.kysampling.invalid";
// The listener's ports, tried in this order.
inline const std::vector<std::uint16_t> kListenPorts = {65495, 60243};

// True for a DNS name or an IP literal that is safe to use in a file name and a
// URL path: letters, digits, '.', '-', '_', ':'; not empty, not starting with '.'.
bool is_valid_host_name(const std::string& host);

// The listener host name from TAVO_LISTEN_HOST; an unusable value is logged and
// replaced by the default.
std::string listener_host(
    const shared::storage_paths::EnvLookup& env = shared::storage_paths::process_env());

// How much of one client's refused messages and accepted commands the log
// keeps: at most kClientLogBurst entries of each kind (refused, or one command
// type) per kClientLogWindow, the rest summarised (client_commands.h).
inline constexpr std::size_t kClientLogBurst = 10;
inline constexpr std::chrono::seconds kClientLogWindow{10};

struct TlsSettings {
  std::string listener_host = kDefaultListenHost;
  std::string cert_host = kDefaultCertHost;
  // Holds key.pem (the private key, mode 0600) and chain.pem (leaf first).
  std::filesystem::path tls_dir;
  std::optional<std::filesystem::path> ca_file;
  // The folder of the cached chain; none when it cannot be determined.
  std::function<std::optional<std::filesystem::path>()> cache_folder;
  // Current UTC time for the validity check.
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
  // Wait before the download after a failed one, doubled after each further
  // failure up to the maximum.
  std::chrono::milliseconds download_retry_first = std::chrono::seconds(10);
  std::chrono::milliseconds download_retry_max = std::chrono::minutes(15);

  std::filesystem::path key_file() const { return tls_dir / "key.pem"; }
  std::filesystem::path chain_file() const { return tls_dir / "chain.pem"; }
  std::string cache_file_name() const { return listener_host + ".chained.pem"; }
  std::string download_url() const {
    return "https://" + cert_host + "/cert/" + listener_host + ".chained.pem";
  }

  static TlsSettings from_environment(
      const shared::storage_paths::EnvLookup& env = shared::storage_paths::process_env());
};

struct ServerSettings {
  std::string listen_host = kDefaultListenHost;
  std::vector<std::uint16_t> ports = kListenPorts;
  // Browser origins allowed to open the WebSocket (scheme://host[:port], lower
  // case). Requests without an Origin header are always allowed.
  std::vector<std::string> allowed_origins;
  // Longest time one connection may take for its TLS and WebSocket handshakes,
  // counted from the moment it gets a handshake slot; a connection that has
  // not sent its whole ClientHello this long after it was accepted is closed.
  std::chrono::milliseconds handshake_timeout{10000};
  // Longest time a handshake may go without bytes from its peer; a peer that
  // stalls this long is closed. By default the handshake time-out alone ends
  // a stalled handshake: it holds no slot while it waits (see below), and
  // closing it sooner only invites a hostile peer to open a new connection,
  // whose handshake costs the server a first flight again.
  std::chrono::milliseconds handshake_stall_timeout{10000};
  // Handshakes that may compute their first flight at the same time. A
  // connection takes a slot once its whole first TLS record (the ClientHello)
  // is there; until then, and while every slot is taken, it waits on the
  // server thread. The handshake gives its slot back as soon as it first
  // waits for its peer: a peer that stalls after its ClientHello holds
  // a thread and its connection's state, but no slot.
  std::size_t max_pending_handshakes = 32;
  // Accepted connections that wait for their ClientHello or for a handshake
  // slot. When more arrive, the oldest one still short of its ClientHello is
  // closed, whatever its age; while every other one has its ClientHello,
  // accepting pauses until a slot takes one. The server's start sets it from
  // the limit of open files (descriptor_budget.h).
  std::size_t max_waiting_connections = 128;
  // Clients served at once, counted from the start of their handshake; a
  // connection beyond them is closed at once. The server's start sets it from
  // the limit of open files (descriptor_budget.h).
  std::size_t max_sessions = 1024;
  // Bytes queued for one client and not yet written; beyond it the client is dropped.
  std::size_t max_queued_bytes = std::size_t{64} << 20;
  // Longest time from the first received part of a client's message to its
  // end; a client whose message takes longer is disconnected.
  std::chrono::milliseconds message_timeout{10000};
  // Bytes that the unfinished messages of all clients together may hold; the
  // client whose message would pass it is disconnected.
  std::size_t max_unfinished_message_bytes = std::size_t{128} << 20;
  // Longest time the closing handshake with a client may take when the server
  // stops (its close frame waits behind the events queued before).
  std::chrono::milliseconds close_timeout{250};

  static ServerSettings from_environment(
      const shared::storage_paths::EnvLookup& env = shared::storage_paths::process_env());
};

// The default allow-list for `host`: http and https origins of localhost,
// 127.0.0.1, [::1] and `host`, on any port.
std::vector<std::string> default_allowed_origins(const std::string& host);

// Parses TAVO_ALLOWED_ORIGINS: comma-separated, white space trimmed, lower-cased,
// a trailing '/' dropped; empty entries skipped.
std::vector<std::string> parse_allowed_origins(const std::string& text);

// Whether a request with this Origin header (none: no header) may connect.
// An entry without a port ("https://localhost") admits every port of that origin;
// the entry "*" admits every origin.
bool origin_allowed(const std::vector<std::string>& allowed,
                    const std::optional<std::string>& origin);

}  // namespace tavo::server
