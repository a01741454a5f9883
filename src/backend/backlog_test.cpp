// The client commands that wait in the back end for a busy device thread:
// each client's share and their turns, the stops and closes that go ahead of
// them, the configurations that overwrite each other, and one notice per busy
// run.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/command_backlog.h"
#include "bridge/backend_test_fixture.h"

namespace tavo::backend {
namespace {

using namespace std::chrono_literals;
using protocol::Command;
using transport::SensorMessage;

// Commands from these helpers keep the default client, so a backlog puts them all in one queue
// unless from() sets another.
Command zero(const std::string& serial) { return Command{Command::ZeroInputs{serial}}; }
// The period tells one configuration of a sensor from the next, so a test can see which of them
// survived.
Command configure(const std::string& serial, std::uint32_t period_us) {
  return Command{Command::ConfigureDevice{serial, period_us, std::nullopt}};
}
Command start(const std::string& serial) {
  protocol::SensorStartCommand sensor;
  sensor.serial_number = serial;
  sensor.sample_period_us = 1000;
  return Command{Command::StartSampling{{sensor}}};
}

Command from(protocol::ClientId client, Command command) {
  command.client = client;
  return command;
}

// Each case fills a backlog with a share of 2 and a total of 5, then empties it with take() and
// compares the answer of each hold() and the order that comes out.
TEST(CommandBacklog, ServesClientsInTurnEachInItsOrderAndWithinItsShare) {
  struct Case {
    const char* name;
    std::vector<Command> held;
    std::vector<bool> accepted;
    std::vector<Command> waiting;
  };
  // a1, b2 and c1 are alike but for the client, as are a2 and b1, which is why the clients are
  // also compared on their own below.
  const Command a1 = from(1, zero("A")), a2 = from(1, start("A")), a3 = from(1, zero("B"));
  const Command b1 = from(2, start("A")), b2 = from(2, zero("A"));
  const Command c1 = from(3, zero("A"));
  // In the joining case the queues stand as 1, 2, 3. Taking a1 sends queue 1 to the back and
  // taking b1 sends queue 2 after it; c1 leaves queue 3 empty, so it goes, and a2 and b2 follow.
  // In the bounded case client 3 has used one of its two places, but the five commands held
  // already reach the total, so its second is refused.
  const std::vector<Case> cases = {
      {"in turn", {a1, a2, b1, b2}, {true, true, true, true}, {a1, b1, a2, b2}},
      {"a full share refuses only its client",
       {a1, a2, a3, b1, b2},
       {true, true, false, true, true},
       {a1, b1, a2, b2}},
      {"a client that joins comes after one of each waiting",
       {a1, a2, b1, b2, c1},
       {true, true, true, true, true},
       {a1, b1, c1, a2, b2}},
      {"configurations collapse within one client's queue",
       {from(1, configure("A", 1)), from(2, configure("A", 2)), from(1, configure("A", 3))},
       {true, true, true},
       {from(1, configure("A", 3)), from(2, configure("A", 2))}},
      {"the whole backlog is bounded",
       {a1, a2, b1, b2, c1, from(3, zero("B"))},
       {true, true, true, true, true, false},
       {a1, b1, c1, a2, b2}},
  };
  for (const Case& c : cases) {
    CommandBacklog backlog(2, 5);
    std::vector<bool> accepted;
    for (const Command& command : c.held) accepted.push_back(backlog.hold(command));
    EXPECT_EQ(accepted, c.accepted) << c.name;
    // An overwriting configuration is accepted without adding to the size: three accepted holds in
    // that case leave two commands waiting.
    EXPECT_EQ(backlog.size(), c.waiting.size()) << c.name;
    std::vector<Command> waiting;
    std::vector<protocol::ClientId> clients;
    while (auto command = backlog.take()) {
      // Read before the command is moved into the list on the next line.
      clients.push_back(command->client);
      waiting.push_back(std::move(*command));
    }
    EXPECT_EQ(waiting, c.waiting) << c.name;
    std::vector<protocol::ClientId> expected_clients;
    for (const Command& command : c.waiting) expected_clients.push_back(command.client);
    EXPECT_EQ(clients, expected_clients) << c.name;
    EXPECT_TRUE(backlog.empty()) << c.name;
  }
  // A stop's dropping of the starts leaves no empty turn behind.
  CommandBacklog backlog(4);
  // Clients 1 and 2 hold nothing but a start, so both of their queues must go. An empty one left
  // at the front would have take() read a command that is not there.
  for (const Command& command : {a2, b1, c1}) ASSERT_TRUE(backlog.hold(command));
  backlog.drop_starts();
  EXPECT_EQ(backlog.size(), 1u);
  EXPECT_EQ(backlog.take(), c1);
  EXPECT_FALSE(backlog.take());
}

// With no client set, all commands share one queue, so the share of 2 is the bound that counts
// here.
TEST(CommandBacklog, KeepsOrderToItsBoundAndTheLastOfFollowingConfigurations) {
  struct Case {
    const char* name;
    std::vector<Command> held;
    std::vector<Command> waiting;
  };
  // With two sensors, the new configuration of A looks past B's, removes the old one of A and goes
  // to the end, so B comes out first. A ZeroInputs in between stops that search, and as the share
  // of 2 is then used up, the second configuration is refused. In the last case the share is full
  // as well, but overwriting is tried before the bound and needs no free place.
  const std::vector<Case> cases = {
      {"bound", {zero("A"), zero("A"), zero("A")}, {zero("A"), zero("A")}},
      {"last configuration",
       {configure("A", 1), configure("A", 2), configure("A", 3)},
       {configure("A", 3)}},
      {"over other sensors' configurations",
       {configure("A", 1), configure("B", 1), configure("A", 2)},
       {configure("B", 1), configure("A", 2)}},
      {"not over another command",
       {configure("A", 1), zero("A"), configure("A", 2)},
       {configure("A", 1), zero("A")}},
      {"when full",
       {zero("A"), configure("A", 1), configure("A", 2)},
       {zero("A"), configure("A", 2)}},
  };
  for (const Case& c : cases) {
    CommandBacklog backlog(2);
    // Refusals are expected in some cases; what counts here is what remains waiting.
    for (const Command& command : c.held) (void)backlog.hold(command);
    std::vector<Command> waiting;
    while (auto command = backlog.take()) waiting.push_back(std::move(*command));
    EXPECT_EQ(waiting, c.waiting) << c.name;
  }
  CommandBacklog backlog(8);
  // The starts of both sensors go, whatever their serial number, and the other two commands keep
  // their order.
  for (const Command& command : {start("A"), zero("A"), start("B"), configure("A", 1)})
    ASSERT_TRUE(backlog.hold(command));
  backlog.drop_starts();
  EXPECT_EQ(backlog.take(), zero("A"));
  EXPECT_EQ(backlog.take(), configure("A", 1));
  EXPECT_TRUE(backlog.empty());
}

// The tests reckon positions and counts from these two: what the device thread's channel takes,
// then what one client may have waiting behind it.
constexpr std::size_t kWindow = Backend::kChannelWindow;
constexpr std::size_t kBound = Backend::kSensorQueueBound;

// Holds the device thread in every ZeroInputs until the test lets one through.
class Gate {
 public:
  // Tokens add up, so those given before a thread arrives are kept for it. All waiters are woken
  // because wait() and wait_entered() sleep on the same condition.
  void pass_through(std::size_t n) {
    std::lock_guard lock(mutex_);
    tokens_ += n;
    changed_.notify_all();
  }
  // Counts the entry before blocking, so that the test can tell a held thread from one that has
  // not arrived yet. Each passage uses up one token.
  void wait() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return tokens_ > 0; });
    --tokens_;
  }
  // Counts entries since the gate was made, including threads already let through, so a later wait
  // needs a higher number. False when the patience runs out first.
  bool wait_entered(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, sim::FakeDevices::kPatience, [&] { return entered_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t tokens_ = 0;
  std::size_t entered_ = 0;
};

class BacklogTest : public BackendTest {
 protected:
  // A device thread still held in the gate could not end.
  void TearDown() override {
    gate.pass_through(1u << 30);
    BackendTest::TearDown();
  }
  // A Ky sensor whose device thread is held up in a first ZeroInputs.
  void busy_sensor() {
    build();
    devices.set_responder(
        [this](const SensorMessage& m) -> std::optional<transport::SensorResponse> {
          // Just ZeroInputs stops at the gate; other messages are acknowledged at once and need no
          // token.
          const auto* command = std::get_if<Command>(&m.value);
          if (command && command->is<Command::ZeroInputs>()) gate.wait();
          return transport::SensorResponse{transport::SensorResponse::Ack{}};
        });
    id = attach_ky(serial);
    connect_new();
    ASSERT_TRUE(devices.wait_received(id, 1));
    // Clears the events of connecting, so that a test can compare take_events() with the notices
    // of its own run.
    take_events();
    forward(zero(serial));
    pass();
    // From here the device thread has received two messages, the list request sent on connecting
    // and the ZeroInputs that holds it. They are the 2 in the positions the tests reckon with.
    ASSERT_TRUE(gate.wait_entered(1));
  }
  void forward(const Command& command) { send(BackendCommand::ForwardToSensors{command}); }
  // Passes until the device thread has received `count` messages.
  bool drain(std::size_t count) {
    // The passes belong in the loop because it is the back end that moves waiting commands on to
    // the channel; without them the backlog would stay where it is. The waits add up to about 10 s
    // (2000 times 5 ms) before it gives up.
    for (int i = 0; i < 2000; ++i) {
      pass();
      if (devices.wait_received(id, count, 5ms)) return true;
    }
    return false;
  }
  std::vector<std::string> busy_warnings() const {
    std::vector<std::string> out;
    for (const std::string& line : cap->messages(log::Level::Warn))
      if (line.find("commands waiting, refusing") != std::string::npos) out.push_back(line);
    return out;
  }

  void goes_ahead(const Command& command, bool ends);

  const std::string serial = ky_serial(12);
  std::string id;
  Gate gate;
};

TEST_F(BacklogTest, ClientCommandsPastTheBacklogAreRefusedWithOneNoticeAndACountAtTheEnd) {
  busy_sensor();
  for (int i = 0; i < 400; ++i) forward(zero(serial));
  pass();
  // 400 has to stay above kWindow + kBound, or this unsigned difference would wrap around.
  const std::size_t refused = 400 - kWindow - kBound;
  const std::string waiting = std::to_string(kWindow + kBound);
  // One event stands for all the refused commands. Its text gives the kind of the first one
  // refused and the number waiting at that moment.
  EXPECT_EQ(take_events(), std::vector<protocol::ClientEvent>{
                               protocol::ClientEvent::error(protocol::ErrorEvent::Error{
                                   "Sensor " + serial + " is busy with " + waiting +
                                   " waiting commands: ZeroInputs refused, and any more until it "
                                   "has caught up"})});
  EXPECT_EQ(busy_warnings(), std::vector<std::string>{"Sensor (Id: " + id + ") has " + waiting +
                                                      " commands waiting, refusing ZeroInputs and "
                                                      "more until it catches up"});
  // The back end's own probe goes ahead of the backlog.
  clock.advance(2000ms);
  // The thread is still held, so the probe lands in the channel behind the window already there,
  // but ahead of what waits in the backlog.
  pass();

  gate.pass_through(1000);
  // By index: 0 is the list request, 1 the held ZeroInputs, 2 to 1 + kWindow the window, 2 +
  // kWindow the probe, and the last kBound come from the backlog.
  const std::size_t all = 2 + kWindow + 1 + kBound;
  ASSERT_TRUE(drain(all));
  const auto received = devices.received(id);
  ASSERT_EQ(received.size(), all);
  EXPECT_EQ(received[2 + kWindow], SensorMessage{SensorMessage::StatusCheck{}});
  pass();
  EXPECT_EQ(cap->messages(log::Level::Info).back(),
            "Sensor (Id: " + id + ") takes commands again, " + std::to_string(refused) +
                " refused while it was busy");
  // The end of the busy run goes to the log alone; clients get no second event.
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(busy_warnings().size(), 1u);
}

TEST_F(BacklogTest, ABusyRunIsNoticedOnceWhileTheSensorWorksThroughIt) {
  busy_sensor();
  for (int i = 0; i < 400; ++i) forward(zero(serial));
  pass();
  // Leaves out the held ZeroInputs, so drain(done) asks for one message fewer than the tokens
  // allow: 21 after the first round, when 22 can arrive.
  std::size_t done = 1;
  for (int round = 0; round < 5; ++round) {
    gate.pass_through(20);
    done += 20;
    ASSERT_TRUE(drain(done));
    // 20 commands leave and 30 arrive in each round, so the backlog fills up again and more are
    // refused. The run has not ended, so no second notice is due.
    for (int i = 0; i < 30; ++i) forward(zero(serial));
    pass();
  }
  EXPECT_EQ(busy_warnings().size(), 1u);
  EXPECT_EQ(take_events().size(), 1u);
  // The empty() test comes first because back() must not be called on an empty list.
  EXPECT_TRUE(cap->messages(log::Level::Info).empty() ||
              cap->messages(log::Level::Info).back().find("takes commands again") ==
                  std::string::npos);
}

// `command` after a full channel, a waiting start and an overfull backlog.
void BacklogTest::goes_ahead(const Command& command, bool ends) {
  busy_sensor();
  // Fills the channel, so that the start is the first to wait in the backlog. The 300 commands
  // after it have to be enough to use up the rest of the share.
  for (std::size_t i = 0; i < kWindow; ++i) forward(zero(serial));
  forward(start(serial));
  for (int i = 0; i < 300; ++i) forward(zero(serial));
  forward(command);
  pass();
  gate.pass_through(1000);
  // Right after the list request, the held ZeroInputs and the window, although the command was
  // sent last.
  const std::size_t at = 2 + kWindow;
  ASSERT_TRUE(drain(at + 1));
  EXPECT_EQ(devices.received(id)[at], SensorMessage{command});
  if (ends) {
    // The thread ends with the close, so what still waited in the backlog must not show up in the
    // count.
    ASSERT_TRUE(devices.wait_ended(id));
    EXPECT_EQ(devices.received(id).size(), at + 1);
    return;
  }
  // The start that waited behind the stop would have undone it.
  ASSERT_TRUE(drain(at + 1 + kBound - 1));
  // The start held one place of the share, so kBound - 1 ZeroInputs were left to arrive, and by
  // now the whole backlog has gone out.
  for (const SensorMessage& m : devices.received(id)) EXPECT_NE(m, SensorMessage{start(serial)});
}

TEST_F(BacklogTest, AStopGoesAheadOfTheBacklogAndDropsTheStartsWaitingThere) {
  goes_ahead(Command{Command::StopSampling{}}, false);
}

TEST_F(BacklogTest, ACloseGoesAheadOfTheBacklog) {
  goes_ahead(Command{Command::CloseDevice{serial}}, true);
}

TEST_F(BacklogTest, ACloseOfEverySensorGoesAheadOfTheBacklog) {
  goes_ahead(Command{Command::CloseDevices{}}, true);
}

TEST_F(BacklogTest, FloodedConfigurationsCollapseSoAnotherClientsStartIsServedNext) {
  busy_sensor();
  // The first kWindow configurations go into the channel, where they can no longer be overwritten.
  // The rest share one place in the backlog, which ends with the period 1000 + 19999 = 20999.
  for (std::uint32_t i = 0; i < 20000; ++i) forward(configure(serial, 1000 + i));
  forward(start(serial));
  pass();
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(busy_warnings().empty());
  // One token is enough, as neither the configurations nor the start stop at the gate.
  gate.pass_through(1);
  const std::size_t all = 2 + kWindow + 2;
  ASSERT_TRUE(drain(all));
  const auto received = devices.received(id);
  ASSERT_EQ(received.size(), all);
  EXPECT_EQ(received[all - 2], SensorMessage{configure(serial, 1000 + 19999)});
  EXPECT_EQ(received[all - 1], SensorMessage{start(serial)});
}

}  // namespace
}  // namespace tavo::backend

