// TlsSocketStream: the server side of a TLS connection over a TCP socket, as
// the stream under a client's WebSocket stream.
//
// Asio's ssl::stream passes every TLS record through a 17 KiB BIO pair and a
// socket write of its own, so a 64 KiB batch of events costs four rounds of
// encryption, copying, `sendmsg` and completion. This stream encrypts a whole
// write into one buffer (OpenSSL writes its records straight into it) and hands
// that buffer to the socket in one call; the socket is only waited on when it
// takes less than all. Reads decrypt from what the socket delivered.
//
// Writes may not overlap each other, nor reads each other (the WebSocket
// stream and SerialWriteStream above keep to that); a read and a write may run
// at once. Output that a read produces (a reply to the peer's key update) goes
// out at once; a peer that asks for more such replies than it reads is read no
// further until it takes them, so they cannot pile up. Handlers are never called from inside the call
// that starts their operation.
//
// Single-threaded: every call and every completion runs on the thread that
// runs the socket's io_context. Included only by the server's Asio units.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::server {

class TlsSocketStream {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = next_layer_type::executor_type;
  using Done = std::move_only_function<void(boost::beast::error_code)>;
  using Completion = std::move_only_function<void(boost::beast::error_code, std::size_t)>;

  // Plaintext encrypted per write at most; a longer write completes with this
  // much (a caller that writes all of its bytes writes again for the rest).
  static constexpr std::size_t kWriteChunk = std::size_t{128} << 10;

  // Takes over the connected socket; throws when OpenSSL cannot make the
  // connection's state from `context`.
  TlsSocketStream(next_layer_type socket, boost::asio::ssl::context& context);
  ~TlsSocketStream();
  TlsSocketStream(const TlsSocketStream&) = delete;
  TlsSocketStream& operator=(const TlsSocketStream&) = delete;

  next_layer_type& next_layer() { return socket_; }
  const next_layer_type& next_layer() const { return socket_; }
  executor_type get_executor() noexcept { return socket_.get_executor(); }
  SSL* native_handle() { return ssl_; }
  // Bytes taken from the socket so far (what `preload` gave not counted).
  std::size_t bytes_received() const { return bytes_received_; }
  // Bytes the peer sent that were read from the socket before the stream took
  // it over; the handshake reads them first. Call before the handshake.
  void preload(std::string_view bytes);
  // Encrypted bytes not yet taken by the socket.
  std::size_t pending_output() const { return output_.size() - output_sent_; }
  // Runs `waiting(true)` each time the stream starts to wait for the peer's
  // bytes (all it could do with what it has is done), and `waiting(false)`
  // when that wait ends (bytes came, or the socket failed); empty: nothing runs.
  void on_peer_wait(std::function<void(bool waiting)> waiting) {
    on_peer_wait_ = std::move(waiting);
  }

  // The server's handshake; completes with the first failure.
  template <typename Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code)>(
        [this](auto handler) {
          Initiating scope(*this);
          start_handshake(Done(std::move(handler)));
        },
        token);
  }

  // Reads into the first non-empty buffer; completes with eof after the peer's
  // close_notify and with ssl::error::stream_truncated when the connection
  // ends without one.
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          Initiating scope(*this);
          start_read(first_buffer<boost::asio::mutable_buffer>(data), Completion(std::move(handler)));
        },
        token, buffers);
  }

  // Encrypts up to kWriteChunk bytes of `buffers` and completes once the
  // socket has taken all of their records.
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          Initiating scope(*this);
          start_write(gather(data), Completion(std::move(handler)));
        },
        token, buffers);
  }

  // Encrypts `data` (at most kWriteChunk bytes) and hands it to the socket at
  // once, for a caller that knows no other write is in progress. True when
  // the socket took all of it; otherwise the rest goes out as the socket takes
  // it, and `rest_sent` runs then (or with the failure), never from inside
  // this call.
  bool write_now(boost::asio::const_buffer data, Done rest_sent);

  // The WebSocket stream's closing step: close_notify, then the socket's own
  // teardown (shut down for sending, read to the end, close).
  template <typename Handler>
  friend void async_teardown(boost::beast::role_type role, TlsSocketStream& stream,
                             Handler&& handler) {
    Initiating scope(stream);
    stream.start_shutdown(
        [&stream, role, handler = std::forward<Handler>(handler)](boost::beast::error_code) mutable {
          boost::beast::websocket::async_teardown(role, stream.socket_, std::move(handler));
        });
  }

 private:
  // Marks the calls made while an operation starts, whose completions are
  // posted instead of called.
  class Initiating {
   public:
    explicit Initiating(TlsSocketStream& s) : stream_(s), before_(s.initiating_) {
      s.initiating_ = true;
    }
    ~Initiating() { stream_.initiating_ = before_; }
    Initiating(const Initiating&) = delete;
    Initiating& operator=(const Initiating&) = delete;

   private:
    TlsSocketStream& stream_;
    bool before_;
  };

  template <typename Buffer, typename Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // One buffer of the write's bytes: the first buffer as it is when it holds
  // the whole write or a full chunk, else the buffers joined in `gathered_`.
  template <typename Buffers>
  boost::asio::const_buffer gather(const Buffers& buffers) {
    const auto first = first_buffer<boost::asio::const_buffer>(buffers);
    const std::size_t total = boost::asio::buffer_size(buffers);
    if (first.size() == total || first.size() >= kWriteChunk) return first;
    gathered_.clear();
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && gathered_.size() < kWriteChunk; ++it) {
      boost::asio::const_buffer b(*it);
      const std::size_t take = std::min(b.size(), kWriteChunk - gathered_.size());
      gathered_.append(static_cast<const char*>(b.data()), take);
    }
    return boost::asio::buffer(gathered_);
  }

  void start_handshake(Done done);
  void handshake_step();
  void start_read(boost::asio::mutable_buffer buffer, Completion done);
  void read_step();
  void finish_read(boost::beast::error_code ec, std::size_t n);
  void start_write(boost::asio::const_buffer buffer, Completion done);
  // Appends the records of `data` to the output (the failure of this
  // connection's sending so far, if any, instead).
  boost::beast::error_code encrypt(boost::asio::const_buffer data);
  // Frees an output buffer that one large write left large.
  void give_back_large_output();
  void start_shutdown(Done done);

  // Reads what the socket has into the input BIO; `then` gets the socket's
  // failure (eof mapped as described at async_read_some).
  void fill(Done then);
  // Hands the pending output to the socket; `then` (may be empty) runs once
  // all of it is taken, or with the failure.
  void flush(Done then);
  void send_some();
  void sending_over(boost::beast::error_code ec);

  // Calls `f` now, or posts it while an operation is starting.
  void complete(Done f, boost::beast::error_code ec);
  void complete(Completion f, boost::beast::error_code ec, std::size_t n);

  next_layer_type socket_;
  SSL* ssl_ = nullptr;
  BIO* input_ = nullptr;  // owned by ssl_
  bool initiating_ = false;
  std::function<void(bool)> on_peer_wait_;

  Done handshake_done_;
  boost::asio::mutable_buffer read_buffer_;
  Completion read_done_;
  std::vector<char> received_;
  std::size_t bytes_received_ = 0;

  std::string output_;  // records not yet taken by the socket, from output_sent_ on
  std::size_t output_sent_ = 0;
  bool sending_ = false;  // waiting for the socket to take more
  boost::beast::error_code send_error_;
  std::vector<Done> drained_;
  std::string gathered_;
};

}  // namespace tavo::server
