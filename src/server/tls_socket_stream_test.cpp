// The server's TLS stream against Asio's own TLS client on loopback: both run
// on one io_context in the test thread, and every run is bounded.
#include "server/tls_socket_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/test_pki.h"

namespace tavo::server {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::beast::error_code;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Derives each byte from its position and the seed, so that lost or reordered data shows up. The
// first term alone repeats every 256 bytes; i / 977 breaks that over larger distances. With seed
// 1, byte 0 is 7 and byte 16384 is 23 (7 + 16), so two swapped 16 KiB blocks do not compare equal.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xff);
  return s;
}

class TlsSocketStreamTest : public ::testing::Test {
 protected:
  // The client trusts only the test CA and verifies the peer, so a handshake succeeds only with a
  // server chain that leads to that CA.
  TlsSocketStreamTest() {
    const auto& pki = testing::shared_pki();
    const std::string chain = pki.valid_chain();
    const std::string key = pki.leaf_key_pem();
    server_ctx_.use_certificate_chain(net::buffer(chain));
    server_ctx_.use_private_key(net::buffer(key), ssl::context::pem);
    // Key updates and tickets sent after the handshake belong to TLS 1.3; an older version would
    // leave the tests for them without their subject.
    SSL_CTX_set_min_proto_version(server_ctx_.native_handle(), TLS1_3_VERSION);
    client_ctx_.add_certificate_authority(net::buffer(pki.ca_pem()));
    client_ctx_.set_verify_mode(ssl::verify_peer);
  }

  // Connects a client to a new server stream; `receive_buffer` > 0 shrinks the client's socket.
  void connect(int receive_buffer = 0) {
    // Port 0 lets the kernel pick a free port. The blocking connect below returns once the
    // connection is in the listen queue, so accept can follow on the same thread.
    tcp::acceptor acceptor(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    client_.emplace(ioc_, client_ctx_);
    auto& socket = client_->next_layer();
    socket.open(tcp::v4());
    // Set between open and connect, because the TCP window scale is negotiated while the
    // connection is set up.
    if (receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer));
    socket.connect(acceptor.local_endpoint());
    server_ = std::make_unique<TlsSocketStream>(acceptor.accept(), server_ctx_);
  }

  void handshake(int receive_buffer = 0) {
    connect(receive_buffer);
    std::optional<error_code> server_ec, client_ec;
    server_->async_handshake([&](error_code ec) { server_ec = ec; });
    client_->async_handshake(ssl::stream_base::client, [&](error_code ec) { client_ec = ec; });
    run_until([&] { return server_ec && client_ec; });
    ASSERT_TRUE(server_ec && client_ec);
    ASSERT_FALSE(*server_ec) << server_ec->message();
    ASSERT_FALSE(*client_ec) << client_ec->message();
  }

  // Runs handlers until done() holds or 20 seconds have passed. It does not report which, so
  // callers check their condition again afterwards.
  template <typename Done>
  void run_until(Done done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    ioc_.restart();
    while (!done() && std::chrono::steady_clock::now() < end) {
      // Zero means a quiet 100 ms or an io_context out of work; the latter is stopped, and without
      // the restart every further call would return at once.
      if (ioc_.run_one_for(100ms) == 0) ioc_.restart();
    }
  }

  // Declared first so that it is destroyed last: the sockets in the streams below are registered
  // with it.
  net::io_context ioc_;
  ssl::context server_ctx_{ssl::context::tls_server};
  ssl::context client_ctx_{ssl::context::tls_client};
  std::optional<ssl::stream<tcp::socket>> client_;
  std::unique_ptr<TlsSocketStream> server_;
};

