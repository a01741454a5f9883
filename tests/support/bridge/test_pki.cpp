/*
 * Creates keys and certificates in memory with OpenSSL and turns them into PEM text. make_cert
 * builds and signs every certificate: TestPki's member initialisers call it for the root and then
 * the intermediate, and leaf_chain calls it for each new leaf. Those initialisers run in
 * declaration order, so a key has to be declared before the certificates that use it.
 */
#include "bridge/test_pki.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

#include "bridge/temp_dir.h"

namespace tavo::testing {
namespace {

// The context gives OpenSSL the issuer and the subject, which values such as "hash" are computed
// from. X509_add_ext stores a copy, so ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Takes over the BIO and frees it. The text is copied first because data points into the BIO's own
// memory.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

PKeyPtr make_rsa_key() {
  PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("RSA key generation failed");
  return key;
}

PKeyPtr make_ec_key() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

X509Ptr make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                  long not_before_s, long not_after_s, bool ca, std::time_t now) {
  // Shared by all certificates of the process and atomic, so each gets its own serial number, even
  // across threads; the first is 1001.
  static std::atomic<long> serial = 1000;
  X509Ptr cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, not_before_s, &now);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, not_after_s, &now);
  X509_set_pubkey(cert.get(), key);
  // Points into the certificate, so the entry added below changes it directly and name must not be
  // freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // When self-signed, the issuer name is copied from this certificate's own subject, which must
  // therefore be filled in by now.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // Hashes the subject's public key, so X509_set_pubkey has to come earlier.
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers all the fields and extensions above; a later
  // change would invalidate it.
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()))
    throw std::runtime_error("certificate signing failed");
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return bio_text(bio);
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

std::string leaf_serial(std::string_view chain_pem) {
  // Reads the caller's bytes in place, so chain_pem must stay alive until the BIO is freed.
  BIO* bio = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  X509Ptr leaf(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!leaf) return {};
  return std::to_string(ASN1_INTEGER_get(X509_get_serialNumber(leaf.get())));
}

std::string TestPki::leaf_chain(EVP_PKEY* key, long from_s, long to_s, std::time_t now) const {
  auto leaf = make_cert("localhost", key, intermediate.get(), intermediate_key.get(), from_s, to_s,
                        false, now);
  // Each certificate is followed by its issuer, the order in which TLS servers send a chain.
  return cert_pem(leaf.get()) + cert_pem(intermediate.get()) + cert_pem(ca.get());
}

void TestPki::provision(const std::filesystem::path& dir, const std::string& chain) const {
  // The key written is leaf_key whatever the chain, so a chain from wrong_key_chain() gives a pair
  // that does not match.
  write_text(dir / "key.pem", leaf_key_pem(), 0600);
  write_text(dir / "chain.pem", chain);
}

const TestPki& shared_pki() {
  // The language makes this initialisation run once, even when several threads make the first call
  // together.
  static const TestPki pki;
  return pki;
}

}  // namespace tavo::testing
