/*
 * Drives one Beast stream (WebSocket over TLS over TCP) by starting an asynchronous operation and
 * then running the io_context until its handler has stored a result. connect() creates the stream,
 * so it must come before any other call that uses the connection; a second connect() replaces the
 * stream and drops what was set on it. Received control frames are handled only while read() or
 * close() is running, since nothing runs the io_context between calls.
 */
#include "websocket/ws_test_client.h"

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <utility>

namespace tavo::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

struct WsTestClient::Connection {
  // Without permessage-deflate, which the server does not take.
  using Ws = websocket::stream<ssl::stream<tcp::socket>, false>;

  // Runs the io_context until its operations are over; at `limit` closes the
  // socket, which ends them.
  void run(std::chrono::milliseconds limit) {
    // A context that ran out of work stays stopped, and run_for() would return at once without
    // this.
    ioc.restart();
    ioc.run_for(limit);
    // Not stopped means that time ran out with work pending. Closing the socket makes that
    // operation complete with an error, and the second run delivers its handler before the
    // caller's locals, which the handler captures by reference, go out of scope.
    if (!ioc.stopped()) {
      beast::error_code ignored;
      beast::get_lowest_layer(*ws).close(ignored);
      ioc.restart();
      ioc.run();
    }
  }

  net::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  // Declared after `ioc` and `ctx`, so it is destroyed before the context it runs on. Null until
  // connect().
  std::unique_ptr<Ws> ws;
  beast::error_code last_error;
};

WsTestClient::WsTestClient(const std::string& ca_pem)
    : connection_(std::make_unique<Connection>()) {
  connection_->ctx.add_certificate_authority(net::buffer(ca_pem));
  connection_->ctx.set_verify_mode(ssl::verify_peer);
}

// Defaulted here, where Connection is complete, as unique_ptr needs to delete it. A moved-from
// client holds no Connection.
WsTestClient::~WsTestClient() = default;
WsTestClient::WsTestClient(WsTestClient&&) noexcept = default;
WsTestClient& WsTestClient::operator=(WsTestClient&&) noexcept = default;

std::expected<void, std::string> WsTestClient::connect(std::uint16_t port,
                                                       const WsClientOptions& options) {
  Connection& c = *connection_;
  // Set before the stream is made, because an SSL object copies its limits from the context when
  // created. Written on each connect, so an earlier cap does not linger.
  SSL_CTX_set_max_proto_version(c.ctx.native_handle(), options.max_tls_version != 0
                                                           ? options.max_tls_version
                                                           : TLS1_3_VERSION);
  c.ws = std::make_unique<Connection::Ws>(c.ioc, c.ctx);
  auto& socket = beast::get_lowest_layer(*c.ws);
  socket.open(tcp::v4());
  // Must precede the TCP connect, since the window scale is agreed in the SYN.
  if (options.receive_buffer > 0)
    socket.set_option(net::socket_base::receive_buffer_size(options.receive_buffer));
  // This overload throws on failure; the returned error covers the handshakes only.
  socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  SSL_set_tlsext_host_name(c.ws->next_layer().native_handle(), "localhost");
  c.ws->next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
  c.ws->set_option(websocket::stream_base::decorator([origin = options.origin](auto& request) {
    if (origin) request.set(beast::http::field::origin, *origin);
  }));
  beast::error_code result = net::error::would_block;
  // The WebSocket handshake starts inside the TLS handler, so one run covers both and they share
  // the limit: if TLS takes 2 s, 3 s remain.
  c.ws->next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    c.ws->async_handshake("localhost", "/", [&](beast::error_code ec) { result = ec; });
  });
  c.run(5s);
  if (result) return std::unexpected(result.message());
  c.ws->text(true);
  return {};
}

std::optional<std::string> WsTestClient::read(bool* binary, std::chrono::milliseconds limit) {
  Connection& c = *connection_;
  beast::flat_buffer buffer;
  beast::error_code result = net::error::would_block;
  c.ws->async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
  c.run(limit);
  // Stored on success too, which clears an earlier failure.
  c.last_error = result;
  if (result) return std::nullopt;
  if (binary) *binary = c.ws->got_binary();
  return beast::buffers_to_string(buffer.data());
}

boost::system::error_code WsTestClient::send(const std::string& text, bool binary) {
  Connection& c = *connection_;
  c.ws->binary(binary);
  beast::error_code result = net::error::would_block;
  c.ws->async_write(net::buffer(text), [&](beast::error_code ec, std::size_t) { result = ec; });
  c.run(5s);
  return result;
}

boost::system::error_code WsTestClient::send_part(const std::string& text, bool last) {
  Connection& c = *connection_;
  c.ws->binary(false);
  beast::error_code result = net::error::would_block;
  // `last` sets the end flag: "ab" with false, then "c" with true, arrive as the message "abc".
  c.ws->async_write_some(last, net::buffer(text),
                         [&](beast::error_code ec, std::size_t) { result = ec; });
  c.run(5s);
  return result;
}

void WsTestClient::ping() {
  Connection& c = *connection_;
  beast::error_code result = net::error::would_block;
  // Waits only until the ping is written; the pong is seen by a later read().
  c.ws->async_ping("hi", [&](beast::error_code ec) { result = ec; });
  c.run(5s);
}

void WsTestClient::on_control(std::function<void(WsControlFrame, std::string_view)> callback) {
  connection_->ws->control_callback(
      [callback = std::move(callback)](websocket::frame_type kind, beast::string_view payload) {
        const WsControlFrame frame = kind == websocket::frame_type::ping   ? WsControlFrame::Ping
                                     : kind == websocket::frame_type::pong ? WsControlFrame::Pong
                                                                           : WsControlFrame::Close;
        // The payload is a view, so a callback that keeps it must copy it.
        callback(frame, std::string_view(payload.data(), payload.size()));
      });
}

void WsTestClient::close() {
  Connection& c = *connection_;
  beast::error_code result = net::error::would_block;
  c.ws->async_close(websocket::close_code::normal, [&](beast::error_code ec) { result = ec; });
  c.run(5s);
}

void WsTestClient::vanish() {
  beast::error_code ignored;
  beast::get_lowest_layer(*connection_->ws).close(ignored);
}

boost::system::error_code WsTestClient::last_error() const { return connection_->last_error; }

std::uint16_t WsTestClient::close_code() const { return connection_->ws->reason().code; }

}  // namespace tavo::testing
