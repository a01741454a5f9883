/*
 * Checks three things about the back end's messages: which device responses become a start report,
 * the exact debug text of the messages, and how the channels behave once an ActiveSensor is gone.
 * The first two tests are pure value checks that share one fixed instant and one fake clock
 * reading. The last uses real channels and plays the device's side of them itself. The expected
 * texts are literals, so a changed label or format shows up here before it reaches the logs.
 */
#include "backend/backend_messages.h"

#include <gtest/gtest.h>

#include <chrono>

#include "backend/active_sensor.h"
#include "bridge/fake_clock_reading.h"
#include "util/debug_text.h"

namespace tavo::backend {
namespace {

using namespace std::chrono_literals;

// 1500 ms after the clock's zero point, which the debug text shows as 1.5s.
const device_sync::Instant kAt = device_sync::Instant{} + 1500ms;
// Built from kAt, so it must stay below it: constants in one file are initialised in the order
// they are written.
const device_sync::ClockReading kSync = fakes::fake_clock_reading(kAt, 2047);
// Must be kept in step with kAt and the count 2047 above, since the text is written out by hand.
const std::string kSyncText = "FakeReading { at: Instant { t: 1.5s }, sof_count: 2047 }";

TEST(SensorMessagesTest, StartTimeFromResponses) {
  // The four values are, in order, sample period, root hub, clock reading and start frame; here
  // the start frame is not known.
  auto ky =
      start_time_from_response(transport::SensorResponse{transport::SensorResponse::StartedOnFrame{
                                   1000, 3, kSync, std::nullopt}},
                               "KY-1");
  ASSERT_TRUE(ky);
  // The start_time stays empty: a start on a USB frame is described by the reading and the frame,
  // not by an instant.
  EXPECT_EQ(*ky, (StartTime{"KY-1", 1000u, std::nullopt, std::uint8_t{3}, kSync, std::nullopt}));

  // The same start with a known frame, to show that 700 is carried over.
  auto ky_frame =
      start_time_from_response(transport::SensorResponse{transport::SensorResponse::StartedOnFrame{
                                   1000, 3, kSync, std::uint16_t{700}}},
                               "KY-1");
  ASSERT_TRUE(ky_frame);
  EXPECT_EQ(ky_frame->sof_start_frame, 700);

  // The other kind of start: the instant is set, while hub, reading and frame stay empty.
  auto gd = start_time_from_response(
      transport::SensorResponse{transport::SensorResponse::StartedAt{20000, kAt}}, "GD");
  ASSERT_TRUE(gd);
  EXPECT_EQ(*gd, (StartTime{"GD", 20000u, kAt, std::nullopt, std::nullopt, std::nullopt}));

  // Responses that report no start give no report, whatever serial number is passed. StartDelay
  // belongs to them too, although it concerns starting.
  EXPECT_FALSE(
      start_time_from_response(transport::SensorResponse{transport::SensorResponse::Ack{}}, "X"));
  EXPECT_FALSE(
      start_time_from_response(transport::SensorResponse{transport::SensorResponse::Nil{}}, "X"));
  EXPECT_FALSE(start_time_from_response(
      transport::SensorResponse{transport::SensorResponse::StartDelay{5ms}}, "X"));
}

TEST(SensorMessagesTest, DebugTexts) {
  // Every text field is filled, so that the ConnectSensor case below prints a complete identifier.
  const transport::SensorId id{.instance_id = "p",
                               .transport = protocol::TransportKind::UsbDravon,
                               .product_name = "KY-WOK",
                               .device_number = 1,
                               .serial_number = "S",
                               .vendor_id = 1,
                               .product_id = 2,
                               .incomplete = nullptr};
  // Pairs of actual and expected text. The first serial number contains a quotation mark, GD"1, to
  // show that strings are escaped inside their quotes. StartedOnFrame prints under the name
  // StartedKy, so the log name and the type name differ. The ConnectSensor case builds its
  // expectation from the identifier's own debug text and so checks only the wrapping.
  const std::pair<std::string, std::string> cases[] = {
      {util::debug_text(kSync), kSyncText},
      {util::debug_text(StartTime{"GD\"1", 20000u, kAt, std::nullopt, std::nullopt, std::nullopt}),
       "StartTime { sensor_id: \"GD\\\"1\", sample_period_us: Some(20000), start_time: "
       "Some(Instant { t: 1.5s }), usb_root_hub: None, ky_sync_info: None, sof_start_frame: None "
       "}"},
      {util::debug_text(transport::SensorResponse{
           transport::SensorResponse::StartedOnFrame{1000, 3, kSync, std::nullopt}}),
       "StartedKy { sample_period_us: 1000, usb_root_hub: 3, ky_sync_info: " + kSyncText +
           ", sof_start_frame: None }"},
      {util::debug_text(transport::SensorResponse{transport::SensorResponse::StartedAt{5, kAt}}),
       "StartedAt { sample_period_us: 5, start_time: Instant { t: 1.5s } }"},
      {util::debug_text(transport::SensorResponse{transport::SensorResponse::StartDelay{250ms}}),
       "StartDelay(250ms)"},
      {util::debug_text(transport::SensorResponse{transport::SensorResponse::Ack{}}), "Ack"},
      {util::debug_text(transport::SensorResponse{transport::SensorResponse::Nil{}}), "Nil"},
      {util::debug_text(transport::SensorMessage{transport::SensorMessage::StatusCheck{}}),
       "StatusCheck"},
      {util::debug_text(transport::SensorMessage{transport::SensorMessage::Restart{}}), "Restart"},
      {util::debug_text(
           transport::SensorMessage{protocol::Command{protocol::Command::StopSampling{}}}),
       "Command(StopSampling)"},
      {util::debug_text(BackendCommand{
           BackendCommand::ForwardToSensors{protocol::Command{protocol::Command::CloseDevices{}}}}),
       "ForwardToSensors(CloseDevices)"},
      {util::debug_text(BackendCommand{BackendCommand::ForwardToSensor{
           "abc", protocol::Command{protocol::Command::StopSampling{}}}}),
       "ForwardToSensor(\"abc\", StopSampling)"},
      {util::debug_text(BackendCommand{BackendCommand::ScanningEnable{true}}),
       "ScanningEnable(true)"},
      {util::debug_text(BackendCommand{BackendCommand::GetDevicesInfo{}}), "GetDevicesInfo"},
      {util::debug_text(BackendCommand{BackendCommand::GetInstanceIds{}}), "GetInstanceIds"},
      {util::debug_text(BackendCommand{BackendCommand::ConnectNewSensors{}}), "ConnectNewSensors"},
      {util::debug_text(BackendCommand{BackendCommand::ConnectBySerial{"S1"}}),
       "ConnectBySerial(\"S1\")"},
      {util::debug_text(BackendCommand{BackendCommand::ConnectSensor{id}}),
       "ConnectSensor(" + util::debug_text(id) + ")"},
      {util::debug_text(BackendCommand{BackendCommand::CloseAllDevices{}}), "CloseAllDevices"},
      {util::debug_text(BackendCommand{BackendCommand::ClientConnected{}}), "ClientConnected"},
      {util::debug_text(BackendCommand{BackendCommand::ClientDisconnected{}}),
       "ClientDisconnected"},
      {util::debug_text(BackendCommand{BackendCommand::DetectDriverStatus{}}),
       "DetectDriverStatus"},
      {util::debug_text(BackendCommand{BackendCommand::StartNewSofBarrier{{"A", "B"}}}),
       "StartNewSofBarrier([\"A\", \"B\"])"},
      {util::debug_text(BackendResponse{BackendResponse::SensorInstances{{"i1"}}}),
       "SensorInstances([\"i1\"])"},
      {util::debug_text(BackendResponse{BackendResponse::RestartedSensor{"r"}}),
       "RestartedSensor(\"r\")"},
      {util::debug_text(BackendResponse{BackendResponse::Ack{3}}), "Ack { num_sensors: 3 }"},
      {util::debug_text(BackendResponse{BackendResponse::SensorStarted{
           StartTime{"K", std::nullopt, std::nullopt, std::uint8_t{1}, kSync, std::uint16_t{9}}}}),
       "SensorStarted(StartTime { sensor_id: \"K\", sample_period_us: None, start_time: None, "
       "usb_root_hub: Some(1), ky_sync_info: Some(" +
           kSyncText + "), sof_start_frame: Some(9) })"},
      {util::debug_text(
           BackendResponse{BackendResponse::DriverStatus{protocol::DriverStatus::Installed}}),
       "DriverStatus(Installed)"},
  };
  // EXPECT rather than ASSERT, so one wrong text does not hide the ones after it.
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(SensorMessagesTest, DroppingAnActiveSensorClosesItsChannels) {
  // The sensor object gets the sending end of the messages and the receiving end of the responses.
  // The test keeps the opposite ends, message_rx and response_tx, as a device thread would.
  auto [message_tx, message_rx] = util::make_channel<transport::SensorMessage>();
  auto [response_tx, response_rx] = util::make_channel<transport::SensorResponse>();
  {
    // The inner block sets the lifetime: both ends moved in here are destroyed at its closing
    // brace.
    ActiveSensor active{std::move(message_tx), std::move(response_rx), transport::SensorId{}, kAt,
                        0};
    ASSERT_TRUE(
        active.messages.send(transport::SensorMessage{transport::SensorMessage::StatusCheck{}}));
  }
  // A message queued before the sender went away is still delivered.
  EXPECT_EQ(message_rx.recv(), transport::SensorMessage{transport::SensorMessage::StatusCheck{}});
  // Only once the queue is drained does the receiver see Closed, which tells a device thread that
  // no more messages will come.
  EXPECT_EQ(message_rx.try_recv().error(), util::TryRecvError::Closed);
  // In the other direction the receiver is gone, so the send reports failure instead of queueing
  // an answer nobody can read.
  EXPECT_FALSE(response_tx.send(transport::SensorResponse{transport::SensorResponse::Ack{}}));
}

}  // namespace
}  // namespace tavo::backend
