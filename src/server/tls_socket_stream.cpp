#include "server/tls_socket_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <stdexcept>

namespace tavo::server {
namespace {

namespace net = boost::asio;
using boost::beast::error_code;

// Bytes asked of the socket per read: a full record and its header fit.
constexpr std::size_t kReceiveChunk = std::size_t{32} << 10;
// What a connection reads with at first: in its handshake the peer sends
// little (its Finished, the upgrade request), and a peer that stalls there
// should cost little. A read that fills it grows it to kReceiveChunk.
constexpr std::size_t kFirstReceiveChunk = std::size_t{4} << 10;
// Output buffers larger than this after a write are given back.
constexpr std::size_t kOutputKeep = 2 * TlsSocketStream::kWriteChunk + (std::size_t{16} << 10);
// More output than any write leaves behind: reads wait while this much waits on the socket.
constexpr std::size_t kReplyBacklog = kOutputKeep;

// The output BIO appends every record OpenSSL writes to the string it is
// given, so that a whole write leaves as one buffer.
int output_write(BIO* bio, const char* data, int length) {
  if (length <= 0) return 0;
  static_cast<std::string*>(BIO_get_data(bio))->append(data, static_cast<std::size_t>(length));
  return length;
}

long output_ctrl(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;  // nothing pending, no other controls
  }
}

int output_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* output_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls output buffer");
    if (m == nullptr || BIO_meth_set_write(m, output_write) != 1 ||
        BIO_meth_set_ctrl(m, output_ctrl) != 1 || BIO_meth_set_create(m, output_create) != 1)
      throw std::runtime_error("cannot set up the TLS output buffer");
    return m;
  }();
  return method;
}

// The failure OpenSSL reported for `result` (as Asio's TLS stream names it).
error_code ssl_failure(SSL* ssl, int result) {
  const int kind = SSL_get_error(ssl, result);
  const auto reason = static_cast<int>(ERR_get_error());
  switch (kind) {
    case SSL_ERROR_ZERO_RETURN:
      return net::error::eof;
    case SSL_ERROR_SSL:
      return {reason, net::error::get_ssl_category()};
    case SSL_ERROR_SYSCALL:
      if (reason == 0) return net::ssl::error::unspecified_system_error;
      return {reason, net::error::get_ssl_category()};
    default:
      return net::ssl::error::unexpected_result;
  }
}

}  // namespace

TlsSocketStream::TlsSocketStream(next_layer_type socket, net::ssl::context& context)
    : socket_(std::move(socket)) {
  ssl_ = SSL_new(context.native_handle());
  if (ssl_ == nullptr) throw std::runtime_error("cannot make the TLS connection state");
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  input_ = BIO_new(BIO_s_mem());
  BIO* output = BIO_new(output_method());
  if (input_ == nullptr || output == nullptr) {
    BIO_free(input_);
    BIO_free(output);
    SSL_free(ssl_);
    throw std::runtime_error("cannot make the TLS connection buffers");
  }
  BIO_set_mem_eof_return(input_, -1);  // an empty input asks for more, it is no end
  BIO_set_data(output, &output_);
  SSL_set_bio(ssl_, input_, output);
  SSL_set_accept_state(ssl_);
  received_.resize(kFirstReceiveChunk);
  error_code ignored;
  socket_.non_blocking(true, ignored);  // sends stop at a full socket instead of waiting
}

TlsSocketStream::~TlsSocketStream() { SSL_free(ssl_); }

// ---------------------------------------------------------------- handshake

void TlsSocketStream::preload(std::string_view bytes) {
  if (bytes.empty()) return;
  if (BIO_write(input_, bytes.data(), static_cast<int>(bytes.size())) !=
      static_cast<int>(bytes.size()))
    throw std::runtime_error("cannot buffer the received TLS bytes");
}

void TlsSocketStream::start_handshake(Done done) {
  handshake_done_ = std::move(done);
  handshake_step();
}

void TlsSocketStream::handshake_step() {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    flush([this](error_code ec) { complete(std::move(handshake_done_), ec); });
    return;
  }
  if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) {
    flush({});  // our flight goes out while the peer's answer is awaited
    fill([this](error_code ec) {
      if (ec)
        complete(std::move(handshake_done_), ec);
      else
        handshake_step();
    });
    return;
  }
  const error_code failure = ssl_failure(ssl_, result);
  // An alert, if OpenSSL wrote one, goes out before the failure is reported.
  flush([this, failure](error_code) { complete(std::move(handshake_done_), failure); });
}

// ---------------------------------------------------------------- reads

void TlsSocketStream::start_read(net::mutable_buffer buffer, Completion done) {
  read_done_ = std::move(done);
  read_buffer_ = buffer;
  if (buffer.size() == 0) {
    finish_read({}, 0);
    return;
  }
  read_step();
}

