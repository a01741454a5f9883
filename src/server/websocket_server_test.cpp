// The server against real TLS WebSocket clients on loopback (the shared test
// client), and against raw TCP peers that stall or stay silent.
#include "server/websocket_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/temp_dir.h"
#include "bridge/test_pki.h"
#include "bridge/wait_until.h"
#include "server/client_places.h"
#include "server/event_pump.h"
#include "util/log.h"
#include "websocket/ws_test_client.h"

namespace tavo::server {
namespace {

using tavo::testing::wait_until;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using protocol::ClientEvent;
using protocol::Command;
using protocol::OkEvent;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::size_t count_messages(const log::CaptureSink& sink, log::Level level, std::string_view part) {
  std::size_t n = 0;
  for (const auto& m : sink.messages(level)) n += m.find(part) != std::string::npos;
  return n;
}

bool any_message_has(const log::CaptureSink& sink, log::Level level, std::string_view part) {
  return count_messages(sink, level, part) > 0;
}

using ClientOptions = testing::WsClientOptions;

// The shared test client, failing the test when a message cannot be sent.
class TestClient : public testing::WsTestClient {
 public:
  using WsTestClient::WsTestClient;

  void send(const std::string& text, bool binary = false) {
    const auto result = WsTestClient::send(text, binary);
    ASSERT_FALSE(result) << result.message();
  }

  void send_part(const std::string& text, bool last) {
    const auto result = WsTestClient::send_part(text, last);
    ASSERT_FALSE(result) << result.message();
  }

  // send_part for a client that the server may drop while the frame is still
  // being written.
  beast::error_code try_send_part(const std::string& text, bool last) {
    return WsTestClient::send_part(text, last);
  }
};

// The steady clock, moved forward on demand: a test can make the server see a
// long time without samples, so that its idle pause is the long one (50 ms).
class ShiftableClock final : public util::Clock {
 public:
  TimePoint now() const override { return steady_.now() + shift_.load(); }
  void sleep(Duration duration) override { steady_.sleep(duration); }
  void shift(Duration by) { shift_ = shift_.load() + by; }

 private:
  util::SteadyClock steady_;
  std::atomic<Duration> shift_{Duration::zero()};
};

class WebSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki.provision(dir.path() / "tls", pki.valid_chain());
    TlsSettings s;
    s.tls_dir = dir.path() / "tls";
    s.cache_folder = [] { return std::optional<std::filesystem::path>(); };
    sources = std::make_unique<tls::CertificateSources>(
        s, [](const std::string&) -> std::expected<std::string, std::string> {
          return std::unexpected("offline");
        });
  }

  void TearDown() override {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
  }

  ServerSettings settings() {
    ServerSettings s;
    s.listen_host = "127.0.0.1";
    s.ports = {0};
    s.allowed_origins = default_allowed_origins("localhost");
    s.handshake_timeout = 5s;
    return s;
  }

  void start() { start(settings()); }
  void start(ServerSettings s) {
    auto bound = WebSocketServer::bind(s, state, *sources, clock);
    ASSERT_TRUE(bound);
    server = std::move(*bound);
    port = server->port();
    const std::size_t max_queued = s.max_queued_bytes;
    serving = std::thread([this, max_queued] {
      server->serve(commands_tx, [this, max_queued](const std::atomic<bool>& stopping) {
        event_pump(events_rx, state, clock, max_queued, &stopping);
      });
    });
  }

  TestClient client() { return TestClient(pki.ca_pem()); }

  std::optional<Command> next_command() {
    auto c = commands_rx.recv_timeout(5s);
    if (!c) return std::nullopt;
    return std::move(*c);
  }

  const testing::TestPki& pki = testing::shared_pki();
  testing::TempDir dir;
  std::unique_ptr<tls::CertificateSources> sources;
  ServerState state;
  ShiftableClock clock;
  log::ScopedCapture cap;
  util::Sender<Command> commands_tx;
  util::Receiver<Command> commands_rx;
  EventSender events_tx;
  EventReceiver events_rx;
  std::unique_ptr<WebSocketServer> server;
  std::thread serving;
  std::uint16_t port = 0;

 public:
  WebSocketServerTest() {
    std::tie(commands_tx, commands_rx) = util::make_channel<Command>();
    std::tie(events_tx, events_rx) = util::make_channel<ClientEvent>();
  }
};

TEST_F(WebSocketServerTest, CommandsArriveAndEveryClientGetsEveryEventAsBinaryInOrder) {
  start();
  std::list<TestClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(pki.ca_pem());
    ASSERT_TRUE(clients.back().connect(port));
  }
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 3; }));

  clients.front().send(R"({"type":"CheckStatus"})");
  auto first = next_command();
  clients.back().send(R"({"type":"TavoVersion"})", true);
  auto second = next_command();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->is<Command::CheckStatus>());
  EXPECT_TRUE(second->is<Command::TavoVersion>());

  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(events_tx.send(ClientEvent::ok(OkEvent::TavoVersion{std::to_string(i)})));
  for (auto& c : clients) {
    for (int i = 0; i < 20; ++i) {
      bool binary = false;
      auto message = c.read(&binary);
      ASSERT_TRUE(message) << c.last_error().message();
      EXPECT_TRUE(binary);
      EXPECT_EQ(*message,
                R"({"Ok":{"type":"TavoVersion","version":")" + std::to_string(i) + R"("}})");
    }
  }
  EXPECT_TRUE(
      any_message_has(*cap, log::Level::Info, "Websocket established, with addr: 127.0.0.1:"));
}

