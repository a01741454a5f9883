// The back end's messages to a Ky sensor and the sampling start, byte for byte
// against the simulated sensor.
#include "sensors/ky/driver/sensor_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "backend/time_sync.h"
#include "sensors/ky/driver/device_comms.h"
#include "sensors/ky/driver/device_types.h"
#include "sensors/ky/driver/sample_lines.h"
#include "sensors/ky/protocol/decimal.h"
#include "sim/ky_harness.h"
#include "transport/device_labels.h"
#include "util/log.h"

namespace tavo::sensors::ky::driver {
namespace {

using namespace std::chrono_literals;
using protocol::Command;
using transport::SensorMessage;
using transport::SensorResponse;

using sim::command_message;

// Leaves every field but the serial number and the sample period at its default, so a test adds
// just the gains or the analogue output it is about. The default period of 1000 us is one sample
// per millisecond.
protocol::SensorStartCommand start_for(std::string serial, std::uint32_t period_us = 1000) {
  protocol::SensorStartCommand start;
  start.serial_number = std::move(serial);
  start.sample_period_us = period_us;
  return start;
}

// Without `ac_coupling` the start sends a setgainid line for the channel and no setaccoupling
// line; the first test relies on this with channel 2.
protocol::ChannelMode mode(std::uint8_t channel, std::string gain_id,
                           std::optional<std::string> ac_coupling = std::nullopt) {
  protocol::ChannelMode m;
  m.channel = channel;
  m.gain_id = std::move(gain_id);
  m.ac_coupling = std::move(ac_coupling);
  return m;
}

// Cuts the prefix and the closing newline off the line, so ">in/sampler/start 270\n" gives 270.
// The parsed number is used unchecked: pass only the start line of a sensor that starts on a
// frame, since a line without a number has nothing to parse.
std::uint16_t frame_of_start_line(const std::string& line) {
  const std::string_view prefix = ">in/sampler/start ";
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  return *wire::parse_decimal<std::uint16_t>(
      std::string_view(line).substr(prefix.size(), line.size() - prefix.size() - 1));
}

// A stimulator-less sensor that starts on an agreed frame, expected alone in
// the barrier's current generation.
struct AgreedStart : sim::KyHarness {
  // The serial number is always the product plus "-00003", and the start command of a test must
  // name exactly that one. As the generation expects no other sensor, the barrier can complete on
  // the test's own thread.
  explicit AgreedStart(std::string product = "JQ-MEV")
      : sim::KyHarness(sim::KySensorSim::make(product, product + "-00003")) {
    // The restart counts sit behind free functions and not in the harness, so they would carry
    // over from one test to the next without this reset.
    transport::device_labels::reset_for_tests();
    // These tests call the command functions without going through `run`, which otherwise picks
    // the device type, so it has to be set by hand.
    sensor.device_type = device_type_for_product(product);
    const std::vector<std::string> ids{product + "-00003"};
    EXPECT_TRUE(sensor.sof_barrier.start_generation(ids));
  }
};

TEST(SensorCommandsTest, StartStopAndRestartByteForByte) {
  AgreedStart h;
  protocol::SensorStartCommand start = start_for("JQ-MEV-00003", 2000);
  start.device_mode = std::vector<protocol::ChannelMode>{mode(1, "G5", "on"), mode(2, "G1")};
  // The command lists another sensor first: the handler has to find its entry by serial number,
  // not by position. Had it taken the first entry, the interval line below would read 1000 instead
  // of 2000.
  h.messages.send(command_message(Command::StartSampling{{start_for("KY-WOK-00001"), start}}));
  ASSERT_TRUE(handle_command(h.sensor));

  const auto lines = h.device->received_lines();
  // Seven lines are known in advance; the eighth carries a frame number worked out from the
  // counter reading, so it is taken apart separately below.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1),
            (std::vector<std::string>{"?dev/usbsync\n", ">in/sampler/setinterval 2000\n",
                                      ">in/cha1/setgainid G5\n", ">in/cha1/setaccoupling on\n",
                                      ">in/cha2/setgainid G1\n", ">in/sampler/prepare\n",
                                      "?dev/usbsync\n"}));
  const std::uint16_t frame = frame_of_start_line(lines.back());
  EXPECT_EQ(h.sensor.sof_start_frame, frame);
  EXPECT_TRUE(h.sensor.sampling_start);
  EXPECT_EQ(h.sensor.sample_period_us, 2000u);
  EXPECT_EQ(h.device->gain_ids(), (std::map<std::uint8_t, std::string>{{1, "G5"}, {2, "G1"}}));
  EXPECT_EQ(h.responses.try_recv(), SensorResponse{SensorResponse::Ack{}});
  const auto records = h.device_records();
  ASSERT_EQ(records.size(), 5u);  // interval, two gains, one coupling, the start
  EXPECT_TRUE(records.back().sampling);

