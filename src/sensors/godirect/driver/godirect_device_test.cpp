// The GoDirect device thread over the real HID transport and the fake hidapi,
// against the simulated device, in virtual time.
#include "sensors/godirect/driver/godirect_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "bridge/godirect_device_thread_bed.h"
#include "sensors/godirect/protocol/sample_text.h"
#include "shared/tavo_settings.h"
#include "sim/godirect_profiles.h"
#include "util/log.h"

namespace tavo::sensors::godirect::driver {
namespace {

using namespace std::chrono_literals;
using protocol::Command;
using protocol::DeviceInfo;
using protocol::GoDirectModesInfo;
using protocol::OkEvent;
using ::testing::Contains;
using testing::DeviceThreadBed;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::start;
using testing::text;
using transport::SensorMessage;
using transport::SensorResponse;
using transport::usbhid::UsbHidHandle;

// Command bytes as they appear in `bed.command_codes()`, the list of commands the simulated device
// received; the tests check their order and number.
constexpr std::uint8_t kStart = 0x18;
constexpr std::uint8_t kStop = 0x19;
constexpr std::uint8_t kDisconnect = 0x54;
constexpr std::uint8_t kGetDeviceInfo = 0x55;
constexpr std::uint8_t kSetPeriod = 0x1B;

// Copies the start reports out of the recorded responses in the order they were sent. The pointer
// form of `get_if` yields null for the other alternatives, so acks are skipped rather than thrown
// on.
std::vector<SensorResponse::StartedAt> started_reports(const DeviceThreadBed& bed) {
  std::vector<SensorResponse::StartedAt> out;
  for (const auto& r : bed.responses)
    if (const auto* s = std::get_if<SensorResponse::StartedAt>(&r.response.value))
      out.push_back(*s);
  return out;
}

// `std::count` returns a signed difference; the cast lets callers compare the result with unsigned
// literals without a sign mismatch.
std::size_t count_of(const std::vector<std::uint8_t>& codes, std::uint8_t code) {
  return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
}

// A model whose sample reads throw.
struct ThrowingModel final : GoDirectModel {
  std::string_view model_name() const override { return "thrower"; }
  // Start-up succeeds, so the thread reaches sampling and the exception comes out of a read, not
  // out of the initialisation.
  GdResult<void> start_up(GdDevice&) override { return {}; }
  GdResult<wire::GoDirectSampleSet> read_samples(GdDevice&, util::Clock::TimePoint) override {
    // The text matters: AnExceptionEndsOnlyThisDevice expects it again inside the `UnknownOrOther`
    // error.
    throw std::runtime_error("boom");
  }
};

// A model whose reads bring a sample of a sensor number past the sensor table.
struct StrayModel final : GoDirectModel {
  std::string_view model_name() const override { return "stray"; }
  GdResult<void> start_up(GdDevice&) override { return {}; }
  GdResult<wire::GoDirectSampleSet> read_samples(GdDevice&, util::Clock::TimePoint) override {
    // The read itself succeeds with one value for sensor number 40, so the refusal has to come
    // from the code that handles the samples afterwards.
    return wire::GoDirectSampleSet{
        "S", "GDX-RB", std::vector<wire::GoDirectFloatValues>{{40, {1.0f}}}, std::nullopt};
  }
};

TEST(GoDirectDeviceThread, SamplesOnTheReadGridAfterOneStartReport) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-GP"));
  auto faults = bed.device->faults();
  faults.max_samples_per_packet = 1;  // every read finds three packets waiting
  // `faults` is a copy, so the changed limit reaches the simulated device only through this call.
  bed.device->set_faults(faults);
  bed.command_at(0ms, start(bed.serial_number, 1000));
  bed.command_at(1000ms, Command::StopSampling{});
  bed.command_at(1200ms, Command::CloseDevices{});
  ASSERT_TRUE(bed.run().has_value());

