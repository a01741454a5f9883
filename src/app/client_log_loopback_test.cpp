// What a hostile local client can make the bridge log: the real server on
// loopback, a real TLS WebSocket client, and the log as the program writes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/logger.h"
#include "bridge/temp_dir.h"
#include "bridge/test_pki.h"
#include "bridge/wait_until.h"
#include "server/event_pump.h"
#include "server/websocket_server.h"
#include "util/log.h"
#include "websocket/ws_test_client.h"

namespace tavo::server {
namespace {

using tavo::testing::wait_until;

using protocol::ClientEvent;
using protocol::Command;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Virtual time for the server's time keeping, while its idle pauses (10 and 50
// ms) really pass so that the client loop does not spin.
class VirtualTimeRealPauses final : public util::Clock {
 public:
  // Only advance() moves this time. A sleep really waits but leaves now() unchanged, so the
  // server's time does not run on while a test waits.
  TimePoint now() const override { return time_.now(); }
  void sleep(Duration duration) override { std::this_thread::sleep_for(duration); }
  void advance(Duration duration) { time_.advance(duration); }

 private:
  util::ManualClock time_;
};

// The shared test client, failing the test when a message cannot be sent.
class JunkClient : public testing::WsTestClient {
 public:
  using WsTestClient::WsTestClient;

  // The result is an error value, true on failure. ASSERT_FALSE leaves only this helper, so the
  // test body goes on after a failed send.
  void send(const std::string& text) {
    const auto result = WsTestClient::send(text);
    ASSERT_FALSE(result) << result.message();
  }
};

class HostileClientTest : public ::testing::Test {
 protected:
  HostileClientTest() {
    // The limits are kept outside the fixture, so messages counted in an earlier test must not use
    // up the allowance of this one.
    reset_client_log_limits();
    std::tie(commands_tx, commands_rx) = util::make_channel<Command>();
    std::tie(events_tx, events_rx) = util::make_channel<ClientEvent>();
    pki.provision(dir.path() / "tls", pki.valid_chain());
    TlsSettings tls_settings;
    tls_settings.tls_dir = dir.path() / "tls";
    // With no cache folder and a download that fails with "offline", the chain provisioned under
    // tls is the only one the fixture supplies.
    tls_settings.cache_folder = [] { return std::optional<std::filesystem::path>(); };
    sources = std::make_unique<tls::CertificateSources>(
        tls_settings, [](const std::string&) -> std::expected<std::string, std::string> {
          return std::unexpected("offline");
        });
  }

  ~HostileClientTest() override {
    // The server is null when start() was not called or its bind failed; the thread was not
    // started then, and joining it would throw. Otherwise it must be joined here, because it uses
    // the members through `this`.
    if (server) {
      server->stop();
      serving.join();
    }
  }

  void start() {
    ServerSettings settings;
    settings.listen_host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which is read back from the bound server below.
    settings.ports = {0};
    settings.allowed_origins = default_allowed_origins("localhost");
    auto bound = WebSocketServer::bind(settings, state, *sources, clock);
    ASSERT_TRUE(bound);
    server = std::move(*bound);
    port = server->port();
    serving = std::thread([this] {
      server->serve(commands_tx, [this](const std::atomic<bool>& stopping) {
        event_pump(events_rx, state, clock, std::size_t{64} << 20, &stopping);
      });
    });
  }

  // Sends a command the server accepts and waits for it: everything the client
  // sent before has then been handled.
  void sync(JunkClient& client) {
    client.send(R"({"type":"TavoVersion"})");
    // Other commands, such as a Connect sent earlier, are taken and dropped. The 5 second limit
    // applies to each wait, not to the whole loop.
    for (;;) {
      auto command = commands_rx.recv_timeout(5s);
      ASSERT_TRUE(command) << "the server did not pass the command on";
      if (command->is<Command::TavoVersion>()) return;
    }
  }

  std::vector<std::string> messages_with(log::Level level, std::string_view part) const {
    std::vector<std::string> found;
    for (const auto& m : cap->messages(level))
      if (m.find(part) != std::string::npos) found.push_back(m);
    return found;
  }

