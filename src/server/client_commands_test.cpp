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
  std::pair<util::Sender<Command>, util::Receiver<Command>> channel = util::make_channel<Command>();
  ServerState state;
  util::ManualClock clock;
  log::ScopedCapture cap;
};

TEST_F(DeliverMessageTest, TextAndUtf8BinaryMessagesBecomeCommands) {
  EXPECT_EQ(deliver_message(R"({"type":"CheckStatus"})", false, channel.first, state.stats, clock),
            Delivery::Continue);
  EXPECT_EQ(deliver_message("[\"Connect\",\"S1\"]\n", true, channel.first, state.stats, clock),
            Delivery::Continue);
  auto first = channel.second.try_recv();
  auto second = channel.second.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->is<Command::CheckStatus>());
  ASSERT_TRUE(second->is<Command::Connect>());
  EXPECT_EQ(second->get_if<Command::Connect>()->serial_number, "S1");
  EXPECT_EQ(cap->messages(log::Level::Info).size(), 2u);
  EXPECT_THAT(cap->messages(log::Level::Info)[0], HasSubstr("Received command from client: "));
}

TEST_F(DeliverMessageTest, RefusedMessagesAreLoggedAndDropped) {
  const char* refused[] = {"{\"type\":\"CheckStatus\"} {}", "not json", "{\"type\":\"connect\"}",
                           "\xff\xfe"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    cap->clear();
    EXPECT_EQ(deliver_message(text, true, channel.first, state.stats, clock), Delivery::Continue);
    auto errors = cap->messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("Unable to parse command "));
  }
  EXPECT_EQ(channel.second.try_recv().error(), util::TryRecvError::Empty);
}

TEST_F(DeliverMessageTest, AnalogOutSamplesAreNotLoggedAndStartSamplingStampsTheTime) {
  deliver_message(
      R"({"type":"AnalogOutSamples","serial_number":"S","channel":1,"samples":[1,2],"samples_generation":3})",
      false, channel.first, state.stats, clock);
  EXPECT_THAT(cap->messages(log::Level::Info), IsEmpty());
  EXPECT_FALSE(state.stats.last_sample_at());

  deliver_message(R"({"type":"StartSampling","sensors":[]})", false, channel.first, state.stats,
                  clock);
  EXPECT_EQ(state.stats.last_sample_at(), clock.now());
  EXPECT_EQ(state.stats.sample_count(), 0u);
}

TEST_F(DeliverMessageTest, ClosedCommandChannelEndsTheLoop) {
  { auto gone = std::move(channel.second); }
  EXPECT_EQ(deliver_message(R"({"type":"CheckStatus"})", false, channel.first, state.stats, clock),
            Delivery::EndLoop);
  EXPECT_THAT(cap->messages(log::Level::Error)[0], HasSubstr("Unable to send command "));
}

TEST(FinishClient, OnlyTheLastClientAsksToStopSampling) {
  log::ScopedCapture cap;
  auto [tx, rx] = util::make_channel<Command>();
  ServerState state;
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