  // The sensor starts on that frame and announces it.
  const auto start_at = h.device->config().hub->next_frame_start(frame, h.clock.now());
  // The manual clock moves only when told to. Advancing by the difference puts it exactly at the
  // beginning of the agreed frame, the first instant at which the simulated sensor must be
  // sampling.
  h.clock.advance(start_at - h.clock.now());
  EXPECT_TRUE(h.device->sampling(h.clock.now()));

  h.messages.send(command_message(Command::StopSampling{}));
  h.messages.send(command_message(Command::StopSampling{}));  // idle by now: nothing
  h.messages.send(command_message(Command::RestartDevice{"JQ-MEV-00003"}));
  h.messages.send(SensorMessage{SensorMessage::Restart{}});
  // RestartDevice already clears `running`, yet the Restart behind it is still handled in this
  // call. It must neither send the restart lines again nor raise the count, hence one
  // ">dev/restart" below and a count of 1.
  ASSERT_TRUE(handle_command(h.sensor));
  const auto after = h.device->received_lines();
  // The simulated sensor keeps every line it has received, so the first 8, which belong to the
  // start, are skipped.
  EXPECT_EQ(
      std::vector<std::string>(after.begin() + 8, after.end()),
      (std::vector<std::string>{">in/sampler/stop\n", "?dev/usbsync\n", ">dev/restart\n", "*q\n"}));
  EXPECT_FALSE(h.sensor.sampling_start);
  EXPECT_FALSE(h.sensor.running);
  EXPECT_EQ(transport::device_labels::restart_count("JQ-MEV", "JQ-MEV-00003"), 1u);
  EXPECT_FALSE(h.device->sampling(h.clock.now()));
}

// The reading is frame 2046 and the fallback adds 5. That makes 2051, which wraps at the 2048
// values of the 11-bit USB frame number and gives 3. Without the wrap the sensor would be told a
// frame that never comes.
TEST(SensorCommandsTest, WithoutAnAgreedFrameTheStartIsFiveFramesAfterAFreshReading) {
  struct Case {
    std::string name;
    std::function<void(device_sync::UsbSofBarrier&)> prepare;
  };
  // Both ways in which the barrier can fail to agree on a frame must end in the same fallback,
  // with the start itself still succeeding.
  const Case cases[] = {
      {"Aborted", [](device_sync::UsbSofBarrier&) {}},  // not expected in the generation
      {"LockPoisoned", [](device_sync::UsbSofBarrier& b) { b.mark_broken_for_tests(); }},
  };
  for (const auto& c : cases) {
    sim::KyHarness h(sim::KySensorSim::make("JQ-MEV", "JQ-MEV-00003"));
    h.sensor.device_type = device_type_for_product("JQ-MEV");
    c.prepare(h.sensor.sof_barrier);
    h.device->set_reply("?dev/usbsync\n", {"=2046, 5000\n"});
    log::ScopedCapture capture;
    ASSERT_TRUE(start_sampling(h.sensor, start_for("JQ-MEV-00003"))) << c.name;
    const auto lines = h.device->received_lines();
    EXPECT_EQ(lines.back(), ">in/sampler/start 3\n") << c.name;
    // A start that gets its frame from the barrier reads the counter twice, as the byte-for-byte
    // test shows. The third inquiry is the fresh reading of the fallback: the earlier ones are out
    // of date once the barrier has been waited for.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "?dev/usbsync\n"), 3) << c.name;
    const auto warnings = capture->messages(log::Level::Warn);
    // The text speaks of 5ms where the code counts five frames: a full-speed USB frame lasts one
    // millisecond.
    EXPECT_EQ(warnings.back(),
              "KySensor (JQ-MEV-00003) SOF sync failed, falling back to 5ms in the future");
  }
}

TEST(SensorCommandsTest, ATypeThatDoesNotStartOnAFrameStartsAtOnce) {
  AgreedStart h("KY-WOK");
  // An arbitrary earlier value, there to show that a start without a frame leaves the field as it
  // was.
  h.sensor.sof_start_frame = 9;
  ASSERT_TRUE(start_sampling(h.sensor, start_for("KY-WOK-00003")));
  EXPECT_EQ(h.device->received_lines().back(), ">in/sampler/start\n");
  EXPECT_EQ(h.sensor.sof_start_frame, 9);
}

// Makes the prepare time visible through the frame number of the start line. With the counter
// fixed at 100, a reply of 150000 us gives 100 + 150 + 20 = 270, the assumed 160000 us gives 280,
// and the override of 300000 us gives 420.
TEST(SensorCommandsTest, TheSamplerPrepareTime) {
  // A type that starts on a frame, with or without the prepare override.
  struct FrameType : KyDeviceType {
    explicit FrameType(std::optional<std::uint32_t> o) : override_us(o) {}
    bool starts_at_sof() const override { return true; }
    std::optional<std::uint32_t> sampler_prepare_override() const override { return override_us; }
    std::optional<std::uint32_t> override_us;
  };
  struct Case {
    std::string product;
    std::vector<std::string> reply;
    std::uint32_t expected;
  };
  // Blanks around the number are accepted. A stray letter, a minus sign, a missing number and
  // 4294967296, one more than 32 bits can hold, all fall back to 160000. The last two rows show
  // that the override replaces only a readable reply: without a number even KY-MEV gets 160000.
  const Case cases[] = {
      {"KY-WOK", {"<OK 150000\n"}, 150000},     {"KY-WOK", {"<OK  150000 \n"}, 150000},
      {"KY-WOK", {"<OK 15x\n"}, 160000},        {"KY-WOK", {"<OK -5\n"}, 160000},
      {"KY-WOK", {"<OK 4294967296\n"}, 160000}, {"KY-WOK", {"<OK\n"}, 160000},
      {"KY-MEV", {"<OK 150000\n"}, 300000},     {"KY-MEV", {"<OK\n"}, 160000},
  };
  for (const auto& c : cases) {
    AgreedStart h(c.product);
    h.device->set_reply(">in/sampler/prepare\n", c.reply);
    h.device->set_reply("?dev/usbsync\n", {"=100, 5000\n"});
    // KY-WOK's own type starts at once and sends no frame number to check, so a type that starts
    // on a frame stands in for it. It keeps the override of the real type, which is what tells the
    // two products apart here.
    h.sensor.device_type =
        std::make_unique<FrameType>(device_type_for_product(c.product)->sampler_prepare_override());
    ASSERT_TRUE(start_sampling(h.sensor, start_for(c.product + "-00003")));
    // Alone in its generation the sensor starts at the reading's frame + the
    // prepare time in whole milliseconds + 20.
    EXPECT_EQ(h.device->received_lines().back(),
              fmt::format(">in/sampler/start {}\n", 100 + c.expected / 1000 + 20))
        << c.product << " " << c.reply[0];
  }
}

// The two numbers are split at the comma. A blank after the comma, a plus sign and a further field
// are tolerated, but a blank before the comma is an invalid digit. 70000 fails because the frame
// counter is read as 16 bits, whose largest value is 65535, and a lone number is an unexpected
// response rather than a parse error.
TEST(SensorCommandsTest, UsbSyncAnswers) {
  struct Case {
    std::string answer;
    std::optional<std::pair<std::uint16_t, std::uint64_t>> reading;
    std::string error;
  };
  const Case cases[] = {
      {"=1234, 56789\n", std::pair{std::uint16_t{1234}, std::uint64_t{56789}}, ""},
      {"=1234,56789\n", std::pair{std::uint16_t{1234}, std::uint64_t{56789}}, ""},
      {"=+7,8,9\n", std::pair{std::uint16_t{7}, std::uint64_t{8}}, ""},
      {"=1234 ,56789\n", std::nullopt,
       "SensorDataParseIntError(\"invalid digit found in string\")"},
      {"=70000,5\n", std::nullopt,
       "SensorDataParseIntError(\"number too large to fit in target type\")"},
      {"=1234\n", std::nullopt,
       "KySensorDeviceError(InquiryResponse(\"KySensor (KY-WOK-00012) unexpected '?dev/usbsync' "
       "response: [\\\"1234\\\"]\"))"},
  };
  for (const auto& c : cases) {
    sim::KyHarness h;
    h.device->set_reply("?dev/usbsync\n", {c.answer});
    // Taken before the call because the reading must carry the instant before the inquiry, not the
    // one at which the answer arrived.
    const auto before = h.clock.now();
    const auto reading = usb_sync(h.sensor);
    if (c.reading) {
      ASSERT_TRUE(reading) << c.answer;
      EXPECT_EQ(reading->sof_count, c.reading->first);
      EXPECT_EQ(reading->uptime_us, c.reading->second);
      EXPECT_EQ(reading->usbsync_at, before);
      EXPECT_EQ(reading->elapsed_us, 2000u);  // one 2 ms poll of the exchange
    } else {
      ASSERT_FALSE(reading) << c.answer;
      EXPECT_EQ(reading.error().to_string(), c.error);
    }
    h.sensor.running = false;
  }
}

// Each of these characters could end a command line early or cut it short; the first case would
// smuggle a whole ">dev/restart" into a gain id. In the third case channel 1 is valid and only
// channel 2 is not, so the empty list of received lines proves that all channels are checked
// before the first one is sent.
TEST(SensorCommandsTest, TextsThatWouldBreakTheCommandLineAreRefused) {
  const std::vector<protocol::ChannelMode> modes[] = {
      {mode(1, "G1\n>dev/restart")},
      {mode(1, "G1", "on\r")},
      {mode(1, "G1"), mode(2, std::string("G\0", 2))},
  };
  for (const auto& mode : modes) {
    AgreedStart h;
    protocol::SensorStartCommand start = start_for("JQ-MEV-00003");
    start.device_mode = mode;
    h.messages.send(command_message(Command::StartSampling{{start}}));
    // The call succeeds although the start was refused: a handler's error goes into the sensor's
    // record and its error count, and the thread carries on.
    ASSERT_TRUE(handle_command(h.sensor));
    EXPECT_TRUE(h.device->received_lines().empty());
    const auto records = h.device_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].error, "InvalidParameters");
    EXPECT_EQ(h.sensor.error_count, 1u);
    EXPECT_FALSE(h.sensor.sampling_start);
    h.sensor.running = false;
  }
}

