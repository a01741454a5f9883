// A Ky sensor's whole life on its thread, against the simulated sensor on
// virtual time: set-up, sampling, errors, waiting and closing.
#include "sensors/ky/driver/sensor_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "protocol/client_event.h"
#include "sensors/ky/driver/sensor_commands.h"
#include "shared/tavo_settings.h"
#include "sim/ky_frames.h"
#include "sim/ky_harness.h"
#include "transport/device_labels.h"
#include "util/log.h"

namespace tavo::sensors::ky::driver {
namespace {

using namespace std::chrono_literals;
using protocol::Command;
using transport::SensorMessage;
using transport::SensorResponse;

// Bounds waits in real time, while the sensor's own cycles run on the simulated clock; a test that
// hits this limit fails instead of hanging.
constexpr auto kPatience = 20s;  // real time a test waits for the sensor thread

using sim::command_message;

// The queries one identification sends, in order. Tests compare whole transcripts, so they list
// this group once per expected identification: three times for an ordinary set-up, twice when a
// firmware update is accepted, once when the sensor stays blocked or is let go while asking.
const std::vector<std::string> kIdentity = {"?dev/type\n", "?dev/version\n", "?dev/packtime\n",
                                            "?dev/bootloaderversion\n", "?dev/variant\n"};

// Joins the groups in the order given, so an expected transcript can be written one phase at a
// time.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<SensorMessage> concat_messages(
    std::initializer_list<std::vector<SensorMessage>> parts) {
  std::vector<SensorMessage> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A sensor of a type that starts on an agreed frame, alone in its start
// generation, its thread started by `start`.
struct ThreadRig : sim::KyHarness {
  // The sensor's serial number is the only one in the generation, so its start waits for no other
  // sensor. The check is EXPECT because GoogleTest's ASSERT macros cannot be used in a
  // constructor.
  explicit ThreadRig(sim::KySimConfig config = sim_config())
      : sim::KyHarness(std::make_shared<sim::KySensorSim>(std::move(config))) {
    // The process's device-label table stamps firmware updates on the steady
    // clock, and the sensor compares the stamps with this clock: both must
    // tell the same time, whatever this machine's uptime.
    clock.advance(std::chrono::steady_clock::now() - clock.now());
    // The label table outlives a single test, and most tests here use the same serial number.
    // Without the reset, the update stamped by the blocked-sensor test or the restart counted by
    // the set-up-failure test could carry over into the next rig.
    transport::device_labels::reset_for_tests();
    const std::vector<std::string> ids{device->serial_number()};
    EXPECT_TRUE(sensor.sof_barrier.start_generation(ids));
  }
  ~ThreadRig() {
    // A test that stopped early has not closed the sensor: the end of its
    // message queue ends the thread.
    messages = {};
    // The thread works on this rig's sensor, so it must end before the harness members are
    // destroyed. The future is invalid if `start` was never called or `finished` already took the
    // result, and waiting on an invalid future is undefined.
    if (thread.valid()) thread.wait();
  }

  static sim::KySimConfig sim_config() {
    sim::KySimConfig config;
    config.product_code = "JQ-MEV";
    config.serial_number = "JQ-MEV-00003";
    return config;
  }

  // The explicit async policy matters: a deferred task would run only inside `get`, and `wait_for`
  // in `finished` would never report it ready.
  void start() {
    thread = std::async(std::launch::async, [this] { return run(sensor); });
  }
  // Takes the thread's result, so it can be called once per `start`. On a timeout it records the
  // failure and drops the message sender first, because `get` would otherwise block for as long as
  // the thread keeps cycling.
  KyResult<void> finished() {
    if (thread.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the sensor thread did not end";
      messages = {};
    }
    return thread.get();
  }
  // The next event of type T, skipping others (real-time wait).
  template <typename T>
  std::optional<T> next_event() {
    // One deadline covers all skipped events, so a steady stream of other events cannot extend the
    // wait. Skipped events are consumed: a test must ask for events in the order they are sent,
    // and cannot go back for an earlier one.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = events.recv_timeout(100ms);
      if (!event) continue;
      if (const auto* ok = event->ok_event())
        if (const auto* value = std::get_if<T>(&ok->value)) return *value;
    }
    return std::nullopt;
  }
  std::optional<SensorResponse> next_response() {
    auto response = responses.recv_timeout(kPatience);
    if (!response) return std::nullopt;
    return *response;
  }

  // Invalid until `start`, and again once `finished` has taken the result. Tests that call `run`
  // on their own thread leave it invalid throughout.
  std::future<KyResult<void>> thread;
};

TEST(SensorThreadTest, CycleSleepFillsTheCycleButNeverBelowTwoMilliseconds) {
  const std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> cases[] = {
      {0ms, 10ms},   {3ms, 7ms},    {7900us, 2100us}, {8ms, 2ms},
      {8500us, 2ms}, {9999us, 2ms}, {10ms, 0ms},      {12ms, 0ms},
  };
  for (const auto& [elapsed, sleep] : cases)
    EXPECT_EQ(cycle_sleep(elapsed), sleep) << elapsed.count();
}

TEST(SensorThreadTest, SetUpSampleStopAndCloseByteForByte) {
  ThreadRig h;
  h.start();
  // Sent without waiting for set-up: the message stays in the channel until the thread reaches its
  // main loop.
  h.messages.send(command_message(Command::StartSampling{{{.serial_number = "JQ-MEV-00003",
                                                           .sample_period_us = 1000,
                                                           .device_mode = std::nullopt,
                                                           .analog_out_channel = std::nullopt}}}));
  // The acknowledgement comes before the start report, so the two responses must be read in this
  // order.
  EXPECT_EQ(h.next_response(), SensorResponse{SensorResponse::Ack{}});
  const auto started = h.next_response();
  ASSERT_TRUE(started);
  const auto& report = std::get<SensorResponse::StartedOnFrame>(started->value);
  EXPECT_EQ(report.sample_period_us, 1000u);
  ASSERT_TRUE(report.sof_start_frame);
  // The simulated sensor's text samples count up from 0, so the values "0\n", "1\n" and "2\n" show
  // that the first samples after the start arrive complete and in order.
  for (int i = 0; i < 3; ++i) {
    const auto data = h.next_event<protocol::OkEvent::TimeSeriesData>();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->serial_number, "JQ-MEV-00003");
    EXPECT_EQ(data->samples.at(0).channel, 0);
    const std::string value = fmt::format("{}\n", i);
    EXPECT_EQ(data->samples.at(0).values, std::vector<std::uint8_t>(value.begin(), value.end()));
  }
  h.messages.send(command_message(Command::StopSampling{}));
  h.messages.send(command_message(Command::CloseDevices{}));
  // Waiting for the thread to end also makes the transcript below final.
  EXPECT_TRUE(h.finished());
  EXPECT_FALSE(h.sensor.running);

