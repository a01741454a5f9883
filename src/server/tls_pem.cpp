/*
 * Turns PEM text into OpenSSL certificates and keys, checks that a certificate and key belong
 * together, and builds the TLS server context from them. A block reader splits the text, and the
 * callers pick blocks by label or position and decode their DER content. The vector and key from
 * the two read functions are what the context builder takes; the validation function is a separate
 * check that parses its own input and hands back only a verdict. The shared state is the thread's
 * OpenSSL error queue: it is cleared before an operation so that a failure text describes that
 * operation and not an earlier one.
 */
#include "server/tls_pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <optional>

namespace tavo::server::tls {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// One PEM block: its label and decoded content. The content is wiped on release
// because key blocks pass through here.
struct PemBlock {
  std::string name;
  std::vector<unsigned char> data;
  PemBlock() = default;
  // The destructor below would suppress the implicit moves, so they are declared here. Declaring
  // them also removes copying, so a block's bytes are not duplicated by accident, and a block that
  // was moved from is left empty with nothing to wipe.
  PemBlock(PemBlock&&) = default;
  PemBlock& operator=(PemBlock&&) = default;
  ~PemBlock() {
    if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  }
};

class PemReader {
 public:
  // The memory BIO reads `text` in place without copying it, so the text must outlive the reader.
  // The blocks handed out own their bytes and may outlive both.
  explicit PemReader(std::string_view text)
      : bio_(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))) {}

  // The next block; none at the end of the text; an error for a malformed block.
  std::expected<std::optional<PemBlock>, std::string> next() {
    // A constructor cannot return an error, so a failed BIO allocation is reported at the first
    // read.
    if (!bio_) return std::unexpected(take_openssl_error("out of memory"));
    ERR_clear_error();
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio_.get(), &name, &header, &data, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      // Running out of BEGIN lines is how OpenSSL signals the end, also for text that holds no PEM
      // at all. The error is cleared so that it does not turn up in a later failure's text.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return std::optional<PemBlock>{};
      }
      return std::unexpected(take_openssl_error("malformed PEM text"));
    }
    PemBlock block;
    block.name = name;
    block.data.assign(data, data + len);
    // OPENSSL_free does not wipe memory, so the decoded bytes, possibly a key, are erased before
    // the buffer is released.
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return std::optional<PemBlock>(std::move(block));
  }

 private:
  BioPtr bio_;
};

bool is_certificate_label(std::string_view name) {
  return name == "CERTIFICATE" || name == "X509 CERTIFICATE" || name == "TRUSTED CERTIFICATE";
}

// Exact labels only: an "ENCRYPTED PRIVATE KEY" block is not matched, so read_private_key passes
// over it.
bool is_private_key_label(std::string_view name) {
  return name == "PRIVATE KEY" || name == "RSA PRIVATE KEY" || name == "EC PRIVATE KEY";
}

std::expected<X509Ptr, std::string> parse_certificate(const PemBlock& block) {
  ERR_clear_error();
  // The d2i functions advance the pointer they are given, so they get a local copy of it.
  const unsigned char* p = block.data.data();
  // A "TRUSTED CERTIFICATE" block carries OpenSSL's extra trust data behind the certificate, which
  // only the AUX variant reads.
  X509Ptr cert(block.name == "TRUSTED CERTIFICATE"
                   ? d2i_X509_AUX(nullptr, &p, static_cast<long>(block.data.size()))
                   : d2i_X509(nullptr, &p, static_cast<long>(block.data.size())));
  if (!cert) return std::unexpected(take_openssl_error("not an X.509 certificate"));
  return cert;
}

// Signs a short constant with `key` (PKCS#1 v1.5 padding over the raw bytes, no
// digest) and checks the signature with `cert_key`.
std::expected<void, std::string> keys_match(EVP_PKEY* key, EVP_PKEY* cert_key) {
  static constexpr std::array<unsigned char, 12> kMessage = {'t', 'a', 'v', 'o', '-', 'k',
                                                             'e', 'y', 'm', 'a', 't', 'c'};
  ERR_clear_error();
  PkeyCtxPtr sign(EVP_PKEY_CTX_new(key, nullptr));
  std::size_t sig_len = 0;
  // With a null output buffer, EVP_PKEY_sign only reports the largest signature size, which sizes
  // the vector for the real call.
  if (!sign || EVP_PKEY_sign_init(sign.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(sign.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(sign.get(), nullptr, &sig_len, kMessage.data(), kMessage.size()) != 1)
    return std::unexpected(take_openssl_error("RSA signing failed"));
  std::vector<unsigned char> signature(sig_len);
  if (EVP_PKEY_sign(sign.get(), signature.data(), &sig_len, kMessage.data(), kMessage.size()) != 1)
    return std::unexpected(take_openssl_error("RSA signing failed"));
  signature.resize(sig_len);

  PkeyCtxPtr verify(EVP_PKEY_CTX_new(cert_key, nullptr));
  // Verification gives 0 for a signature that does not match and a negative value for other
  // errors; comparing with 1 rejects both.
  if (!verify || EVP_PKEY_verify_init(verify.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_verify(verify.get(), signature.data(), signature.size(), kMessage.data(),
                      kMessage.size()) != 1)
    return std::unexpected(take_openssl_error("RSA signature verification failed"));
  return {};
}

}  // namespace

std::string take_openssl_error(std::string_view fallback) {
  std::string text;
  // ERR_get_error removes the oldest entry each time, so the loop empties the queue and two errors
  // read as "first; second".
  while (const unsigned long err = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(err, buffer.data(), buffer.size());
    if (!text.empty()) text += "; ";
    text += buffer.data();
  }
  return text.empty() ? std::string(fallback) : text;
}

std::expected<std::vector<X509Ptr>, std::string> read_certificates(std::string_view pem) {
  PemReader reader(pem);
  std::vector<X509Ptr> certificates;
  for (;;) {
    // Two levels to test: the outer value is missing on a reader error, the inner one at the end
    // of the text.
    auto block = reader.next();
    if (!block) return std::unexpected(block.error());
    if (!*block) break;
    if (!is_certificate_label((*block)->name)) continue;
    auto cert = parse_certificate(**block);
    if (!cert) return std::unexpected(cert.error());
    certificates.push_back(std::move(*cert));
  }
  // Text without a certificate block gives an empty vector here, not an error; make_server_context
  // is what refuses it.
  return certificates;
}

std::expected<PKeyPtr, std::string> read_private_key(std::string_view pem) {
  PemReader reader(pem);
  for (;;) {
    auto block = reader.next();
    if (!block) return std::unexpected(block.error());
    if (!*block) return std::unexpected(std::string("no private key found"));
    if (!is_private_key_label((*block)->name)) continue;
    ERR_clear_error();
    const unsigned char* p = (*block)->data.data();
    // The key type is detected from the DER content; the label only selected the block. If this
    // block does not parse, later ones are not tried.
    PKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>((*block)->data.size())));
    if (!key) return std::unexpected(take_openssl_error("unreadable private key"));
    return key;
  }
}

