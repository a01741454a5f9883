// A loopback HTTPS server for the certificate-download tests: serves one fixed
// body for every GET, records the request paths. Plain OpenSSL and POSIX
// sockets on its own thread. Header-only, used only by tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/testing/test_pki.h"

namespace tavo::server::testing {

// Connections are handled one after another on `thread_`. The test's thread shares `body_` and
// `paths_` with it, so both are accessed under `mutex_`.
class HttpsFixture {
 public:
  // Serves with a leaf for 127.0.0.1 issued by `pki`'s intermediate CA.
  explicit HttpsFixture(const TestPki& pki) {
    auto key = make_rsa_key();
    auto leaf = make_cert("127.0.0.1", key.get(), pki.intermediate.get(),
                          pki.intermediate_key.get(), -60, 3600, false);
    // The context takes its own references to the certificates and key, so the local leaf and key
    // may be freed when the constructor returns. Sending the intermediate lets a client that
    // trusts only the root build the chain.
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf.get());
    SSL_CTX_add1_chain_cert(ctx_, pki.intermediate.get());
    SSL_CTX_use_PrivateKey(ctx_, key.get());

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port is left at zero, so the system picks a free one; getsockname below reads it back
    // for host().
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because run() uses the listening socket and the context.
    thread_ = std::thread([this] { run(); });
  }
  ~HttpsFixture() {
    stop_ = true;
    // The thread must have ended before the socket and context it uses are released.
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  void set_body(std::string body) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms time-out makes an idle loop look at `stop_` again; without it the destructor's
      // join could wait forever for a connection.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serve(client);
      ::close(client);
    }
  }

  void serve(int client) {
    // Set before the handshake, so a client that connects and stays silent gives up the thread
    // after a 2 s wait instead of blocking it.
    timeval tv{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[1024];
      // Searching the accumulated text finds the blank line even when it is split between two
      // reads.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string body;
      {
        std::lock_guard lock(mutex_);
        const auto first_space = request.find(' ');
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from position 4 are
        // recorded: "/a". A request line lacking either space is not recorded but is still
        // answered.
        const auto second_space = request.find(' ', first_space + 1);
        if (first_space != std::string::npos && second_space != std::string::npos)
          paths_.push_back(request.substr(first_space + 1, second_space - first_space - 1));
        // Copied so that the network write happens without the lock.
        body = body_;
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string body_;
  std::vector<std::string> paths_;
};

}  // namespace tavo::server::testing