namespace tavo::backend {
namespace {

TEST_F(BacklogTest, AnotherSensorsFloodDoesNotFillABusySensorsBacklog) {
  busy_sensor();
  const std::string other_serial = ky_serial(13);
  const std::string other = attach_ky(other_serial);
  connect_new();
  ASSERT_TRUE(devices.wait_received(other, 1));
  // The other sensor's thread is held up by the first ZeroInputs as well.
  forward(zero(serial));
  pass();
  // Entries are counted over both threads: the first is the one from busy_sensor(), the second is
  // the other sensor's.
  ASSERT_TRUE(gate.wait_entered(2));
  for (int i = 0; i < 400; ++i) forward(zero(serial));
  forward(zero(other_serial));
  pass();
  // Only the flooded sensor is busy; the other one keeps its own command.
  EXPECT_EQ(busy_warnings().size(), 1u);
  // Both threads draw on the same gate, so the tokens have to cover the two together.
  gate.pass_through(2000);
  // The flooded one: its list request among the window, and a full backlog.
  ASSERT_TRUE(drain(2 + kWindow + kBound));
  // The list request, the ZeroInputs it is held in, a window of the flood's commands, and its own
  // one. The rest of the flood names the first sensor and must not have waited for this one.
  const std::size_t other_all = 1 + 1 + kWindow + 1;
  ASSERT_TRUE(devices.wait_received(other, other_all));
  pass();
  const auto received = devices.received(other);
  ASSERT_EQ(received.size(), other_all);
  EXPECT_EQ(received.back(), SensorMessage{zero(other_serial)});
}

}  // namespace
}  // namespace tavo::backend