std::expected<void, std::string> validate_certificate(std::string_view chain_pem,
                                                      std::string_view key_pem, std::time_t now) {
  if (chain_pem.empty()) return std::unexpected(std::string("Certificate is empty"));

  // The first block must be the certificate whatever its label says; unlike read_certificates,
  // nothing is skipped.
  auto first = PemReader(chain_pem).next();
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::unexpected(std::string("no PEM block found"));
  auto cert = parse_certificate(**first);
  if (!cert) return std::unexpected(cert.error());

  ERR_clear_error();
  // Borrowed from `cert`, so it is not freed here and is valid only while `cert` lives.
  EVP_PKEY* cert_key = X509_get0_pubkey(cert->get());
  if (!cert_key) return std::unexpected(take_openssl_error("unreadable public key"));
  if (!EVP_PKEY_is_a(cert_key, "RSA"))
    return std::unexpected(std::string("the certificate's public key is not an RSA key"));

  auto key_block = PemReader(key_pem).next();
  if (!key_block) return std::unexpected(key_block.error());
  if (!*key_block || (*key_block)->name != "PRIVATE KEY")
    return std::unexpected(std::string("the provisioned key is not an unencrypted PKCS#8 key"));
  ERR_clear_error();
  const unsigned char* p = (*key_block)->data.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>((*key_block)->data.size())),
      &PKCS8_PRIV_KEY_INFO_free);
  if (!info) return std::unexpected(take_openssl_error("unreadable PKCS#8 key"));
  PKeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return std::unexpected(take_openssl_error("unreadable PKCS#8 key"));
  if (!EVP_PKEY_is_a(key.get(), "RSA"))
    return std::unexpected(std::string("the provisioned key is not an RSA key"));

  if (auto match = keys_match(key.get(), cert_key); !match) return match;

  const ASN1_TIME* not_before = X509_get0_notBefore(cert->get());
  const ASN1_TIME* not_after = X509_get0_notAfter(cert->get());
  // The comparison gives -1, 0 or 1. With `now` equal to notAfter it gives 0 and the certificate
  // still counts; one second later it gives -1 and it has ended. A certificate whose period has
  // not begun gets the same "expired" text.
  const bool started = not_before && ASN1_TIME_cmp_time_t(not_before, now) <= 0;
  const bool ended = !not_after || ASN1_TIME_cmp_time_t(not_after, now) < 0;
  if (!started || ended) {
    ERR_clear_error();
    return std::unexpected(std::string("Certificate is expired"));
  }
  return {};
}

std::expected<ServerContext, std::string> make_server_context(std::vector<X509Ptr> chain,
                                                              PKeyPtr key) {
  ERR_clear_error();
  ServerContext ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return std::unexpected(take_openssl_error("cannot create a TLS context"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
    return std::unexpected(take_openssl_error("cannot restrict the TLS version"));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // A configuration may serve many connections: it keeps none of their
  // sessions (a resumption ticket carries its own).
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (chain.empty()) return std::unexpected(std::string("no certificate found"));
  // The context takes its own references to the certificates and key, so `chain` and `key` can be
  // released on return. The leaf goes first because the chain certificates below attach to the
  // context's current certificate.
  if (SSL_CTX_use_certificate(ctx.get(), chain.front().get()) != 1)
    return std::unexpected(take_openssl_error("certificate refused"));
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) != 1)
      return std::unexpected(take_openssl_error("chain certificate refused"));
  }
  if (!key) return std::unexpected(std::string("no private key found"));
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1)
    return std::unexpected(take_openssl_error("private key refused"));
  return ctx;
}

}  // namespace tavo::server::tls
