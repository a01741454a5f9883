/*
 * Drives deliver_message and finish_client directly, with a real command channel, a clock moved by
 * hand and a captured log in place of sockets. The fixture tests look at three results of a
 * message: the returned Delivery, the command that arrives on the channel and the lines in the
 * log. The last test runs outside the fixture and checks what happens as two clients leave one
 * after the other.
 */
#include "server/client_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/log.h"

namespace tavo::server {
namespace {

using protocol::Command;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class DeliverMessageTest : public ::testing::Test {
 protected:
  // The limits outlive a single test and the tests reuse the same peer address, so earlier entries
  // would otherwise count against this test's burst.
  DeliverMessageTest() { reset_client_log_limits(); }

  Delivery deliver(std::string_view payload, bool binary = false,
                   const std::string& peer = "127.0.0.1:5000", protocol::ClientId client = 7) {
    return deliver_message(payload, binary, client, peer, channel.first, state.stats, clock);
  }

  std::pair<util::Sender<Command>, util::Receiver<Command>> channel = util::make_channel<Command>();
  ServerState state;
  util::ManualClock clock;
  log::ScopedCapture cap;
};

TEST_F(DeliverMessageTest, TextAndUtf8BinaryMessagesBecomeCommands) {
  EXPECT_EQ(deliver(R"({"type":"CheckStatus"})"), Delivery::Continue);
  // The array form with the name first is accepted too, and so is a newline after it.
  EXPECT_EQ(deliver("[\"Connect\",\"S1\"]\n", true), Delivery::Continue);
  auto first = channel.second.try_recv();
  auto second = channel.second.try_recv();
  // Ends the test if a command is missing, because the lines below dereference both results.
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->is<Command::CheckStatus>());
  ASSERT_TRUE(second->is<Command::Connect>());
  EXPECT_EQ(second->get_if<Command::Connect>()->serial_number, "S1");
  // The back end shares a busy sensor among clients by this mark.
  EXPECT_EQ(first->client, 7u);
  EXPECT_EQ(second->client, 7u);
  EXPECT_EQ(cap->messages(log::Level::Info).size(), 2u);
  EXPECT_THAT(cap->messages(log::Level::Info)[0], HasSubstr("Received command from client: "));
}

TEST_F(DeliverMessageTest, RefusedMessagesAreLoggedAndDropped) {
  // All four are sent as binary. The last fails the UTF-8 check; the others pass it and are
  // refused by the parser, for trailing text, for not being JSON and for a lower-case type name.
  const char* refused[] = {"{\"type\":\"CheckStatus\"} {}", "not json", "{\"type\":\"connect\"}",
                           "\xff\xfe"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    // Cleared for each message, so that the single error expected below belongs to this one.
    cap->clear();
    EXPECT_EQ(deliver(text, true), Delivery::Continue);
    auto errors = cap->messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("Unable to parse command "));
  }
  EXPECT_EQ(channel.second.try_recv().error(), util::TryRecvError::Empty);
}

TEST_F(DeliverMessageTest, AnalogOutSamplesAreNotLoggedAndStartSamplingStampsTheTime) {
  deliver(
      R"({"type":"AnalogOutSamples","serial_number":"S","channel":1,"samples":[1,2],"samples_generation":3})");
  EXPECT_THAT(cap->messages(log::Level::Info), IsEmpty());
  // Samples sent out to a sensor leave the time of the last received sample unset.
  EXPECT_FALSE(state.stats.last_sample_at());

  deliver(R"({"type":"StartSampling","sensors":[]})");
  // The clock moves only by hand, so the two times can be compared exactly.
  EXPECT_EQ(state.stats.last_sample_at(), clock.now());
  EXPECT_EQ(state.stats.sample_count(), 0u);
}

// The receiver is moved into a variable of an inner block and destroyed at its closing brace,
// which closes the channel before the message is delivered.
TEST_F(DeliverMessageTest, ClosedCommandChannelEndsTheLoop) {
  { auto gone = std::move(channel.second); }
  EXPECT_EQ(deliver(R"({"type":"CheckStatus"})"), Delivery::EndLoop);
  EXPECT_THAT(cap->messages(log::Level::Error)[0], HasSubstr("Unable to send command "));
}

