/*
 * Turns environment variables into the server and TLS settings and decides which browser origins
 * may connect. Both settings types take their host from the same lookup, so listener, certificate
 * names and default origins agree. Allowed origins are stored as normalised text and split into
 * scheme, host and port at each check, by the same function that splits the request's origin.
 */
#include "server/server_settings.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "util/log.h"

namespace tavo::server {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The host keeps the brackets of an IPv6 literal, and the port is the digits as written, not a
// number.
struct OriginParts {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
};

std::optional<OriginParts> split_origin(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  OriginParts parts{lower(origin.substr(0, sep)), {}, std::nullopt};
  std::string_view rest = origin.substr(sep + 3);
  std::string_view host = rest;
  std::string_view tail;
  // Brackets are handled before the search for a colon, which would otherwise cut "[::1]" at its
  // first inner colon.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    tail = rest.substr(close + 1);
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    tail = rest.substr(colon);
  }
  // A path is refused here when no port precedes it; after a port, the digit check below refuses
  // it.
  if (host.empty() || host.find('/') != std::string_view::npos) return std::nullopt;
  if (!tail.empty()) {
    // Refuses text after the closing bracket that is not a port, and a colon with nothing behind
    // it.
    if (tail.front() != ':' || tail.size() == 1) return std::nullopt;
    const auto port = tail.substr(1);
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::nullopt;
    parts.port = std::string(port);
  }
  parts.host = lower(host);
  return parts;
}

std::filesystem::path default_tls_dir(const shared::storage_paths::EnvLookup& env) {
  if (auto config = env("XDG_CONFIG_HOME"); config && !config->empty()) {
    std::filesystem::path base(*config);
    // A relative XDG_CONFIG_HOME is ignored, so the folder does not depend on the working
    // directory unless no home folder is found either.
    if (base.is_absolute()) return base / "Quorvane" / "Ky Sampling" / "tls";
  }
  auto home = shared::storage_paths::home_folder(env);
  return (home ? *home : std::filesystem::path(".")) / ".config" / "Quorvane" / "Ky Sampling" /
         "tls";
}

}  // namespace

bool is_valid_host_name(const std::string& host) {
  // 253 characters is the longest DNS name in text form.
  if (host.empty() || host.size() > 253 || host.front() == '.') return false;
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':';
  });
}

std::string listener_host(const shared::storage_paths::EnvLookup& env) {
  auto value = env("TAVO_LISTEN_HOST");
  if (!value || value->empty()) return kDefaultListenHost;
  if (!is_valid_host_name(*value)) {
    TAVO_ERROR("Ignoring TAVO_LISTEN_HOST {:?}: not a host name; using {}", *value,
               kDefaultListenHost);
    return kDefaultListenHost;
  }
  return *value;
}

TlsSettings TlsSettings::from_environment(const shared::storage_paths::EnvLookup& env) {
  TlsSettings settings;
  // The qualifier is needed: inside this member function the bare name would mean the data member
  // listener_host.
  settings.listener_host = server::listener_host(env);
  if (auto cert_host = env("TAVO_CERT_HOST"); cert_host && !cert_host->empty()) {
    if (is_valid_host_name(*cert_host))
      settings.cert_host = *cert_host;
    else
      TAVO_ERROR("Ignoring TAVO_CERT_HOST {:?}: not a host name", *cert_host);
  }
  if (auto dir = env("TAVO_TLS_DIR"); dir && !dir->empty())
    settings.tls_dir = *dir;
  else
    settings.tls_dir = default_tls_dir(env);
  if (auto ca = env("TAVO_CA_FILE"); ca && !ca->empty()) settings.ca_file = *ca;
  // The lambda holds its own copy of the lookup, so it can run after this function returns; the
  // folder is worked out at each call.
  settings.cache_folder = [env] { return shared::storage_paths::cache_folder(env); };
  return settings;
}

std::vector<std::string> default_allowed_origins(const std::string& host) {
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "[::1]"};
  std::string own = lower(host);
  // Origins write IPv6 hosts in brackets. A host of "::1" becomes "[::1]", which is already
  // listed, so it adds no duplicate.
  if (own.find(':') != std::string::npos && own.front() != '[') own = "[" + own + "]";
  if (std::find(hosts.begin(), hosts.end(), own) == hosts.end()) hosts.push_back(own);
  std::vector<std::string> origins;
  for (const auto& h : hosts) {
    origins.push_back("https://" + h);
    origins.push_back("http://" + h);
  }
  return origins;
}

std::vector<std::string> parse_allowed_origins(const std::string& text) {
  std::vector<std::string> origins;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string entry = lower(trim(rest.substr(0, comma)));
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    if (!entry.empty()) origins.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return origins;
}

bool origin_allowed(const std::vector<std::string>& allowed,
                    const std::optional<std::string>& origin) {
  if (!origin) return true;
  const auto parts = split_origin(trim(*origin));
  // An origin that does not split, such as "null", is refused before the list is read, so "*" does
  // not admit it.
  if (!parts) return false;
  for (const auto& entry : allowed) {
    if (entry == "*") return true;
    const auto want = split_origin(entry);
    if (!want || want->scheme != parts->scheme || want->host != parts->host) continue;
    // Ports compare as text: an entry with ":443" does not match an origin that leaves its port
    // out.
    if (!want->port || want->port == parts->port) return true;
  }
  return false;
}

ServerSettings ServerSettings::from_environment(const shared::storage_paths::EnvLookup& env) {
  ServerSettings settings;
  settings.listen_host = server::listener_host(env);
  // A blank value counts as unset, but "," gives an empty list, which refuses every request that
  // carries an Origin header.
  if (auto origins = env("TAVO_ALLOWED_ORIGINS"); origins && !trim(*origins).empty())
    settings.allowed_origins = parse_allowed_origins(*origins);
  else
    settings.allowed_origins = default_allowed_origins(settings.listen_host);
  return settings;
}

}  // namespace tavo::server