namespace tavo::backend {
namespace {

// One client floods a busy sensor; another's start and commands are served in
// turn with the flooder's excess, and only the flooder is refused.
TEST_F(BacklogTest, AnotherClientIsServedInTurnWhileOneFloodsAndOnlyTheFlooderIsRefused) {
  constexpr protocol::ClientId kFlooder = 1;
  constexpr protocol::ClientId kOther = 2;
  busy_sensor();
  for (int i = 0; i < 400; ++i) forward(from(kFlooder, zero(serial)));
  forward(from(kOther, start(serial)));
  for (int i = 0; i < 20; ++i) forward(from(kOther, zero(serial)));
  pass();
  EXPECT_EQ(busy_warnings().size(), 1u);
  EXPECT_EQ(take_events().size(), 1u);

  gate.pass_through(1000);
  // The other client's start and 20 commands come on top of a full kBound, because the share is
  // counted for each client and not for the sensor.
  const std::size_t all = 2 + kWindow + kBound + 1 + 20;
  ASSERT_TRUE(drain(all));
  pass();
  const auto received = devices.received(id);
  ASSERT_EQ(received.size(), all);
  // After the flooder's window, one of its waiting commands before the start.
  EXPECT_EQ(received[2 + kWindow + 1], SensorMessage{start(serial)});
  EXPECT_EQ(cap->messages(log::Level::Info).back(),
            "Sensor (Id: " + id + ") takes commands again, " +
                std::to_string(400 - kWindow - kBound) + " refused while it was busy");
}

}  // namespace
}  // namespace tavo::backend