TEST_F(DeliverMessageTest, EachClientsRepeatedEntriesAreSummarisedButEveryCommandIsDelivered) {
  const std::string a = "127.0.0.1:5000";
  // Refused messages and commands take turns, which shows that the two kinds are counted apart:
  // each writes a full burst and holds back the rest of its twelve.
  for (int i = 0; i < 12; ++i) {
    deliver(fmt::format(R"({{"type":"Junk{}"}})", i), false, a);
    deliver(R"({"type":"CheckStatus"})", false, a);
  }
  deliver("junk", false, "127.0.0.1:6000");  // another client has its own limit
  // The one beyond the burst is the refused message of the other client.
  EXPECT_EQ(cap->messages(log::Level::Error).size(), kClientLogBurst + 1);
  EXPECT_EQ(cap->messages(log::Level::Info).size(), kClientLogBurst);
  std::size_t delivered = 0;
  while (channel.second.try_recv()) ++delivered;
  // The limit applies to the log alone: all twelve CheckStatus commands arrive, although two of
  // them were not logged.
  EXPECT_EQ(delivered, 12u);

  cap->clear();
  // Moving on by exactly one window is enough to end it. The next refused message then writes two
  // lines: the summary, which quotes the last entry held back (Junk11), and its own.
  clock.advance(kClientLogWindow);
  deliver(R"({"type":"Junk12"})", false, a);
  auto errors = cap->messages(log::Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("Unable to parse command unknown variant `Junk11`"));
  EXPECT_THAT(errors[0], ::testing::EndsWith(" ... and 2 similar entries (addr: 127.0.0.1:5000)"));
  EXPECT_THAT(errors[1], ::testing::StartsWith("Unable to parse command unknown variant `Junk12`"));

  cap->clear();
  // An empty client list, so the count after the removal is 0 and the branch for no remaining
  // clients runs.
  ServerState clients;
  finish_client(clients.clients, 1, a, channel.first);
  // Only CheckStatus still has a summary to write. The refused entries were summed up when Junk12
  // arrived, and nothing has been held back since.
  EXPECT_THAT(
      cap->messages(log::Level::Info),
      ElementsAre("Received command from client: CheckStatus ... repeated 2 times (addr: "
                  "127.0.0.1:5000)",
                  "Received DISCONNECT for addr: 127.0.0.1:5000", "No active clients/websockets"));
}

// Two clients leave in turn. The first leaves a count of 1 and sends nothing; the second leaves 0
// and puts StopSampling on the channel.
TEST(FinishClient, OnlyTheLastClientAsksToStopSampling) {
  log::ScopedCapture cap;
  auto [tx, rx] = util::make_channel<Command>();
  ServerState state;
  // Keeps the receiving ends beyond the loop, so the clients' outgoing channels stay open while
  // the test runs.
  std::vector<util::Receiver<OutgoingMessage>> outboxes;
  for (std::uint64_t id : {1, 2}) {
    auto [otx, orx] = util::make_channel<OutgoingMessage>();
    state.clients.add(ClientEntry{id, "127.0.0.1:" + std::to_string(id), std::move(otx),
                                  std::make_shared<ClientFlow>()});
    outboxes.push_back(std::move(orx));
  }
  finish_client(state.clients, 1, "127.0.0.1:1", tx);
  EXPECT_EQ(rx.try_recv().error(), util::TryRecvError::Empty);
  finish_client(state.clients, 2, "127.0.0.1:2", tx);
  auto stop = rx.try_recv();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->is<Command::StopSampling>());
  EXPECT_THAT(
      cap->messages(log::Level::Info),
      ElementsAre("Received DISCONNECT for addr: 127.0.0.1:1",
                  "Active connections still exist: (#conn = 1)",
                  "Received DISCONNECT for addr: 127.0.0.1:2", "No active clients/websockets"));
}

}  // namespace
}  // namespace tavo::server