TEST(SensorCommandsTest, OutputChannelsAreCheckedByTheDeviceAtTheStart) {
  sim::KySimConfig config;
  config.product_code = "JQ-MAF";
  config.serial_number = "JQ-MAF-00003";
  config.stimulator = sim::KyStimulatorConfig{};  // two outputs
  sim::KyHarness h(std::make_shared<sim::KySensorSim>(config));
  transport::device_labels::reset_for_tests();
  h.sensor.device_type = device_type_for_product("JQ-MAF");
  EXPECT_TRUE(h.sensor.sof_barrier.start_generation(std::vector<std::string>{"JQ-MAF-00003"}));
  // "?out/nachans" went unanswered at set-up: the description counts none.
  protocol::DeviceStaticInfo info;
  // The description says zero outputs while the simulated device has two. A start that trusted the
  // description would refuse output 2 as well, so the two starts below show that the device's own
  // answer decides.
  info.out_analog_status = protocol::AnalogOutStatus{.num_channels = 0, .channels = {}};
  h.sensor.sensor_info.device_static_info = info;

  // Samples for an output that is not playing are dropped, not held against the sensor.
  log::ScopedCapture capture;
  // Eight of these and the Stimulate after them make nine messages, below the limit of 16 per
  // cycle, so the single call below handles them all.
  for (int i = 0; i < 8; ++i)
    h.messages.send(command_message(Command::AnalogOutSamples{"JQ-MAF-00003", 3, {1, 2}, 1}));
  h.messages.send(command_message(Command::Stimulate{"JQ-MAF-00003", 0, {1, 2}, 1}));
  ASSERT_TRUE(handle_command(h.sensor));
  EXPECT_EQ(h.sensor.error_count, 0u);
  EXPECT_TRUE(h.device_records().empty());

  // The start asks the device: output 3 of two is refused before any output is touched ...
  protocol::SensorStartCommand start = start_for("JQ-MAF-00003");
  start.analog_out_channel = protocol::StartAnalogOutChannel{
      .channel = 3, .sampler_interval = 1000, .samples = {}, .gain_id = 0, .samples_generation = 1};
  // Called directly and not through a message, so the error comes back as the result instead of
  // being recorded on the sensor.
  EXPECT_EQ(start_sampling(h.sensor, start), std::unexpected(BridgeError::InvalidParameters()));
  EXPECT_FALSE(h.device->stimulator()->enabled(1));
  EXPECT_FALSE(h.device->stimulator()->enabled(2));
  EXPECT_FALSE(h.sensor.sampling_start);
  // ... and output 2 starts.
  start.analog_out_channel->channel = 2;
  EXPECT_TRUE(start_sampling(h.sensor, start));
  EXPECT_TRUE(h.device->stimulator()->enabled(2));
  EXPECT_TRUE(h.sensor.sampling_start);
  h.sensor.running = false;
}