// The client loop waits for at most its idle pause; an event queued for the
// client and a command from it each end the wait at once. Waiting out the
// pause instead would make every round trip take about 50 ms. The median
// round trip is checked, so that a few slow ones on a busy machine (or under
// a sanitizer) do not decide the outcome.
TEST_F(WebSocketServerTest, AQueuedEventOrACommandEndsTheIdleWaitAtOnce) {
  auto s = settings();
  s.close_timeout = 30s;
  start(s);
  auto c = client();
  ASSERT_TRUE(c.connect(port));
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 1; }));
  clock.shift(std::chrono::hours(1));
  constexpr int kRoundTrips = 41;
  constexpr auto kMedianLimit = 20ms;
  using Elapsed = std::chrono::steady_clock::duration;
  const auto median = [](std::vector<Elapsed> times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
  };

  std::vector<Elapsed> round_trips;
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(events_tx.send(ClientEvent::ok(OkEvent::TavoVersion{std::to_string(i)})));
    const auto message = c.read();
    ASSERT_TRUE(message) << c.last_error().message();
    round_trips.push_back(std::chrono::steady_clock::now() - began);
    EXPECT_THAT(*message, HasSubstr('"' + std::to_string(i) + '"'));
  }
  EXPECT_LT(median(round_trips), kMedianLimit) << "events";

  round_trips.clear();
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto began = std::chrono::steady_clock::now();
    c.send(R"({"type":"TavoVersion"})");
    const auto command = next_command();
    ASSERT_TRUE(command);
    round_trips.push_back(std::chrono::steady_clock::now() - began);
    EXPECT_TRUE(command->is<Command::TavoVersion>());
  }
  EXPECT_LT(median(round_trips), kMedianLimit) << "commands";

  // A stop while the loop waits: as this client reads and answers the close
  // frame, the stop does not wait out the close timeout.
  const auto began = std::chrono::steady_clock::now();
  std::thread stopping([&] {
    server->stop();
    serving.join();
  });
  EXPECT_FALSE(c.read());
  stopping.join();
  EXPECT_EQ(c.close_code(), testing::kCloseGoingAway);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "stop";
  server.reset();
}

TEST_F(WebSocketServerTest, MalformedMessagesAreLoggedPingsAnsweredAndTheClientStaysServed) {
  start();
  auto c = client();
  ASSERT_TRUE(c.connect(port));
  std::vector<std::string> pongs;
  c.on_control([&](testing::WsControlFrame kind, std::string_view payload) {
    if (kind == testing::WsControlFrame::Pong) pongs.emplace_back(payload);
  });
  c.send("nonsense");
  c.send("\xff\xfe", true);
  c.ping();
  c.send(R"({"type":"DevicesInfo"})");
  auto command = next_command();
  ASSERT_TRUE(command);
  EXPECT_TRUE(command->is<Command::DevicesInfo>());
  auto errors = cap->messages(log::Level::Error);
  EXPECT_EQ(
      std::count_if(errors.begin(), errors.end(),
                    [](const std::string& m) { return m.starts_with("Unable to parse command "); }),
      2);
  // A ping is a control frame that the stream answers, not an unknown message.
  EXPECT_THAT(cap->messages(log::Level::Warn), ::testing::IsEmpty());
  ASSERT_TRUE(events_tx.send(ClientEvent::ok(OkEvent::TavoVersion{"1"})));
  ASSERT_TRUE(c.read());
  EXPECT_THAT(pongs, ElementsAre("hi"));
}

TEST_F(WebSocketServerTest, OriginOutsideTheAllowListIsRefusedAtTheHandshake) {
  start();
  auto refused = client();
  EXPECT_FALSE(refused.connect(port, {.origin = "https://evil.example"}));
  EXPECT_TRUE(wait_until([&] {
    return any_message_has(*cap, log::Level::Warn,
                           "handshake error: origin \"https://evil.example\"");
  }));
  EXPECT_EQ(state.clients.count(), 0u);

  auto allowed = client();
  EXPECT_TRUE(allowed.connect(port, {.origin = "https://localhost:3000"}));
  auto without_origin = client();
  EXPECT_TRUE(without_origin.connect(port));
  EXPECT_TRUE(wait_until([&] { return state.clients.count() == 2; }));
}