  const auto series = bed.events_of<OkEvent::TimeSeriesData>();
  const auto times = bed.times_of<OkEvent::TimeSeriesData>();
  // Guards the indexing below. One event at 3 ms and then one every 50 ms from 30 ms to 1000 ms
  // makes about 21, so ten is a loose floor.
  ASSERT_GE(series.size(), 10u);
  // The first read takes the device's first three values as they come, one
  // a millisecond; then reads follow the grid laid half an interval (25 ms)
  // before the first event, at the first 10 ms cycle past each point.
  EXPECT_EQ(times[0], bed.start + 3ms);
  // Worked through: the first event at 3 ms puts the grid's origin at 3 - 25 = -22 ms and its next
  // point at 28 ms. The first cycle past that is at 30 ms, and 30 - 3 = 27. The points after it,
  // 78 and 128 ms, are met at 80 and 130 ms, which gives the steady 50 ms.
  EXPECT_EQ(times[1] - times[0], 27ms);
  // Starts at 2 because the gap between events 0 and 1 is the short one checked above.
  for (std::size_t i = 2; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 50ms) << i;
  // The stop is sent at 1000 ms; one 10 ms cycle is allowed for it to take effect.
  EXPECT_LT(times.back(), bed.start + 1010ms);

  const auto& profile = bed.device->profile();
  // The values with index 0, 1 and 2 of sensor 1. At 1000 us a period they fall due at 1, 2 and 3
  // ms, which is why the first event is expected at 3 ms.
  const wire::GoDirectFloatValues first{
      1,
      {sim::GoDirectSimulator::sample_value(profile.sensors[0], 0),
       sim::GoDirectSimulator::sample_value(profile.sensors[0], 1),
       sim::GoDirectSimulator::sample_value(profile.sensors[0], 2)}};
  EXPECT_EQ(series[0].serial_number, bed.serial_number);
  EXPECT_EQ(series[0].device_name, "GDX-GP");
  ASSERT_EQ(series[0].samples.size(), 1u);
  EXPECT_EQ(series[0].samples[0].channel, 1);
  // Both sides are decimal text made by the same formatter, so the check does not depend on
  // comparing floats.
  EXPECT_EQ(text(series[0].samples[0]), wire::values_text(first, 1));  // uncertainty 0.1

  // One start report, before the first event: the first of its three values.
  const auto started = started_reports(bed);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].sample_period_us, 1000u);
  // The start time is that of the first value, 1 ms in, and not the 3 ms at which the event
  // carrying it goes out.
  EXPECT_EQ(started[0].start_time, bed.start + 1ms);
  EXPECT_LE(bed.responses.front().at, times[0]);

  const auto infos = bed.events_of<DeviceInfo>();
  ASSERT_EQ(infos.size(), 2u);  // after the start and after the stop
  EXPECT_TRUE(infos[0].sampling);
  EXPECT_EQ(infos[0].sample_period_us, 1000u);
  EXPECT_FALSE(infos[1].sampling);
  EXPECT_FALSE(bed.device->measuring());
}

