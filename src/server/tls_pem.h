// PEM and X.509 reading on OpenSSL for the listener's TLS identity.
//
// Pure functions over PEM text; errors come back as display texts (OpenSSL's
// own error strings where it produced one). Key material is never logged here.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::server::tls {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
// A finished TLS server configuration; owned by whoever builds connections from it.
using ServerContext = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The pending OpenSSL errors of this thread as one text (and clears them);
// `fallback` when OpenSSL recorded none.
std::string take_openssl_error(std::string_view fallback);

// Every certificate block of `pem`, in order; other blocks and text between
// blocks are skipped. A malformed block fails with the reader's text.
std::expected<std::vector<X509Ptr>, std::string> read_certificates(std::string_view pem);

// The first private-key block of `pem` ("PRIVATE KEY", "RSA PRIVATE KEY",
// "EC PRIVATE KEY"). No such block: "no private key found".
std::expected<PKeyPtr, std::string> read_private_key(std::string_view pem);

// Checks that the chain's first certificate carries the public key of
// `key_pem` (an unencrypted PKCS#8 RSA key) and that `now` (UTC) lies within its
// validity period, bounds included. Only the leaf is examined.
std::expected<void, std::string> validate_certificate(std::string_view chain_pem,
                                                      std::string_view key_pem, std::time_t now);

// A TLS 1.3-only server configuration without client authentication, serving
// `chain` (leaf first) with `key`. The library's refusal comes back as its text.
std::expected<ServerContext, std::string> make_server_context(std::vector<X509Ptr> chain,
                                                              PKeyPtr key);

}  // namespace tavo::server::tls