TEST_F(WebSocketServerTest, FailedHandshakesCostOnlyTheirConnection) {
  start();
  {
    // TLS 1.2 only.
    auto old = client();
    EXPECT_FALSE(old.connect(port, {.origin = std::nullopt, .max_tls_version = TLS1_2_VERSION}));
  }
  {
    // Plain HTTP on the TLS port.
    net::io_context ioc;
    tcp::socket plain(ioc);
    plain.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
    net::write(plain, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    char byte;
    beast::error_code ec;
    plain.read_some(net::buffer(&byte, 1), ec);  // the server closes the connection
  }
  EXPECT_TRUE(wait_until([&] {
    std::size_t n = 0;
    for (const auto& m : cap->messages(log::Level::Warn))
      n += m.find("handshake error") != std::string::npos;
    return n == 2;
  }));
  EXPECT_EQ(state.clients.count(), 0u);
  auto good = client();
  EXPECT_TRUE(good.connect(port));
}

TEST_F(WebSocketServerTest, SilentAndStallingPeersNeitherBlockOthersNorStayForever) {
  auto s = settings();
  s.handshake_timeout = 800ms;
  start(s);
  net::io_context ioc;
  tcp::socket silent(ioc);
  silent.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  // The first byte of a TLS record, and then nothing.
  tcp::socket stalling(ioc);
  stalling.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  net::write(stalling, net::buffer(std::string("\x16")));

  auto c = client();
  ASSERT_TRUE(c.connect(port));
  // Served while the two peers still hold their handshakes open.
  EXPECT_FALSE(any_message_has(*cap, log::Level::Warn, "handshake error"));

  for (auto* peer : {&silent, &stalling}) {
    char byte;
    beast::error_code ec;
    peer->read_some(net::buffer(&byte, 1), ec);  // closed by the server at the time limit
    EXPECT_TRUE(ec);
  }
  EXPECT_TRUE(wait_until([&] {
    return count_messages(*cap, log::Level::Warn, "handshake error: no handshake within 800 ms") ==
           2;
  }));
}

// Opens plain TCP connections that send nothing.
std::list<tcp::socket> silent_peers(net::io_context& ioc, std::uint16_t port, int count) {
  std::list<tcp::socket> peers;
  for (int i = 0; i < count; ++i) {
    peers.emplace_back(ioc);
    peers.back().connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  }
  return peers;
}

TEST_F(WebSocketServerTest, PeersThatSendNothingTakeNoHandshakeSlotFromRealClients) {
  auto s = settings();
  s.max_pending_handshakes = 4;
  s.handshake_timeout = 30s;
  start(s);
  net::io_context ioc;
  auto silent = silent_peers(ioc, port, 8);

  auto c = client();
  ASSERT_TRUE(c.connect(port));
  EXPECT_TRUE(wait_until([&] { return state.clients.count() == 1; }));
  EXPECT_FALSE(any_message_has(*cap, log::Level::Warn, "handshake error"));
}

// Opens plain TCP connections that each send `bytes` and then nothing more.
std::list<tcp::socket> stalling_peers(net::io_context& ioc, std::uint16_t port, int count,
                                      const std::string& bytes) {
  auto peers = silent_peers(ioc, port, count);
  for (auto& peer : peers) net::write(peer, net::buffer(bytes));
  return peers;
}

// The first flight of a TLS 1.3 client: a whole ClientHello record.
std::string client_hello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // wants the server's answer
  char* data = nullptr;
  const long n = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// Whether the server answered `peer` with bytes (its first flight) within 5 s:
// the peer's handshake has started.
bool server_answered(tcp::socket& peer) {
  timeval limit{5, 0};
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  return ::recv(peer.native_handle(), &byte, 1, MSG_PEEK) == 1;
}

TEST_F(WebSocketServerTest, PeersStalledInTheirClientHelloTakeNoHandshakeSlot) {
  auto s = settings();
  s.max_pending_handshakes = 2;
  s.handshake_timeout = 30s;
  start(s);
  net::io_context ioc;
  auto stalled = stalling_peers(ioc, port, 8, "\x16\x03\x01");

  auto c = client();
  ASSERT_TRUE(c.connect(port));
  EXPECT_TRUE(wait_until([&] { return state.clients.count() == 1; }));
  EXPECT_FALSE(any_message_has(*cap, log::Level::Warn, "handshake error"));
}

// A peer that sends a whole ClientHello and then stalls holds a slot only
// while the server computes its answer: with a single slot, every stalled
// peer is answered and a real client is served at once; the stalled ones are
// closed once they have been silent for the stall time-out.
TEST_F(WebSocketServerTest, HandshakesStalledAfterTheirClientHelloHoldNoSlot) {
  auto s = settings();
  s.max_pending_handshakes = 1;
  s.handshake_timeout = 30s;
  s.handshake_stall_timeout = 3s;
  start(s);
  net::io_context ioc;
  auto stalled = stalling_peers(ioc, port, 4, client_hello());
  for (auto& peer : stalled) ASSERT_TRUE(server_answered(peer));

  auto c = client();
  ASSERT_TRUE(c.connect(port));
  EXPECT_TRUE(wait_until([&] { return state.clients.count() == 1; }));
  EXPECT_FALSE(any_message_has(*cap, log::Level::Warn, "handshake error"));
  clock.shift(s.handshake_stall_timeout);
  for (auto& peer : stalled) {
    char byte;
    beast::error_code ec;
    while (!ec) peer.read_some(net::buffer(&byte, 1), ec);  // the server's flight, then the end
    EXPECT_EQ(ec, net::error::eof);
  }
  EXPECT_TRUE(wait_until([&] {
    return count_messages(*cap, log::Level::Warn,
                          "handshake error: nothing received for 3000 ms during the handshake") ==
           4;
  }));
  EXPECT_EQ(state.clients.count(), 1u);
}

// Without the stall limit, the handshake time-out ends a stalled handshake;
// a peer short of its ClientHello is closed at the time-out from its accept.
// Neither keeps a real client waiting meanwhile.
TEST_F(WebSocketServerTest, StalledPeersAreClosedAtTheHandshakeTimeOut) {
  auto s = settings();
  s.max_pending_handshakes = 1;
  s.handshake_timeout = 20s;
  s.handshake_stall_timeout = 60s;
  start(s);
  net::io_context ioc;
  auto holding = stalling_peers(ioc, port, 1, client_hello());
  auto partial = stalling_peers(ioc, port, 1, "\x16");
  ASSERT_TRUE(server_answered(holding.front()));

  auto c = client();
  ASSERT_TRUE(c.connect(port));
  clock.shift(s.handshake_timeout);
  EXPECT_TRUE(wait_until([&] {
    return count_messages(*cap, log::Level::Warn,
                          "handshake error: no handshake within 20000 ms") == 2;
  }));
  for (auto* peer : {&holding.front(), &partial.front()}) {
    char byte;
    beast::error_code ec;
    while (!ec) peer->read_some(net::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, net::error::eof);
  }
  EXPECT_EQ(state.clients.count(), 1u);
}

TEST_F(WebSocketServerTest, AFloodOfFailedHandshakesIsLoggedSparingly) {
  auto s = settings();
  s.handshake_timeout = 20s;
  start(s);
  constexpr std::size_t kPeers = 25;
  net::io_context ioc;
  auto stalled = stalling_peers(ioc, port, kPeers, "\x16");
  ASSERT_TRUE(
      wait_until([&] { return count_messages(*cap, log::Level::Info, "CONNECT") == kPeers; }));
  clock.shift(s.handshake_timeout);
  for (auto& peer : stalled) {
    char byte;
    beast::error_code ec;
    peer.read_some(net::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, net::error::eof);
  }
  EXPECT_EQ(count_messages(*cap, log::Level::Warn, "handshake error: no handshake within"),
            kClientLogBurst);
  server->stop();
  serving.join();
  EXPECT_EQ(count_messages(*cap, log::Level::Warn,
                           fmt::format("... and {} similar entries", kPeers - kClientLogBurst)),
            1u);
}

// Connects `count` new clients from as many threads at once; returns how many connected.
int connect_at_once(std::list<TestClient>& clients, int count, std::uint16_t port,
                    const std::string& ca_pem) {
  std::vector<TestClient*> added;
  for (int i = 0; i < count; ++i) added.push_back(&clients.emplace_back(ca_pem));
  std::atomic<int> connected{0};
  std::vector<std::thread> threads;
  for (TestClient* c : added)
    threads.emplace_back([&connected, c, port] {
      if (c->connect(port)) ++connected;
    });
  for (auto& t : threads) t.join();
  return connected.load();
}

TEST_F(WebSocketServerTest, ClientsConnectingAtOnceWaitForAHandshakeSlotInsteadOfBeingReset) {
  auto s = settings();
  s.max_pending_handshakes = 2;
  start(s);
  constexpr int kClients = 40;
  std::list<TestClient> clients;
  EXPECT_EQ(connect_at_once(clients, kClients, port, pki.ca_pem()), kClients);
  EXPECT_TRUE(wait_until([&] { return state.clients.count() == kClients; }));
}

// In a burst the server accepts connections faster than it notices their
// first bytes; while the burst fits the connections allowed to wait, none of
// the real clients may be taken for a silent peer.
TEST_F(WebSocketServerTest, ABurstOfClientsIsServedInFullWhenItFitsTheWaitingConnections) {
  auto s = settings();
  s.max_waiting_connections = 40;
  s.max_pending_handshakes = 2;
  start(s);
  constexpr int kClients = 40;
  std::list<TestClient> clients;
  EXPECT_EQ(connect_at_once(clients, kClients, port, pki.ca_pem()), kClients);
  EXPECT_TRUE(wait_until([&] { return state.clients.count() == kClients; }));
  EXPECT_EQ(count_messages(*cap, log::Level::Warn, "sent nothing"), 0u);
}

TEST_F(WebSocketServerTest, WhenTooManyConnectionsWaitTheOldestSilentPeerMakesRoom) {
  auto s = settings();
  s.max_waiting_connections = 4;
  s.handshake_timeout = 30s;
  start(s);
  net::io_context ioc;
  auto silent = silent_peers(ioc, port, 8);
  // Each peer beyond the fourth pushes out the oldest silent one at once, young
  // as it is: peers that are opened anew as soon as they are closed cannot fill
  // the listen queue.
  ASSERT_TRUE(wait_until([&] {
    return count_messages(*cap, log::Level::Info, "Received CONNECT event") == 8 &&
           count_messages(*cap, log::Level::Warn,
                          "handshake error: sent nothing while other connections waited") == 4;
  }));

  auto c = client();
  ASSERT_TRUE(c.connect(port));
  EXPECT_TRUE(wait_until([&] { return state.clients.count() == 1; }));
  char byte;
  beast::error_code ec;
  silent.front().read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::eof);  // the oldest was closed by the server
}