namespace tavo::backend {
namespace {

Command stop_sampling() { return Command{Command::StopSampling{}}; }

// Floods a busy sensor with `round` 5000 times; then lets it work and checks
// what its device thread received after the command it was busy with.
struct Flood {
  const char* name;
  // Functions rather than plain lists, because the serial number belongs to the fixture, which
  // does not exist yet when the parameters are built.
  std::function<std::vector<BackendCommand::Variant>(const std::string& serial)> round;
  std::function<std::vector<SensorMessage>(const std::string& serial)> received;
  // True when the flood holds a close that ends the thread; the test then waits for that end
  // instead of a number of messages.
  bool ends;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Flood.
// It makes a failure show the name of the flood.
void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.name; }

class FloodTest : public BacklogTest, public ::testing::WithParamInterface<Flood> {};

TEST_P(FloodTest, RepeatsWaitingForABusySensorAreMergedAndNeverReachIt) {
  const Flood& flood = GetParam();
  busy_sensor();
  const auto round = flood.round(serial);
  // All rounds are sent while the thread is held, so any repeat that was not merged would pile up
  // and show as a refusal or an extra message.
  for (int i = 0; i < 5000; ++i)
    for (const auto& command : round) send(command);
  pass();
  EXPECT_TRUE(busy_warnings().empty());
  gate.pass_through(1000);
  std::vector<SensorMessage> expected{SensorMessage{Command{Command::DevicesInfo{}}},
                                      SensorMessage{zero(serial)}};
  for (const SensorMessage& m : flood.received(serial)) expected.push_back(m);
  if (flood.ends) {
    ASSERT_TRUE(devices.wait_ended(id));
  } else {
    ASSERT_TRUE(drain(expected.size()));
  }
  // Nothing more comes, however often the loop passes.
  for (int i = 0; i < 20; ++i) pass();
  // Exact equality, so that a repeat let through late fails the test as well.
  EXPECT_EQ(devices.received(id), expected);
}

std::vector<BackendCommand::Variant> forwards(std::vector<Command> commands) {
  std::vector<BackendCommand::Variant> out;
  for (Command& c : commands) out.push_back(BackendCommand::ForwardToSensors{std::move(c)});
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Floods, FloodTest,
    ::testing::Values(
        Flood{"stops", [](const std::string&) { return forwards({stop_sampling()}); },
              [](const std::string&) {
                return std::vector<SensorMessage>{SensorMessage{stop_sampling()}};
              },
              false},
        Flood{
            "closes of another sensor",
            [](const std::string&) { return forwards({Command{Command::CloseDevice{"absent"}}}); },
            [](const std::string&) { return std::vector<SensorMessage>{}; }, false},
        Flood{"closes of this sensor",
              [](const std::string& serial) {
                return forwards({Command{Command::CloseDevice{serial}}});
              },
              [](const std::string& serial) {
                return std::vector<SensorMessage>{
                    SensorMessage{Command{Command::CloseDevice{serial}}}};
              },
              true},
        Flood{"closes of every sensor and of this one",
              [](const std::string& serial) {
                return forwards(
                    {Command{Command::CloseDevices{}}, Command{Command::CloseDevice{serial}}});
              },
              [](const std::string&) {
                // CloseDevices comes first in the round and covers this sensor too, so the closes
                // that name it add nothing.
                return std::vector<SensorMessage>{SensorMessage{Command{Command::CloseDevices{}}}};
              },
              true},
        Flood{"list requests between stops",
              [](const std::string&) {
                std::vector<BackendCommand::Variant> round = forwards({stop_sampling()});
                round.push_back(BackendCommand::GetDevicesInfo{});
                return round;
              },
              [](const std::string&) {
                // Each kind is merged with its own earlier one although the other kind lies
                // between them: 10000 commands become two messages.
                return std::vector<SensorMessage>{SensorMessage{stop_sampling()},
                                                  SensorMessage{Command{Command::DevicesInfo{}}}};
              },
              false}),
    [](const ::testing::TestParamInfo<Flood>& info) {
      // GoogleTest allows no spaces in parameter names, so "closes of this sensor" becomes
      // "closesofthissensor". Names must still differ once the spaces are gone.
      std::string name;
      for (const char* c = info.param.name; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });

TEST_F(BacklogTest, AStopIsSentAgainAfterAStartThatWaitsBehindTheFirst) {
  busy_sensor();
  forward(stop_sampling());
  forward(start(serial));
  // This stop may not be merged with the first, since the start between them would leave the
  // sensor sampling. The fourth command repeats this one and is dropped, which makes five messages
  // with the two from busy_sensor().
  forward(stop_sampling());
  forward(stop_sampling());
  pass();
  gate.pass_through(1000);
  ASSERT_TRUE(drain(5));
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(
      devices.received(id),
      (std::vector<SensorMessage>{SensorMessage{Command{Command::DevicesInfo{}}},
                                  SensorMessage{zero(serial)}, SensorMessage{stop_sampling()},
                                  SensorMessage{start(serial)}, SensorMessage{stop_sampling()}}));
}

// A device thread that takes its time over every command (one gate token
// each, two a second) and answers every probe, while one client floods it with
// stops for 8 s: the probes are answered behind one stop each, so the watchdog
// never finds the sensor silent.
TEST_F(BacklogTest, AStopFloodNeverMakesASlowButLiveSensorLookSilent) {
  build();
  // Unlike in busy_sensor(), every command needs a token and gets no response, so the answers to
  // the probes are the sign of life the watchdog has to go by.
  devices.set_responder([this](const SensorMessage& m) -> std::optional<transport::SensorResponse> {
    if (std::holds_alternative<SensorMessage::StatusCheck>(m.value))
      return transport::SensorResponse{transport::SensorResponse::Ack{}};
    if (std::holds_alternative<Command>(m.value)) gate.wait();
    return std::nullopt;
  });
  id = attach_ky(serial);
  connect_new();
  ASSERT_TRUE(gate.wait_entered(1));  // in the first list request
  std::size_t tokens = 0;
  for (int round = 1; round <= 80; ++round) {
    for (int i = 0; i < 400; ++i) forward(stop_sampling());
    clock.advance(100ms);
    pass();
    if (round % 5 == 0) {
      // One token per five rounds of 100 ms makes 16 over the 80 rounds. After token k the thread
      // must have entered the gate k + 1 times, the first being the list request.
      gate.pass_through(1);
      // It finishes one command, answers a probe that waits next, takes the next stop.
      ASSERT_TRUE(gate.wait_entered(1 + ++tokens)) << "round " << round;
    }
  }
  EXPECT_EQ(cap->messages(log::Level::Error), std::vector<std::string>{});
  EXPECT_EQ(active_ids(), std::vector<std::string>{id});
  const auto received = devices.received(id);
  const auto probes =
      std::count(received.begin(), received.end(), SensorMessage{SensorMessage::StatusCheck{}});
  // Without this the test could pass with no probe sent at all.
  EXPECT_GE(probes, 3);
  // The list request, one stop per command done, the probes.
  EXPECT_LE(received.size(), 1 + tokens + 1 + static_cast<std::size_t>(probes));
}

}  // namespace
}  // namespace tavo::backend