// Runs the same 1000 us sampling as the grid test, but with the reports of one packet arriving at
// different times, so a read can find a packet only partly there.
TEST(GoDirectDeviceThread, PacketsSpreadOverReportsAFrameApartArriveWhole) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-GP"));
  bed.cable->set_report_interval(1ms);  // one input report per USB frame
  bed.command_at(0ms, start(bed.serial_number, 1000));
  bed.command_at(1000ms, Command::StopSampling{});
  bed.command_at(1100ms, Command::CloseDevices{});
  log::ScopedCapture capture;
  ASSERT_TRUE(bed.run().has_value());
  EXPECT_THAT(capture->messages(log::Level::Error),
              Not(Contains(HasSubstr("packet length expected"))));

  // Every value in order, none lost, cut or repeated.
  const auto& sensor = bed.device->profile().sensors[0];
  // Runs on across the events instead of restarting in each: an event of three values uses 0 to 2
  // and the next begins at 3. One lost or repeated value therefore shifts the comparisons after
  // it.
  std::uint64_t index = 0;
  for (const auto& series : bed.events_of<OkEvent::TimeSeriesData>()) {
    ASSERT_EQ(series.samples.size(), 1u);
    const std::string values = text(series.samples[0]);
    wire::GoDirectFloatValues expected{1, {}};
    // The values are separated by commas, so "a,b,c" has two commas and three values. The count is
    // taken from the event because a read may bring any number of them.
    const auto count = std::count(values.begin(), values.end(), ',') + 1;
    for (std::ptrdiff_t k = 0; k < count; ++k)
      expected.values.push_back(sim::GoDirectSimulator::sample_value(sensor, index++));
    // Stops at the first mismatch, since the later ones would only follow from it. The index
    // printed is already one past the event's last value.
    ASSERT_EQ(values, wire::values_text(expected, 1)) << index;
  }
  // A second at 1 ms a value makes about 1000; the margin covers values still under way when
  // sampling stops. Without this floor, a run that sent no events would pass the loop.
  EXPECT_GE(index, 900u);
  // The packets did span several reports.
  std::size_t full_reports = 0;
  // Counts the input reports whose first byte is 63, adding the condition as 0 or 1. If packets
  // never spanned reports, the checks above would show nothing about reassembly.
  for (const auto& report : bed.cable->transcript())
    full_reports += report.input && report.bytes[0] == 63;
  EXPECT_GE(full_reports, 20u);
}

TEST(GoDirectDeviceThread, ARejectedPeriodStillStartsAndIsReportedOnce) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-RB"));  // periods from 10000 us
  // 100 us is below the 10000 us minimum, so the configuration is rejected, yet the start goes
  // ahead with the 50000 us recorded at start-up.
  bed.command_at(0ms, start(bed.serial_number, 100));
  bed.command_at(400ms, Command::DevicesInfo{});
  bed.command_at(500ms, Command::ConfigureDevice{bed.serial_number, 60000, "Bogus"});
  bed.command_at(600ms, Command::CloseDevices{});
  ASSERT_TRUE(bed.run().has_value());

  const auto infos = bed.events_of<DeviceInfo>();
  // One report each for the start, the DevicesInfo command and the ConfigureDevice command; the
  // close adds none.
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_TRUE(infos[0].sampling);
  EXPECT_EQ(infos[0].sample_period_us, 50000u);  // kept from start-up
  EXPECT_EQ(infos[0].error, "InvalidParameters");
  ASSERT_TRUE(infos[0].godirect_modes.has_value());
  EXPECT_EQ(infos[0].godirect_modes->error, "InvalidParameters");
  EXPECT_EQ(infos[1].error, std::nullopt);  // delivered once
  EXPECT_EQ(infos[1].godirect_modes->error, std::nullopt);
  // An unsupported mode is dropped: no error text, the requested period recorded.
  EXPECT_EQ(infos[2].error, std::nullopt);
  EXPECT_EQ(infos[2].sample_period_us, 60000u);
  // The recorded period and the device's own can differ: the report above says 60000 while the
  // device still measures at 50000.
  EXPECT_EQ(bed.device->measurement_period_us(), 50000u);
  EXPECT_FALSE(bed.events_of<OkEvent::TimeSeriesData>().empty());
}

