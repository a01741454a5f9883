/*
 * Runs real servers and talks to them over their sockets through sim::LockPipeClient. As
 * send_request only queues, the tests wait for a visible effect, such as a connection, an answer
 * or a closed socket, before they read the captured log. The fixture covers serving, removal and
 * name clashes; LimitedServer adds a manual clock and a replaceable peer check for the Warn
 * limits. The last test goes through the process-wide server.
 */
#include "device_lock/pipe_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "device_lock/lock_names.h"
#include "sim/lock_pipe_client.h"
#include "util/clock.h"
#include "util/log.h"

namespace tavo::device_lock {
namespace {

using namespace std::chrono_literals;

// Abstract socket names are not private to a process, so the process id keeps parallel test runs
// apart. The {guid} part does not reach the key.
std::string pipe_device_path(std::string_view name) {
  return "\\\\?\\usb#vid_1234&pid_0001#pipe-" + std::string(name) + "-" +
         std::to_string(::getpid()) + "#{guid}";
}

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PipeServer::start();
    ASSERT_TRUE(started);
    server = std::move(*started);
  }

  // Waits until the server thread has carried out every queued request: a
  // probe pipe added after them is served only then.
  void settle() {
    // Removing the probe at the end frees its name for the next settle.
    const std::string probe = pipe_device_path("probe");
    ASSERT_TRUE(server->send_request(probe, true));
    ASSERT_TRUE(sim::LockPipeClient::connect(probe));
    ASSERT_TRUE(server->send_request(probe, false));
    ASSERT_TRUE(sim::LockPipeClient::gone(probe));
  }

  // Declared before the server and so destroyed after it: the capture is still there while the
  // server thread logs its last lines.
  log::ScopedCapture cap;
  std::unique_ptr<PipeServer> server;
};

TEST_F(PipeServerTest, AnswersRequestsLikeTheHolderOfTheDevice) {
  const std::string path = pipe_device_path("A");
  ASSERT_TRUE(server->send_request(path, true));
  auto client = sim::LockPipeClient::connect(path);
  ASSERT_TRUE(client);

  struct Exchange {
    std::u16string message;
    const char* answer;
  };
  // The last message is 10000 bytes; the server reads 8192 of them, 4096 letters, and still
  // answers "true". All exchanges share one connection, so a leftover of one message would spoil
  // the next.
  const Exchange exchanges[] = {
      {u"RequestLock", "false"},
      {std::u16string(u"RequestLock") + u'\0', "false"},
      {u"requestlock", "true"},
      {u"RequestLock ", "true"},
      {std::u16string(5000, u'x'), "true"},  // longer than the buffer
  };
  for (const auto& e : exchanges) {
    std::vector<std::uint8_t> bytes;
    for (char16_t c : e.message) {
      bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    ASSERT_TRUE(client->send_bytes(bytes));
    EXPECT_EQ(client->receive(), e.answer);
  }
}

TEST_F(PipeServerTest, EmptyRequestGetsNoAnswerAndTheConnectionGoesOn) {
  const std::string path = pipe_device_path("B");
  ASSERT_TRUE(server->send_request(path, true));
  auto client = sim::LockPipeClient::connect(path);
  ASSERT_TRUE(client);
  // Two NUL characters, which decode to an empty text.
  const std::uint8_t nuls[] = {0, 0, 0, 0};
  ASSERT_TRUE(client->send_bytes(nuls));
  EXPECT_EQ(client->request_lock(), "false");  // the first answer is for the second message
  EXPECT_EQ(cap->messages(log::Level::Warn),
            std::vector<std::string>{"Previous message is empty, not writing response."});
}

// A server on virtual time for the limits of repeated Warns.
struct LimitedServer {
  explicit LimitedServer(std::function<bool(int)> peer_allowed = {}) {
    auto started = PipeServer::start({.clock = &clock, .peer_allowed = std::move(peer_allowed)});
    // A constructor cannot use ASSERT_TRUE, which returns from its function, so each test checks
    // s.server itself.
    EXPECT_TRUE(started);
    if (started) server = std::move(*started);
  }
  std::vector<std::string> warns() const { return cap->messages(log::Level::Warn); }

  // The server thread reads this clock, so it stands before the server and is destroyed after it.
  util::ManualClock clock;
  log::ScopedCapture cap;
  std::unique_ptr<PipeServer> server;
};

const std::string kEmptyWarn = "Previous message is empty, not writing response.";

TEST(PipeServerLimits, EmptyMessagesAreWarnedAFewTimesThenCountedAndTheClientDropped) {
  LimitedServer s;
  ASSERT_TRUE(s.server);
  const std::string path = pipe_device_path("L");
  ASSERT_TRUE(s.server->send_request(path, true));
  auto client = sim::LockPipeClient::connect(path);
  ASSERT_TRUE(client);
  // One byte is less than a UTF-16 unit and decodes to an empty request.
  const std::uint8_t one_byte[] = {'x'};
  for (unsigned i = 0; i < kMaxEmptyRequestsInARow; ++i) ASSERT_TRUE(client->send_bytes(one_byte));
  // The server logs before it closes, so once this returns, the Warns of all 16 messages have been
  // captured.
  EXPECT_FALSE(client->receive());  // closed after the last of them, without an answer

  // Ten of the 16 Warns are written and six held back. The closing line is of another kind and
  // passes although the first kind is used up.
  std::vector<std::string> expected(kPipeWarnBurst, kEmptyWarn);
  expected.push_back("Closed a client that sent only empty messages on pipe: " + pipe_name(path));
  EXPECT_EQ(s.warns(), expected);

  // The next window begins with the count of what the last one held back.
  s.clock.advance(kPipeWarnWindow);
  auto again = sim::LockPipeClient::connect(path);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->send_bytes(one_byte));
  EXPECT_EQ(again->request_lock(), "false");  // an answered request: the count starts again
  // 16 - 10 = 6 repeats, reported ahead of the new Warn.
  expected.push_back(kEmptyWarn + " ... repeated " +
                     std::to_string(kMaxEmptyRequestsInARow - kPipeWarnBurst) + " times");
  expected.push_back(kEmptyWarn);
  EXPECT_EQ(s.warns(), expected);
}

