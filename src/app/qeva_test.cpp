/*
 * Checks the parsers with tables of texts, and the start-up decision against a local HTTPS server.
 * The QevaService fixture points both endpoints at that one server and makes clients that trust
 * its CA, so the real request path is used from URL to log line. Log records are captured in each
 * case, because what is logged, or left unlogged, is part of the expected behaviour. The last
 * cases need no server: a port where nobody listens, and the default URLs.
 */
#include "app/qeva.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/https_test_server.h"
#include "bridge/temp_dir.h"
#include "bridge/test_pki.h"
#include "util/log.h"

namespace tavo::app::qeva {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(QevaParse, ReadsTheObjectAndTheArrayForms) {
  struct Case {
    const char* text;
    std::optional<QevaAppInfo> expected;
  };
  // Readable forms come first. The third has its members in the other order and a nested value
  // that must be skipped whole; the later ones each break one rule, such as a missing or repeated
  // version, a wrong type, trailing text or a wrong element count.
  const Case cases[] = {
      {R"({"version": "1.13.1"})", QevaAppInfo{"1.13.1", std::nullopt}},
      {R"({"version":"2.0.0","kySamplingAppInstalled":true})", QevaAppInfo{"2.0.0", true}},
      {R"({"kySamplingAppInstalled": false, "version": "2.0.0", "other": [1, {"a": 2}]})",
       QevaAppInfo{"2.0.0", false}},
      {R"({"version": "2.0.0", "kySamplingAppInstalled": null})",
       QevaAppInfo{"2.0.0", std::nullopt}},
      {R"(["1.2.3", true])", QevaAppInfo{"1.2.3", true}},
      {R"( ["1.2.3", null] )", QevaAppInfo{"1.2.3", std::nullopt}},
      // unreadable
      {R"({})", std::nullopt},
      {R"({"kySamplingAppInstalled": true})", std::nullopt},
      {R"({"version": 1.13})", std::nullopt},
      {R"({"version": "1", "version": "2"})", std::nullopt},
      {R"({"version": "1", "kySamplingAppInstalled": "yes"})", std::nullopt},
      {R"({"version": "1"} x)", std::nullopt},
      {R"({"version": "1")", std::nullopt},
      {R"(["1.2.3"])", std::nullopt},
      {R"(["1.2.3", true, 1])", std::nullopt},
      {R"("1.2.3")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_app_info(c.text), c.expected) << c.text;
}

TEST(QevaVersion, ComparesTheFirstWordWithTheMinimum) {
  log::ScopedCapture cap;
  struct Case {
    const char* version;
    bool ok;
  };
  // Covers both sides of 1.13.1, wrong part counts, blank texts and a first number of 2^64, which
  // no longer fits. "  1.13.2  rc" passes because only the first word counts.
  const Case cases[] = {{"1.13.1", true},
                        {"2.0.0", true},
                        {"1.14.0", true},
                        {"1.13.0 beta", false},
                        {"1.13", false},
                        {"1.13.1.0", false},
                        {"", false},
                        {"  ", false},
                        {"1.x.1", false},
                        {"1.13.-1", false},
                        {"18446744073709551616.0.0", false},
                        {"  1.13.2  rc", true},
                        {"0.99.99", false}};
  for (const auto& c : cases)
    EXPECT_EQ(check_version(QevaAppInfo{c.version, std::nullopt}), c.ok) << c.version;
  // Of all the refused versions only two could be read, so only those two are logged. The text is
  // built from the parsed numbers, which is why "beta" is missing.
  EXPECT_THAT(cap->messages(log::Level::Info),
              ElementsAre("QEVA dataservice version 1.13.0 is less than the minimum required "
                          "version 1.13.1",
                          "QEVA dataservice version 0.99.99 is less than the minimum required "
                          "version 1.13.1"));
}

class QevaService : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the server already has its port. Both
  // endpoints share it, and the path alone tells the two requests apart.
  QevaService() {
    testing::write_text(dir_ / "ca.pem", testing::shared_pki().ca_pem());
    endpoints_.host = "127.0.0.1";
    endpoints_.info_port = server_.port();
    endpoints_.restart_port = server_.port();
    // The path is captured as a string of its own, so the factory does not depend on the fixture's
    // members.
    factory_ = [ca = (dir_ / "ca.pem").string()]() {
      shared::HttpClientOptions options;
      options.ca_file = ca;
      // Bounds the wait, so a server that does not answer fails the test and does not hang it.
      options.timeout = std::chrono::seconds(10);
      return shared::create_http_client(options);
    };
  }

  testing::TempDir dir_;
  testing::HttpsTestServer server_;
  Endpoints endpoints_;
  ClientFactory factory_;
};

// Written out again and not taken from Endpoints, so a changed path in the code makes the tests
// fail.
constexpr const char* kInfoPath = "/v/1/api/app-info";
constexpr const char* kRestartPath = "/v/1/api/restart-dataservice";

TEST_F(QevaService, StartupDecisionTable) {
  struct Case {
    int status;
    const char* body;
    bool restart;
    std::vector<std::string> info_lines;
  };
  const Case cases[] = {
      {200, R"({"version": "1.13.1"})", true, {"Restarted QEVA dataservice"}},
      {200,
       R"({"version": "1.13.0 beta"})",
       false,
       {"QEVA dataservice version 1.13.0 is less than the minimum required version 1.13.1"}},
      {200, R"({"version": "1.13"})", false, {}},
      {200,
       R"({"version": "2.0.0", "kySamplingAppInstalled": true})",
       false,
       {"QEVA dataservice is already running and knows TAVo is installed, no need to restart"}},
      {200,
       R"({"version": "2.0.0", "kySamplingAppInstalled": null})",
       true,
       {"Restarted QEVA dataservice"}},
      {404, "", false, {"QEVA dataservice not running: 404"}},
      {200, "not json", false, {}},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so lines of an earlier row cannot satisfy this one.
    log::ScopedCapture cap;
    server_.set_reply(kInfoPath, {c.status, c.body});
    // A restart would succeed in every row, so one sent by mistake shows up as an extra request
    // and an extra Info line.
    server_.set_reply(kRestartPath, {200, ""});
    // The server keeps its requests across rows; this is where the current row's begin.
    const auto before = server_.requests().size();
    const bool started =
        check_at_startup(endpoints_, factory_, [&] { restart_and_log(endpoints_, factory_); });
    EXPECT_EQ(started, c.restart) << c.body;
    // Compares the whole list: the unreadable version "1.13" and the body that is not JSON must
    // log nothing.
    EXPECT_EQ(cap->messages(log::Level::Info), c.info_lines) << c.body;
    const auto requests = server_.requests();
    // Has to stop the test on a mismatch, because the lines below index into `requests`.
    ASSERT_EQ(requests.size(), before + (c.restart ? 2 : 1)) << c.body;
    EXPECT_EQ(requests[before].method, "GET");
    EXPECT_EQ(requests[before].path, kInfoPath);
    if (c.restart) {
      EXPECT_EQ(requests[before + 1].method, "POST");
      EXPECT_EQ(requests[before + 1].path, kRestartPath);
      EXPECT_EQ(requests[before + 1].body, "");
    }
  }
}

TEST_F(QevaService, FailedRestartIsLoggedWithItsStatus) {
  log::ScopedCapture cap;
  // Calls the restart alone, without the decision before it, so no reply for the information path
  // is needed.
  server_.set_reply(kRestartPath, {500, ""});
  restart_and_log(endpoints_, factory_);
  // The text has two layers: restart_and_log puts its prefix before the error made by
  // restart_dataservice, which ends in the status.
  EXPECT_THAT(cap->messages(log::Level::Error),
              ElementsAre("Failed to check and restart QEVA: QEVA controller service not running "
                          "or errored, unable to restart QEVA, Status: 500"));
}

TEST_F(QevaService, UntrustedCertificateIsNoAnswer) {
  log::ScopedCapture cap;
  // A good reply is ready, so an empty result can only come from the refused certificate.
  server_.set_reply(kInfoPath, {200, R"({"version": "2.0.0"})"});
  // A CA that did not sign server_.
  const auto other_key = testing::make_ec_key();
  const auto other_ca =
      testing::make_cert("Other CA", other_key.get(), nullptr, nullptr, -3600, 86400, true);
  testing::write_text(dir_ / "other-ca.pem", testing::cert_pem(other_ca.get()));
  const auto untrusted = [ca = (dir_ / "other-ca.pem").string()] {
    shared::HttpClientOptions options;
    options.ca_file = ca;
    return shared::create_http_client(options);
  };
  EXPECT_EQ(get_app_info(endpoints_, untrusted), std::nullopt);
  EXPECT_THAT(cap->records(), IsEmpty());
  // The handshake fails before any HTTP is sent, so the server never gets a request to record.
  EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST(QevaNoService, RefusedConnectionFailsAtOnceAndSilently) {
  log::ScopedCapture cap;
  // Bind and close a port so that nothing listens on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Tells getsockname how much room there is; the call then fills in the port that was picked.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  Endpoints endpoints;
  endpoints.host = "127.0.0.1";
  // The socket address holds the port in network byte order, while the URL needs it in the host's.
  endpoints.info_port = ntohs(addr.sin_port);
  bool restarted = false;
  const auto start = std::chrono::steady_clock::now();
  // The default factory will do here: the connection is refused before any certificate could
  // matter.
  EXPECT_FALSE(check_at_startup(endpoints, default_client_factory(), [&] { restarted = true; }));
  // A refused connection has to end at once; the wide margin only separates that from waiting for
  // a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(restarted);
  // A computer without the service should get no log line at all from the start-up check.
  EXPECT_THAT(cap->records(), IsEmpty());
}

TEST(QevaEndpoints, Urls) {
  // Built directly and not through endpoints_from_env, so TAVO_DATA_SERVICE_HOST in the test's
  // environment cannot change the result.
  Endpoints endpoints;
  EXPECT_EQ(endpoints.info_url(), "https://localhost:65492/v/1/api/app-info");
  EXPECT_EQ(endpoints.restart_url(), "https://localhost:65493/v/1/api/restart-dataservice");
}

}  // namespace
}  // namespace tavo::app::qeva