// Beyond the cap a connection is closed at once; a flood of them writes a
// few log lines per window and one line that counts the rest.
TEST_F(WebSocketServerTest, ConnectionsBeyondTheSessionCapAreRefusedAndLoggedSparingly) {
  auto s = settings();
  s.max_sessions = 3;
  start(s);
  std::list<TestClient> served;
  for (int i = 0; i < 3; ++i) {
    served.emplace_back(pki.ca_pem());
    ASSERT_TRUE(served.back().connect(port));
  }
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 3; }));

  constexpr std::size_t kRefused = 25;
  net::io_context ioc;
  auto refused_once = [&] {
    tcp::socket peer(ioc);
    peer.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
    char byte;
    beast::error_code ec;
    peer.read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  };
  for (std::size_t i = 0; i < kRefused; ++i) ASSERT_TRUE(refused_once()) << i;
  auto over = TestClient(pki.ca_pem());
  EXPECT_FALSE(over.connect(port));
  const std::string_view refusal = "refused: 3 clients are connected, the most the bridge serves";
  EXPECT_EQ(count_messages(*cap, log::Level::Warn, refusal), kClientLogBurst);

  // The next refusal after the window first counts what the window held back.
  clock.shift(kClientLogWindow);
  ASSERT_TRUE(refused_once());
  EXPECT_EQ(
      count_messages(*cap, log::Level::Warn,
                     fmt::format("... and {} similar entries", kRefused + 1 - kClientLogBurst)),
      1u);
  EXPECT_EQ(count_messages(*cap, log::Level::Warn, refusal), kClientLogBurst + 2);

  // A client that leaves makes room for the next.
  served.front().close();
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 2; }));
  // (Its thread may still be ending: the cap counts it until then.)
  std::optional<TestClient> next;
  EXPECT_TRUE(wait_until([&] {
    next.emplace(pki.ca_pem());
    return next->connect(port).has_value();
  }));
  EXPECT_TRUE(wait_until([&] { return state.clients.count() == 3; }));
}