  const auto lines = h.device->received_lines();
  // The start frame is agreed at run time, so the expected line is built from the reported frame;
  // this also proves that the client was told the same frame the sensor was.
  const std::string start_line = fmt::format(">in/sampler/start {}\n", *report.sof_start_frame);
  EXPECT_EQ(lines, concat({kIdentity,
                           kIdentity,
                           kIdentity,
                           {">in/sampler/stop\n", "?dev/usbsync\n"},  // set-up
                           {">in/sampler/setinterval 1000\n", ">in/sampler/prepare\n",
                            "?dev/usbsync\n", start_line},            // start
                           {">in/sampler/stop\n", "?dev/usbsync\n"},  // stop
                           {"?dev/usbsync\n"}}));                     // close
}

// Whatever follows a close in the thread's channel, however many messages
// stand between, the thread handles it before it ends, and a sensor whose
// thread has ended does not sample: a start behind the close is undone by the
// stop or close behind it, or else by the thread's own close as it ends (a
// restart, which reboots the sensor, ends its sampling without one).
TEST(SensorThreadTest, ASensorWhoseThreadEndsIsNotLeftSampling) {
  const SensorMessage start =
      command_message(Command::StartSampling{{{.serial_number = "JQ-MEV-00003",
                                               .sample_period_us = 1000,
                                               .device_mode = std::nullopt,
                                               .analog_out_channel = std::nullopt}}});
  const SensorMessage probe{SensorMessage::StatusCheck{}};
  const SensorMessage stop = command_message(Command::StopSampling{});
  const SensorMessage close = command_message(Command::CloseDevice{"JQ-MEV-00003"});
  const SensorMessage close_all = command_message(Command::CloseDevices{});
  // With this many probes behind the start, the final stop or close lies more than
  // kCommandsPerCycle messages deep in the channel, so handling just one batch of that size after
  // the first close would miss it.
  const std::vector<SensorMessage> probes(kCommandsPerCycle, probe);
  struct Case {
    const char* name;
    std::vector<SensorMessage> messages;
    std::size_t answers;    // of the probes
    bool stop_sent = true;  // false: the sensor's restart ends its sampling
  };
  const std::vector<Case> cases = {
      {"close, start, close", {close, start, close}, 0},
      {"close, start, probes, close", concat_messages({{close_all, start}, probes, {close}}),
       kCommandsPerCycle},
      {"close, start, probes, stop", concat_messages({{close, start}, probes, {stop}}),
       kCommandsPerCycle},
      {"close, start", {close_all, start}, 0},
      {"start, close, start, probes", concat_messages({{start, close, start}, probes}),
       kCommandsPerCycle},
      {"start, restart",
       {start, command_message(Command::RestartDevice{"JQ-MEV-00003"})},
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh rig, so transcripts, responses and the start generation do not mix
    // between cases.
    ThreadRig h;
    // All of it waits in the channel before the first cycle takes any.
    for (const SensorMessage& message : c.messages) h.messages.send(message);
    h.start();
    EXPECT_TRUE(h.finished());
    EXPECT_FALSE(h.sensor.running);
    // Counts plain acknowledgements only; a start report is a different response and is left out.
    // The thread has ended, so a non-blocking receive sees everything it sent.
    std::size_t answers = 0;
    while (auto response = h.responses.try_recv())
      answers += *response == SensorResponse{SensorResponse::Ack{}};
    const std::size_t starts = std::count_if(c.messages.begin(), c.messages.end(),
                                             [&](const SensorMessage& m) { return m == start; });
    // In "start, close, start, probes" this means kCommandsPerCycle + 2: one acknowledgement per
    // probe and one for each of the two starts, including the start behind the close.
    EXPECT_EQ(answers, c.answers + starts);  // each start acknowledged
    // An empty queue shows that no message was left behind when the thread ended.
    EXPECT_EQ(h.messages.queued(), 0u);
    h.clock.advance(1s);  // past any start frame or reboot
    EXPECT_TRUE(h.device->on_bus(h.clock.now()));
    EXPECT_FALSE(h.device->sampling(h.clock.now()));
    const auto lines = h.device->received_lines();
    // Searches from the end for the last line that started or stopped the sampler. In the restart
    // case it is the start line, since the reboot ends sampling without a stop; in the others it
    // must be a stop.
    const auto last_sampler_line = std::find_if(lines.rbegin(), lines.rend(), [](const auto& l) {
      return l.starts_with(">in/sampler/start") || l == ">in/sampler/stop\n";
    });
    // Guards the dereference below, which would be undefined at `rend`.
    ASSERT_NE(last_sampler_line, lines.rend());
    EXPECT_EQ(*last_sampler_line == ">in/sampler/stop\n", c.stop_sent) << *last_sampler_line;
  }
}

// Two samples per frame arrive as four bytes: sample 0 as 0, 0 and sample 1 as 1, 0, low byte
// first. They reach the client as the binary event type, not the text one.
TEST(SensorThreadTest, BinaryFramesReachTheClients) {
  sim::KySimConfig config = ThreadRig::sim_config();
  config.sample_format = sim::KySampleFormat::Binary;
  config.samples_per_frame = 2;
  ThreadRig h(config);
  h.start();
  h.messages.send(command_message(Command::StartSampling{{{.serial_number = "JQ-MEV-00003",
                                                           .sample_period_us = 1000,
                                                           .device_mode = std::nullopt,
                                                           .analog_out_channel = std::nullopt}}}));
  const auto data = h.next_event<protocol::OkEvent::BinTimeSeriesData>();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->samples.at(0).bytes, (std::vector<std::uint8_t>{0, 0, 1, 0}));
  h.messages = {};  // the back end lets go: the thread closes the sensor and ends
  EXPECT_TRUE(h.finished());
  // No stop was sent by the test, so the last three lines come from the thread's own ending: the
  // stop with its sync reading, then the sync reading of the close.
  const auto lines = h.device->received_lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{">in/sampler/stop\n", "?dev/usbsync\n", "?dev/usbsync\n"}));
}

