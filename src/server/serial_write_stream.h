// A stream layer that lets two writers share one TLS stream: the WebSocket
// stream above it (handshake replies, pong and close frames) and the client
// loop, which writes a whole batch of its own encoded frames at once.
//
// Every write transfers all of its bytes before it completes, and writes run
// one after the other in the order they were started, so frames of the two
// writers never interleave. A teardown waits for the writes started before it.
// Single-threaded: every call and every completion runs on the thread that
// runs the stream's io_context. Included only by the server's Asio unit.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <utility>

namespace tavo::server {

template <typename NextLayer>
class SerialWriteStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  template <typename... Args>
  explicit SerialWriteStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  SerialWriteStream(const SerialWriteStream&) = delete;
  SerialWriteStream& operator=(const SerialWriteStream&) = delete;

  NextLayer& next_layer() { return next_; }
  const NextLayer& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // True while a write or teardown runs or waits.
  bool busy() const { return busy_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Writes all of `buffers` (which must stay valid until completion) after the
  // writes started before it; completes with the whole size or an error.
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          run_in_turn([this, data, handler = std::move(handler)]() mutable {
            boost::asio::async_write(next_, data,
                                     [this, handler = std::move(handler)](
                                         boost::beast::error_code ec, std::size_t n) mutable {
                                       finish_turn();
                                       std::move(handler)(ec, n);
                                     });
          });
        },
        token, buffers);
  }

  // Tears the next layer down once the writes started before have finished.
  template <typename Handler>
  friend void async_teardown(boost::beast::role_type role, SerialWriteStream& stream,
                             Handler&& handler) {
    stream.run_in_turn([&stream, role, handler = std::forward<Handler>(handler)]() mutable {
      using boost::beast::websocket::async_teardown;
      async_teardown(role, stream.next_,
                     [&stream, handler = std::move(handler)](boost::beast::error_code ec) mutable {
                       stream.finish_turn();
                       std::move(handler)(ec);
                     });
    });
  }

 private:
  // `start` begins one asynchronous operation whose completion calls finish_turn.
  void run_in_turn(std::move_only_function<void()> start) {
    if (busy_) {
      waiting_.push_back(std::move(start));
      return;
    }
    busy_ = true;
    start();
  }

  void finish_turn() {
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    next();
  }

  NextLayer next_;
  bool busy_ = false;
  std::deque<std::move_only_function<void()>> waiting_;
};

}  // namespace tavo::server
