/*
 * Sends blocking GET and POST requests over one libcurl handle that each client owns and reuses.
 * Creation runs curl's global set-up first, then makes the handle; failure of either step is
 * logged and returned as text. Both verbs share one routine, which clears the handle, sets its
 * options again and gathers the body through a size-capped callback. An HTTP error status still
 * counts as a response: only a failed transfer gives an error.
 */
#include "shared/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "util/log.h"

namespace tavo::shared {

namespace {

struct CurlGlobal {
  CURLcode status;
  CurlGlobal() : status(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
};

// The static is initialised once, even with several threads calling, so a failed set-up is
// remembered and reported to later callers rather than tried again.
CURLcode curl_global() {
  static CurlGlobal global;
  return global.status;
}

struct BodySink {
  std::string* body;
  std::size_t limit;
};

// Curl may call this several times per response. With a limit of 10 and 8 bytes held, a chunk of 2
// is kept, but one of 3 is refused whole.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->body->size() + n > sink->limit) return 0;  // aborts the transfer
  sink->body->append(data, n);
  return n;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient(CURL* curl, HttpClientOptions options) : curl_(curl), options_(std::move(options)) {}
  ~CurlClient() override { curl_easy_cleanup(curl_); }

  std::expected<HttpResponse, std::string> get(const std::string& url) override {
    return perform(url, nullptr);
  }
  std::expected<HttpResponse, std::string> post(const std::string& url,
                                                const std::string& body) override {
    return perform(url, &body);
  }

 private:
  std::expected<HttpResponse, std::string> perform(const std::string& url,
                                                   const std::string* post_body) {
    // Without the reset, a GET after a POST would keep the POST options and a pointer to the old
    // body.
    curl_easy_reset(curl_);
    HttpResponse response;
    BodySink sink{&response.body, options_.max_body};
    char error[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    // The "*" matches every host, so proxy variables in the environment have no effect.
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &sink);
    if (options_.ca_file) curl_easy_setopt(curl_, CURLOPT_CAINFO, options_.ca_file->c_str());
    if (post_body) {
      curl_easy_setopt(curl_, CURLOPT_POST, 1L);
      // Curl keeps only this pointer, so the body must outlive the transfer; the explicit size
      // lets it contain zero bytes.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, post_body->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
    }

    const CURLcode code = curl_easy_perform(curl_);
    // The handle outlives this call but the buffer does not, so the pointer is withdrawn before
    // returning.
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK)
      return std::unexpected(error[0] != '\0' ? std::string(error)
                                              : std::string(curl_easy_strerror(code)));
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }

  CURL* curl_;
  HttpClientOptions options_;
};

}  // namespace

HttpClientOptions http_options_from_env() {
  HttpClientOptions options;
  if (const char* ca = std::getenv("TAVO_CA_FILE"); ca && ca[0] != '\0') options.ca_file = ca;
  return options;
}

std::expected<std::unique_ptr<HttpClient>, std::string> create_http_client(
    const HttpClientOptions& options) {
  std::string failure;
  if (const CURLcode global = curl_global(); global != CURLE_OK) {
    failure = curl_easy_strerror(global);
  } else if (CURL* curl = curl_easy_init()) {
    return std::make_unique<CurlClient>(curl, options);
  } else {
    failure = "curl_easy_init failed";
  }
  TAVO_ERROR("Failed to created http client, error: {}", failure);
  return std::unexpected(failure);
}

}  // namespace tavo::shared