TEST(GoDirectDeviceThread, StatusChecksAnswerWithoutDisturbingSampling) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-ST"));
  bed.send_at(0ms, SensorMessage{SensorMessage::StatusCheck{}});
  bed.command_at(0ms, Command::CheckStatus{});
  // Filled in by the callback while the bed runs, so it must outlive `run()`. The callback is
  // queued ahead of the start for the same moment, so the count leaves out the start's own
  // commands.
  std::size_t commands_before_sampling = 0;
  bed.at(100ms, [&] { commands_before_sampling = bed.device->commands().size(); });
  bed.command_at(100ms, start(bed.serial_number, 10000));
  bed.command_at(700ms, Command::CheckStatus{});
  bed.send_at(700ms, SensorMessage{SensorMessage::StatusCheck{}});
  bed.command_at(900ms, Command::CloseDevices{});
  ASSERT_TRUE(bed.run().has_value());

  std::size_t acks = 0;
  for (const auto& r : bed.responses)
    acks += std::holds_alternative<SensorResponse::Ack>(r.response.value);
  // Only the two StatusCheck messages from the back end are acknowledged; the clients' CheckStatus
  // commands are not.
  EXPECT_EQ(acks, 2u);
  // Idle: GET_DEVICE_INFO and no event; sampling: a DeviceInfo only.
  const auto codes = bed.command_codes();
  EXPECT_EQ(count_of(codes, kGetDeviceInfo), 2u);  // set-up and the idle check
  EXPECT_EQ(count_of(bed.command_codes(commands_before_sampling), kGetDeviceInfo), 0u);
  const auto infos = bed.events_of<DeviceInfo>();
  ASSERT_EQ(infos.size(), 2u);  // the start, the check while sampling
  EXPECT_TRUE(infos[1].sampling);
}

// Keeps the times rather than a count, so that a test can also measure the gaps between
// acknowledgements.
std::vector<util::Clock::TimePoint> ack_times(const DeviceThreadBed& bed) {
  std::vector<util::Clock::TimePoint> out;
  for (const auto& r : bed.responses)
    if (std::holds_alternative<SensorResponse::Ack>(r.response.value)) out.push_back(r.at);
  return out;
}

TEST(GoDirectDeviceThread, ARunOfConfigurationsIsCarriedOutOnceAndProbesAreAnsweredFirst) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-RB"));
  std::size_t before = 0;
  // Marks the end of start-up, whose own commands must not be counted among those caused by the
  // flood.
  bed.at(50ms, [&] { before = bed.device->commands().size(); });
  // A client floods the device with configurations; another device's and
  // the back end's probe come in between.
  for (int i = 0; i < 500; ++i)
    bed.command_at(100ms, Command::ConfigureDevice{bed.serial_number, 40000, std::nullopt});
  // Addressed to another device with a period this profile would reject, so carrying it out here
  // by mistake would leave a trace.
  bed.command_at(100ms, Command::ConfigureDevice{"GDX-RB-OTHER", 100, std::nullopt});
  bed.send_at(100ms, SensorMessage{SensorMessage::StatusCheck{}});
  // The last configuration for this device, and the only one asking for 50000 us: that value must
  // win over the 500 before it.
  bed.command_at(100ms, Command::ConfigureDevice{bed.serial_number, 50000, std::nullopt});
  bed.command_at(300ms, Command::CloseDevices{});
  ASSERT_TRUE(bed.run().has_value());

  // Of 501 configurations for this device a single one is sent on, and the one below shows that it
  // is the newest.
  EXPECT_EQ(count_of(bed.command_codes(before), kSetPeriod), 1u);
  EXPECT_EQ(bed.device->measurement_period_us(), 50000u);
  EXPECT_EQ(bed.events_of<DeviceInfo>().size(), 1u);
  EXPECT_EQ(ack_times(bed).size(), 1u);
}