// When stalled handshakes hold every client place, a newcomer takes the place
// of one whose peer has been silent long enough; a served client never gives
// its place up.
TEST_F(WebSocketServerTest, AtTheClientCapANewcomerTakesThePlaceOfAStalledHandshake) {
  auto s = settings();
  s.max_sessions = 3;
  s.handshake_timeout = 60s;
  s.handshake_stall_timeout = 60s;
  start(s);
  std::list<TestClient> served;
  served.emplace_back(pki.ca_pem());
  ASSERT_TRUE(served.back().connect(port));
  net::io_context ioc;
  auto stalled = stalling_peers(ioc, port, 2, client_hello());
  for (auto& peer : stalled) ASSERT_TRUE(server_answered(peer));

  clock.shift(kPeerStalledAfter);
  for (int i = 0; i < 2; ++i) {
    served.emplace_back(pki.ca_pem());
    ASSERT_TRUE(served.back().connect(port)) << i;
  }
  EXPECT_TRUE(wait_until([&] { return state.clients.count() == 3; }));
  const std::string_view made_room =
      "handshake error: waited for its peer while a newcomer found every client place taken";
  EXPECT_TRUE(
      wait_until([&] { return count_messages(*cap, log::Level::Warn, made_room) == 2; }));
  for (auto& peer : stalled) {
    char byte;
    beast::error_code ec;
    while (!ec) peer.read_some(net::buffer(&byte, 1), ec);  // the server's flight, then the end
    EXPECT_EQ(ec, net::error::eof);
  }
  // Every place is a served client's now.
  auto over = client();
  EXPECT_FALSE(over.connect(port));
  EXPECT_EQ(state.clients.count(), 3u);
  EXPECT_TRUE(any_message_has(*cap, log::Level::Warn, "refused: 3 clients are connected"));
}