// kErrorLimit is 7 and the sensor closes on more than that, so the eighth unreadable sample ends
// the thread. The test sends no stop or close; `finished` returning is itself part of the check.
TEST(SensorThreadTest, TheEighthErrorClosesTheSensor) {
  sim::KySimConfig config = ThreadRig::sim_config();
  config.text_sample = [](std::uint64_t) { return std::string("+1\n"); };  // too short
  ThreadRig h(config);
  // Installed before the thread starts, so that no early error line is missed.
  log::ScopedCapture capture;
  h.start();
  h.messages.send(command_message(Command::StartSampling{{{.serial_number = "JQ-MEV-00003",
                                                           .sample_period_us = 1000,
                                                           .device_mode = std::nullopt,
                                                           .analog_out_channel = std::nullopt}}}));
  EXPECT_TRUE(h.finished());
  EXPECT_FALSE(h.sensor.running);
  const auto errors = capture->messages(log::Level::Error);
  const auto read_failures = std::count_if(errors.begin(), errors.end(), [](const auto& m) {
    return m.starts_with("Read-samples for KySensor (JQ-MEV-00003) failed");
  });
  EXPECT_EQ(read_failures, 8);
  // The limit message must be the last error logged, so the closing that follows it adds no
  // further error.
  EXPECT_EQ(errors.back(), "KySensor (JQ-MEV-00003) too many errors! (errors = 8)");
  const auto lines = h.device->received_lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{">in/sampler/stop\n", "?dev/usbsync\n", "?dev/usbsync\n"}));
}

