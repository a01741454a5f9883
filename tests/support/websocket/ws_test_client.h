// WsTestClient: a TLS WebSocket client for the bridge's loopback tests, trusting
// the CA it is given and checking that the server's certificate is for
// "localhost". Blocking: every call runs the client's own io_context on the
// calling thread until its operation is over, at most for a bounded time, and a
// time limit that runs out abandons the operation by closing the socket.
//
// Compiled once in this library, so that the test programs using it do not
// instantiate Beast's client stream over Asio's TLS stream each again.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::testing {

struct WsClientOptions {
  std::optional<std::string> origin;  // the Origin header, none when empty
  int max_tls_version = 0;            // an OpenSSL TLS*_VERSION; 0: TLS 1.3
  int receive_buffer = 0;             // the socket's receive buffer; 0: the system's default
};

enum class WsControlFrame { Ping, Pong, Close };

// The close code a server sends when it goes away (RFC 6455).
inline constexpr std::uint16_t kCloseGoingAway = 1001;

class WsTestClient {
 public:
  explicit WsTestClient(const std::string& ca_pem);
  ~WsTestClient();
  WsTestClient(WsTestClient&&) noexcept;
  WsTestClient& operator=(WsTestClient&&) noexcept;

  // TCP connection to 127.0.0.1:port, then the TLS and WebSocket handshakes
  // (at most 5 s). Messages are sent as text afterwards.
  std::expected<void, std::string> connect(std::uint16_t port, const WsClientOptions& options = {});

  // The next message, or none when none came within `limit` or the read failed
  // (last_error() tells which).
  std::optional<std::string> read(bool* binary = nullptr,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5));

  // One whole message; the failure, if any, within 5 s.
  boost::system::error_code send(const std::string& text, bool binary = false);
  // One frame of a text message; the message ends with the frame that has `last`.
  boost::system::error_code send_part(const std::string& text, bool last);

  void ping();
  // Called for every ping, pong and close frame that this client reads.
  void on_control(std::function<void(WsControlFrame, std::string_view)> callback);
  // The close handshake (normal closure).
  void close();
  // Closes the socket without a word.
  void vanish();

  // The failure of the last read.
  boost::system::error_code last_error() const;
  // The code of the close frame the server sent; 0 when none came.
  std::uint16_t close_code() const;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace tavo::testing
