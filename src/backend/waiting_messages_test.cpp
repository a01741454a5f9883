// The merging of repeated stops, closes and device-record requests that still
// wait in a device thread's message channel.
#include "backend/waiting_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "protocol/command.h"

namespace tavo::backend {
namespace {

using Kind = WaitingMessages::Kind;
using protocol::Command;
using transport::SensorMessage;

TEST(WaitingMessages, KnowsWhatEachMessageIsToTheMerging) {
  protocol::SensorStartCommand start;
  start.serial_number = "B";
  const std::vector<std::pair<SensorMessage, Kind>> cases = {
      {SensorMessage{SensorMessage::StatusCheck{}}, Kind::Probe},
      {SensorMessage{SensorMessage::Restart{}}, Kind::Start},
      {SensorMessage{Command{Command::StopSampling{}}}, Kind::Stop},
      {SensorMessage{Command{Command::CloseDevices{}}}, Kind::Close},
      {SensorMessage{Command{Command::CloseDevice{"A"}}}, Kind::Close},
      {SensorMessage{Command{Command::CloseDevice{"B"}}}, Kind::Other},
      {SensorMessage{Command{Command::DevicesInfo{}}}, Kind::RecordRequest},
      {SensorMessage{Command{Command::StartSampling{{start}}}}, Kind::Start},
      {SensorMessage{Command{Command::RestartDevice{"A"}}}, Kind::Start},
      {SensorMessage{Command{Command::ZeroInputs{"A"}}}, Kind::Other},
      {SensorMessage{Command{Command::ConfigureDevice{"A", 1000, std::nullopt}}}, Kind::Other},
  };
  for (const auto& [message, kind] : cases)
    EXPECT_EQ(WaitingMessages::kind_of(message, "A"), kind) << ::testing::PrintToString(message);
}

TEST(WaitingMessages, MergesARepeatOnlyWhileTheFirstWaitsAndNothingSinceChangesIt) {
  struct Case {
    const char* name;
    std::vector<Kind> sent;
    std::size_t queued;  // of the sent ones, the last `queued` still wait
    Kind next;
    bool merges;
  };
  const std::vector<Case> cases = {
      {"a stop behind a waiting stop", {Kind::Stop}, 1, Kind::Stop, true},
      {"a stop once the first is taken", {Kind::Stop}, 0, Kind::Stop, false},
      {"a stop over commands and probes since",
       {Kind::Stop, Kind::Other, Kind::Probe, Kind::RecordRequest, Kind::Close},
       5,
       Kind::Stop,
       true},
      {"a stop after a start sent since", {Kind::Stop, Kind::Start}, 2, Kind::Stop, false},
      {"a stop after a start taken before it", {Kind::Start, Kind::Stop}, 1, Kind::Stop, true},
      {"the first of the waiting taken", {Kind::Stop, Kind::Other}, 1, Kind::Stop, false},
      {"a close behind a waiting close over commands, stops and probes",
       {Kind::Close, Kind::Other, Kind::Stop, Kind::Probe, Kind::RecordRequest},
       5,
       Kind::Close,
       true},
      {"a close after a start sent since",
       {Kind::Close, Kind::Start, Kind::Other},
       3,
       Kind::Close,
       false},
      {"a close after a start taken before it", {Kind::Start, Kind::Close}, 1, Kind::Close, true},
      {"a close once the first is taken", {Kind::Close, Kind::Other}, 1, Kind::Close, false},
      {"a close behind a stop", {Kind::Stop}, 1, Kind::Close, false},
      {"a stop behind a close", {Kind::Close}, 1, Kind::Stop, false},
      {"a record request over probes and requests",
       {Kind::RecordRequest, Kind::Probe, Kind::RecordRequest},
       3,
       Kind::RecordRequest,
       true},
      {"a record request after a command sent since",
       {Kind::RecordRequest, Kind::Other},
       2,
       Kind::RecordRequest,
       false},
      {"a record request after a stop sent since",
       {Kind::RecordRequest, Kind::Stop},
       2,
       Kind::RecordRequest,
       false},
      {"a record request once the first is taken",
       {Kind::RecordRequest, Kind::Probe},
       1,
       Kind::RecordRequest,
       false},
      {"a start is never merged", {Kind::Start}, 1, Kind::Start, false},
      {"a probe is never merged", {Kind::Probe}, 1, Kind::Probe, false},
      {"another command is never merged", {Kind::Other}, 1, Kind::Other, false},
      {"nothing sent yet", {}, 0, Kind::Stop, false},
  };
  for (const Case& c : cases) {
    WaitingMessages waiting;
    for (Kind kind : c.sent) waiting.sent(kind);
    EXPECT_EQ(waiting.sent_count(), c.sent.size()) << c.name;
    EXPECT_EQ(waiting.merges(c.next, c.queued), c.merges) << c.name;
  }
}

// What a device thread makes of the messages it takes, as far as the merging
// could change it: whether the sensor samples and runs, its settings, the
// records it sends (a repeat of the record just sent shows nothing new) and
// the probes it answers.
struct ThreadModel {
  bool sampling = false;
  bool running = true;
  int settings = 0;
  int answers = 0;
  std::vector<std::string> records;