TEST(PipeServerLimits, HeldWarnsAreSummarisedWhenTheirWindowEndsWithoutAnother) {
  LimitedServer s;
  ASSERT_TRUE(s.server);
  const std::string path = pipe_device_path("M");
  ASSERT_TRUE(s.server->send_request(path, true));
  auto client = sim::LockPipeClient::connect(path);
  ASSERT_TRUE(client);
  const std::uint8_t nul[] = {0, 0};
  // 13 messages: enough to hold back three Warns, but below the 16 that would close the
  // connection.
  for (std::size_t i = 0; i < kPipeWarnBurst + 3; ++i) ASSERT_TRUE(client->send_bytes(nul));
  // The answer shows that the 13 messages before it have been handled, so the clock can move on.
  EXPECT_EQ(client->request_lock(), "false");
  s.clock.advance(kPipeWarnWindow);
  // The server's poll waits on real time and does not notice the manual clock; any queued request
  // ends the wait.
  ASSERT_TRUE(s.server->send_request(pipe_device_path("M-wake"), true));  // wakes the server
  const std::string summary = kEmptyWarn + " ... repeated 3 times";
  // The summary is written by the server thread, so it is awaited for up to 500 times 2 ms, about
  // a second.
  for (int i = 0; i < 500 && s.warns().back() != summary; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(s.warns().size(), kPipeWarnBurst + 1);
  EXPECT_EQ(s.warns().back(), summary);
}

TEST(PipeServerLimits, RefusedPeersAreWarnedAFewTimesThenCounted) {
  LimitedServer s([](int) { return false; });  // as if every peer were another user
  ASSERT_TRUE(s.server);
  const std::string path = pipe_device_path("N");
  ASSERT_TRUE(s.server->send_request(path, true));
  // 25 attempts: ten Warns are written and 15 held back.
  const std::size_t attempts = kPipeWarnBurst + 15;
  for (std::size_t i = 0; i < attempts; ++i) {
    auto client = sim::LockPipeClient::connect(path);
    // Connecting succeeds even for a refused peer, because the kernel completes it from the
    // backlog before the server accepts and checks.
    ASSERT_TRUE(client);
    // The refusal is logged before the socket is closed, so each Warn is captured by the time this
    // returns.
    EXPECT_FALSE(client->request_lock());  // closed unanswered
  }
  const std::string refused = "Refused a client of another user on pipe: " + pipe_name(path);
  EXPECT_EQ(s.warns(), std::vector<std::string>(kPipeWarnBurst, refused));
  s.clock.advance(kPipeWarnWindow);
  auto last = sim::LockPipeClient::connect(path);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->request_lock());
  auto expected = std::vector<std::string>(kPipeWarnBurst, refused);
  expected.push_back(refused + " ... repeated 15 times");
  expected.push_back(refused);
  EXPECT_EQ(s.warns(), expected);
}