  const testing::TestPki& pki = testing::shared_pki();
  testing::TempDir dir;
  std::unique_ptr<tls::CertificateSources> sources;
  ServerState state;
  VirtualTimeRealPauses clock;
  log::ScopedCapture cap;
  util::Sender<Command> commands_tx;
  util::Receiver<Command> commands_rx;
  EventSender events_tx;
  EventReceiver events_rx;
  // Declared after sources, state and clock, to which it is bound, so that it is destroyed before
  // them.
  std::unique_ptr<WebSocketServer> server;
  std::thread serving;
  std::uint16_t port = 0;
};

TEST_F(HostileClientTest, LongClientTextsAreLoggedCut) {
  start();
  JunkClient client(pki.ca_pem());
  ASSERT_TRUE(client.connect(port));
  client.send(R"({"type":")" + std::string(8000, 'j') + "\"}");  // an unknown command
  client.send(R"({"type":"Connect","serial_number":")" + std::string(8000, 'S') + "\"}");
  // Both messages are handled on the server's side, so the log is read only after this later
  // command has come through.
  sync(client);

  const auto refused = messages_with(log::Level::Error, "Unable to parse command ");
  const auto received = messages_with(log::Level::Info, "Received command from client: Connect");
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_EQ(received.size(), 1u);
  for (const auto& line : {refused[0], received[0]}) {
    EXPECT_LT(line.size(), 400u);
    EXPECT_THAT(line, HasSubstr(" bytes cut]"));
  }
  // With start position 0, rfind can match only at the beginning, which makes this a prefix check.
  EXPECT_EQ(refused[0].rfind("Unable to parse command ", 0), 0u);
}

TEST_F(HostileClientTest, LongRefusedOriginIsLoggedCut) {
  start();
  JunkClient client(pki.ca_pem());
  // The origin is 8 + 8000 + 8 = 8016 bytes long, so a warning under 500 bytes cannot hold it
  // whole.
  EXPECT_FALSE(client.connect(port, {.origin = "https://" + std::string(8000, 'o') + ".example"}));
  // The refusal reaches the client and the log independently, so the warning may come a little
  // after connect has returned.
  ASSERT_TRUE(wait_until([&] { return !messages_with(log::Level::Warn, "origin").empty(); }));
  const auto warning = messages_with(log::Level::Warn, "origin")[0];
  EXPECT_THAT(warning, HasSubstr("handshake error: origin \"https://ooo"));
  EXPECT_THAT(warning, HasSubstr(" bytes cut]"));
  EXPECT_LT(warning.size(), 500u);
}

TEST_F(HostileClientTest, FloodOfJunkIsSummarisedNotWrittenAndBroadcastLineByLine) {
  // Atomic because the server's thread logs too; the writer below keeps a reference to it.
  std::atomic<std::size_t> log_events{0};
  app::logger::Options options;
  options.folder = dir.path() / "logs";
  options.flush_thread = false;
  options.kept_files = 2;
  options.max_file_bytes = 64 * 1024;
  options.console = [](std::string_view) {};
  options.writer = app::logger::channel_writer([&](app::logger::LogEventFields) {
    ++log_events;
    return true;
  });
  auto logging = app::logger::init(std::move(options));
  ASSERT_TRUE(logging);
  logging->enable_rotation();

  start();
  JunkClient client(pki.ca_pem());
  ASSERT_TRUE(client.connect(port));
  // Each message is 9 + 1000 + 2 = 1011 bytes, so the 2000 together are about 2 MB, against the 32
  // KiB allowed for the log text below.
  const std::string junk = R"({"type":")" + std::string(1000, 'j') + "\"}";
  for (int i = 0; i < 2000; ++i) client.send(junk);
  sync(client);
  client.close();
  // The server notices the close on its own thread. Waiting until no client is left lets the
  // connection end before the log is read.
  ASSERT_TRUE(wait_until([&] { return state.clients.count() == 0; }));
  // No flush thread runs in this test, so buffered lines have to be pushed out before the files
  // are read back.
  logging->flush();
  logging->file()->remove_old_files();

  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "logs")) {
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t refused_lines = 0;
  for (std::size_t at = text.find("Unable to parse command"); at != std::string::npos;
       at = text.find("Unable to parse command", at + 1))
    ++refused_lines;
  EXPECT_EQ(refused_lines, kClientLogBurst + 1);
  // 2000 messages less the 1990 in the summary leave 10 that were not folded into it.
  EXPECT_THAT(text, HasSubstr(" ... repeated 1990 times (addr: 127.0.0.1:"));
  EXPECT_LT(text.size(), std::size_t{32} * 1024);
  EXPECT_LT(log_events.load(), 30u);  // the connection's own lines and the few refusals
  // The sink's writer refers to the local log_events, and the fixture's destructor stops the
  // server only after this body has ended. Detaching the sink first keeps late log lines from
  // reaching a dead counter.
  log::set_sink(nullptr);
}

}  // namespace
}  // namespace tavo::server
