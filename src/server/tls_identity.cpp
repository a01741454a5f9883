/*
 * Picks a certificate chain, pairs it with the provisioned key and turns both into a server
 * configuration. `server_config` tries the held download, then the cache file, then the
 * provisioned chain; the first two are used only if `validate_certificate` accepts them against
 * the key as it reads at that moment. `use_download` hands missing or no longer valid chains to
 * `download_loop`, which runs on its own thread and passes a result back through
 * `download_cache_`. The asked, running and stopping flags and the retry time are shared under
 * `download_mutex_`, while each cache and the last built configuration have mutexes of their own.
 */
#include "server/tls_identity.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "shared/http_client.h"
#include "util/log.h"

namespace tavo::server::tls {
namespace {

// Compared with the count after it is raised, so failures 1 to 5 are logged and the sixth is only
// counted.
constexpr std::uint64_t kLoggedFailures = 5;

// Wipes a secret held in a string when it goes out of scope.
struct Wipe {
  // A reference, so the string must be declared before its Wipe: locals are destroyed in reverse
  // order, and the wipe then still finds the string alive.
  std::string& text;
  ~Wipe() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// SHA-256 of the chain and the key text as a configuration is built from them.
std::optional<CertificateSources::Digest> digest_of(std::string_view chain, std::string_view key) {
  CertificateSources::Digest digest{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The zero byte marks where the chain ends. Without it, chain "ab" with key "c" and chain "a"
  // with key "bc" would feed the hash the same bytes.
  const unsigned char separator = 0;
  const bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(md, chain.data(), chain.size()) == 1 &&
                  EVP_DigestUpdate(md, &separator, 1) == 1 &&
                  EVP_DigestUpdate(md, key.data(), key.size()) == 1 &&
                  EVP_DigestFinal_ex(md, digest.data(), nullptr) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) {
    // Empties OpenSSL's per-thread error queue, so that a later OpenSSL call on this thread does
    // not report this failure as its own.
    ERR_clear_error();
    return std::nullopt;
  }
  return digest;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// An empty file is not an error here: it gives an empty string, which `validate_certificate` then
// refuses as "Certificate is empty".
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string() + ": " + errno_text(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return std::move(text).str();
}

}  // namespace

// The returned function holds its own copy of the CA path, so it does not depend on the lifetime
// of `settings`. It creates a new client for each request, and a client that cannot be created is
// reported like a failed request.
Fetch https_fetch(const TlsSettings& settings) {
  return
      [ca = settings.ca_file](const std::string& url) -> std::expected<std::string, std::string> {
        shared::HttpClientOptions options;
        if (ca) options.ca_file = ca->string();
        options.max_body = std::size_t{1} << 20;  // a certificate chain is a few KiB
        auto client = shared::create_http_client(options);
        if (!client) return std::unexpected(client.error());
        auto reply = (*client)->get(url);
        if (!reply) return std::unexpected(reply.error());
        return std::move(reply->body);
      };
}

CertificateSources::CertificateSources(TlsSettings settings, Fetch fetch, util::Clock& clock)
    : settings_(std::move(settings)), fetch_(std::move(fetch)), clock_(clock) {
  // Uses the member and not the parameter, which has been moved from by now. An empty
  // std::function tests false, so this also covers the default argument.
  if (!fetch_) fetch_ = https_fetch(settings_);
}

// Sets the flag under the mutex so the thread cannot miss it between testing its condition and
// going to sleep. A download already running is not interrupted: the join lasts until its fetch
// returns. If no download was ever asked for, there is no thread to join.
CertificateSources::~CertificateSources() {
  {
    std::lock_guard lock(download_mutex_);
    stopping_ = true;
  }
  download_wake_.notify_all();
  if (downloader_.joinable()) downloader_.join();
}

// Opens the file first and checks the open descriptor, so that the type and mode tested belong to
// the very file that is read. O_NOFOLLOW makes the open fail when the last path component is a
// symbolic link. Every return after the open closes the descriptor, and those after the first read
// also clear the buffer.
std::expected<std::string, std::string> CertificateSources::read_provisioned_key() const {
  const auto path = settings_.key_file();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected("cannot open " + path.string() + ": " + errno_text(errno));
  struct stat st {};
  std::string text;
  Wipe wipe_on_error{text};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(path.string() + " is not a regular file");
  }
  // Tests the permission bits of group and others: 0640 & 077 leaves 040 and is refused, while
  // 0600 and 0400 leave 0 and pass.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return std::unexpected(path.string() +
                           " is accessible by other users; make it mode 0600 (chmod 600)");
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once because close() may change errno before the message is built.
      const int err = errno;
      ::close(fd);
      OPENSSL_cleanse(buffer, sizeof buffer);
      return std::unexpected("cannot read " + path.string() + ": " + errno_text(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each block, so at most one block beyond the limit of 1048576 bytes is held; a
    // file of exactly that size still passes.
    if (text.size() > (std::size_t{1} << 20)) {
      ::close(fd);
      OPENSSL_cleanse(buffer, sizeof buffer);
      return std::unexpected(path.string() + " is too large for a key file");
    }
  }
  ::close(fd);
  OPENSSL_cleanse(buffer, sizeof buffer);
  // A separate string, so the wipe of `text` at the end of the scope leaves the returned value
  // intact.
  std::string result = text;  // the caller wipes its copy
  return result;
}

// Reads the key again for each check, so a chain held in memory stops validating as soon as the
// key file is replaced by one it does not match. An unreadable key fails every chain checked here;
// `server_config` then goes on to the provisioned chain.
std::expected<void, std::string> CertificateSources::validate_certificate(
    std::string_view chain_pem) const {
  if (chain_pem.empty()) return std::unexpected(std::string("Certificate is empty"));
  auto key = read_provisioned_key();
  if (!key) return std::unexpected(key.error());
  Wipe wipe{*key};
  return tls::validate_certificate(chain_pem, *key, settings_.now());
}

std::optional<std::string> CertificateSources::download_certificate() {
  auto body = fetch_(settings_.download_url());
  // A failed request and a chain that does not validate end up in the same error, so both share
  // one counter and one log line.
  std::expected<void, std::string> valid =
      body ? validate_certificate(*body) : std::unexpected(body.error());
  if (!valid) {
    const auto count = ++download_failures_;
    if (count <= kLoggedFailures)
      TAVO_ERROR("Failed to get ssl cert from cdn. {}. Count {}. (Stops logging after 5 attempts).",
                 valid.error(), count);
    return std::nullopt;
  }

  // From here on the chain is good. A problem with the cache file is only kept as text for the
  // warning, and the chain is returned all the same.
  std::string failure;
  if (auto folder = settings_.cache_folder ? settings_.cache_folder() : std::nullopt; !folder) {
    failure = "Unable to read cert directory";
  } else {
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) {
      failure = ec.message();
    } else {
      // Write beside the target and rename, so a reader never sees half a file.
      const auto target = *folder / settings_.cache_file_name();
      auto temp = target;
      temp += ".tmp";
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(body->data(), static_cast<std::streamsize>(body->size()));
      out.close();
      // Checked after close(), so one test covers a failed open, write or final flush.
      if (!out) {
        failure = "cannot write " + temp.string();
        std::filesystem::remove(temp, ec);
      } else {
        std::filesystem::rename(temp, target, ec);
        if (ec) failure = ec.message();
      }
    }
  }
  if (failure.empty()) {
    // The cache file has just been replaced by a valid chain, so a later disk failure counts from
    // 1 and is logged again.
    disk_failures_ = 0;
    TAVO_INFO("Successfully wrote {}.pem cert to file.", settings_.listener_host);
  } else {
    TAVO_WARN("Failed to write {}.pem cert to file. {}", settings_.listener_host, failure);
  }
  download_failures_ = 0;
  return std::move(*body);
}

std::optional<std::string> CertificateSources::read_cached_certificate() {
  // A placeholder: both branches below assign either the file's text or a real error.
  std::expected<std::string, std::string> text = std::unexpected(std::string());
  if (auto folder = settings_.cache_folder ? settings_.cache_folder() : std::nullopt; !folder)
    text = std::unexpected(std::string("Unable to read cert directory"));
  else
    text = read_file(*folder / settings_.cache_file_name());
  if (text) {
    if (auto valid = validate_certificate(*text); !valid) text = std::unexpected(valid.error());
  }
  if (!text) {
    const auto count = ++disk_failures_;
    if (count <= kLoggedFailures)
      TAVO_ERROR(
          "Failed to get ssl cert from disk cache. {}. Count {}. Stops logging after 5 "
          "attempts.",
          text.error(), count);
    return std::nullopt;
  }
  disk_failures_ = 0;
  return std::move(*text);
}

void CertificateSources::request_download() {
  std::lock_guard lock(download_mutex_);
  // Keeps it to one download at a time: a request made while one is asked for or running is
  // dropped, not queued.
  if (stopping_ || download_asked_ || downloading_) return;
  // At exactly the retry time the request goes through, since only an earlier time is turned away.
  if (retry_at_ && clock_.now() < *retry_at_) return;
  download_asked_ = true;
  if (!downloader_.joinable()) {
    try {
      downloader_ = std::thread([this] { download_loop(); });
    } catch (const std::system_error& e) {
      // Taken back because no thread will serve the request; left set, it would block later
      // requests and leave `wait_for_download` waiting forever.
      download_asked_ = false;
      TAVO_ERROR("Cannot start the certificate download thread: {}", e.what());
      return;
    }
  }
  download_wake_.notify_all();
}

void CertificateSources::wait_for_download() {
  std::unique_lock lock(download_mutex_);
  download_wake_.wait(lock, [this] { return !download_asked_ && !downloading_; });
}

// Holds `download_mutex_` except while downloading and filling the cache, so `request_download`
// can look at the flags and return during a slow fetch.
void CertificateSources::download_loop() {
  std::unique_lock lock(download_mutex_);
  for (;;) {
    download_wake_.wait(lock, [this] { return stopping_ || download_asked_; });
    if (stopping_) break;
    download_asked_ = false;
    // Set before the mutex is released, so that no moment exists in which the request is neither
    // asked for nor running.
    downloading_ = true;
    lock.unlock();
    auto chain = download_certificate();
    const bool loaded = chain.has_value();
    if (loaded) {
      // The chain is stored before `downloading_` is cleared below, so whoever returns from
      // `wait_for_download` finds it in the cache.
      std::lock_guard cache_lock(download_cache_.mutex);
      TAVO_INFO("Loaded valid ssl cert from cdn. Updating memory cached copy.");
      download_cache_.chain = std::move(chain);
    }
    lock.lock();
    downloading_ = false;
    if (loaded) {
      retry_wait_ = {};
      retry_at_.reset();
    } else {
      const util::Clock::Duration first = settings_.download_retry_first;
      const util::Clock::Duration most = settings_.download_retry_max;
      // With first = 10 s and most = 25 s the waits are 10, 20, 25, 25: doubling 20 gives 40,
      // which is cut to 25.
      retry_wait_ =
          retry_wait_ == util::Clock::Duration{} ? first : std::min(2 * retry_wait_, most);
      retry_at_ = clock_.now() + retry_wait_;
    }
    download_wake_.notify_all();
  }
  // Clears a request that came in before stopping, so that a waiter is released when the thread
  // ends.
  downloading_ = false;
  download_asked_ = false;
  download_wake_.notify_all();
}

// Writes `out` only when it returns Used. A busy cache counts as Skipped without asking for a
// download. The cache lock ends before `request_download` takes `download_mutex_`, so the two are
// not held together.
CertificateSources::Pick CertificateSources::use_download(std::string& out) {
  {
    std::unique_lock lock(download_cache_.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return Pick::Skipped;
    if (download_cache_.chain && validate_certificate(*download_cache_.chain)) {
      out = *download_cache_.chain;
      return Pick::Used;
    }
  }
  request_download();
  return Pick::Skipped;
}

CertificateSources::Pick CertificateSources::use_disk(std::string& out) {
  // The file is first read once per object. Later reads happen below, and only when the held chain
  // is absent or no longer validates.
  std::call_once(disk_cache_.created, [&] { disk_cache_.chain = read_cached_certificate(); });
  std::unique_lock lock(disk_cache_.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return Pick::Skipped;
  if (disk_cache_.chain && validate_certificate(*disk_cache_.chain)) {
    out = *disk_cache_.chain;
    return Pick::Used;
  }
  auto fresh = read_cached_certificate();
  if (!fresh) return Pick::Skipped;
  TAVO_INFO("Loaded ssl cert from disk cache. Updating memory cached copy.");
  disk_cache_.chain = *fresh;
  out = std::move(*fresh);
  return Pick::Used;
}

std::expected<ServerContext, protocol::BridgeError> CertificateSources::server_config() {
  auto fail = [](std::string text) {
    return std::unexpected(protocol::BridgeError::SystemIoError(std::move(text)));
  };
  std::string chain;
  // The && stops at the first source that gives a chain, so the cache file is not looked at while
  // the held download is good.
  if (use_download(chain) == Pick::Skipped && use_disk(chain) == Pick::Skipped) {
    auto provisioned = read_file(settings_.chain_file());
    if (!provisioned) return fail(provisioned.error());
    chain = std::move(*provisioned);
  }
  // Read before any reuse of the last configuration, so a key file that has become unreadable or
  // open to others fails the call even though a built configuration is held. The key error is
  // returned after the chain has been parsed, so a malformed chain is reported first.
  auto key_text = read_provisioned_key();
  std::optional<Wipe> wipe;
  std::optional<Digest> inputs;
  if (key_text) {
    wipe.emplace(*key_text);
    inputs = digest_of(chain, *key_text);
    // The same chain and key as the configuration built last: that one.
    if (auto built = reuse_built(inputs)) return std::move(*built);
  }
  auto certificates = read_certificates(chain);
  if (!certificates) return fail(certificates.error());
  if (!key_text) return fail(key_text.error());
  auto key = read_private_key(*key_text);
  if (!key) return fail(key.error());
  auto context = make_server_context(std::move(*certificates), std::move(*key));
  if (!context) return fail(context.error());
  // Runs before the move below, while `context` still owns its reference; `keep_built` adds one of
  // its own.
  keep_built(*context, inputs);
  return std::move(*context);
}

std::optional<ServerContext> CertificateSources::reuse_built(const std::optional<Digest>& inputs) {
  std::lock_guard lock(built_mutex_);
  if (!inputs || !built_ || built_inputs_ != *inputs) return std::nullopt;
  // The returned ServerContext releases one reference when destroyed, so it needs one beside the
  // reference `built_` keeps.
  SSL_CTX_up_ref(built_.get());
  return ServerContext(built_.get());
}

void CertificateSources::keep_built(const ServerContext& context,
                                    const std::optional<Digest>& inputs) {
  if (!inputs) return;
  std::lock_guard lock(built_mutex_);
  SSL_CTX_up_ref(context.get());
  // Drops the previous configuration's reference; connections that still hold that one keep it
  // alive.
  built_.reset(context.get());
  built_inputs_ = *inputs;
}

CertificateSources& process_sources() {
  // A function-local static is initialised once even when several threads make the first call, and
  // its destructor joins the download thread at exit.
  static CertificateSources sources(TlsSettings::from_environment());
  return sources;
}

}  // namespace tavo::server::tls