TEST(GoDirectDeviceThread, AThreadBusyWithItsQueueTellsTheBackEndItIsAlive) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-RB"));
  auto faults = bed.device->faults();
  faults.unanswered.insert(kSetPeriod);  // each configuration waits out a read: 250 ms
  bed.device->set_faults(faults);
  for (int i = 0; i < 24; ++i) {
    // The DevicesInfo commands in between keep the configurations from being joined into one run,
    // so all 24 are carried out: 24 reads of 250 ms are about six seconds of work.
    bed.command_at(100ms, Command::ConfigureDevice{bed.serial_number, 50000, std::nullopt});
    bed.command_at(100ms, Command::DevicesInfo{});
  }
  // Queued behind 48 commands; answered in its turn, it would wait about six seconds.
  bed.send_at(100ms, SensorMessage{SensorMessage::StatusCheck{}});
  bed.command_at(7s, Command::CloseDevices{});
  ASSERT_TRUE(bed.run(10s).has_value());

  // Each of the 24 configurations and 24 DevicesInfo commands still yields its own report, so
  // staying responsive costs no answers.
  EXPECT_EQ(bed.events_of<DeviceInfo>().size(), 48u);
  const auto acks = ack_times(bed);
  ASSERT_GE(acks.size(), 6u);  // the probe at once, then one a second for six seconds
  // The probe arrives at 100 ms and the read then in progress lasts 250 ms, which gives the 350
  // ms.
  EXPECT_LE(acks.front() - bed.start, 350ms);  // seen by the end of the first read
  // The acknowledgements are due every second, but one may have to wait for a 250 ms read to end;
  // the bound leaves room for that.
  for (std::size_t i = 1; i < acks.size(); ++i) EXPECT_LE(acks[i] - acks[i - 1], 1500ms);
}

TEST(GoDirectDeviceThread, CommandsForOtherDevicesAreDropped) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-RB"));
  bed.command_at(0ms, Command::GoDirectModesInfo{"GDX-RB-OTHER"});
  bed.command_at(0ms, Command::ConfigureDevice{"GDX-RB-OTHER", 100, std::nullopt});
  bed.command_at(0ms, Command::CloseDevice{"GDX-RB-OTHER"});
  bed.command_at(0ms, Command::RestartDevice{"GDX-RB-OTHER"});
  bed.command_at(0ms, start("GDX-RB-OTHER", 50000));
  // Addressed to no device. It is logged as an error, and the thread carries on, as the commands
  // at 100 ms and later show.
  bed.command_at(0ms, Command::TAVoExit{});
  bed.command_at(100ms, start(bed.serial_number, 50000));
  bed.command_at(400ms, Command::GoDirectModesInfo{bed.serial_number});
  bed.command_at(400ms, start(bed.serial_number, 50000));
  bed.command_at(500ms, Command::CloseDevice{bed.serial_number});
  log::ScopedCapture capture;
  ASSERT_TRUE(bed.run().has_value());

  const auto modes = bed.events_of<GoDirectModesInfo>();
  ASSERT_EQ(modes.size(), 2u);  // start-up, and the one asked for while sampling
  EXPECT_FALSE(modes[0].sampling);
  EXPECT_TRUE(modes[1].sampling);
  // Three starts were sent: one for another device, one that takes effect, and one during sampling
  // that only causes the warning below.
  EXPECT_EQ(count_of(bed.command_codes(), kStart), 1u);
  EXPECT_THAT(capture->messages(log::Level::Error),
              Contains("Internal error, as 'TAVoExit' should not be passed to device handlers"));
  EXPECT_THAT(capture->messages(log::Level::Warn),
              Contains("\"usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw7\" is already SAMPLING"));
}