TEST_F(TlsSocketStreamTest, BytesArriveIntactBothWaysAcrossRecordAndChunkEdges) {
  handshake();
  // One TLS record carries at most 16384 bytes of plaintext, so 16385 needs a second record; the
  // larger sizes fall just beside multiples of kWriteChunk.
  const std::size_t sizes[] = {1, 1000, 16384, 16385, TlsSocketStream::kWriteChunk - 1,
                               TlsSocketStream::kWriteChunk + 1, 3 * TlsSocketStream::kWriteChunk + 5};
  unsigned seed = 0;
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::string down = pattern(n, ++seed), up = pattern(n, ++seed);
    std::string got_down(n, '\0'), got_up(n, '\0');
    int done = 0;
    error_code failure;
    auto count = [&](error_code ec, std::size_t) {
      if (ec) failure = ec;
      ++done;
    };
    // All four operations overlap, so the server stream has a read and a write outstanding
    // together. Each completes only when its whole buffer is done or an error occurs, so four
    // completions without a failure mean that every byte was moved.
    net::async_write(*server_, net::buffer(down), count);
    net::async_read(*client_, net::buffer(got_down), count);
    net::async_write(*client_, net::buffer(up), count);
    net::async_read(*server_, net::buffer(got_up), count);
    run_until([&] { return done == 4; });
    ASSERT_EQ(done, 4);
    ASSERT_FALSE(failure) << failure.message();
    EXPECT_TRUE(got_down == down);
    EXPECT_TRUE(got_up == up);
  }
}

TEST_F(TlsSocketStreamTest, AWriteThePeerCannotTakeYetCompletesOnceItReads) {
  handshake(/*receive_buffer=*/4096);

  const std::string data = pattern(8u << 20, 3);
  std::optional<error_code> written;
  net::async_write(*server_, net::buffer(data), [&](error_code ec, std::size_t) { written = ec; });
  for (int i = 0; i < 50; ++i) ioc_.poll();
  EXPECT_FALSE(written) << "the whole write cannot fit in the sockets' buffers";

  std::string got(data.size(), '\0');
  std::optional<error_code> read;
  net::async_read(*client_, net::buffer(got), [&](error_code ec, std::size_t) { read = ec; });
  run_until([&] { return written && read; });
  ASSERT_TRUE(written && read);
  EXPECT_FALSE(*written);
  EXPECT_FALSE(*read);
  EXPECT_TRUE(got == data);
}

TEST_F(TlsSocketStreamTest, WriteNowSendsAtOnceOrFinishesTheRestInOrderLater) {
  handshake(/*receive_buffer=*/4096);

  // A small write fits the socket: taken at once, nothing left to complete.
  std::string expected = pattern(1000, 1);
  // A true answer means the handler is not called, so any call counts as a failure.
  EXPECT_TRUE(server_->write_now(net::buffer(expected), [](error_code) { ADD_FAILURE(); }));

  // Chunks until the socket is full; the rest completes once the peer reads, and a
  // write started after it arrives after it.
  std::optional<error_code> rest;
  for (unsigned i = 0; i < 200 && !rest; ++i) {
    // The chunk dies with its iteration, also when write_now answers false, so the unsent rest has
    // to be held by the stream for got to match in the end.
    const std::string chunk = pattern(TlsSocketStream::kWriteChunk, 10 + i);
    expected += chunk;
    if (!server_->write_now(net::buffer(chunk), [&](error_code ec) { rest = ec; })) {
      rest.reset();
      break;
    }
  }
  // After one chunk the size is exactly 1000 + kWriteChunk, so this asks for at least two chunks
  // offered.
  ASSERT_GT(expected.size(), 1000u + TlsSocketStream::kWriteChunk);
  ioc_.poll();
  EXPECT_FALSE(rest) << "called before the peer read";
  const std::string tail = pattern(5000, 99);
  expected += tail;
  std::optional<error_code> tail_written;
  net::async_write(*server_, net::buffer(tail), [&](error_code ec, std::size_t) { tail_written = ec; });

  std::string got(expected.size(), '\0');
  std::optional<error_code> read;
  net::async_read(*client_, net::buffer(got), [&](error_code ec, std::size_t) { read = ec; });
  run_until([&] { return rest && tail_written && read; });
  ASSERT_TRUE(rest && tail_written && read);
  EXPECT_FALSE(*rest);
  EXPECT_FALSE(*tail_written);
  EXPECT_FALSE(*read);
  EXPECT_TRUE(got == expected);
}