TEST(SensorThreadTest, AStoppedStimulatorIsNotPolled) {
  shared::reset_settings_for_tests();
  shared::TavoSettings settings;
  settings.fw_updates = false;
  ASSERT_TRUE(shared::store_settings(settings));
  sim::KySimConfig config;
  config.product_code = "JQ-MAF";
  config.serial_number = "JQ-MAF-00005";
  config.stimulator = sim::KyStimulatorConfig{};
  {
    // The inner scope destroys the rig, and with it the sensor thread, before the process-wide
    // settings are reset below; the thread therefore never runs under the reset settings.
    ThreadRig h(config);
    h.start();
    h.messages.send(command_message(Command::StartSampling{
        {{.serial_number = "JQ-MAF-00005",
          .sample_period_us = 1000,
          .device_mode = std::nullopt,
          .analog_out_channel = protocol::StartAnalogOutChannel{.channel = 1,
                                                                .sampler_interval = 1000,
                                                                .samples = {1, 2, 3},
                                                                .gain_id = 0,
                                                                .samples_generation = 1}}}}));
    EXPECT_EQ(h.next_response(), SensorResponse{SensorResponse::Ack{}});
    ASSERT_TRUE(h.next_response());  // the start report
    h.messages.send(command_message(Command::StopSampling{}));
    // Two passes are needed because records with `sampling` false may precede the start. The first
    // pass skips those and stops at a true record; only then does a false record prove the stop
    // was carried out.
    for (const bool sampling : {true, false}) {  // the start's last record, then the stop's
      while (true) {
        const auto record = h.next_event<protocol::DeviceInfo>();
        ASSERT_TRUE(record);
        if (record->sampling == sampling) break;
      }
    }
    const auto stopped_at = h.clock.now();
    // The start may already have uploaded samples, so the test compares with this count and not
    // with zero.
    const std::size_t uploads = h.device->stimulator()->uploads().size();
    // Thirty cycles of the idle loop on the sensor's clock.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The sensor thread moves the simulated clock forward, so this thread only yields until 300
    // ms, or thirty 10 ms cycles, have passed there. The real-time deadline ends the wait if that
    // clock stops moving.
    while (h.clock.now() - stopped_at < 300ms && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(h.device->stimulator()->uploads().size(), uploads);
    h.messages.send(command_message(Command::CloseDevices{}));
    EXPECT_TRUE(h.finished());
  }
  shared::reset_settings_for_tests();
}

// The 19,998 bytes behind the noise make 1,999 whole 10-byte lines and 8 bytes of the next, so the
// false header's end lands 8 bytes into a line. The reader must notice this and recover the lines
// it had taken as the header's payload.
TEST(SensorThreadTest, LineNoiseCostsALineAndOneErrorNotTheStream) {
  sim::KySimConfig config = ThreadRig::sim_config();
  // Lines of 10 bytes: the noise header's announced end (20,006 bytes from its
  // '~', 19,998 behind its noise) falls inside a line, where no sensor's unit
  // starts. (A header whose end falls on a line start is taken as the stream's
  // framing takes it, and costs its length: the reader's own tests hold that.)
  config.text_sample = [](std::uint64_t index) { return fmt::format("+0,{:06}\n", index); };
  ThreadRig h(config);
  log::ScopedCapture capture;
  h.start();
  h.messages.send(command_message(Command::StartSampling{{{.serial_number = "JQ-MEV-00003",
                                                           .sample_period_us = 1000,
                                                           .device_mode = std::nullopt,
                                                           .analog_out_channel = std::nullopt}}}));
  EXPECT_EQ(h.next_response(), SensorResponse{SensorResponse::Ack{}});
  ASSERT_TRUE(h.next_response());
  // Noise at a frame boundary that reads as a header of 10000 samples.
  h.device->inject(sim::concat({sim::bin_header(10000), {'x', 'y'}}), h.clock.now() + 20ms);

  // The sensor thread runs ahead on its own clock: collect until the error
  // came and half a second of samples after it (or a minute without it).
  std::set<int> samples;
  std::vector<std::string> errors;
  int last_before_error = 0;
  // Sample indices serve as the time scale: at 1000 us per sample, 500 indices are half a second
  // and 60,000 are a minute. A second error would move the mark, so samples are always collected
  // for half a second past the latest one.
  const auto collected = [&] {
    if (samples.empty()) return false;
    if (errors.empty()) return *samples.rbegin() >= 60000;
    return *samples.rbegin() >= last_before_error + 500;
  };
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!collected() && std::chrono::steady_clock::now() < deadline) {
    auto event = h.events.recv_timeout(100ms);
    if (!event || !event->ok_event()) continue;
    const auto& value = event->ok_event()->value;
    if (const auto* data = std::get_if<protocol::OkEvent::TimeSeriesData>(&value)) {
      const auto& bytes = data->samples.at(0).values;
      // `stoi` reads base 10 by default, so the leading zeros do not turn the index into an octal
      // number.
      samples.insert(std::stoi(std::string(bytes.begin(), bytes.end())));
    } else if (const auto* info = std::get_if<protocol::DeviceInfo>(&value)) {
      // Ordinary device records carry no error and are not counted.
      if (!info->error) continue;
      errors.push_back(*info->error);
      last_before_error = samples.empty() ? 0 : *samples.rbegin();
    }
  }
  ASSERT_TRUE(collected());
  // Length of the index range less the distinct samples seen: indices 0 to 999 without 400 give
  // 999 - 0 + 1 - 999 = 1. Samples before the first one received are not counted as missing.
  const int missing = *samples.rbegin() - *samples.begin() + 1 - static_cast<int>(samples.size());
  EXPECT_LE(missing, 1);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "KySensorSampleError(\"KySensor (JQ-MEV-00003) lost the frame boundary "
                        "in its data\")"}));
  h.messages = {};
  EXPECT_TRUE(h.finished());
}

