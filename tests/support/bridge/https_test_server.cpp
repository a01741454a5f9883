/*
 * Runs a small TLS server on a loopback port, with a single thread that takes connections one
 * after another. The constructor completes the TLS identity and the listening socket before it
 * starts that thread, and the destructor joins the thread before it releases them. Test threads
 * and the serving thread share the replies and the request log under mutex_.
 */
#include "bridge/https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tavo::testing {

HttpsTestServer::HttpsTestServer(const TestPki& pki) {
  const PKeyPtr key = make_ec_key();
  // Valid from a minute ago, so that a small clock difference does not make the leaf look not yet
  // valid.
  const X509Ptr leaf = make_cert("localhost", key.get(), pki.intermediate.get(),
                                 pki.intermediate_key.get(), -60, 86400, false);
  ctx_ = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to the leaf, the intermediate and the key, so the local
  // owners may go at the end of the constructor. The intermediate is sent along because a client
  // that holds just the root needs it to build the chain.
  if (!ctx_ || SSL_CTX_use_certificate(ctx_, leaf.get()) != 1 ||
      SSL_CTX_add1_chain_cert(ctx_, pki.intermediate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, key.get()) != 1) {
    // A constructor that throws gets no destructor call, so each failure path frees what was made
    // so far; SSL_CTX_free accepts null.
    SSL_CTX_free(ctx_);
    throw std::runtime_error("cannot set up the test server's TLS identity");
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which makes bind pick a free one; getsockname then writes the chosen port
  // back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpsTestServer::~HttpsTestServer() {
  // The idle loop sees the flag within one 20 ms poll; a connection in progress is finished first.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

void HttpsTestServer::set_reply(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

void HttpsTestServer::set_body(std::string body) {
  std::lock_guard lock(mutex_);
  default_reply_ = Reply{200, std::move(body)};
}

std::vector<SeenRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> HttpsTestServer::paths() const {
  std::vector<std::string> out;
  // No lock here: requests() takes the mutex itself, and it is not recursive.
  for (const auto& request : requests()) out.push_back(request.path);
  return out;
}

void HttpsTestServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Limits each wait for data to 5 seconds, so a silent client cannot block the thread, and with
    // it the destructor's join, forever.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // After a failed handshake, such as a client that rejects the certificate, nothing is
    // recorded.
    if (SSL_accept(ssl) == 1) {
      answer(ssl);
      SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the socket with the caller, so it still has to be closed after this.
    SSL_free(ssl);
    ::close(fd);
  }
}

void HttpsTestServer::answer(SSL* ssl) {
  std::string data;
  char buf[4096];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
    // Searches all the data so far, since the blank line may be split between two reads.
    header_end = data.find("\r\n\r\n");
  }
  SeenRequest seen;
  const std::string first_line = data.substr(0, data.find("\r\n"));
  const auto sp1 = first_line.find(' ');
  // Without a first space, sp1 + 1 wraps to 0 and this search finds nothing either; the check
  // below then drops the request.
  const auto sp2 = first_line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  seen.method = first_line.substr(0, sp1);
  // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, so this takes 2 characters from index 4: "/a".
  seen.path = first_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  const std::string headers = data.substr(0, header_end);
  // The searched text, with its leading line break, is 18 characters long, hence the offset of the
  // number.
  if (auto at = headers.find("\r\nContent-Length: "); at != std::string::npos)
    length = std::stoul(headers.substr(at + 18));
  // The read that completed the headers may already hold the start of the body.
  seen.body = data.substr(header_end + 4);
  while (seen.body.size() < length) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    seen.body.append(buf, static_cast<std::size_t>(n));
  }

  Reply reply;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the response is written, so a client that has its answer finds its request
    // in requests().
    requests_.push_back(seen);
    const auto it = replies_.find(seen.path);
    reply = it != replies_.end() ? it->second : default_reply_;
  }
  const std::string response = "HTTP/1.1 " + std::to_string(reply.status) +
                               " Test\r\nContent-Length: " + std::to_string(reply.body.size()) +
                               "\r\nConnection: close\r\n\r\n" + reply.body;
  SSL_write(ssl, response.data(), static_cast<int>(response.size()));
}

}  // namespace tavo::testing
