// The blocking HTTPS client of the bridge (`util::create_http_client`), on
// libcurl. HTTPS only, certificate and host-name checks always on, no
// redirects, 30 s per request (5 s to connect). The CA bundle is the system's, or the file named
// by TAVO_CA_FILE (tests). Not shared between threads: make one per thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tavo::shared {

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // A local service that has not accepted within this time is not there.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  std::optional<std::string> ca_file;  // replaces the system bundle when set
  std::size_t max_body = 16 * 1024 * 1024;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Errors are the client's texts (connection refused, time-out, TLS failure...).
  virtual std::expected<HttpResponse, std::string> get(const std::string& url) = 0;
  virtual std::expected<HttpResponse, std::string> post(const std::string& url,
                                                        const std::string& body) = 0;
};

// Options from the environment: TAVO_CA_FILE.
HttpClientOptions http_options_from_env();

// Logs Error "Failed to created http client, error: <text>" on failure.
std::expected<std::unique_ptr<HttpClient>, std::string> create_http_client(
    const HttpClientOptions& options = http_options_from_env());

}  // namespace tavo::shared
