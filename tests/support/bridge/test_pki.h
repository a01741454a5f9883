// A throw-away PKI made at test time with OpenSSL: a root CA, an intermediate CA
// and leaves for "localhost" / 127.0.0.1 / ::1 (valid, expired, not yet valid,
// and one for another key), with the PEM helpers tests need. Test code only.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tavo::testing {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

PKeyPtr make_rsa_key();  // 2048 bits: slow, share it
PKeyPtr make_ec_key();   // P-256: quick

// A certificate for `key` valid from now+not_before_s to now+not_after_s
// (seconds), signed by `issuer_key` (self-signed when `issuer` is null). A CA
// may sign certificates; a leaf names localhost, 127.0.0.1 and ::1 and serves TLS.
X509Ptr make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                  long not_before_s, long not_after_s, bool ca,
                  std::time_t now = std::time(nullptr));

std::string cert_pem(X509* cert);
std::string key_pem(EVP_PKEY* key);  // unencrypted PKCS#8 ("BEGIN PRIVATE KEY")

// The serial number of a PEM chain's first certificate as text; empty when there is none.
std::string leaf_serial(std::string_view chain_pem);

struct TestPki {
  PKeyPtr ca_key = make_ec_key();
  X509Ptr ca = make_cert("Test Root CA", ca_key.get(), nullptr, nullptr, -3600, 86400, true);
  PKeyPtr intermediate_key = make_ec_key();
  X509Ptr intermediate = make_cert("Test Intermediate CA", intermediate_key.get(), ca.get(),
                                   ca_key.get(), -3600, 86400, true);
  PKeyPtr leaf_key = make_rsa_key();
  PKeyPtr other_key = make_rsa_key();

  // Leaf, intermediate and root as PEM, the leaf for `key` valid over [now+from_s, now+to_s].
  std::string leaf_chain(EVP_PKEY* key, long from_s, long to_s,
                         std::time_t now = std::time(nullptr)) const;
  std::string valid_chain() const { return leaf_chain(leaf_key.get(), -60, 3600); }
  std::string expired_chain() const { return leaf_chain(leaf_key.get(), -7200, -3600); }
  std::string future_chain() const { return leaf_chain(leaf_key.get(), 3600, 7200); }
  std::string wrong_key_chain() const { return leaf_chain(other_key.get(), -60, 3600); }
  std::string leaf_key_pem() const { return key_pem(leaf_key.get()); }
  std::string ca_pem() const { return cert_pem(ca.get()); }

  // key.pem (0600) and chain.pem in `dir`, as scripts/make-tls-identity provisions them.
  void provision(const std::filesystem::path& dir, const std::string& chain) const;
};

// One PKI per test program, made on first use (RSA key generation is slow).
const TestPki& shared_pki();

}  // namespace tavo::testing