TEST(GoDirectDeviceThread, CloseStopsThenDisconnectsBeforeTheThreadReportsItsEnd) {
  struct WatchingSink : log::Sink {
    std::shared_ptr<sim::GoDirectSimulator> device;
    std::optional<bool> disconnected_at_end;
    // Looks at the device at the very moment the closing message is logged, which a check after
    // `run()` could not do. The optional stays empty if the message never comes, and that fails
    // the test too.
    void write(const log::Record& record) override {
      if (record.message.find("terminated without error.") != std::string::npos)
        disconnected_at_end = device->disconnected();
    }
  };
  DeviceThreadBed bed(sim::godirect_profile("GDX-TMP"));
  bed.command_at(0ms, start(bed.serial_number, 10000));
  bed.command_at(300ms, Command::CloseDevices{});
  bed.command_at(300ms, start(bed.serial_number, 10000));  // still acted on
  auto sink = std::make_shared<WatchingSink>();
  sink->device = bed.device;
  auto previous = log::set_sink(sink);
  const auto ran = bed.run();
  // Restored before the assertion, because a failing ASSERT returns at once and would leave this
  // test's sink installed for the tests after it.
  log::set_sink(previous);
  ASSERT_TRUE(ran.has_value());

  const auto codes = bed.command_codes();
  ASSERT_GE(codes.size(), 4u);
  ASSERT_GE(codes.size(), 5u);
  // The close sends the first stop. The start behind it is still handled, since `alive` is only
  // looked at when the next cycle begins, so the device measures again and needs the second stop
  // before the disconnect.
  EXPECT_THAT(std::vector<std::uint8_t>(codes.end() - 5, codes.end()),
              ElementsAre(kStop, kSetPeriod, kStart, kStop, kDisconnect));
  EXPECT_EQ(sink->disconnected_at_end, true);
}

