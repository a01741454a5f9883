/*
 * Checks how settings are derived from environment variables, how a request's origin is matched
 * against the allowed list, and how bind failures collapse into one error kind. Tests that read
 * settings pass a lookup built by env_of from a small map, so the variables of the machine running
 * them play no part. The origin and error-kind rules are tested through tables of inputs and
 * expected results.
 */
#include "server/server_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "server/websocket_server.h"

namespace tavo::server {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// The lambda holds its own copy of the map, so the lookup stays usable after the argument is gone.
// A name absent from the map yields nullopt, which is how a test leaves a variable unset.
shared::storage_paths::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(OriginAllowed, DefaultListAdmitsLoopbackAndTheListenerHostOnAnyPort) {
  const auto allowed = default_allowed_origins("bridge.local");
  // A request without an origin passes, while the literal text "null" is refused. The host must
  // match as a whole, so localhost.evil.example fails although it starts with localhost. Case is
  // ignored, and a malformed port such as 80x rejects the origin.
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},
      {"https://localhost", true},
      {"https://localhost:3000", true},
      {"http://127.0.0.1:8080", true},
      {"https://[::1]:443", true},
      {"HTTPS://LOCALHOST", true},
      {"https://bridge.local:9000", true},
      {"https://localhost.evil.example", false},
      {"https://evil.example", false},
      {"null", false},
      {"file://", false},
      {"https://localhost:80x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("<none>"));
    EXPECT_EQ(origin_allowed(allowed, c.origin), c.allowed);
  }
}

TEST(OriginAllowed, ConfiguredEntriesWithAPortMatchOnlyThatPort) {
  // Of the three comma-separated pieces, the first loses its spaces, capitals and trailing slash,
  // the blank second is skipped, and the third keeps its port.
  const auto allowed = parse_allowed_origins(" https://App.Example.com/ , ,http://localhost:8080");
  EXPECT_THAT(allowed, ElementsAre("https://app.example.com", "http://localhost:8080"));
  EXPECT_TRUE(origin_allowed(allowed, "https://app.example.com"));
  EXPECT_TRUE(origin_allowed(allowed, "https://app.example.com:8443"));
  EXPECT_TRUE(origin_allowed(allowed, "http://localhost:8080"));
  EXPECT_FALSE(origin_allowed(allowed, "http://localhost:8081"));
  // A configured list stands alone: the default loopback entries are not added to it.
  EXPECT_FALSE(origin_allowed(allowed, "https://localhost"));
}

TEST(ServerSettings, ComesFromTheEnvironment) {
  auto defaults = ServerSettings::from_environment(env_of({{"HOME", "/home/ann"}}));
  EXPECT_EQ(defaults.listen_host, "localhost");
  EXPECT_THAT(defaults.ports, ElementsAre(65495, 60243));
  EXPECT_THAT(defaults.allowed_origins, Contains("https://localhost"));

  auto custom = ServerSettings::from_environment(
      env_of({{"TAVO_LISTEN_HOST", "bridge.test"}, {"TAVO_ALLOWED_ORIGINS", "https://a.example"}}));
  EXPECT_EQ(custom.listen_host, "bridge.test");
  EXPECT_THAT(custom.allowed_origins, ElementsAre("https://a.example"));
}

TEST(TlsSettings, ComesFromTheEnvironmentWithSafeDefaults) {
  auto defaults = TlsSettings::from_environment(env_of({{"HOME", "/home/ann"}}));
  // With only HOME set, the configuration and cache folders fall back to .config and .cache below
  // it.
  EXPECT_EQ(defaults.tls_dir, "/home/ann/.config/Quorvane/Ky Sampling/tls");
  EXPECT_EQ(defaults.download_url(), "https://certs.kysampling.invalid/cert/localhost.chained.pem");
  EXPECT_EQ(defaults.cache_file_name(), "localhost.chained.pem");
  EXPECT_FALSE(defaults.ca_file);
  EXPECT_EQ(defaults.cache_folder(), "/home/ann/.cache/Quorvane/Ky Sampling/cache");

  auto custom = TlsSettings::from_environment(env_of({{"HOME", "/home/ann"},
                                                      {"XDG_CONFIG_HOME", "/cfg"},
                                                      {"TAVO_CERT_HOST", "127.0.0.1:8443"},
                                                      {"TAVO_CA_FILE", "/tmp/ca.pem"}}));
  EXPECT_EQ(custom.tls_dir, "/cfg/Quorvane/Ky Sampling/tls");
  EXPECT_EQ(custom.download_url(), "https://127.0.0.1:8443/cert/localhost.chained.pem");
  EXPECT_EQ(custom.ca_file, "/tmp/ca.pem");
  // TAVO_TLS_DIR is taken as the whole folder, with no subfolders appended, and works without
  // HOME.
  EXPECT_EQ(TlsSettings::from_environment(env_of({{"TAVO_TLS_DIR", "/etc/tavo"}})).key_file(),
            "/etc/tavo/key.pem");
}

TEST(ListenerHost, UnusableNamesFallBackToLocalhost) {
  for (const char* bad : {"../../etc", "a/b", ".hidden", "sp ace"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(listener_host(env_of({{"TAVO_LISTEN_HOST", bad}})), "localhost");
  }
  // Colons alone do not make a name unusable: an IPv6 address is kept, without brackets.
  EXPECT_EQ(listener_host(env_of({{"TAVO_LISTEN_HOST", "::1"}})), "::1");
}

TEST(TrayErrorKind, ChosenFromTheFailuresOfEveryPort) {
  using K = BindErrorKind;
  using H = shared::HandlerErrorKind;
  // One HostNotFound among the failures decides for DNSLookup, whatever its position. PortsInUse
  // needs AddressInUse for every port, and an empty list gives Other rather than counting as "all
  // in use".
  struct Case {
    std::vector<K> errors;
    H kind;
  } cases[] = {
      {{K::AddressInUse, K::AddressInUse}, H::PortsInUse},
      {{K::AddressInUse, K::HostNotFound}, H::DNSLookup},
      {{K::OtherOs, K::HostNotFound}, H::DNSLookup},
      {{K::AddressInUse, K::OtherOs}, H::Other},
      {{K::NoCode}, H::Other},
      {{}, H::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_error_kind(c.errors), c.kind);
}

}  // namespace
}  // namespace tavo::server
