#include "server/tls_identity.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/http_client.h"
#include "util/log.h"

namespace tavo::server::tls {
namespace {

constexpr std::uint64_t kLoggedFailures = 5;

// Wipes a secret held in a string when it goes out of scope.
struct Wipe {
  std::string& text;
  ~Wipe() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string() + ": " + errno_text(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return std::move(text).str();
}

}  // namespace

CertificateSources::CertificateSources(TlsSettings settings, Fetch fetch)
    : settings_(std::move(settings)), fetch_(std::move(fetch)) {
  if (!fetch_) {
    fetch_ = [ca = settings_.ca_file](
                 const std::string& url) -> std::expected<std::string, std::string> {
      app::HttpClientOptions options;
      if (ca) options.ca_file = ca->string();
      options.max_body = std::size_t{1} << 20;  // a certificate chain is a few KiB
      auto client = app::create_http_client(options);
      if (!client) return std::unexpected(client.error());
      auto reply = (*client)->get(url);
      if (!reply) return std::unexpected(reply.error());
      return std::move(reply->body);
    };
  }
}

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
      const int err = errno;
      ::close(fd);
      OPENSSL_cleanse(buffer, sizeof buffer);
      return std::unexpected("cannot read " + path.string() + ": " + errno_text(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (std::size_t{1} << 20)) {
      ::close(fd);
      OPENSSL_cleanse(buffer, sizeof buffer);
      return std::unexpected(path.string() + " is too large for a key file");
    }
  }
  ::close(fd);
  OPENSSL_cleanse(buffer, sizeof buffer);
  std::string result = text;  // the caller wipes its copy
  return result;
}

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
  std::expected<void, std::string> valid =
      body ? validate_certificate(*body) : std::unexpected(body.error());
  if (!valid) {
    const auto count = ++download_failures_;
    if (count <= kLoggedFailures)
      TAVO_ERROR("Failed to get ssl cert from cdn. {}. Count {}. (Stops logging after 5 attempts).",
                 valid.error(), count);
    return std::nullopt;
  }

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
    disk_failures_ = 0;
    TAVO_INFO("Successfully wrote {}.pem cert to file.", settings_.listener_host);
  } else {
    TAVO_WARN("Failed to write {}.pem cert to file. {}", settings_.listener_host, failure);
  }
  download_failures_ = 0;
  return std::move(*body);
}

std::optional<std::string> CertificateSources::read_cached_certificate() {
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

CertificateSources::Pick CertificateSources::try_cache(Cache& cache, bool download,
                                                       std::string& out) {
  std::call_once(cache.created, [&] {
    cache.chain = download ? download_certificate() : read_cached_certificate();
  });
  std::unique_lock lock(cache.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return Pick::Skipped;
  if (cache.chain && validate_certificate(*cache.chain)) {
    out = *cache.chain;
    return Pick::Used;
  }
  auto fresh = download ? download_certificate() : read_cached_certificate();
  if (!fresh) return Pick::Skipped;
  if (download)
    TAVO_INFO("Loaded valid ssl cert from cdn. Updating memory cached copy.");
  else
    TAVO_INFO("Loaded ssl cert from disk cache. Updating memory cached copy.");
  cache.chain = *fresh;
  out = std::move(*fresh);
  return Pick::Used;
}

std::expected<ServerContext, protocol::BridgeError> CertificateSources::server_config() {
  auto fail = [](std::string text) {
    return std::unexpected(protocol::BridgeError::SystemIoError(std::move(text)));
  };
  std::string chain;
  if (try_cache(download_cache_, true, chain) == Pick::Skipped &&
      try_cache(disk_cache_, false, chain) == Pick::Skipped) {
    auto provisioned = read_file(settings_.chain_file());
    if (!provisioned) return fail(provisioned.error());
    chain = std::move(*provisioned);
  }
  auto certificates = read_certificates(chain);
  if (!certificates) return fail(certificates.error());

  auto key_text = read_provisioned_key();
  if (!key_text) return fail(key_text.error());
  Wipe wipe{*key_text};
  auto key = read_private_key(*key_text);
  if (!key) return fail(key.error());
  auto context = make_server_context(std::move(*certificates), std::move(*key));
  if (!context) return fail(context.error());
  return std::move(*context);
}

CertificateSources& process_sources() {
  static CertificateSources sources(TlsSettings::from_environment());
  return sources;
}

}  // namespace tavo::server::tls