TEST_F(TlsSocketStreamTest, APeerKeyUpdateIsAnsweredAndTrafficGoesOn) {
  handshake();
  // OpenSSL only schedules the update here; it goes out with the client's next write. The
  // REQUESTED form obliges the server to update its own sending keys too.
  ASSERT_EQ(SSL_key_update(client_->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
  const std::string up = pattern(5000, 1), down = pattern(70000, 2);
  std::string got_up(up.size(), '\0'), got_down(down.size(), '\0');
  int done = 0;
  error_code failure;
  auto count = [&](error_code ec, std::size_t) {
    if (ec) failure = ec;
    ++done;
  };
  net::async_write(*client_, net::buffer(up), count);
  // The server replies from inside the read's handler, so the key update that came ahead of these
  // bytes has been processed by then. The nested operations still add up to four completions: up
  // written and read, down written and read.
  net::async_read(*server_, net::buffer(got_up), [&](error_code ec, std::size_t n) {
    count(ec, n);
    net::async_write(*server_, net::buffer(down), count);
    net::async_read(*client_, net::buffer(got_down), count);
  });
  run_until([&] { return done == 4; });
  ASSERT_EQ(done, 4);
  ASSERT_FALSE(failure) << failure.message();
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
}

TEST_F(TlsSocketStreamTest, APeerThatAsksForKeyUpdatesButReadsNothingIsReadNoFurther) {
  handshake(/*receive_buffer=*/4096);
  server_->next_layer().set_option(net::socket_base::send_buffer_size(4096));

  // The server reads all the time; the client asks for a key update before
  // every byte it sends and reads nothing.
  std::size_t server_got = 0;
  std::array<char, 4096> sink{};
  std::function<void()> read_on = [&] {
    server_->async_read_some(net::buffer(sink), [&](error_code ec, std::size_t n) {
      server_got += n;
      if (!ec) read_on();
    });
  };
  read_on();
  constexpr std::size_t kRequests = 30000;
  std::size_t sent = 0, most_pending = 0;
  auto last_progress = std::chrono::steady_clock::now();
  const char byte = 'k';
  // One write at a time: the next request is made only when the byte before it has been written,
  // so sent stops growing once the server no longer reads and the buffers are full.
  std::function<void()> send_on = [&] {
    SSL_key_update(client_->native_handle(), SSL_KEY_UPDATE_REQUESTED);
    net::async_write(*client_, net::buffer(&byte, 1), [&](error_code ec, std::size_t) {
      last_progress = std::chrono::steady_clock::now();
      if (!ec && ++sent < kRequests) send_on();
    });
  };
  send_on();
  ioc_.restart();
  // Ends when all requests are out, or when no write has completed for 500 ms, which is taken as
  // the connection having stalled.
  while (sent < kRequests && std::chrono::steady_clock::now() - last_progress < 500ms) {
    ioc_.run_one_for(50ms);
    most_pending = std::max(most_pending, server_->pending_output());
  }
  // Each request is answered (about 750 KB for all of them), but the
  // answers the client does not read stop the server's reads instead of piling up.
  EXPECT_LT(most_pending, std::size_t{400} << 10);

  // Once the client reads, the replies drain and the server reads on.
  std::array<char, 4096> drain{};
  std::function<void()> client_read_on = [&] {
    client_->async_read_some(net::buffer(drain), [&](error_code ec, std::size_t) {
      if (!ec) client_read_on();
    });
  };
  client_read_on();
  run_until([&] { return sent == kRequests && server_got == kRequests; });
  EXPECT_EQ(sent, kRequests);
  EXPECT_EQ(server_got, kRequests);
  error_code ignored;
  // Closing ends both read loops with an error, and the run that follows lets their last handlers
  // finish while the locals they refer to still exist.
  client_->next_layer().close(ignored);
  server_->next_layer().close(ignored);
  ioc_.restart();
  ioc_.run_for(2s);
}

// Browsers offer the ticket of their last connection when they connect again.
TEST_F(TlsSocketStreamTest, AClientOfferingItsLastSessionTicketConnectsAgain) {
  handshake();
  // The tickets follow the handshake; the client sees them when it reads.
  const std::string hello = pattern(100, 5);
  std::string got(hello.size(), '\0');
  std::optional<error_code> read;
  net::async_write(*server_, net::buffer(hello), [](error_code, std::size_t) {});
  net::async_read(*client_, net::buffer(got), [&](error_code ec, std::size_t) { read = ec; });
  run_until([&] { return read.has_value(); });
  ASSERT_TRUE(read && !*read);
  // get1 takes a reference of its own, so the session outlives the old client, which connect()
  // replaces; it is released once the new client has been given it.
  SSL_SESSION* session = SSL_get1_session(client_->native_handle());
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(SSL_SESSION_is_resumable(session), 1);

  connect();
  // Has to come between connect and the handshake, whose ClientHello carries the ticket. The test
  // asks that both handshakes succeed, not that the session is in fact resumed.
  SSL_set_session(client_->native_handle(), session);
  SSL_SESSION_free(session);
  std::optional<error_code> server_ec, client_ec;
  server_->async_handshake([&](error_code ec) { server_ec = ec; });
  client_->async_handshake(ssl::stream_base::client, [&](error_code ec) { client_ec = ec; });
  run_until([&] { return server_ec && client_ec; });
  ASSERT_TRUE(server_ec && client_ec);
  EXPECT_FALSE(*server_ec) << server_ec->message();
  EXPECT_FALSE(*client_ec) << client_ec->message();
}

TEST_F(TlsSocketStreamTest, AReadEndsWithEofAfterCloseNotifyAndTruncatedWithoutIt) {
  for (const bool polite : {true, false}) {
    SCOPED_TRACE(polite ? "close_notify" : "connection dropped");
    handshake();
    char byte = 0;
    std::optional<error_code> read;
    server_->async_read_some(net::buffer(&byte, 1), [&](error_code ec, std::size_t) { read = ec; });
    if (polite) {
      // Says goodbye through the TLS layer, while the other branch goes below it and ends only the
      // TCP direction, which leaves the server unable to tell whether data is missing.
      client_->async_shutdown([](error_code) {});
    } else {  // the connection ends (FIN) without close_notify
      error_code ignored;
      client_->next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    }
    run_until([&] { return read.has_value(); });
    ASSERT_TRUE(read);
    if (polite)
      EXPECT_EQ(*read, net::error::eof);
    else
      EXPECT_EQ(*read, ssl::error::stream_truncated);
    // The client's shutdown still waits for an answer: end it before the next round.
    error_code ignored;
    client_->next_layer().close(ignored);
    server_->next_layer().close(ignored);
    ioc_.restart();
    ioc_.run_for(2s);
    server_.reset();
    client_.reset();
  }
}

TEST_F(TlsSocketStreamTest, TeardownSendsCloseNotifyThenClosesTheSocket) {
  handshake();
  std::optional<error_code> torn, read;
  async_teardown(boost::beast::role_type::server, *server_, [&](error_code ec) { torn = ec; });
  char byte = 0;
  client_->async_read_some(net::buffer(&byte, 1), [&](error_code ec, std::size_t) {
    read = ec;
    error_code ignored;
    // Ends the client's side too, so that a teardown waiting for the peer's end can complete.
    client_->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    client_->next_layer().close(ignored);
  });
  run_until([&] { return torn && read; });
  ASSERT_TRUE(torn && read);
  EXPECT_EQ(*read, net::error::eof) << read->message();  // close_notify, not a cut
  EXPECT_FALSE(server_->next_layer().is_open());
}

TEST_F(TlsSocketStreamTest, AClientThatSpeaksNoTlsFailsTheHandshakeAtOnce) {
  connect();
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // The plain bytes bypass the client's TLS layer. They are few enough for the socket buffers, so
  // this blocking write returns although nobody reads yet.
  net::write(client_->next_layer(), net::buffer(request));
  std::optional<error_code> server_ec;
  server_->async_handshake([&](error_code ec) { server_ec = ec; });
  run_until([&] { return server_ec.has_value(); });
  ASSERT_TRUE(server_ec);
  EXPECT_TRUE(*server_ec);
  // The client keeps its connection open, so the error has to come from TLS rejecting the bytes
  // and not from a closed socket.
  EXPECT_EQ(server_ec->category(), net::error::get_ssl_category()) << server_ec->message();
}

}  // namespace
}  // namespace tavo::server
