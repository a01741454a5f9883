// A one-thread HTTPS server on 127.0.0.1 for tests of the HTTPS client, with a
// CA and a server certificate (for 127.0.0.1 and localhost) made at start with
// OpenSSL. Answers every request with the status and body set for its path and
// records what it was asked. Test code only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavo::app::testing {

struct Reply {
  int status = 200;
  std::string body;
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
};

// One background thread accepts and answers connections one at a time. Tests and that thread share
// only the replies, the recorded requests and the stop flag; the first two are guarded by mutex_.
class TestHttpsServer {
 public:
  // Writes the CA certificate to `ca_file`, which clients pass as their CA bundle.
  explicit TestHttpsServer(const std::filesystem::path& ca_file) {
    make_identity(ca_file);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below, so parallel
    // tests do not collide.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve uses the TLS context and the listening socket without a lock.
    thread_ = std::thread([this] { serve(); });
  }

  ~TestHttpsServer() {
    // An idle thread sees the flag within one 20 ms poll; a connection in progress is finished
    // first. The join must come before the socket is closed and the context freed, as the thread
    // uses both.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }

  // May be called while the server runs; a second reply for the same path replaces the first.
  void set_reply(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // The CA signs itself and then the server certificate. Only the CA certificate is written out;
  // the keys stay in memory.
  void make_identity(const std::filesystem::path& ca_file) {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, nullptr, ca_key, "Test CA", true);
    X509* server = make_cert(server_key, ca, ca_key, "127.0.0.1", false);

    FILE* out = std::fopen(ca_file.c_str(), "w");
    PEM_write_X509(out, ca);
    std::fclose(out);

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, server);
    SSL_CTX_use_PrivateKey(ctx_, server_key);
    // The context holds its own references to the certificate and key, so the local ones can be
    // released.
    X509_free(ca);
    X509_free(server);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(server_key);
  }

  // A null issuer makes a self-signed certificate, with the subject name used as issuer name too.
  // The caller owns the result.
  static X509* make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn,
                         bool is_ca) {
    // Gives each certificate from this process its own serial number: 1 for the first CA, 2 for
    // its server certificate.
    static long serial = 1;
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      // X509_add_ext stores a copy, so the extension is freed here.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (is_ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_basic_constraints, "CA:FALSE");
      // A client that connects by address needs the IP entry; a DNS entry does not match an
      // address.
      add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      add(NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
  }

  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Each read gives up after five seconds, so a silent client cannot hold the only thread for
      // good.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) answer(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
  }

  void answer(SSL* ssl) {
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      // Searches the whole buffer each time, so a blank line split across two reads is still
      // found.
      header_end = data.find("\r\n\r\n");
    }
    SeenRequest seen;
    const auto first_line = data.substr(0, data.find("\r\n"));
    // For "POST /a HTTP/1.1" the spaces are at 4 and 7, so the path is the 2 characters from
    // position 5. A query string stays part of the path.
    const auto sp1 = first_line.find(' ');
    const auto sp2 = first_line.find(' ', sp1 + 1);
    seen.method = first_line.substr(0, sp1);
    seen.path = first_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    const auto headers = data.substr(0, header_end);
    // The header name with its colon and space is 16 characters long. Without it length stays 0,
    // and the body is whatever arrived with the headers.
    if (auto at = headers.find("Content-Length: "); at != std::string::npos)
      length = std::stoul(headers.substr(at + 16));
    seen.body = data.substr(header_end + 4);
    while (seen.body.size() < length) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      seen.body.append(buf, static_cast<std::size_t>(n));
    }

    // A path with no reply set gets 404 and an empty body, but the request is still recorded.
    Reply reply{404, ""};
    {
      std::lock_guard lock(mutex_);
      // Recorded before the response is sent, so a client that has its answer will find the
      // request in requests().
      requests_.push_back(seen);
      if (auto it = replies_.find(seen.path); it != replies_.end()) reply = it->second;
    }
    const std::string response = "HTTP/1.1 " + std::to_string(reply.status) +
                                 " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(reply.body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + reply.body;
    SSL_write(ssl, response.data(), static_cast<int>(response.size()));
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<SeenRequest> requests_;
};

}  // namespace tavo::app::testing