TEST_F(PipeServerTest, SeveralClientsAndReconnects) {
  const std::string path = pipe_device_path("C");
  ASSERT_TRUE(server->send_request(path, true));
  {
    auto first = sim::LockPipeClient::connect(path);
    auto second = sim::LockPipeClient::connect(path);
    ASSERT_TRUE(first && second);
    // Answered in the reverse order of connecting, so neither client waits for the other.
    EXPECT_EQ(second->request_lock(), "false");
    EXPECT_EQ(first->request_lock(), "false");
  }
  // The block above has ended and its clients are gone; the pipe must still accept.
  auto again = sim::LockPipeClient::connect(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->request_lock(), "false");
}

TEST_F(PipeServerTest, SecondAddOfOnePathServesOnePipe) {
  const std::string path = pipe_device_path("D");
  ASSERT_TRUE(server->send_request(path, true));
  ASSERT_TRUE(server->send_request(path, true));
  // The second add fails only in the log, so the queue must be worked off before the log is read.
  settle();
  EXPECT_EQ(cap->messages(log::Level::Error),
            std::vector<std::string>{"Pipe already exists: " + path});
  // One remove is enough after two adds.
  ASSERT_TRUE(server->send_request(path, false));
  EXPECT_TRUE(sim::LockPipeClient::gone(path));
}

TEST_F(PipeServerTest, RemoveStopsServingAndUnknownRemoveIsHarmless) {
  const std::string path = pipe_device_path("E");
  ASSERT_TRUE(server->send_request(path, true));
  auto client = sim::LockPipeClient::connect(path);
  ASSERT_TRUE(client);
  ASSERT_TRUE(server->send_request(path, false));
  // Removing a pipe that is not served leaves only a Debug line, which the check for errors does
  // not count.
  ASSERT_TRUE(server->send_request(pipe_device_path("never-added"), false));
  EXPECT_TRUE(sim::LockPipeClient::gone(path));
  EXPECT_FALSE(client->request_lock());  // its connection was closed
  EXPECT_TRUE(cap->messages(log::Level::Error).empty());
}

TEST_F(PipeServerTest, RequestsQueuedAtOnceAreAllCarriedOut) {
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(pipe_device_path("F" + std::to_string(i)));
  std::vector<std::jthread> threads;
  for (const auto& p : paths)
    threads.emplace_back([this, &p] { ASSERT_TRUE(server->send_request(p, true)); });
  // Destroying the jthreads joins them, so every request is queued before the first client
  // connects.
  threads.clear();
  for (const auto& p : paths) {
    auto client = sim::LockPipeClient::connect(p);
    ASSERT_TRUE(client) << p;
    EXPECT_EQ(client->request_lock(), "false");
  }
}

TEST_F(PipeServerTest, NameTakenByAnotherServerIsReported) {
  const std::string path = pipe_device_path("G");
  auto other = PipeServer::start();
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->send_request(path, true));
  // Waits until the other server holds the name; without this, either server could bind it first.
  ASSERT_TRUE(sim::LockPipeClient::connect(path));
  ASSERT_TRUE(server->send_request(path, true));
  settle();
  auto errors = cap->messages(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  // Only the start is compared, since the rest is the system's own error text.
  EXPECT_TRUE(errors[0].starts_with("Failed to create pipe: SystemIoError(")) << errors[0];
}

TEST(ProcessPipeServerTest, AddAndRemoveThroughTheSharedServer) {
  log::ScopedCapture cap;
  const std::string path = pipe_device_path("H");
  ASSERT_TRUE(add_pipe(path));
  auto client = sim::LockPipeClient::connect(path);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->request_lock(), "false");
  remove_pipe(path);
  EXPECT_TRUE(sim::LockPipeClient::gone(path));
  // The Info line is written by the calling thread inside remove_pipe, so it is there without
  // waiting for the server.
  EXPECT_EQ(cap->messages(log::Level::Info).back(), "Pipe removed successfully: " + path);
}

}  // namespace
}  // namespace tavo::device_lock
