/*
 * Runs the pump and its accounting on the test's own thread, with channel receivers in place of
 * connected clients, so a test can read what was queued without sockets or timing. The pump
 * returns because its channel is closed beforehand or the stopping flag is already set. Further
 * tests cover the client list's queue limit and removal, and the choice of idle pause.
 */
#include "server/event_pump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/log.h"

namespace tavo::server {
namespace {

using protocol::ClientEvent;
using protocol::OkEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The receiving side of a registered client. Destroying it closes the outbox while the entry stays
// in the list, as when a client's thread has ended. The flow is shared with that entry, so a test
// can lower the queued bytes as a writing thread would.
struct Client {
  std::uint64_t id;
  util::Receiver<OutgoingMessage> outbox;
  std::shared_ptr<ClientFlow> flow;
};

// Registers a client under a fresh id; the list gets the sender and the caller keeps the receiver.
// Keep the result alive for as long as the client should count as connected.
Client add_client(ServerState& state, std::string peer) {
  auto [tx, rx] = util::make_channel<OutgoingMessage>();
  auto flow = std::make_shared<ClientFlow>();
  const auto id = state.clients.next_id();
  state.clients.add(ClientEntry{id, std::move(peer), std::move(tx), flow});
  return Client{id, std::move(rx), flow};
}

// Sets a field that the accounting must leave alone and leaves those it fills in at their
// defaults.
ClientEvent status_event() {
  protocol::TAVoStatus status;
  status.tavo_version = "1.3.0";
  status.commands_received = 7;
  return ClientEvent::ok(status);
}

// Only for ok events that hold a status: the pointer is not checked, and std::get throws for
// another alternative.
const protocol::TAVoStatus& status_of(const ClientEvent& event) {
  return std::get<protocol::TAVoStatus>(event.ok_event()->value);
}

// Runs the pump over `events` until they are all taken.
void pump(ServerState& state, util::Clock& clock, std::vector<ClientEvent> events,
          std::size_t max_queued = std::size_t{1} << 20) {
  // The sender is moved into an inner scope and destroyed there, so the channel is closed before
  // the pump starts. The pump then takes what is queued and returns; with a live sender and no
  // stopping flag it would wait for ever.
  auto [tx, rx] = util::make_channel<ClientEvent>();
  for (auto& e : events) ASSERT_TRUE(tx.send(std::move(e)));
  { auto closing = std::move(tx); }
  event_pump(rx, state, clock, max_queued);
}

TEST(AccountEvent, StatusCountsItselfEveryEventKindAndFourBytesPerSample) {
  ServerState state;
  util::ManualClock clock;
  auto a = add_client(state, "127.0.0.1:1");

  ClientEvent series = ClientEvent::ok(OkEvent::TimeSeriesData{
      "S1", "dev", {{0, std::vector<std::uint8_t>(10)}, {1, std::vector<std::uint8_t>(6)}}});
  ClientEvent binary = ClientEvent::ok(OkEvent::BinTimeSeriesData{
      "S1", "dev", {{0, std::vector<std::uint8_t>(8)}, {1, std::vector<std::uint8_t>(5)}}});
  ClientEvent log = ClientEvent::log("t", "INFO", "f", "1", "m");
  ClientEvent error = ClientEvent::error(protocol::ErrorEvent::Error{"e"});
  ClientEvent status = status_event();
  // The status comes last, and each event is counted before a status is filled in, so it reports
  // the four before it and itself.
  for (auto* e : {&series, &binary, &log, &error, &status}) account_event(*e, state, clock);

  EXPECT_EQ(status_of(status).events_transmitted, 5u);
  // The series adds 10 + 6 values. The binary event adds 8 / 2 and 5 / 2 samples, where integer
  // division drops the odd byte, which makes 22 samples in all.
  EXPECT_EQ(status_of(status).sample_bytes_sent, 88u);  // 4 x (16 + 4 + 2)
  EXPECT_EQ(status_of(status).clients_connected, 1u);
  EXPECT_EQ(status_of(status).commands_received, 7u);
  EXPECT_EQ(state.stats.last_sample_at(), clock.now());
}

// The accounting returns before it touches the sample counter or the time of the last sample, but
// after the event itself has been counted.
TEST(AccountEvent, EmptySampleEventsChangeNothing) {
  ServerState state;
  util::ManualClock clock;
  ClientEvent series = ClientEvent::ok(OkEvent::TimeSeriesData{"S1", "dev", {}});
  ClientEvent binary = ClientEvent::ok(OkEvent::BinTimeSeriesData{"S1", "dev", {}});
  account_event(series, state, clock);
  account_event(binary, state, clock);
  EXPECT_EQ(state.stats.sample_count(), 0u);
  EXPECT_FALSE(state.stats.last_sample_at());
  EXPECT_EQ(state.stats.event_count(), 2u);
}

TEST(EventPump, EveryClientGetsEveryEventInOrderFromOneSharedEncoding) {
  ServerState state;
  util::ManualClock clock;
  auto a = add_client(state, "127.0.0.1:1");
  auto b = add_client(state, "[::1]:2");
  pump(state, clock,
       {ClientEvent::ok(OkEvent::TavoVersion{"1.3.0"}), ClientEvent::ok(OkEvent::DevicesInfo{{}})});

  // Both events fit into one batch, so they reach each outbox in one broadcast and must still come
  // out in the order sent.
  for (auto* client : {&a, &b}) {
    auto first = client->outbox.try_recv();
    auto second = client->outbox.try_recv();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(**first, R"({"Ok":{"type":"TavoVersion","version":"1.3.0"}})");
    EXPECT_EQ(**second, R"({"Ok":{"type":"DevicesInfo","device_instance_id":[]}})");
  }
  // Empty rather than Closed shows that the list still holds this client's sender.
  EXPECT_EQ(a.outbox.try_recv().error(), util::TryRecvError::Empty);
  EXPECT_EQ(state.stats.event_count(), 2u);
}

// Counting happens before encoding and does not depend on anyone receiving the broadcast.
TEST(EventPump, WithoutClientsEventsAreStillCounted) {
  ServerState state;
  util::ManualClock clock;
  pump(state, clock, {ClientEvent::ok(OkEvent::TavoVersion{"1"}), status_event()});
  EXPECT_EQ(state.stats.event_count(), 2u);
}

// The second client's receiver is destroyed at the end of its scope but its entry remains, so the
// broadcast is what discovers the closed channel and removes it.
TEST(EventPump, ClientWhoseThreadEndedIsRemovedWithAWarning) {
  ServerState state;
  util::ManualClock clock;
  log::ScopedCapture cap;
  auto a = add_client(state, "127.0.0.1:1");
  { auto gone = add_client(state, "127.0.0.1:2"); }
  pump(state, clock, {ClientEvent::ok(OkEvent::TavoVersion{"1"})});
  EXPECT_THAT(state.clients.peer_addrs(), ElementsAre("127.0.0.1:1"));
  EXPECT_THAT(cap->messages(log::Level::Warn),
              ElementsAre("Error on send: sending on a closed channel (addr: 127.0.0.1:2)"));
  EXPECT_TRUE(a.outbox.try_recv());
}

TEST(ClientList, ClientOverItsQueueLimitIsDroppedWhileOthersKeepReceiving) {
  ServerState state;
  log::ScopedCapture cap;
  auto slow = add_client(state, "127.0.0.1:1");
  auto fast = add_client(state, "127.0.0.1:2");
  // Five messages of 1000 bytes exactly fill the limit of 5000; the sixth would make 6000, so the
  // slow client is dropped at that point.
  const auto message = std::make_shared<const std::string>(1000, 'x');

  std::size_t fast_received = 0;
  for (int i = 0; i < 10; ++i) {
    state.clients.broadcast(message, 5000);
    // The fast client's thread writes everything out at once.
    while (auto m = fast.outbox.try_recv()) {
      // Takes the written bytes off the count, as nothing else here does; without this the fast
      // client would reach the limit at the sixth message too.
      fast.flow->queued_bytes -= (*m)->size();
      ++fast_received;
    }
  }

  EXPECT_TRUE(slow.flow->dropped.load());
  EXPECT_THAT(state.clients.peer_addrs(), ElementsAre("127.0.0.1:2"));
  EXPECT_EQ(fast_received, 10u);
  // One warning for ten broadcasts: once dropped, the client is no longer in the list for the
  // later ones to meet.
  ASSERT_EQ(cap->messages(log::Level::Warn).size(), 1u);
  EXPECT_THAT(cap->messages(log::Level::Warn)[0], HasSubstr("(addr: 127.0.0.1:1)"));
  // The slow client's outbox closes once it has taken the five that fitted.
  std::size_t slow_queued = 0;
  while (slow.outbox.try_recv()) ++slow_queued;
  EXPECT_EQ(slow_queued, 5u);
  // Closed, not Empty: the list has let go of its sender, yet messages queued before that could
  // still be read.
  EXPECT_EQ(slow.outbox.try_recv().error(), util::TryRecvError::Closed);
}

TEST(EventPump, StopsSoonAfterStoppingIsSetWhileSendersRemain) {
  ServerState state;
  util::ManualClock clock;
  auto [tx, rx] = util::make_channel<ClientEvent>();
  std::atomic<bool> stopping{true};
  // Nothing is queued, so the drain loop has no work and the pump returns at once.
  event_pump(rx, state, clock, 1 << 20, &stopping);  // returns instead of waiting for ever
  // The sender is still alive, so it was the flag and not a closed channel that ended the pump.
  EXPECT_TRUE(tx.is_connected());
}

TEST(EventPump, EventsQueuedWhenStoppingIsSetAreStillBroadcast) {
  ServerState state;
  util::ManualClock clock;
  auto client = add_client(state, "127.0.0.1:1");
  auto [tx, rx] = util::make_channel<ClientEvent>();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(tx.send(ClientEvent::ok(OkEvent::TavoVersion{std::to_string(i)})));
  std::atomic<bool> stopping{true};
  // The pump sees three events queued at the stop, takes the first and the two behind it as one
  // batch, and returns with the sender still open.
  event_pump(rx, state, clock, 1 << 20, &stopping);
  EXPECT_EQ(client.outbox.size(), 3u);
}

TEST(IdlePause, TenMillisecondsWithin1200SecondsOfTheLastSample) {
  const util::Clock::TimePoint t0{std::chrono::hours(5)};
  // Without any sample yet the longer pause applies.
  EXPECT_EQ(idle_pause(std::nullopt, t0), 50ms);
  EXPECT_EQ(idle_pause(t0, t0), 10ms);
  // One millisecond short of 1200 seconds still gets the short pause; the next check shows that
  // the bound itself does not.
  EXPECT_EQ(idle_pause(t0, t0 + 1199s + 999ms), 10ms);
  EXPECT_EQ(idle_pause(t0, t0 + 1200s), 50ms);
}

TEST(ClientList, RemovalGoesByIdNotByAddress) {
  ServerState state;
  auto first = add_client(state, "127.0.0.1:1");
  auto second = add_client(state, "127.0.0.1:1");  // same address, another client
  EXPECT_TRUE(state.clients.remove(first.id));
  // A second removal finds nothing, and must not fall back on the other client with the same
  // address.
  EXPECT_FALSE(state.clients.remove(first.id));
  EXPECT_EQ(state.clients.count(), 1u);
  // Removal destroys the sender held by the list, which the removed client sees as a closed
  // outbox.
  EXPECT_EQ(first.outbox.try_recv().error(), util::TryRecvError::Closed);
  EXPECT_EQ(second.outbox.try_recv().error(), util::TryRecvError::Empty);
}

}  // namespace
}  // namespace tavo::server