void TlsSocketStream::read_step() {
  ERR_clear_error();
  std::size_t n = 0;
  const int result = SSL_read_ex(ssl_, read_buffer_.data(), read_buffer_.size(), &n);
  const bool wants_input = result != 1 && SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ;
  const error_code failure = result == 1 || wants_input ? error_code() : ssl_failure(ssl_, result);
  // A reply that reading produced (a key update) goes out now.
  if (output_.size() > output_sent_) flush({});
  if (result == 1) {
    finish_read({}, n);
  } else if (wants_input) {
    if (sending_ && pending_output() > kReplyBacklog) {
      // More is waiting than any write leaves: answers to key updates that
      // the peer asks for and does not read. Read on once it has taken them.
      drained_.push_back([this](error_code ec) {
        if (ec)
          finish_read(ec, 0);
        else
          read_step();
      });
      return;
    }
    fill([this](error_code ec) {
      if (ec)
        finish_read(ec, 0);
      else
        read_step();
    });
  } else {
    finish_read(failure, 0);
  }
}

void TlsSocketStream::finish_read(error_code ec, std::size_t n) {
  complete(std::move(read_done_), ec, n);
}

void TlsSocketStream::fill(Done then) {
  if (on_peer_wait_) on_peer_wait_(true);
  socket_.async_read_some(
      net::buffer(received_), [this, then = std::move(then)](error_code ec, std::size_t n) mutable {
        bytes_received_ += n;
        if (on_peer_wait_) on_peer_wait_(false);
        if (!ec && n > 0 && BIO_write(input_, received_.data(), static_cast<int>(n)) != static_cast<int>(n))
          ec = net::error::no_memory;
        if (n == received_.size() && n < kReceiveChunk) received_.resize(kReceiveChunk);
        if (ec == net::error::eof && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0)
          ec = net::ssl::error::stream_truncated;
        then(ec);
      });
}

// ---------------------------------------------------------------- writes

error_code TlsSocketStream::encrypt(net::const_buffer data) {
  if (send_error_) return send_error_;
  if (data.size() == 0) return {};
  ERR_clear_error();
  std::size_t written = 0;
  const int result = SSL_write_ex(ssl_, data.data(), data.size(), &written);
  return result == 1 ? error_code() : ssl_failure(ssl_, result);
}

void TlsSocketStream::give_back_large_output() {
  if (output_.empty() && output_.capacity() > kOutputKeep) std::string().swap(output_);
}

void TlsSocketStream::start_write(net::const_buffer buffer, Completion done) {
  const std::size_t n = std::min(buffer.size(), kWriteChunk);
  if (const error_code failure = encrypt(net::buffer(buffer.data(), n))) {
    complete(std::move(done), failure, 0);
    return;
  }
  flush([this, n, done = std::move(done)](error_code ec) mutable {
    give_back_large_output();
    complete(std::move(done), ec, ec ? 0 : n);
  });
}

bool TlsSocketStream::write_now(net::const_buffer data, Done rest_sent) {
  Initiating scope(*this);
  error_code failure = encrypt(data);
  if (!failure && !sending_) send_some();
  if (!failure) failure = send_error_;
  if (failure) {
    complete(std::move(rest_sent), failure);
    return false;
  }
  if (sending_) {
    drained_.push_back(std::move(rest_sent));
    return false;
  }
  give_back_large_output();
  return true;
}

void TlsSocketStream::start_shutdown(Done done) {
  ERR_clear_error();
  SSL_shutdown(ssl_);  // queues close_notify; the peer's is not awaited
  flush(std::move(done));
}

// ---------------------------------------------------------------- sending

void TlsSocketStream::flush(Done then) {
  if (send_error_ || output_.size() == output_sent_) {
    if (then) complete(std::move(then), send_error_);
    return;
  }
  if (then) drained_.push_back(std::move(then));
  if (!sending_) send_some();
}

void TlsSocketStream::send_some() {
  while (output_sent_ < output_.size()) {
    error_code ec;
    const std::size_t n =
        socket_.write_some(net::buffer(output_.data() + output_sent_, output_.size() - output_sent_), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      sending_ = true;
      socket_.async_wait(net::socket_base::wait_write, [this](error_code wait_error) {
        sending_ = false;
        if (wait_error)
          sending_over(wait_error);
        else
          send_some();
      });
      return;
    }
    if (ec) {
      sending_over(ec);
      return;
    }
    output_sent_ += n;
  }
  sending_over({});
}

void TlsSocketStream::sending_over(error_code ec) {
  if (ec) send_error_ = ec;
  output_.clear();
  output_sent_ = 0;
  auto waiting = std::move(drained_);
  drained_.clear();
  for (auto& then : waiting) complete(std::move(then), ec);
}

// ---------------------------------------------------------------- completions

void TlsSocketStream::complete(Done f, error_code ec) {
  if (initiating_)
    net::post(socket_.get_executor(), [f = std::move(f), ec]() mutable { f(ec); });
  else
    f(ec);
}

void TlsSocketStream::complete(Completion f, error_code ec, std::size_t n) {
  if (initiating_)
    net::post(socket_.get_executor(), [f = std::move(f), ec, n]() mutable { f(ec, n); });
  else
    f(ec, n);
}

}  // namespace tavo::server