// `run` is called on the test's own thread with no message queued, so it can only return because
// the failed set-up ends it. The refused stop is sent once and followed directly by the restart;
// `run` still reports success and the restart is counted once.
TEST(SensorThreadTest, ASetUpFailureRestartsOnceWithoutACycle) {
  ThreadRig h;
  h.device->set_reply(">in/sampler/stop\n", {"^unknown command\n"});
  EXPECT_TRUE(run(h.sensor));
  EXPECT_FALSE(h.sensor.running);
  EXPECT_EQ(
      h.device->received_lines(),
      concat({kIdentity, kIdentity, kIdentity, {">in/sampler/stop\n", ">dev/restart\n", "*q\n"}}));
  EXPECT_EQ(transport::device_labels::restart_count("JQ-MEV", "JQ-MEV-00003"), 1u);
}

// The type query gets no reply at all, and the boot loader query that follows gets one that cannot
// be parsed. The error then comes back from `run`, and no device record reaches the clients.
TEST(SensorThreadTest, AnUnidentifiedSensorEndsTheThreadWithTheError) {
  ThreadRig h;
  h.device->set_reply("?dev/type\n", {});
  h.device->set_reply("*t\n", {"=x\n"});
  const auto result = run(h.sensor);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "KySensorDeviceError(BootLoaderResponse(\"Invalid boot loader response\"))");
  EXPECT_TRUE(h.device_records().empty());
  // This path ends without the close that other tests check, so the test clears the flag itself
  // before the rig is destroyed.
  h.sensor.running = false;
}