// However the thread ends while its device measures (a start handled after
// the close in the same draining, a failing step while sampling), it tells the
// device to stop before it lets the device go; not when the device is gone.
TEST(GoDirectDeviceThread, ADeviceWhoseThreadEndsIsNotLeftMeasuring) {
  struct Case {
    const char* name;
    std::function<void(DeviceThreadBed&)> scenario;
    bool ends_with_error;
    // Has a default so that only the unplugged case needs to name it.
    bool stop_sent = true;  // false: the device is unplugged, nothing reaches it
  };
  const auto starts_then = [](std::function<void(DeviceThreadBed&)> then) {
    // Captures `then` by value: the returned function is called long after this parameter is gone.
    return [then](DeviceThreadBed& bed) {
      bed.command_at(0ms, start(bed.serial_number, 10000));
      then(bed);
    };
  };
  // A restart (which closes the device) and a start behind it, in one draining.
  const auto restarted_by = [](std::function<SensorMessage(const DeviceThreadBed&)> restart) {
    // `restart` is a function of the bed because the serial number some messages need is known
    // only once the bed of that case exists.
    return [restart](DeviceThreadBed& bed) {
      bed.command_at(0ms, start(bed.serial_number, 10000));
      bed.send_at(200ms, restart(bed));
      bed.command_at(200ms, start(bed.serial_number, 10000));
    };
  };
  const std::vector<Case> cases = {
      {"close, start", starts_then([](DeviceThreadBed& bed) {
         bed.command_at(200ms, Command::CloseDevice{bed.serial_number});
         bed.command_at(200ms, start(bed.serial_number, 10000));
       }),
       false},
      {"close all, probe, start, channel closed", starts_then([](DeviceThreadBed& bed) {
         bed.command_at(200ms, Command::CloseDevices{});
         bed.send_at(200ms, SensorMessage{SensorMessage::StatusCheck{}});
         bed.command_at(200ms, start(bed.serial_number, 10000));
         // Here the thread has two reasons to end at once, the close and the closed channel, with
         // a start handled in between.
         bed.close_channel_at(200ms);
       }),
       false},
      {"restart, start",
       restarted_by([](const DeviceThreadBed&) { return SensorMessage{SensorMessage::Restart{}}; }),
       false},
      {"restart device, start", restarted_by([](const DeviceThreadBed& bed) {
         return SensorMessage{Command{Command::RestartDevice{bed.serial_number}}};
       }),
       false},
      {"clients gone while sampling",
       starts_then([](DeviceThreadBed& bed) { bed.close_events_at(200ms); }), true},
      {"a read that cannot be decoded",
       starts_then([](DeviceThreadBed& bed) { bed.model = std::make_unique<StrayModel>(); }), true},
      {"an exception in a read",
       starts_then([](DeviceThreadBed& bed) { bed.model = std::make_unique<ThrowingModel>(); }),
       true},
      {"unplugged while sampling",
       starts_then([](DeviceThreadBed& bed) { bed.at(200ms, [&bed] { bed.cable->unplug(); }); }),
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bed for each case, so the command list holds only what that case caused.
    DeviceThreadBed bed(sim::godirect_profile("GDX-RB"));
    c.scenario(bed);
    log::ScopedCapture capture;
    const auto ran = bed.run();
    EXPECT_EQ(ran.has_value(), !c.ends_with_error);
    const auto codes = bed.command_codes();
    const auto last_start = std::find(codes.rbegin(), codes.rend(), kStart);
    // Without a start, `base()` below would give the beginning of the list and every command would
    // count as following it.
    ASSERT_NE(last_start, codes.rend());
    // `base()` of a reverse iterator points one past the element found, so the start itself is
    // left out: for start, stop, disconnect this holds stop, disconnect.
    const std::vector<std::uint8_t> after_start(last_start.base(), codes.end());
    const auto stopping = Contains(HasSubstr("is still measuring as its thread ends, stopping it"));
    if (c.stop_sent) {
      // Nothing but the stop, then DISCONNECT, follows the last start.
      EXPECT_THAT(after_start, ElementsAre(kStop, kDisconnect));
      EXPECT_THAT(capture->messages(log::Level::Info), stopping);
    } else {
      // With the transport gone there is no attempt to stop the device, and so no message about
      // one either.
      EXPECT_THAT(after_start, IsEmpty());
      EXPECT_THAT(capture->messages(log::Level::Info), Not(stopping));
    }
  }
}

TEST(GoDirectDeviceThread, RestartsCloseTheDeviceAndEndTheThread) {
  // A restart can come from the back end as a message of its own or from a client as a command;
  // both must end the same way.
  for (const bool from_back_end : {true, false}) {
    DeviceThreadBed bed(sim::godirect_profile("GDX-RB"));
    if (from_back_end)
      bed.send_at(50ms, SensorMessage{SensorMessage::Restart{}});
    else
      bed.command_at(50ms, Command::RestartDevice{bed.serial_number});
    log::ScopedCapture capture;
    ASSERT_TRUE(bed.run().has_value());
    // The close, then the wait for a reply that DISCONNECT never gets.
    EXPECT_EQ(bed.clock.now() - bed.start, 60ms + UsbHidHandle::kIoTimeout);
    EXPECT_THAT(capture->messages(log::Level::Warn), Contains(HasSubstr("restart unimplemented")));
    // The device was never started in this test: closing sends the stop whether or not it is
    // sampling.
    EXPECT_THAT(bed.command_codes(), Contains(kStop));
    EXPECT_TRUE(bed.device->disconnected());
  }
}

TEST(GoDirectDeviceThread, EndsWhenItsMessageChannelCloses) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-RB"));
  bed.command_at(0ms, start(bed.serial_number, 50000));
  bed.close_channel_at(200ms);
  log::ScopedCapture capture;
  // A closed message channel counts as an orderly end, so the result is success even though the
  // device was sampling.
  ASSERT_TRUE(bed.run().has_value());
  EXPECT_LT(bed.clock.now() - bed.start, 1s);
  EXPECT_THAT(capture->messages(log::Level::Info), Contains(HasSubstr("message channel closed")));
  const auto codes = bed.command_codes();
  // No close command was sent, so the stop comes from the handling of the thread's end.
  EXPECT_THAT(std::vector<std::uint8_t>(codes.end() - 2, codes.end()),
              ElementsAre(kStop, kDisconnect));
}

