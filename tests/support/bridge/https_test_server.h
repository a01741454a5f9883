// A loopback HTTPS server for tests of the bridge's HTTPS clients. Listens on
// 127.0.0.1 (a free port) and serves a leaf for localhost / 127.0.0.1 issued
// by the test PKI's intermediate CA, so a client trusts it with `ca_pem()` of
// that PKI. Answers one request per connection from its own thread, with the
// reply set for the request's path (else the default reply, 404 at first), and
// records every request. The setters and readers may be called from any thread.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/test_pki.h"

namespace tavo::testing {

struct Reply {
  int status = 200;
  std::string body;
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
};

class HttpsTestServer {
 public:
  explicit HttpsTestServer(const TestPki& pki = shared_pki());
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  void set_reply(const std::string& path, Reply reply);
  // 200 with `body` for every path without a reply of its own.
  void set_body(std::string body);

  std::vector<SeenRequest> requests() const;
  std::vector<std::string> paths() const;

 private:
  void serve();
  void answer(SSL* ssl);

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  Reply default_reply_{404, ""};
  std::vector<SeenRequest> requests_;
};

}  // namespace tavo::testing