TEST(SensorThreadTest, ARecentlyUpdatedSensorIsBlockedUntilClosed) {
  ThreadRig h;
  // Stamps an update before the thread starts, so the sensor finds a recent one as soon as it is
  // identified.
  ASSERT_TRUE(transport::device_labels::firmware_update_started("JQ-MEV", "JQ-MEV-00003"));
  h.start();
  const std::string blocked =
      "Firmware update blocked. Please wait 10 seconds, then replug your sensor.";
  // Reading the record twice shows that the blocked state is announced repeatedly, not just once.
  for (int i = 0; i < 2; ++i) {
    const auto record = h.next_event<protocol::DeviceInfo>();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->error, blocked);
    EXPECT_FALSE(record->firmware_update_required);
  }
  // While blocked, a status check is still acknowledged and an information request still answered.
  // The restart, the start and the close naming another serial number must not end the wait.
  h.messages.send(SensorMessage{SensorMessage::StatusCheck{}});
  h.messages.send(SensorMessage{SensorMessage::Restart{}});
  h.messages.send(command_message(Command::StartSampling{{}}));
  h.messages.send(command_message(Command::CloseDevice{"JQ-MEV-00099"}));
  h.messages.send(command_message(Command::DevicesInfo{}));
  EXPECT_EQ(h.next_response(), SensorResponse{SensorResponse::Ack{}});
  EXPECT_EQ(h.next_event<protocol::DeviceInfo>()->error, blocked);
  h.messages.send(command_message(Command::CloseDevice{"JQ-MEV-00003"}));
  EXPECT_TRUE(h.finished());
  EXPECT_FALSE(h.sensor.running);
  // A single identification and nothing more: neither the restart, the start nor the final close
  // sent the sensor a line.
  EXPECT_EQ(h.device->received_lines(), concat({kIdentity}));
}

TEST(SensorThreadTest, AnUpdateWaitsForTheUsersCommand) {
  shared::reset_settings_for_tests();
  shared::TavoSettings settings;
  settings.test_fw_updates = true;
  ASSERT_TRUE(shared::store_settings(settings));
  {
    ThreadRig h;
    h.start();
    // The records must come in this order: consent required, updating, then neither. The command
    // is sent only after the first, so the update cannot have begun without it.
    const auto asking = h.next_event<protocol::DeviceInfo>();
    ASSERT_TRUE(asking);
    EXPECT_TRUE(asking->firmware_update_required);
    h.messages.send(command_message(Command::UpdateFirmware{}));
    const auto updating = h.next_event<protocol::DeviceInfo>();
    ASSERT_TRUE(updating);
    EXPECT_TRUE(updating->firmware_updating);
    const auto updated = h.next_event<protocol::DeviceInfo>();
    ASSERT_TRUE(updated);
    EXPECT_FALSE(updated->firmware_updating);
    EXPECT_FALSE(updated->firmware_update_required);
    h.messages.send(command_message(Command::CloseDevices{}));
    EXPECT_TRUE(h.finished());
    EXPECT_EQ(
        h.device->received_lines(),
        concat(
            {kIdentity, kIdentity, {">in/sampler/stop\n", "?dev/usbsync\n"}, {"?dev/usbsync\n"}}));
  }
  {
    ThreadRig h;
    h.start();
    // Waiting for the asking record makes sure the channel closes during the wait for consent, not
    // before it.
    ASSERT_TRUE(h.next_event<protocol::DeviceInfo>());
    h.messages = {};  // closed while waiting: nothing more happens
    EXPECT_TRUE(h.finished());
    EXPECT_EQ(h.device->received_lines(), kIdentity);
    h.sensor.running = false;
  }
  // The settings are shared by the whole process; leaving the test value in place would make later
  // tests ask for updates too.
  shared::reset_settings_for_tests();
}

}  // namespace
}  // namespace tavo::sensors::ky::driver