// Of these seven messages only StatusCheck gets an answer, and the commands that name another
// serial number are passed over. ConfigureDevice is the exception that leaves a trace: its mode is
// warned about even though the command is meant for a different sensor.
TEST(SensorCommandsTest, MessagesThatChangeNothing) {
  sim::KyHarness h;
  log::ScopedCapture capture;
  h.messages.send(command_message(Command::StartSampling{{start_for("KY-WOK-00099")}}));
  h.messages.send(command_message(Command::CloseDevice{"KY-WOK-00099"}));
  h.messages.send(command_message(Command::RestartDevice{"KY-WOK-00099"}));
  h.messages.send(command_message(Command::ConfigureDevice{"KY-WOK-00099", 500, "fast"}));
  h.messages.send(command_message(Command::TavoVersion{}));
  h.messages.send(command_message(Command::UpdateFirmware{}));
  h.messages.send(SensorMessage{SensorMessage::StatusCheck{}});
  ASSERT_TRUE(handle_command(h.sensor));
  EXPECT_TRUE(h.device->received_lines().empty());
  EXPECT_TRUE(h.sensor.running);
  EXPECT_EQ(h.responses.try_recv(), SensorResponse{SensorResponse::Ack{}});
  // A second answer would mean that one of the ignored commands had been acknowledged, and the
  // back end could take that for the Ack of a later command.
  EXPECT_FALSE(h.responses.try_recv());
  EXPECT_EQ(capture->messages(log::Level::Warn),
            (std::vector<std::string>{
                "Mode 'fast' ignored, for KySensor (KY-WOK-00012) serial KY-WOK-00099"}));
}