TEST(GoDirectDeviceThread, ClosedEventChannelEndsTheThreadWithWebsocketError) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-RB"));
  bed.command_at(0ms, start(bed.serial_number, 50000));
  bed.close_events_at(100ms);
  log::ScopedCapture capture;
  const auto ran = bed.run();
  ASSERT_FALSE(ran.has_value());
  // Sampling goes on until an event cannot be delivered, and that failure becomes the thread's
  // result.
  EXPECT_EQ(ran.error(), protocol::BridgeError::WebsocketError());
  EXPECT_THAT(capture->messages(log::Level::Error),
              Contains("GoDirect device (GDX-RB) failed with error: WebsocketError"));
  EXPECT_TRUE(bed.device->disconnected());
}

TEST(GoDirectDeviceThread, AFailedStartUpEndsTheThreadWithoutError) {
  sim::GoDirectProfile two_sensors = sim::godirect_profile("GDX-DC");
  // Adds a second sensor as a copy of the first, with a number of its own, to a model whose
  // start-up then fails with InvalidParameters.
  two_sensors.sensors.push_back(two_sensors.sensors.front());
  two_sensors.sensors.back().number = 2;
  DeviceThreadBed bed(two_sensors);
  log::ScopedCapture capture;
  // A failed start-up is logged but not returned, hence the success here and the "terminated
  // without error" message below.
  ASSERT_TRUE(bed.run().has_value());
  EXPECT_THAT(capture->messages(log::Level::Error),
              Contains("Error initialising GoDirect device InvalidParameters"));
  EXPECT_THAT(capture->messages(log::Level::Info),
              Contains("GoDirect device (GDX-DC) terminated without error."));
  EXPECT_THAT(bed.events, IsEmpty());
  EXPECT_TRUE(bed.device->disconnected());
}

TEST(GoDirectDeviceThread, AnExceptionEndsOnlyThisDevice) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-RB"));
  bed.model = std::make_unique<ThrowingModel>();
  bed.command_at(0ms, start(bed.serial_number, 50000));
  log::ScopedCapture capture;
  const auto ran = bed.run();
  ASSERT_FALSE(ran.has_value());
  // The exception does not leave `run()`: its text is carried in an ordinary error, and the device
  // is still disconnected.
  EXPECT_EQ(ran.error(), protocol::BridgeError::UnknownOrOther("boom"));
  EXPECT_TRUE(bed.device->disconnected());
}

TEST(GoDirectDeviceThread, ASensorNumberPastTheSensorTableIsRefused) {
  DeviceThreadBed bed(sim::godirect_profile("GDX-RB"));
  bed.model = std::make_unique<StrayModel>();
  bed.command_at(0ms, start(bed.serial_number, 50000));
  log::ScopedCapture capture;
  const auto ran = bed.run();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), protocol::BridgeError::InvalidParameters());
  // The samples are refused before anything is sent, so clients never see an event with the
  // unknown sensor.
  EXPECT_THAT(bed.events_of<OkEvent::TimeSeriesData>(), IsEmpty());
}

TEST(GoDirectDeviceThread, ReportsTellWhetherFirmwareTestsAreOn) {
  for (const bool test_updates : {false, true}) {
    // The settings are shared by the whole process. The first pass stores none and relies on the
    // defaults this call restores.
    shared::reset_settings_for_tests();
    if (test_updates) {
      shared::TavoSettings settings;
      settings.test_fw_updates = true;
      shared::store_settings(settings);
    }
    DeviceThreadBed bed(sim::godirect_profile("GDX-RB"));
    bed.command_at(0ms, Command::DevicesInfo{});
    // Sent for the same moment as the DevicesInfo before it; the order guarantees that the report
    // goes out before the thread ends.
    bed.command_at(0ms, Command::CloseDevices{});
    ASSERT_TRUE(bed.run().has_value());
    const auto infos = bed.events_of<DeviceInfo>();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].firmware_update_required, test_updates);
    EXPECT_FALSE(infos[0].firmware_updating);
  }
  // Drops the setting stored in the last pass, which would otherwise carry over into later tests.
  shared::reset_settings_for_tests();
}

}  // namespace
}  // namespace tavo::sensors::godirect::driver