// A TLS 1.3 WebSocket client over a raw socket that sends each of its
// flights when the test says so: a real client that answers slowly.
class SlowClient {
 public:
  explicit SlowClient(std::uint16_t port) : socket_(ioc_) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    ssl_ = SSL_new(ctx_);
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl_);
    socket_.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
    timeval limit{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~SlowClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // Sends the ClientHello and takes the server's whole first flight; the
  // client's answer (its Finished) is then ready, not sent.
  bool hello_and_server_flight() {
    SSL_do_handshake(ssl_);
    if (!send_output()) return false;
    while (SSL_do_handshake(ssl_) != 1)
      if (!receive()) return false;
    return true;
  }
  // Sends what the client has ready, with an upgrade request when `upgrade`.
  bool answer(bool upgrade) {
    if (upgrade) {
      const std::string request =
          "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return false;
    }
    return send_output();
  }
  // The start of the server's answer to the upgrade request ("" when the
  // connection ended first).
  std::string response() {
    char text[64];
    for (;;) {
      const int n = SSL_read(ssl_, text, sizeof text);
      if (n > 0) return std::string(text, static_cast<std::size_t>(n));
      if (!receive()) return {};
    }
  }
  // Whether the server has closed the connection (waits up to 5 s for it).
  bool closed_by_server() {
    char byte;
    beast::error_code ec;
    while (!ec) socket_.read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

 private:
  bool send_output() {
    char* data = nullptr;
    const long n = BIO_get_mem_data(SSL_get_wbio(ssl_), &data);
    beast::error_code ec;
    net::write(socket_, net::buffer(data, static_cast<std::size_t>(n)), ec);
    (void)BIO_reset(SSL_get_wbio(ssl_));
    return !ec;
  }
  bool receive() {
    char buffer[4096];
    beast::error_code ec;
    const std::size_t n = socket_.read_some(net::buffer(buffer), ec);
    if (ec) return false;
    return BIO_write(SSL_get_rbio(ssl_), buffer, static_cast<int>(n)) == static_cast<int>(n);
  }

  net::io_context ioc_;
  tcp::socket socket_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// At the client cap a newcomer takes the place of a staller, never that of a
// handshake whose peer goes on answering, however long ago that handshake
// first waited. An answer that comes as the clock passes the stall limit
// keeps the place too (the newcomer's look may meet it unread, or the
// handshake may succeed as it is cut): the client is served, the newcomer
// refused, and the clients never outnumber the places.
TEST_F(WebSocketServerTest, AtTheClientCapAPeerThatKeepsAnsweringKeepsItsPlace) {
  auto s = settings();
  s.max_sessions = 3;
  s.handshake_timeout = 60s;
  s.handshake_stall_timeout = 60s;
  start(s);
  TestClient first = client();
  ASSERT_TRUE(first.connect(port));
  net::io_context ioc;
  auto stalled = stalling_peers(ioc, port, 1, client_hello());
  ASSERT_TRUE(server_answered(stalled.front()));
  SlowClient slow(port);
  ASSERT_TRUE(slow.hello_and_server_flight());

  // Both have waited for the stall limit; the slow client answers, and then
  // a newcomer comes.
  clock.shift(kPeerStalledAfter);
  ASSERT_TRUE(slow.answer(false));
  TestClient newcomer = client();
  EXPECT_TRUE(newcomer.connect(port));
  char byte;
  beast::error_code ec;
  while (!ec) stalled.front().read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::eof);
  const std::string_view made_room =
      "handshake error: waited for its peer while a newcomer found every client place taken";
  EXPECT_TRUE(wait_until([&] { return count_messages(*cap, log::Level::Warn, made_room) == 1; }));

  // Half the stall limit on, another newcomer waits for the slow client, which
  // sends its upgrade request just before the clock passes the limit.
  clock.shift(kPeerStalledAfter / 2);
  std::optional<bool> late_served;
  std::thread late([&] {
    TestClient c(pki.ca_pem());
    late_served = c.connect(port).has_value();
  });
  ASSERT_TRUE(wait_until(
      [&] { return count_messages(*cap, log::Level::Info, "Received CONNECT event") == 5; }));
  // Its ClientHello comes, and the server looks for a place (every 100 ms at most).
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_messages(*cap, log::Level::Warn, made_room), 1u);
  ASSERT_TRUE(slow.answer(true));
  clock.shift(kPeerStalledAfter);
  EXPECT_THAT(slow.response(), ::testing::StartsWith("HTTP/1.1 101"));
  late.join();
  EXPECT_FALSE(late_served.value_or(true));
  EXPECT_EQ(state.clients.count(), 3u);
  EXPECT_EQ(count_messages(*cap, log::Level::Warn, made_room), 1u);
  EXPECT_TRUE(any_message_has(*cap, log::Level::Warn, "refused: 3 clients are connected"));
}

TEST_F(WebSocketServerTest, AMessageNotFinishedWithinItsTimeLimitCostsItsClientOnly) {
  auto s = settings();
  s.message_timeout = 300ms;
  start(s);
  auto stalling = client();
  auto splitting = client();
  ASSERT_TRUE(stalling.connect(port));
  ASSERT_TRUE(splitting.connect(port));
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 2; }));

  stalling.send_part(R"({"type":"CheckStatus")" + std::string(100'000, ' '), false);
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 1; }));
  EXPECT_TRUE(any_message_has(*cap, log::Level::Error,
                              "Read message failed: the message was not finished within 300 ms"));
  EXPECT_EQ(server->unfinished_message_bytes(), 0u);
  EXPECT_FALSE(stalling.read(nullptr, 2s));

  // A message that ends within the limit is served, however it is split.
  splitting.send_part(R"({"type":)", false);
  splitting.send_part(R"("DevicesInfo")", false);
  splitting.send_part("}", true);
  auto command = next_command();
  ASSERT_TRUE(command);
  EXPECT_TRUE(command->is<Command::DevicesInfo>());
}