// Every sensor warns of every mode it is sent, whichever sensor the command
// names: a client repeating the command must not fill the log.
TEST(SensorCommandsTest, RepeatedModeWarningsAreLimitedPerWindowAndCounted) {
  sim::KyHarness h;
  log::ScopedCapture capture;
  const std::string warning =
      "Mode 'fast' ignored, for KySensor (KY-WOK-00012) serial KY-WOK-00099";
  // 25 messages are more than one call takes from a running sensor: the first call handles 16 and
  // the second the other 9, which is why the calls are repeated until the queue is empty.
  for (int i = 0; i < 25; ++i)
    h.messages.send(command_message(Command::ConfigureDevice{"KY-WOK-00099", 500, "fast"}));
  while (h.messages.queued() > 0) ASSERT_TRUE(handle_command(h.sensor));
  // The first 10 warnings are written and the other 15 are only counted.
  EXPECT_EQ(capture->messages(log::Level::Warn), std::vector<std::string>(10, warning));

  capture->clear();
  // Once the window has passed, the next warning first brings out the count of those held back,
  // then its own text. Without a further message the 15 would stay unreported.
  h.clock.advance(10s);
  h.messages.send(command_message(Command::ConfigureDevice{"KY-WOK-00099", 500, "fast"}));
  ASSERT_TRUE(handle_command(h.sensor));
  EXPECT_EQ(capture->messages(log::Level::Warn),
            (std::vector<std::string>{warning + " ... repeated 15 times", warning}));
}

