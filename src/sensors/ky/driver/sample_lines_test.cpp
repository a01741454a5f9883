// Sample lines, binary frames, sampler stops and '&' events of a sampling Ky
// sensor, against the simulated sensor where the sensor answers.
#include "sensors/ky/driver/sample_lines.h"

#include <gtest/gtest.h>

#include "protocol/client_event.h"
#include "sim/ky_harness.h"
#include "util/log.h"

namespace tavo::sensors::ky::driver {
namespace {

using namespace std::chrono_literals;
using protocol::OkEvent;

// The text is stored byte for byte, line break included, so "+3,\n" becomes 43, 51, 44, 10. The
// expected sample values and log texts below count on that last 10.
wire::KyDataLine data_line(wire::KyDataKind kind, std::string_view text) {
  return {kind, wire::FrameBytes(text.begin(), text.end())};
}

// Lays out a six-byte header ('~', version, channel, a zero, then the count with its low byte
// first) followed by the payload. A count of 5 becomes the bytes 5, 0. The count is passed apart
// from the samples so that a test can make the two disagree; where they agree here, one counted
// sample takes two payload bytes.
wire::KyDataLine bin_frame(std::uint8_t version, std::uint8_t channel,
                           std::vector<std::uint8_t> samples, std::uint16_t announced) {
  wire::FrameBytes bytes = {'~',
                            version,
                            channel,
                            0,
                            static_cast<std::uint8_t>(announced & 0xFF),
                            static_cast<std::uint8_t>(announced >> 8)};
  bytes.insert(bytes.end(), samples.begin(), samples.end());
  return {wire::KyDataKind::BinSample, std::move(bytes)};
}

// Takes what is already queued and does not wait, so it must run after process_data_lines has
// returned. It also empties the receiver, so a second call sees only newer events.
std::vector<protocol::ClientEvent> drain(transport::EventReceiver& events) {
  std::vector<protocol::ClientEvent> out;
  while (auto event = events.try_recv()) out.push_back(std::move(*event));
  return out;
}

// Puts the sensor into the sampling state by setting the fields directly. No start exchange takes
// place, so the simulated device has received no lines when a test begins.
struct Sampling : sim::KyHarness {
  Sampling() {
    sensor.sampling_start = clock.now();
    sensor.sample_period_us = 1000;
  }
};

// Events are checked by index because they must come out in the order of the queue, with text and
// binary lines mixed.
TEST(SampleLinesTest, SampleLinesAndFramesBecomeOneEventEach) {
  Sampling h;
  h.sensor.data_lines = {data_line(wire::KyDataKind::Sample, "+2,1,22\n"),
                         data_line(wire::KyDataKind::Sample, "+3,\n"),
                         bin_frame(1, 4, {1, 0, 2, 1}, 2), bin_frame(1, 0, {}, 0),
                         bin_frame(1, 200, {9, 9, 9}, 5)};
  ASSERT_TRUE(process_data_lines(h.sensor));
  const auto events = drain(h.events);
  ASSERT_EQ(events.size(), 5u);
  const auto& text = std::get<OkEvent::TimeSeriesData>(events[0].ok_event()->value);
  EXPECT_EQ(text.serial_number, "KY-WOK-00012");
  EXPECT_EQ(text.device_name, "KY-WOK");
  ASSERT_EQ(text.samples.size(), 1u);
  EXPECT_EQ(text.samples[0].channel, 2);
  // From "+2,1,22\n" the channel takes the 2 and the comma after it is dropped; the rest, later
  // commas and line break included, is passed on undivided.
  EXPECT_EQ(text.samples[0].values, (std::vector<std::uint8_t>{'1', ',', '2', '2', '\n'}));
  // A line with nothing after the comma still makes an event, whose only value is the line break.
  EXPECT_EQ(std::get<OkEvent::TimeSeriesData>(events[1].ok_event()->value).samples[0].values,
            (std::vector<std::uint8_t>{'\n'}));
  const auto& bin = std::get<OkEvent::BinTimeSeriesData>(events[2].ok_event()->value);
  EXPECT_EQ(bin.samples[0].channel, 4);
  EXPECT_EQ(bin.samples[0].bytes, (std::vector<std::uint8_t>{1, 0, 2, 1}));
  EXPECT_TRUE(
      std::get<OkEvent::BinTimeSeriesData>(events[3].ok_event()->value).samples[0].bytes.empty());
  // A count that disagrees with the payload is only logged; the channel byte is signed.
  const auto& odd = std::get<OkEvent::BinTimeSeriesData>(events[4].ok_event()->value);
  // The byte 200 read as signed is 200 - 256 = -56.
  EXPECT_EQ(odd.samples[0].channel, -56);
  // The frame announced 5 samples but carried three bytes; those three are passed on, neither
  // padded nor cut.
  EXPECT_EQ(odd.samples[0].bytes.size(), 3u);
}

// Both kinds of sample are written to JSON as arrays of byte numbers: the text "7\n" gives 55 and
// 10. Clients rely on the field names, which are "values" for text and "bytes" for binary.
TEST(SampleLinesTest, SamplesReachTheEventJson) {
  Sampling h;
  h.sensor.data_lines = {data_line(wire::KyDataKind::Sample, "+1,7\n"), bin_frame(1, 2, {5, 0}, 1)};
  ASSERT_TRUE(process_data_lines(h.sensor));
  const auto events = drain(h.events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      events[0].to_json(),
      R"({"Ok":{"type":"TimeSeriesData","serial_number":"KY-WOK-00012","device_name":"KY-WOK",)"
      R"("samples":[{"channel":1,"values":[55,10]}]}})");
  EXPECT_EQ(events[1].to_json(),
            R"({"Ok":{"type":"BinTimeSeriesData","serial_number":"KY-WOK-00012",)"
            R"("device_name":"KY-WOK","samples":[{"channel":2,"bytes":[5,0]}]}})");
}

// Uses the plain harness, which has no sampling_start and no ky_sync. Dropping the two samples is
// not a failure, so processing reaches the '&' line, which then fails for want of a clock reading.
TEST(SampleLinesTest, SamplesWhileIdleAreDroppedButEventsStillCount) {
  sim::KyHarness h;
  log::ScopedCapture capture;
  h.sensor.data_lines = {data_line(wire::KyDataKind::Sample, "+1,7\n"), bin_frame(1, 2, {5, 0}, 1),
                         data_line(wire::KyDataKind::AsyncEvent, "&tInStart 12\n")};
  const auto result = process_data_lines(h.sensor);
  EXPECT_TRUE(drain(h.events).empty());
  ASSERT_FALSE(result);  // the '&' line is handled: no clock reading yet
  EXPECT_EQ(result.error().to_string(),
            "KySensorDeviceError(SamplerStopped(\"Async message for KySensor (KY-WOK-00012) that "
            "has no synchronisation time\"))");
  const auto warnings = capture->messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  // A dropped line is logged whole as decimal bytes, so the leading '+' shows up as 43.
  EXPECT_EQ(warnings[0], "KySensor (KY-WOK-00012) Dropping sample: [43, 49, 44, 55, 10]");
  // The frame's header is logged too: 126 is '~', then version 1, channel 2, the zero, the count
  // 1, 0 and the payload 5, 0.
  EXPECT_EQ(warnings[1],
            "KySensor (KY-WOK-00012) Dropping bin data sample: [126, 1, 2, 0, 1, 0, 5, 0]");
}

TEST(SampleLinesTest, AFailingLineIsGoneAndTheLaterOnesStayQueued) {
  struct Case {
    wire::KyDataLine line;
    std::string error;
  };
  const std::string kSerial = "KY-WOK-00012";
  // The '&' texts are quoted once inside the message and again by the error around it, hence the
  // doubled escapes. Line endings matter: "&tInStart 5\r\n" is rejected outright, while an ADC
  // failure ending in "\r\n" is still recognised but loses its time and reports None.
  const Case cases[] = {
      {data_line(wire::KyDataKind::Sample, "+3\n"),
       "KySensorSampleError(\"KySensor (KY-WOK-00012) unrecognised sample data: [43, 51, 10]\")"},
      {data_line(wire::KyDataKind::Sample, "+3;5\n"),
       "KySensorSampleError(\"KySensor (KY-WOK-00012) unrecognised sample data: [43, 51, 59, 53, "
       "10]\")"},
      {bin_frame(2, 0, {1, 0}, 1),
       "KySensorSampleError(\"KySensor (KY-WOK-00012) unrecognised bin sample data version: 2\")"},
      {data_line(wire::KyDataKind::AsyncEvent, "&tInStart,5\n"),
       "KySensorDeviceError(CommandResponse(\"Expected async message for KySensor (KY-WOK-00012), "
       "instead found: \\\"&tInStart,5\\\\n\\\"\"))"},
      {data_line(wire::KyDataKind::AsyncEvent, "&tInStart 5\r\n"),
       "KySensorDeviceError(CommandResponse(\"Expected async message for KySensor (KY-WOK-00012), "
       "instead found: \\\"&tInStart 5\\\\r\\\\n\\\"\"))"},
      {data_line(wire::KyDataKind::AsyncEvent, "&tADCReadFailure 5\r\n"),
       "KySensorSampleError(\"For KY-WOK-00012, ADC failed at None\")"},
      {data_line(wire::KyDataKind::AsyncEvent, "&tADCReadFailure 5\n"),
       "KySensorSampleError(\"For KY-WOK-00012, ADC failed at Some(5)\")"},
      {data_line(wire::KyDataKind::AsyncEvent, "&uunderflow 3\n"),
       "KySensorDeviceError(CommandResponse(\"Expected async message for KySensor (KY-WOK-00012), "
       "instead found: \\\"&uunderflow 3\\\\n\\\"\"))"},
      {data_line(wire::KyDataKind::AsyncEvent, "&uunderflow x,120\n"),
       "KySensorDeviceError(Other(\"Expected underflow channel for KySensor (KY-WOK-00012), "
       "instead found: \\\"&uunderflow x,120\\\\n\\\"\"))"},
      {data_line(wire::KyDataKind::AsyncEvent, "&uunderflow 3,x\n"),
       "KySensorDeviceError(Other(\"Expected underflow sample index for KySensor (KY-WOK-00012), "
       "instead found: \\\"&uunderflow 3,x\\\\n\\\"\"))"},
      {data_line(wire::KyDataKind::AsyncEvent, "&tWhatever 1\n"),
       "KySensorDeviceError(CommandResponse(\"Expected async message for KySensor (KY-WOK-00012), "
       "instead found: \\\"&tWhatever 1\\\\n\\\"\"))"},
  };
  for (const auto& c : cases) {
    Sampling h;
    // A default clock reading is enough here. It keeps the '&' cases from ending in the
    // missing-synchronisation error, so each one fails for its own reason.
    h.sensor.ky_sync = KySync{};
    // The second line is valid. If processing went on after the failure it would be consumed, and
    // the queue would be empty instead of holding one line.
    h.sensor.data_lines = {c.line, data_line(wire::KyDataKind::Sample, "+1,1\n")};
    const auto result = process_data_lines(h.sensor);
    ASSERT_FALSE(result) << c.line.display();
    EXPECT_EQ(result.error().to_string(), c.error);
    ASSERT_EQ(h.sensor.data_lines.size(), 1u);
    EXPECT_EQ(h.sensor.data_lines.front().text(), "+1,1\n");
  }
}

// None of these lines is an error, so one call gets through all four. The "ch" before a channel
// number is accepted, fields after the sample index are ignored ("4,7,9" gives channel 4, sample
// 7), and old-format or unknown lines are logged with their line break kept.
TEST(SampleLinesTest, UnderflowsWithTheirIndexTrimmedAreOnlyLogged) {
  Sampling h;
  log::ScopedCapture capture;
  h.sensor.data_lines = {data_line(wire::KyDataKind::AsyncEvent, "&uunderflow ch3,120\n"),
                         data_line(wire::KyDataKind::AsyncEvent, "&uunderflow 4,7,9\r\n"),
                         data_line(wire::KyDataKind::OldFormatData, "@old\n"),
                         data_line(wire::KyDataKind::UnknownData, "?\n")};
  ASSERT_TRUE(process_data_lines(h.sensor));
  EXPECT_EQ(capture->messages(log::Level::Warn),
            (std::vector<std::string>{
                "KySensor (KY-WOK-00012) underflow on channel 3 at sample 120. Info: ",
                "KySensor (KY-WOK-00012) underflow on channel 4 at sample 7. Info: ",
                "KySensor (KY-WOK-00012) OldFormatData: @old\n",
                "KySensor (KY-WOK-00012) UnknownData: ?\n"}));
}

// The time in the '&' line is compared with the up-time of the stored reading: 1'100'500 -
// 1'000'000 = 100'500 us have passed. The stored reading moves forward by that much before it is
// reported.
TEST(SampleLinesTest, TheSamplerStartReportsTheAdvancedClockReading) {
  Sampling h;
  const KySync before{
      .usbsync_at = h.clock.now(), .elapsed_us = 400, .uptime_us = 1'000'000, .sof_count = 2000};
  h.sensor.ky_sync = before;
  h.sensor.sof_start_frame = 77;
  h.sensor.data_lines = {data_line(wire::KyDataKind::AsyncEvent, "&tInStart 1100500\n")};
  ASSERT_TRUE(process_data_lines(h.sensor));
  // The 100'500 us hold 100 whole milliseconds, so the frame count goes up by 100 and wraps at
  // 2048: 2100 becomes 52. The elapsed_us of the original exchange stays as it was.
  const KySync after{.usbsync_at = before.usbsync_at + 100500us,
                     .elapsed_us = 400,
                     .uptime_us = 1'100'500,
                     .sof_count = (2000 + 100) % 2048};
  EXPECT_EQ(h.sensor.ky_sync, after);
  const auto response = h.responses.try_recv();
  ASSERT_TRUE(response);
  // The start frame in the report is the 77 stored in the sensor, not the 52 worked out for the
  // clock reading.
  EXPECT_EQ(*response, (transport::SensorResponse{transport::SensorResponse::StartedOnFrame{
                           .sample_period_us = 1000,
                           .usb_root_hub = 0,
                           .clock_reading = clock_reading(after),
                           .sof_start_frame = 77}}));

  // With the back end gone the report cannot be delivered.
  h.responses = {};
  // This time lies after the 1'100'500 now stored, so the line itself is acceptable and the
  // undeliverable report is what fails.
  h.sensor.data_lines = {data_line(wire::KyDataKind::AsyncEvent, "&tInStart 1200000\n")};
  const auto lost = process_data_lines(h.sensor);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), BridgeError::Kind::BackendFailed);
}

// A stopped sampler is handled as an event and not as a failed line: the call succeeds and goes on
// to the sample queued behind it.
TEST(SampleLinesTest, ASamplerThatStopsEndsSamplingReportsAndRestarts) {
  Sampling h;
  h.sensor.data_lines = {
      data_line(wire::KyDataKind::SamplerStopped, "#Sampler stopped, Hardware error\n"),
      data_line(wire::KyDataKind::Sample, "+1,1\n")};
  ASSERT_TRUE(process_data_lines(h.sensor));
  EXPECT_FALSE(h.sensor.sampling_start);
  EXPECT_FALSE(h.sensor.running);
  EXPECT_TRUE(h.sensor.data_lines.empty());  // the late sample was dropped
  const auto records = h.device_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].error, "Received sampler stopped event: #Sampler stopped, Hardware error\n");
  EXPECT_FALSE(records[0].sampling);
  // The exact list shows that only the restart lines go out, in this order; no stop command is
  // sent to a sampler that has already ended.
  EXPECT_EQ(h.device->received_lines(), (std::vector<std::string>{">dev/restart\n", "*q\n"}));
}

}  // namespace
}  // namespace tavo::sensors::ky::driver