TEST_F(WebSocketServerTest, UnfinishedMessagesOfAllClientsTogetherStayWithinTheirBound) {
  auto s = settings();
  s.max_unfinished_message_bytes = 1'000'000;
  start(s);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<TestClient>(pki.ca_pem()));
    ASSERT_TRUE(clients.back()->connect(port));
  }
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 4; }));
  const std::string part = R"({"type":"CheckStatus")" + std::string(400'000, ' ');

  clients[0]->send_part(part, false);
  ASSERT_TRUE(wait_until([&] { return server->unfinished_message_bytes() == part.size(); }));
  clients[1]->send_part(part, false);
  ASSERT_TRUE(wait_until([&] { return server->unfinished_message_bytes() == 2 * part.size(); }));
  // The third would take the total past the bound: that client goes, maybe
  // before all of its frame is written.
  clients[2]->try_send_part(part, false);
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 3; }));
  EXPECT_TRUE(any_message_has(
      *cap, log::Level::Error,
      "Read message failed: unfinished messages of all clients would pass 1000000 bytes"));
  EXPECT_EQ(server->unfinished_message_bytes(), 2 * part.size());

  // A finished message gives its bytes back for another client.
  clients[0]->send_part("}", true);
  auto command = next_command();
  ASSERT_TRUE(command);
  EXPECT_TRUE(command->is<Command::CheckStatus>());
  clients[3]->send_part(part, false);
  EXPECT_TRUE(wait_until([&] { return server->unfinished_message_bytes() == 2 * part.size(); }));
  EXPECT_EQ(state.clients.count(), 3u);
}

TEST_F(WebSocketServerTest, StalledClientIsDroppedWhileAReadingClientGetsEverything) {
  auto s = settings();
  s.max_queued_bytes = 1024 * 1024;
  start(s);
  auto stalled = client();
  ASSERT_TRUE(stalled.connect(
      port, {.origin = std::nullopt, .max_tls_version = TLS1_3_VERSION, .receive_buffer = 4096}));
  auto reader = client();
  ASSERT_TRUE(reader.connect(port));
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 2; }));

  const std::string payload(192 * 1024, 'x');
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(events_tx.send(ClientEvent::ok(OkEvent::TavoVersion{payload + std::to_string(i)})));
    auto message = reader.read();
    ASSERT_TRUE(message) << i;
    ASSERT_THAT(*message, HasSubstr(payload + std::to_string(i) + "\""));
  }
  EXPECT_TRUE(wait_until([&] { return state.clients.count() == 1; }));
  EXPECT_TRUE(any_message_has(*cap, log::Level::Warn, "disconnecting (addr: 127.0.0.1:"));
}

TEST_F(WebSocketServerTest, BurstArrivesIntactAndInOrderAndAPingDuringItIsAnswered) {
  start();
  auto c = client();
  ASSERT_TRUE(c.connect(
      port, {.origin = std::nullopt, .max_tls_version = TLS1_3_VERSION, .receive_buffer = 4096}));
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 1; }));
  std::vector<std::string> pongs;
  c.on_control([&](testing::WsControlFrame kind, std::string_view payload) {
    if (kind == testing::WsControlFrame::Pong) pongs.emplace_back(payload);
  });

  // Versions of every frame length form; the burst is far larger than the
  // socket buffers, so the server is still writing it when the ping comes.
  auto version = [](int i) {
    constexpr std::size_t kSizes[] = {1, 90, 70'000, 1'000};
    return std::string(kSizes[i % 4], static_cast<char>('a' + i % 26)) + std::to_string(i);
  };
  auto expected = [&](int i) {
    return R"({"Ok":{"type":"TavoVersion","version":")" + version(i) + R"("}})";
  };
  constexpr int kBurst = 400;
  for (int i = 0; i < kBurst; ++i)
    ASSERT_TRUE(events_tx.send(ClientEvent::ok(OkEvent::TavoVersion{version(i)})));
  // Time for the server to fill the socket buffers, so that its pong has to
  // wait for a write in progress.
  std::this_thread::sleep_for(200ms);
  c.ping();

  for (int i = 0; i < kBurst; ++i) {
    bool binary = false;
    auto message = c.read(&binary);
    ASSERT_TRUE(message) << i << ": " << c.last_error().message();
    EXPECT_TRUE(binary);
    ASSERT_TRUE(*message == expected(i)) << "message " << i << " differs, size " << message->size();
  }
  // The ping was read before this event was taken, so its pong comes first.
  ASSERT_TRUE(events_tx.send(ClientEvent::ok(OkEvent::TavoVersion{version(kBurst)})));
  auto last = c.read();
  ASSERT_TRUE(last) << c.last_error().message();
  EXPECT_EQ(*last, expected(kBurst));
  EXPECT_THAT(pongs, ElementsAre("hi"));
}

// Small events are taken many to a write, and the connection is looked at
// only now and then while they are: two clients still get all of them in
// order, and a command sent meanwhile is read.
TEST_F(WebSocketServerTest, LongRunOfSmallEventsReachesEveryClientInOrderAndCommandsStillArrive) {
  start();
  std::list<TestClient> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back(pki.ca_pem());
    ASSERT_TRUE(clients.back().connect(port));
  }
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 2; }));

  constexpr int kEvents = 400;
  for (int i = 0; i < kEvents; ++i)
    ASSERT_TRUE(events_tx.send(ClientEvent::ok(OkEvent::TavoVersion{std::to_string(i)})));
  clients.front().send(R"({"type":"CheckStatus"})");
  auto command = next_command();
  ASSERT_TRUE(command);
  EXPECT_TRUE(command->is<Command::CheckStatus>());

  for (auto& c : clients) {
    for (int i = 0; i < kEvents; ++i) {
      auto message = c.read();
      ASSERT_TRUE(message) << i << ": " << c.last_error().message();
      ASSERT_EQ(*message,
                R"({"Ok":{"type":"TavoVersion","version":")" + std::to_string(i) + R"("}})");
    }
  }
}

