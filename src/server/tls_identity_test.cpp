/*
 * Checks chain validation, the order of the sources, the retry waits and the reuse of
 * configurations against real files in a temporary folder. Most tests give `CertificateSources` a
 * fake fetch and two separate times: `now` decides whether a certificate is valid, and the manual
 * `clock` decides when a failed download may be retried. The chain that was served is recognised
 * by its leaf's serial number. The fake fetch runs on the download thread and touches fixture
 * members without a lock, so tests call `wait_for_download` before they read or change those.
 */
#include "server/tls_identity.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "bridge/https_test_server.h"
#include "bridge/temp_dir.h"
#include "bridge/test_pki.h"
#include "util/log.h"
#include "bridge/wait_until.h"

namespace tavo::server::tls {
namespace {

using tavo::testing::wait_until;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::shared_pki;
using testing::TempDir;
using testing::TestPki;

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails and needs no error path here.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The leaf's serial number as decimal text, to compare with `testing::leaf_serial`; "" when the
// configuration has no certificate. The X509 pointer is borrowed from the context and must not be
// freed.
std::string served_leaf(const ServerContext& ctx) {
  X509* leaf = SSL_CTX_get0_certificate(ctx.get());
  return leaf ? std::to_string(ASN1_INTEGER_get(X509_get_serialNumber(leaf))) : "";
}

// ---------------------------------------------------------------- validation

TEST(ValidateCertificate, AcceptsOnlyALeafForTheKeyWithinItsPeriod) {
  const TestPki& pki = shared_pki();
  const std::string key = pki.leaf_key_pem();
  struct Case {
    const char* name;
    std::string chain;
    std::optional<std::string> error;  // none: valid; "": any error
  } cases[] = {
      {"empty", "", "Certificate is empty"},
      {"not PEM", "hello", ""},
      {"PEM but not a certificate",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", ""},
      {"valid", pki.valid_chain(), std::nullopt},
      {"another key", pki.wrong_key_chain(), ""},
      {"expired", pki.expired_chain(), "Certificate is expired"},
      {"not yet valid", pki.future_chain(), "Certificate is expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ends of the validity period share one message, so a chain that is not yet valid is also
    // expected to be "Certificate is expired".
    auto result = validate_certificate(c.chain, key, std::time(nullptr));
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      if (!c.error->empty()) {
        EXPECT_EQ(result.error(), *c.error);
      }
    }
  }
}

// The leaf is valid from now - 60 to now + 3600. Both of those seconds are accepted, and one
// second further out on either side, now - 61 and now + 3601, is refused.
TEST(ValidateCertificate, ValidityBoundsAreIncluded) {
  const TestPki& pki = shared_pki();
  const std::time_t now = std::time(nullptr);
  const std::string chain = pki.leaf_chain(pki.leaf_key.get(), -60, 3600, now);
  const std::string key = pki.leaf_key_pem();
  EXPECT_TRUE(validate_certificate(chain, key, now - 60));
  EXPECT_TRUE(validate_certificate(chain, key, now + 3600));
  EXPECT_EQ(validate_certificate(chain, key, now - 61).error(), "Certificate is expired");
  EXPECT_EQ(validate_certificate(chain, key, now + 3601).error(), "Certificate is expired");
}

// The chain itself is valid, so the refusal can come only from the key text: first plain words,
// then the CA's PEM text in place of a key.
TEST(ValidateCertificate, RefusesAProvisionedKeyThatIsNotPkcs8) {
  const TestPki& pki = shared_pki();
  EXPECT_FALSE(validate_certificate(pki.valid_chain(), "no key here", std::time(nullptr)));
  EXPECT_FALSE(validate_certificate(pki.valid_chain(), pki.ca_pem(), std::time(nullptr)));
}

TEST(ReadCertificates, SkipsOtherBlocksAndFailsOnAMalformedOne) {
  const TestPki& pki = shared_pki();
  auto certs = read_certificates("junk before\n" + pki.leaf_key_pem() + pki.valid_chain());
  ASSERT_TRUE(certs);
  // The three certificates come from the valid chain; neither the leading text nor the key block
  // adds to the count.
  EXPECT_EQ(certs->size(), 3u);
  EXPECT_FALSE(read_certificates("-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(read_private_key(pki.valid_chain()).error(), "no private key found");
}

// ---------------------------------------------------------------- sources

class CertificateSourcesTest : public ::testing::Test {
 protected:
  // Keeps the provisioned chain so that tests can compare its serial with the one served. They
  // rely on each `valid_chain()` call making a new leaf, which lets them tell a cached or
  // downloaded chain from this one.
  void SetUp() override {
    provisioned_chain = pki.valid_chain();
    pki.provision(tls_dir, provisioned_chain);
  }

  // The two functions capture the fixture, so a test that changes `now` also changes it for
  // sources that already exist. The fixture must outlive those sources, which holds because tests
  // create them as locals.
  TlsSettings settings() {
    TlsSettings s;
    s.listener_host = "localhost";
    s.cert_host = "certs.test.invalid";
    s.tls_dir = tls_dir;
    s.cache_folder = [this] { return std::optional<std::filesystem::path>(cache_dir); };
    s.now = [this] { return now; };
    return s;
  }
  // Returns `reply` as it stands when the download runs, so a test can change the outcome between
  // two downloads. `urls` gains one entry per download and serves as the download count.
  Fetch fetch() {
    return [this](const std::string& url) -> std::expected<std::string, std::string> {
      urls.push_back(url);
      return reply;
    };
  }
  std::filesystem::path cache_file() const { return cache_dir / "localhost.chained.pem"; }

  const TestPki& pki = shared_pki();
  // Declared before the two paths below, which are initialised from it.
  TempDir dir;
  std::filesystem::path tls_dir = dir.path() / "tls";
  std::filesystem::path cache_dir = dir.path() / "cache";
  std::string provisioned_chain;
  std::vector<std::string> urls;
  // Downloads fail unless a test sets another reply, which makes the cache file and the
  // provisioned chain the sources in use.
  std::expected<std::string, std::string> reply = std::unexpected("Could not resolve host");
  std::time_t now = std::time(nullptr);
  // Stands still until a test advances it, so no retry wait can run out by itself.
  util::ManualClock clock;
  log::ScopedCapture cap;
};

// A certificate host that accepts connections and never answers, until it is
// told to hang up; from then on it closes every connection at once.
class SilentHost {
 public:
  // Binds to port 0 on the loopback address, so the system picks a free port, and reads the chosen
  // port back with getsockname.
  SilentHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the listening socket is closed, because `run` still polls it. The
  // clients left open are closed in between.
  ~SilentHost() {
    stop_ = true;
    thread_.join();
    hang_up();
    ::close(fd_);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  // Takes the mutex that `run` holds while storing a client, so a connection is either in the list
  // and closed here, or is accepted later and closed by `run`.
  void hang_up() {
    std::lock_guard lock(mutex_);
    hung_up_ = true;
    for (int fd : open_) ::close(fd);
    open_.clear();
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 10 ms limit lets the loop see `stop_` soon even when nobody connects.
      if (::poll(&p, 1, 10) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      if (hung_up_)
        ::close(client);
      else
        open_.push_back(client);
      // Raised after the client has been stored, so once a test sees accepted() == 1, `hang_up` is
      // sure to close that connection.
      ++accepted_;
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  bool hung_up_ = false;
  std::vector<int> open_;
  std::thread thread_;
};

TEST_F(CertificateSourcesTest, DownloadedChainIsUsedCachedOnDiskAndKeptInMemory) {
  reply = pki.valid_chain();
  CertificateSources sources(settings(), fetch(), clock);

  // The download runs beside the first connection, which takes another source.
  ASSERT_TRUE(sources.server_config());
  sources.wait_for_download();
  auto second = sources.server_config();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(served_leaf(*second), testing::leaf_serial(*reply));
  EXPECT_EQ(read_all(cache_file()), *reply);
  EXPECT_THAT(
      cap->messages(log::Level::Info),
      ::testing::IsSupersetOf({"Successfully wrote localhost.pem cert to file.",
                               "Loaded valid ssl cert from cdn. Updating memory cached copy."}));

  // The held chain still validates, so `use_download` returns before it would ask for another
  // download, and the list of URLs keeps its single entry.
  ASSERT_TRUE(sources.server_config());
  sources.wait_for_download();
  EXPECT_THAT(urls, ElementsAre("https://certs.test.invalid/cert/localhost.chained.pem"));
}

TEST_F(CertificateSourcesTest, FallsBackToTheCacheFileThenToTheProvisionedChain) {
  const std::string cached = pki.valid_chain();
  testing::write_text(cache_file(), cached);
  {
    CertificateSources sources(settings(), fetch(), clock);
    for (int i = 0; i < 2; ++i) {
      auto ctx = sources.server_config();
      ASSERT_TRUE(ctx) << ctx.error().to_string();
      EXPECT_EQ(served_leaf(*ctx), testing::leaf_serial(cached));
      // Waiting inside the loop makes sure the first download has failed and set its retry time
      // before the second pass asks again.
      sources.wait_for_download();
    }
    // The failed download is not tried again before its retry time.
    EXPECT_EQ(urls.size(), 1u);
    EXPECT_THAT(cap->messages(log::Level::Error),
                ElementsAre("Failed to get ssl cert from cdn. Could not resolve host. Count 1. "
                            "(Stops logging after 5 attempts)."));
  }
  std::filesystem::remove(cache_file());
  cap->clear();
  // A new object, because the first one would still hold the removed file's chain in memory.
  CertificateSources sources(settings(), fetch(), clock);
  auto ctx = sources.server_config();
  ASSERT_TRUE(ctx) << ctx.error().to_string();
  EXPECT_EQ(served_leaf(*ctx), testing::leaf_serial(provisioned_chain));
  // One connection counts two failures: the first read under call_once finds no file, and
  // `use_disk` then tries the file once more before it gives up.
  EXPECT_EQ(sources.disk_failures(), 2u);
}

TEST_F(CertificateSourcesTest, FailuresAreLoggedFiveTimesAndCountAgainAfterASuccess) {
  CertificateSources sources(settings(), fetch(), clock);
  // Calls the download directly, so neither the thread nor the retry wait takes part: seven calls
  // make seven attempts, of which the first five are logged.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(sources.download_certificate());
  EXPECT_EQ(sources.download_failures(), 7u);
  EXPECT_EQ(cap->messages(log::Level::Error).size(), 5u);

  reply = pki.valid_chain();
  EXPECT_TRUE(sources.download_certificate());
  EXPECT_EQ(sources.download_failures(), 0u);

  // The request succeeds with an empty body, so this failure comes from validation. It is logged
  // as "Count 1" because the success before it reset the counter.
  reply = std::string();
  cap->clear();
  EXPECT_FALSE(sources.download_certificate());
  EXPECT_THAT(cap->messages(log::Level::Error),
              ElementsAre("Failed to get ssl cert from cdn. Certificate is empty. Count 1. "
                          "(Stops logging after 5 attempts)."));
}

TEST_F(CertificateSourcesTest, ChainForAnotherKeyIsNeitherCachedNorUsed) {
  reply = pki.wrong_key_chain();
  CertificateSources sources(settings(), fetch(), clock);
  ASSERT_TRUE(sources.server_config());
  sources.wait_for_download();
  auto ctx = sources.server_config();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(served_leaf(*ctx), testing::leaf_serial(provisioned_chain));
  // Validation comes before the cache write, so a refused chain leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
}

TEST_F(CertificateSourcesTest, UnwritableCacheStillServesTheDownload) {
  // A plain file at the folder's path makes create_directories fail, so the download can be kept
  // in memory but not on disk.
  testing::write_text(cache_dir, "a file where the folder should be");
  reply = pki.valid_chain();
  CertificateSources sources(settings(), fetch(), clock);
  ASSERT_TRUE(sources.server_config());
  sources.wait_for_download();
  auto ctx = sources.server_config();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(served_leaf(*ctx), testing::leaf_serial(*reply));
  auto warns = cap->messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], HasSubstr("Failed to write localhost.pem cert to file. "));
}

TEST_F(CertificateSourcesTest, ExpiredDownloadIsReplacedByTheNextDownload) {
  reply = pki.valid_chain();
  CertificateSources sources(settings(), fetch(), clock);
  ASSERT_TRUE(sources.server_config());
  sources.wait_for_download();

  now += 7200;  // the held chain has ended
  // Valid from 60 s before to 3600 s after the moved time. The previous download succeeded, so no
  // retry wait is set and the new one may start although `clock` has not moved.
  reply = pki.leaf_chain(pki.leaf_key.get(), -60, 3600, now);
  cap->clear();
  ASSERT_TRUE(sources.server_config());  // served by another source meanwhile
  sources.wait_for_download();
  auto ctx = sources.server_config();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(served_leaf(*ctx), testing::leaf_serial(*reply));
  EXPECT_EQ(urls.size(), 2u);
  // The call that started the download may also find the new chain on disk
  // once the download has written it: that line depends on thread timing.
  auto infos = cap->messages(log::Level::Info);
  std::erase(infos, std::string("Loaded ssl cert from disk cache. Updating memory cached copy."));
  EXPECT_THAT(infos, ElementsAre("Successfully wrote localhost.pem cert to file.",
                                 "Loaded valid ssl cert from cdn. Updating memory cached copy."));
}

TEST_F(CertificateSourcesTest, SilentCertificateHostNeverHoldsUpAConnection) {
  SilentHost host;
  TlsSettings s = settings();
  s.cert_host = host.host();
  // Declared before `sources`, so the counter still exists when the destructor joins the download
  // thread that raises it.
  std::atomic<int> finished{0};
  CertificateSources sources(
      s,
      [real = https_fetch(s), &finished](const std::string& url) {
        // The real HTTPS client runs here, and its handshake gets no answer from the host.
        // `finished` therefore stays 0 until the connection is closed.
        auto body = real(url);
        ++finished;
        return body;
      },
      clock);

  auto first = sources.server_config();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(served_leaf(*first), testing::leaf_serial(provisioned_chain));
  EXPECT_EQ(finished.load(), 0);  // the connection went on while the download waits
  // Makes sure the download is really waiting at the host before the second connection is made;
  // otherwise the next check could pass before the download had begun.
  ASSERT_TRUE(wait_until([&] { return host.accepted() == 1; }));
  ASSERT_TRUE(sources.server_config());  // neither does the next one wait, nor download again
  EXPECT_EQ(finished.load(), 0);

  host.hang_up();
  sources.wait_for_download();
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(sources.download_failures(), 1u);
  // Still one connection: the second `server_config` found a download running and its request was
  // dropped.
  EXPECT_EQ(host.accepted(), 1);
}

TEST_F(CertificateSourcesTest, FailedDownloadsAreRetriedAfterGrowingWaits) {
  TlsSettings s = settings();
  s.download_retry_first = std::chrono::seconds(10);
  s.download_retry_max = std::chrono::seconds(25);
  CertificateSources sources(s, fetch(), clock);
  // Moves the clock, makes one connection, lets any download it started finish, and returns the
  // number of downloads so far. The clock stands still during the download, so the next wait
  // counts from the time of this connection.
  auto connection_after = [&](std::chrono::seconds wait) {
    clock.advance(wait);
    EXPECT_TRUE(sources.server_config());
    sources.wait_for_download();
    return urls.size();
  };
  EXPECT_EQ(connection_after(0s), 1u);
  struct Step {
    std::chrono::seconds wait;
    std::size_t downloads;  // so far
  } steps[] = {
      {9s, 1},  {1s, 2},  // 10 s after the first failure
      {19s, 2}, {1s, 3},  // then 20 s
      {24s, 3}, {1s, 4},  // then at most 25 s
      {25s, 5},
  };
  // On the clock, downloads run at 0, 10, 30, 55 and 80 s. The steps at 9, 29 and 54 s fall one
  // second short and start none, while a step that lands exactly on the retry time does.
  for (const auto& step : steps) EXPECT_EQ(connection_after(step.wait), step.downloads);

  reply = pki.valid_chain();  // a success ends the waits
  EXPECT_EQ(connection_after(25s), 6u);
  // Ends the chain held in memory, so the next connection asks for a download. The success cleared
  // the wait, so that download starts at once, and its failure begins again with 10 s instead of
  // 25 s.
  now += 7200;
  reply = std::unexpected("Could not resolve host");
  EXPECT_EQ(connection_after(0s), 7u);
  EXPECT_EQ(connection_after(9s), 7u);
  EXPECT_EQ(connection_after(1s), 8u);
}

TEST_F(CertificateSourcesTest, ProvisionedMaterialProblemsAreSystemIoErrors) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* text;
  } cases[] = {
      {"key readable by others", [&] { ::chmod((tls_dir / "key.pem").c_str(), 0644); }, "0600"},
      {"missing key", [&] { std::filesystem::remove(tls_dir / "key.pem"); }, "key.pem"},
      {"malformed chain",
       [&] {
         testing::write_text(tls_dir / "chain.pem",
                             "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n");
       },
       ""},
      {"missing chain", [&] { std::filesystem::remove(tls_dir / "chain.pem"); }, "chain.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the files that the previous case spoiled, so each case has a single fault.
    pki.provision(tls_dir, provisioned_chain);
    c.spoil();
    // Each case needs a new object, since an earlier one could hold state from the previous files.
    // Its destructor joins the download thread before the next case changes them.
    CertificateSources sources(settings(), fetch());
    auto ctx = sources.server_config();
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().kind(), protocol::BridgeError::Kind::SystemIoError);
    ASSERT_NE(ctx.error().text(), nullptr);
    // The malformed chain has an empty expected text, which any message contains, so that case
    // checks only the kind of error and that a text exists.
    EXPECT_THAT(*ctx.error().text(), HasSubstr(c.text));
  }
}

// Every connection reads the files again; only the configuration built from
// them is shared while they read the same, and a change is served at once.
TEST_F(CertificateSourcesTest, AConfigurationIsSharedWhileItsChainAndKeyReadTheSame) {
  CertificateSources sources(settings(), fetch(), clock);
  auto first = sources.server_config();
  auto second = sources.server_config();
  ASSERT_TRUE(first && second);
  // The same SSL_CTX pointer shows that the second call shared the configuration and did not build
  // an equal one.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(served_leaf(*second), testing::leaf_serial(provisioned_chain));

  ::chmod((tls_dir / "key.pem").c_str(), 0644);
  // A matching configuration is held at this point, yet the call fails, because the key file is
  // read and its mode checked before anything is reused.
  auto refused = sources.server_config();
  ASSERT_FALSE(refused);
  EXPECT_THAT(*refused.error().text(), HasSubstr("0600"));

  const std::string renewed = pki.valid_chain();
  pki.provision(tls_dir, renewed);
  auto third = sources.server_config();
  ASSERT_TRUE(third) << third.error().to_string();
  // `first` still holds its configuration, so that address cannot have been used again for the new
  // one, and different pointers do mean a rebuild.
  EXPECT_NE(third->get(), first->get());
  EXPECT_EQ(served_leaf(*third), testing::leaf_serial(renewed));
  first->reset();  // a shared configuration outlives any one holder
  second->reset();
  EXPECT_EQ(served_leaf(*sources.server_config()), testing::leaf_serial(renewed));
}

TEST_F(CertificateSourcesTest, KeyTextNeverReachesTheLog) {
  // The refused chain and the readable key file send both the download and the configuration down
  // their error paths, where messages are put together.
  reply = pki.wrong_key_chain();
  ::chmod((tls_dir / "key.pem").c_str(), 0644);
  CertificateSources sources(settings(), fetch(), clock);
  (void)sources.server_config();
  sources.wait_for_download();
  const std::string key = pki.leaf_key_pem();
  // The first line of a PKCS#8 PEM block takes 28 characters with its newline, and the base64 line
  // after it covers 28 to 91. Characters 40 to 79 thus lie within one line of key data, with no
  // line break that could hide a match.
  const std::string key_body = key.substr(40, 40);
  for (const auto& record : cap->records()) EXPECT_THAT(record.message, Not(HasSubstr(key_body)));
}

TEST_F(CertificateSourcesTest, DownloadsOverHttpsCheckingTheServerCertificate) {
  testing::HttpsTestServer host(pki);
  host.set_body(pki.valid_chain());
  testing::write_text(dir.path() / "ca.pem", pki.ca_pem());
  {
    TlsSettings s = settings();
    s.cert_host = host.host();
    s.ca_file = dir.path() / "ca.pem";
    // With no fetch given, the constructor installs `https_fetch`, so this request goes through
    // the real client with the test CA file.
    CertificateSources sources(s);
    auto chain = sources.download_certificate();
    ASSERT_TRUE(chain);
    EXPECT_THAT(host.paths(), ElementsAre("/cert/localhost.chained.pem"));
  }
  // Without the test CA the host is not trusted and nothing is downloaded.
  TlsSettings s = settings();
  s.cert_host = host.host();
  CertificateSources sources(s);
  EXPECT_FALSE(sources.download_certificate());
  EXPECT_EQ(sources.download_failures(), 1u);
}

}  // namespace
}  // namespace tavo::server::tls

namespace tavo::server::tls {
namespace {

TEST(MakeTlsIdentityScript, ProvisionsAKeyAndChainTheServerServesAndKeepsThem) {
  const char* source = std::getenv("PROJECT_SOURCE_DIR");
  // The script is found through this variable, so without it the test is skipped and not failed.
  if (!source) GTEST_SKIP() << "PROJECT_SOURCE_DIR is not set";
  testing::TempDir dir;
  // The space in the name checks that the script copes with such a path; the single quotes in the
  // command keep the shell from splitting it.
  const auto tls_dir = dir.path() / "tls dir";
  const std::string command = "TAVO_LISTEN_HOST=localhost TAVO_TLS_DIR='" + tls_dir.string() +
                              "' '" + source + "/scripts/make-tls-identity' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string chain = read_all(tls_dir / "chain.pem");

  TlsSettings s;
  s.tls_dir = tls_dir;
  // With no cache folder and a fetch that fails, the provisioned chain is the one source left, so
  // a served leaf must come from the script's files.
  s.cache_folder = [] { return std::optional<std::filesystem::path>(); };
  log::ScopedCapture cap;
  CertificateSources sources(s, [](const std::string&) -> std::expected<std::string, std::string> {
    return std::unexpected("offline");
  });
  // Shows that the script's key and chain belong together and that the chain is within its
  // validity period.
  EXPECT_TRUE(sources.validate_certificate(chain));
  auto ctx = sources.server_config();
  ASSERT_TRUE(ctx) << ctx.error().to_string();
  EXPECT_EQ(served_leaf(*ctx), testing::leaf_serial(chain));

  struct stat st {};
  ASSERT_EQ(::stat((tls_dir / "key.pem").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. The mode must be 0600 exactly,
  // which is stricter than the reader, as that would also take 0400.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second run keeps the identity.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // A newly made identity would have another certificate, so equal text shows that the second run
  // left the chain in place.
  EXPECT_EQ(read_all(tls_dir / "chain.pem"), chain);
}

}  // namespace
}  // namespace tavo::server::tls