// However many messages wait, a cycle of a running sensor handles a bounded
// number, so the samples are read between them; once a message has closed the
// sensor, the call handles everything left, as the thread ends after it.
TEST(SensorCommandsTest, ACycleHandlesABoundedNumberOfMessagesUntilTheSensorCloses) {
  sim::KyHarness h;
  // Takes the answers out as it counts them, so each count covers only the call just before it.
  const auto answers = [&] {
    std::size_t n = 0;
    while (h.responses.try_recv()) ++n;
    return n;
  };
  // 20 messages: the first call answers 16, the second the remaining 4, the third finds nothing to
  // do.
  for (std::size_t i = 0; i < kCommandsPerCycle + 4; ++i)
    h.messages.send(SensorMessage{SensorMessage::StatusCheck{}});
  // Starts as true so that the check below shows the call itself writing false for an open
  // channel.
  bool closed = true;
  ASSERT_TRUE(handle_command(h.sensor, &closed));
  EXPECT_FALSE(closed);
  EXPECT_EQ(answers(), kCommandsPerCycle);
  ASSERT_TRUE(handle_command(h.sensor));
  EXPECT_EQ(answers(), 4u);
  ASSERT_TRUE(handle_command(h.sensor));
  EXPECT_EQ(answers(), 0u);

  h.messages.send(command_message(Command::CloseDevices{}));
  // 32 status checks behind the close, twice what a running sensor would get through in one call.
  // All 32 must be answered, as no later cycle will come for them.
  for (std::size_t i = 0; i < 2 * kCommandsPerCycle; ++i)
    h.messages.send(SensorMessage{SensorMessage::StatusCheck{}});
  ASSERT_TRUE(handle_command(h.sensor));
  EXPECT_FALSE(h.sensor.running);
  EXPECT_EQ(answers(), 2 * kCommandsPerCycle);
  EXPECT_EQ(h.messages.queued(), 0u);
}

TEST(SensorCommandsTest, AFailedStatusCheckClosesTheSensorAfterASecondCheck) {
  sim::KyHarness h;
  // An empty list of replies leaves the inquiry unanswered, so every status check fails.
  h.device->set_reply("?dev/usbsync\n", {});
  h.messages.send(command_message(Command::CheckStatus{}));
  ASSERT_TRUE(handle_command(h.sensor));
  EXPECT_FALSE(h.sensor.running);
  // The failed check counts one error and then closes the sensor; closing checks the status again
  // and counts the second.
  EXPECT_EQ(h.sensor.error_count, 2u);
  const auto lines = h.device->received_lines();
  // Six inquiries for two checks: an unanswered inquiry is sent three times before it counts as
  // one error.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "?dev/usbsync\n"), 6);

  sim::KyHarness good;
  good.sensor.error_count = 5;
  good.messages.send(command_message(Command::CheckStatus{}));
  ASSERT_TRUE(handle_command(good.sensor));
  EXPECT_EQ(good.sensor.error_count, 0u);
  // A check that succeeds does more than clear the five errors set above: it also leaves a counter
  // reading on the sensor.
  EXPECT_TRUE(good.sensor.ky_sync);
  good.messages.send(command_message(Command::CloseDevices{}));
  ASSERT_TRUE(handle_command(good.sensor));
  EXPECT_FALSE(good.sensor.running);
}