TEST_F(WebSocketServerTest, CloseAndVanishingClientsAreRemovedAndTheLastOneStopsSampling) {
  start();
  auto closing = client();
  auto vanishing = client();
  auto staying = client();
  for (auto* c : {&closing, &vanishing, &staying}) ASSERT_TRUE(c->connect(port));
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 3; }));

  closing.close();
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 2; }));
  EXPECT_TRUE(any_message_has(*cap, log::Level::Info, "Received close message"));
  EXPECT_TRUE(
      any_message_has(*cap, log::Level::Info, "Active connections still exist: (#conn = 2)"));

  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(events_tx.send(ClientEvent::ok(OkEvent::TavoVersion{std::to_string(i)})));
    if (i == 10) vanishing.vanish();
  }
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(staying.read()) << i;
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 1; }));

  staying.close();
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 0; }));
  auto stop = next_command();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->is<Command::StopSampling>());
  EXPECT_TRUE(any_message_has(*cap, log::Level::Info, "No active clients/websockets"));
}

TEST_F(WebSocketServerTest, StoppingSendsEveryClientItsQueuedEventsThenACloseFrame) {
  start();
  auto first = client();
  auto second = client();
  ASSERT_TRUE(first.connect(port));
  ASSERT_TRUE(second.connect(port));
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 2; }));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(events_tx.send(ClientEvent::ok(OkEvent::TavoVersion{std::to_string(i)})));
  server->stop();

  for (auto* c : {&first, &second}) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->read()) << i << ": " << c->last_error().message();
    EXPECT_FALSE(c->read());
    EXPECT_EQ(c->last_error(), websocket::error::closed) << c->last_error().message();
    EXPECT_EQ(c->close_code(), testing::kCloseGoingAway);
  }
  serving.join();
}

TEST_F(WebSocketServerTest, AClientThatReadsNothingHoldsAStopOnlyForTheCloseTimeout) {
  auto s = settings();
  s.close_timeout = 200ms;
  start(s);
  auto stalled = client();
  ASSERT_TRUE(stalled.connect(
      port, {.origin = std::nullopt, .max_tls_version = TLS1_3_VERSION, .receive_buffer = 4096}));
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 1; }));
  const std::string payload(256 * 1024, 'x');
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(events_tx.send(ClientEvent::ok(OkEvent::TavoVersion{payload})));
  ASSERT_TRUE(wait_until([&] { return events_rx.size() == 0; }));

  server->stop();
  const auto stop_started = std::chrono::steady_clock::now();
  serving.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 5s);
}

TEST_F(WebSocketServerTest, StatusEventsCarryTheClientCount) {
  start();
  auto c = client();
  ASSERT_TRUE(c.connect(port));
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 1; }));
  ASSERT_TRUE(events_tx.send(ClientEvent::ok(protocol::TAVoStatus{})));
  auto message = c.read();
  ASSERT_TRUE(message);
  EXPECT_THAT(*message,
              HasSubstr(R"("events_transmitted":1,"sample_bytes_sent":0,"clients_connected":1)"));
}

TEST(WebSocketServerBind, FallsBackToTheNextPortAndReportsPortsInUse) {
  log::ScopedCapture cap;
  net::io_context ioc;
  tcp::acceptor busy(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const std::uint16_t busy_port = busy.local_endpoint().port();
  tls::CertificateSources sources(TlsSettings{});
  ServerState state;
  util::SteadyClock clock;

  ServerSettings s;
  s.listen_host = "127.0.0.1";
  s.ports = {busy_port, 0};
  auto bound = WebSocketServer::bind(s, state, sources, clock);
  ASSERT_TRUE(bound);
  EXPECT_NE((*bound)->port(), busy_port);
  auto warns = cap->messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0],
              HasSubstr(fmt::format("Unable to start TCP listener (port = {}): '", busy_port)));
  EXPECT_THAT(cap->messages(log::Level::Info), ElementsAre("Server listening on addr 127.0.0.1:0"));

  cap->clear();
  s.ports = {busy_port, busy_port};
  auto refused = WebSocketServer::bind(s, state, sources, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), shared::HandlerErrorKind::PortsInUse);
  EXPECT_EQ(cap->messages(log::Level::Warn).size(), 2u);
  EXPECT_THAT(cap->messages(log::Level::Error), ElementsAre("Unable to start TCP listener"));

  // A host that is not this machine's loopback is never bound.
  cap->clear();
  s.listen_host = "0.0.0.0";
  s.ports = {0};
  auto outside = WebSocketServer::bind(s, state, sources, clock);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), shared::HandlerErrorKind::Other);
  EXPECT_THAT(cap->messages(log::Level::Warn),
              ElementsAre("Unable to start TCP listener (port = 0): '0.0.0.0 is not a loopback "
                          "address'"));
}

}  // namespace
}  // namespace tavo::server
