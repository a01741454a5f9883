// The merging of repeated stops, closes and device-record requests that still
// wait in a device thread's message channel.
#include "backend/waiting_messages.h"

#include <gtest/gtest.h>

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
      {"a close behind a waiting close, whatever came since",
       {Kind::Close, Kind::Start, Kind::Other, Kind::Stop},
       4,
       Kind::Close,
       true},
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
