// A throw-away PKI for the server's tests, made at test time with OpenSSL: a
// root CA, an intermediate CA and RSA leaves for "localhost" / 127.0.0.1 / ::1
// (valid, expired, not yet valid, and one for another key). Header-only, used
// only by tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "server/tls_pem.h"

namespace tavo::server::testing {

// Throws rather than returning a null key, so callers can use the result unchecked.
inline tls::PKeyPtr make_rsa_key() {
  tls::PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("RSA key generation failed");
  return key;
}

// TestPki uses these P-256 keys for its two CAs; its leaf keys are RSA.
inline tls::PKeyPtr make_ec_key() {
  tls::PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

// The context gives OpenSSL the issuer and subject for values that are computed, such as the
// "hash" key identifier, which needs the certificate's public key to be set already. X509_add_ext
// stores a copy, so the local extension is freed here.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, valid from now+not_before_s to now+not_after_s
// (seconds), signed by `issuer_key` (self-signed when `issuer` is null).
inline tls::X509Ptr make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer,
                              EVP_PKEY* issuer_key, long not_before_s, long not_after_s, bool ca,
                              std::time_t now = std::time(nullptr)) {
  // Incremented before use, so the first certificate gets 1001 and later ones differ. leaf_serial
  // can therefore tell two leaves apart even when their names and keys are equal.
  static long serial = 1000;
  tls::X509Ptr cert(X509_new());
  // The encoded value is one less than the version: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  // The offsets are in seconds relative to `now` and may be negative: -60 makes the certificate
  // valid since a minute ago.
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, not_before_s, &now);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, not_after_s, &now);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // A self-signed certificate copies its own subject here, so the subject must be filled in first.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    // Every leaf carries these three names, whatever `cn` is, so the same kind of leaf serves the
    // loopback name and both loopback addresses.
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers all the fields and extensions set above. With
  // an issuer, the caller must pass that issuer's key; a null one would sign with the
  // certificate's own key.
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()))
    throw std::runtime_error("certificate signing failed");
  return cert;
}

inline std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied into `out` before the BIO is
  // freed.
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// Unencrypted PKCS#8 ("BEGIN PRIVATE KEY").
inline std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

inline void write_text(const std::filesystem::path& path, const std::string& text,
                       mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  {
    // The inner scope closes the stream, so the text is written out before the mode is changed.
    // chmod then sets the exact mode, independent of the process's umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// Members are initialised in declaration order, and each certificate uses keys and certificates
// declared above it: root key, root, intermediate key, intermediate. Reordering them would read
// members not yet built.
struct TestPki {
  tls::PKeyPtr ca_key = make_ec_key();
  tls::X509Ptr ca = make_cert("Test Root CA", ca_key.get(), nullptr, nullptr, -3600, 86400, true);
  tls::PKeyPtr intermediate_key = make_ec_key();
  tls::X509Ptr intermediate = make_cert("Test Intermediate CA", intermediate_key.get(), ca.get(),
                                        ca_key.get(), -3600, 86400, true);
  tls::PKeyPtr leaf_key = make_rsa_key();
  tls::PKeyPtr other_key = make_rsa_key();

  // A leaf for `key` valid over [now+from_s, now+to_s].
  std::string leaf_chain(EVP_PKEY* key, long from_s, long to_s,
                         std::time_t now = std::time(nullptr)) const {
    // Each call issues a new leaf with a new serial, even for the same key and period.
    auto leaf = make_cert("localhost", key, intermediate.get(), intermediate_key.get(), from_s,
                          to_s, false, now);
    // The order is leaf, intermediate, root; leaf_serial relies on the leaf being first.
    return cert_pem(leaf.get()) + cert_pem(intermediate.get()) + cert_pem(ca.get());
  }
  std::string valid_chain() const { return leaf_chain(leaf_key.get(), -60, 3600); }
  // The period ended an hour ago, whereas future_chain's begins in an hour; the CAs are valid now
  // in both cases, so only the leaf's dates are off.
  std::string expired_chain() const { return leaf_chain(leaf_key.get(), -7200, -3600); }
  std::string future_chain() const { return leaf_chain(leaf_key.get(), 3600, 7200); }
  // The leaf certifies `other_key`, so it does not match the private key that leaf_key_pem returns
  // and provision writes.
  std::string wrong_key_chain() const { return leaf_chain(other_key.get(), -60, 3600); }
  std::string leaf_key_pem() const { return key_pem(leaf_key.get()); }
  std::string ca_pem() const { return cert_pem(ca.get()); }

  // key.pem (0600) and chain.pem in `dir`, as make-tls-identity provisions them.
  void provision(const std::filesystem::path& dir, const std::string& chain) const {
    write_text(dir / "key.pem", leaf_key_pem(), 0600);
    write_text(dir / "chain.pem", chain);
  }
};

// A fresh folder under the system's temporary folder, removed with its content.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavo-server-XXXXXX").string();
    // mkdtemp replaces the X characters inside `tmpl` itself, so `path` is set only afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failures without throwing, which matters in a destructor.
    std::filesystem::remove_all(path, ec);
  }
  // A copy would name the same folder, and the first one destroyed would remove it under the
  // other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// One PKI per test program: RSA key generation is slow.
inline const TestPki& shared_pki() {
  // Built on the first call and then shared for the rest of the process, hence const.
  static const TestPki pki;
  return pki;
}

// The serial number of a PEM chain's first certificate, as text.
inline std::string leaf_serial(std::string_view chain) {
  auto certs = tls::read_certificates(chain);
  // Text that cannot be read, or that holds no certificate, gives an empty string.
  if (!certs || certs->empty()) return {};
  ASN1_INTEGER* serial = X509_get_serialNumber(certs->front().get());
  return std::to_string(ASN1_INTEGER_get(serial));
}

}  // namespace tavo::server::testing