  void handle(Kind kind) {
    switch (kind) {
      case Kind::Stop:
        sampling = false;
        break;
      case Kind::Close:  // stops a sampling sensor; what follows is still acted on
        sampling = false;
        running = false;
        break;
      case Kind::Start:
        sampling = true;
        break;
      case Kind::Other:
        ++settings;
        break;
      case Kind::Probe:
        ++answers;
        break;
      case Kind::RecordRequest: {
        std::string record =
            std::to_string(sampling) + std::to_string(running) + "/" + std::to_string(settings);
        if (records.empty() || records.back() != record) records.push_back(std::move(record));
        break;
      }
    }
  }
  bool operator==(const ThreadModel&) const = default;
};

void PrintTo(const ThreadModel& m, std::ostream* out) {
  *out << "sampling " << m.sampling << ", running " << m.running << ", settings " << m.settings
       << ", answers " << m.answers << ", records " << ::testing::PrintToString(m.records);
}

std::string names(const std::vector<Kind>& kinds) {
  static const char* const kNames[] = {"stop",  "close", "record request",
                                       "start", "probe", "other"};
  std::string out;
  for (Kind kind : kinds)
    out += std::string(out.empty() ? "" : ", ") + kNames[static_cast<int>(kind)];
  return out;
}

// Clients' messages in random order, the thread taking some of them now and
// then: the thread ends up doing what it would do with every message sent.
TEST(WaitingMessages, MergingNeverChangesWhatTheThreadDoes) {
  constexpr std::uint32_t kSeed = 20261217;
  SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
  std::mt19937 random(kSeed);
  const Kind kinds[] = {Kind::Stop,  Kind::Close, Kind::Start,
                        Kind::Other, Kind::Probe, Kind::RecordRequest};
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  std::size_t merged_runs = 0;
  for (int run = 0; run < 20000; ++run) {
    WaitingMessages waiting;
    std::deque<Kind> channel;
    ThreadModel thread, unmerged;
    std::vector<Kind> sent;
    bool merged_any = false;
    const int steps = 1 + pick(14);
    for (int step = 0; step < steps; ++step) {
      if (!channel.empty() && pick(4) == 0) {
        for (int n = 1 + pick(static_cast<int>(channel.size())); n > 0; --n) {
          thread.handle(channel.front());
          channel.pop_front();
        }
        continue;
      }
      const Kind kind = kinds[pick(6)];
      sent.push_back(kind);
      unmerged.handle(kind);
      if (waiting.merges(kind, channel.size())) {
        merged_any = true;
        continue;
      }
      waiting.sent(kind);
      channel.push_back(kind);
    }
    for (Kind kind : channel) thread.handle(kind);
    merged_runs += merged_any;
    ASSERT_EQ(thread, unmerged) << "run " << run << ": " << names(sent);
  }
  EXPECT_GT(merged_runs, 2000u);  // the merging was put to the test
}

TEST(WaitingMessages, AFloodOfRepeatsKeepsOneOfEachWaiting) {
  // Record requests, stops and closes in turn, none taken: after the first
  // two rounds nothing more is sent.
  WaitingMessages waiting;
  std::size_t queued = 0;
  for (int round = 0; round < 1000; ++round) {
    for (Kind kind : {Kind::RecordRequest, Kind::Stop, Kind::RecordRequest, Kind::Close}) {
      if (waiting.merges(kind, queued)) continue;
      waiting.sent(kind);
      ++queued;
    }
  }
  // request, stop, request (a stop came between), close, request (a close came between)
  EXPECT_EQ(queued, 5u);
}

}  // namespace
}  // namespace tavo::backend