// Two sensors of one start command on one root hub, each on its own thread.
TEST(SensorCommandsTest, TwoSensorsOnOneHubStartOnTheSameFrame) {
  util::ManualClock clock;
  device_sync::UsbSofBarrier barrier(clock);
  // One hub object means one frame counter for both devices; with a hub each, equal frame numbers
  // would not mean the same instant.
  auto hub = std::make_shared<sim::KyUsbHub>(sim::SimTime{}, 321);
  sim::KySimConfig a, b;
  a.product_code = b.product_code = "JQ-MEV";
  a.serial_number = "JQ-MEV-00001";
  b.serial_number = "JQ-MEV-00002";
  a.hub = b.hub = hub;
  b.prepare_us = 40000;  // the later-ready sensor sets the common frame
  b.reply_latency = 900us;
  sim::KySharedHarness first(std::make_shared<sim::KySensorSim>(a), 0, clock, barrier);
  sim::KySharedHarness second(std::make_shared<sim::KySensorSim>(b), 0, clock, barrier);
  for (auto* h : {&first, &second}) h->sensor.device_type = device_type_for_product("JQ-MEV");
  const std::vector<std::string> ids{"JQ-MEV-00001", "JQ-MEV-00002"};
  // The generation has to name both sensors before either thread reaches the barrier, otherwise a
  // sensor is not expected there and takes the fallback frame.
  ASSERT_TRUE(barrier.start_generation(ids));
  const Command::StartSampling start{{start_for("JQ-MEV-00001"), start_for("JQ-MEV-00002")}};
  first.messages.send(command_message(start));
  second.messages.send(command_message(start));

  // Each start waits in the barrier for the other sensor. Handled one after the other on a single
  // thread, the first would wait for a partner that cannot arrive.
  std::jthread other([&] { EXPECT_TRUE(handle_command(second.sensor)); });
  EXPECT_TRUE(handle_command(first.sensor));
  // Joined before the second device's lines are read, so that its start line has been sent by
  // then.
  other.join();
  const std::uint16_t frame = frame_of_start_line(first.device->received_lines().back());
  EXPECT_EQ(frame_of_start_line(second.device->received_lines().back()), frame);

  // Both sensors announce the start; their reports give one start instant.
  clock.advance(hub->next_frame_start(frame, clock.now()) - clock.now() + 1ms);
  std::vector<backend::StartTime> starts;
  for (auto* h : {&first, &second}) {
    // Reads until no more bytes arrive, so the whole announcement is buffered before the lines are
    // processed.
    while (device_comms::read_lines(h->sensor).value_or(0) > 0) {
    }
    ASSERT_TRUE(process_data_lines(h->sensor));
    // The Ack of the start command was queued first and has to be taken out before the report of
    // the start frame can be reached.
    EXPECT_EQ(h->responses.try_recv(), SensorResponse{SensorResponse::Ack{}});
    const auto report = h->responses.try_recv();
    ASSERT_TRUE(report);
    const auto& started = std::get<SensorResponse::StartedOnFrame>(report->value);
    EXPECT_EQ(started.sof_start_frame, frame);
    starts.push_back(*backend::start_time_from_response(*report, h->sensor.label()));
  }
  const auto offsets = backend::time_sync::start_time_offsets(starts, clock);
  ASSERT_EQ(offsets.size(), 2u);
  for (const auto& offset : offsets) {
    // Two sensors that started on the same frame have nothing to even out: no time offset, and no
    // samples to skip or pad.
    EXPECT_EQ(offset.offset_us, 0u) << offset.sensor_id;
    EXPECT_EQ(offset.samples_n, 0u);
    EXPECT_EQ(offset.pad_samples_n, 0u);
  }
  first.sensor.running = second.sensor.running = false;
}

}  // namespace
}  // namespace tavo::sensors::ky::driver
