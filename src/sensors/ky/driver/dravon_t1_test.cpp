// The stimulator's analogue output against the simulated stimulator: the
// output description, the channel set-up, uploads byte for byte, refill
// requests and the underflow warning.
#include "sensors/ky/driver/dravon_t1.h"

#include <gtest/gtest.h>

#include "protocol/client_event.h"
#include "sensors/ky/driver/device_comms.h"
#include "sensors/ky/driver/sample_lines.h"
#include "sensors/ky/driver/sensor_commands.h"
#include "sim/ky_harness.h"
#include "transport/device_labels.h"
#include "util/log.h"

namespace tavo::sensors::ky::driver {
namespace {

using namespace std::chrono_literals;
using protocol::BridgeError;
using protocol::StartAnalogOutChannel;

constexpr std::string_view kSerial = "JQ-MAF-00003";

// output() dereferences device->stimulator(), so config.stimulator has to be set here. The serial
// is the one that the expected log lines and refill events carry.
std::shared_ptr<sim::KySensorSim> stimulator(sim::KyStimulatorConfig output = {}) {
  sim::KySimConfig config;
  config.product_code = "JQ-MAF";
  config.serial_number = std::string(kSerial);
  config.stimulator = output;
  return std::make_shared<sim::KySensorSim>(config);
}

struct Stimulator : sim::KyHarness {
  // The device type is installed by hand once the harness base exists, so tests can call
  // DravonT1's methods without a detection step first.
  explicit Stimulator(sim::KyStimulatorConfig output = {}) : sim::KyHarness(stimulator(output)) {
    sensor.device_type = device_type_for_product("JQ-MAF");
  }
  // The reference cast throws std::bad_cast if the product row ever maps to another class, so a
  // wrong device type fails at once.
  DravonT1& type() { return dynamic_cast<DravonT1&>(*sensor.device_type); }
  sim::KyStimulatorSim& output() { return *device->stimulator(); }
  // The text lines written since `from`.
  std::vector<std::string> lines_since(std::size_t from) {
    // `from` is an earlier count of received lines and must not exceed the present count. A test
    // takes the count as a mark, acts, and then sees just the lines its action caused.
    const auto all = device->received_lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }
  // Drains the event queue: events of other kinds are thrown away, and a second call returns only
  // requests made since the first. An empty result after a fill therefore means that this fill
  // asked for nothing.
  std::vector<protocol::OkEvent::FillAnalogOutSamples> fill_requests() {
    std::vector<protocol::OkEvent::FillAnalogOutSamples> out;
    while (auto event = events.try_recv()) {
      if (const auto* ok = event->ok_event()) {
        if (const auto* fill = std::get_if<protocol::OkEvent::FillAnalogOutSamples>(&ok->value))
          out.push_back(*fill);
      }
    }
    return out;
  }
  // Events go to the sensor's own sender, whose receiving end is the queue that fill_requests()
  // drains.
  KyResult<void> fill() { return type().fill_analog_out(sensor, sensor.event_tx); }
};

// The gain is fixed at 2, which is where the "setgainid 2" of the set-up test comes from. The
// default interval of 1000 µs makes one sample last one millisecond, so sample counts below can be
// read as milliseconds.
StartAnalogOutChannel output_start(std::uint8_t channel, std::vector<std::int16_t> samples = {},
                                   std::uint32_t generation = 1, std::uint32_t interval = 1000) {
  return StartAnalogOutChannel{.channel = channel,
                               .sampler_interval = interval,
                               .samples = std::move(samples),
                               .gain_id = 2,
                               .samples_generation = generation};
}

// Steps of 7 make neighbouring samples differ, so a shifted or repeated chunk shows up. Long ramps
// wrap at 16 bits: sample 4681 is 32767 and sample 4682 becomes -32762. A negative `first`
// survives the unsigned sum because the cast back is modular: -100 is followed by -93.
std::vector<std::int16_t> ramp(std::size_t count, std::int16_t first = 0) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(first + i * 7);
  return out;
}

// An upload as the device must see it, assembled independently of the driver.
std::vector<std::uint8_t> expected_upload(std::uint8_t channel, std::int64_t placement,
                                          std::span<const std::int16_t> samples) {
  // For channel 1 the text has 26 bytes and the zero byte makes the prefix 27. Two count bytes and
  // eight placement bytes follow, so the samples start at byte 37.
  const std::string text = ">out/sampler/cha" + std::to_string(channel) + "/samples\n";
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  // The count is 16 bits wide with the low byte first: 250 samples give FA 00, and 300 would give
  // 2C 01.
  out.push_back(static_cast<std::uint8_t>(samples.size() % 256));
  out.push_back(static_cast<std::uint8_t>(samples.size() / 256));
  // The placement is written as 64 bits, low byte first. Going through unsigned turns -1 into
  // eight FF bytes.
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(placement) >> (8 * i)));
  for (const std::int16_t s : samples) {
    // The unsigned copy keeps the two's complement bits, so the shift is plain: -100 is FF9C and
    // goes out as 9C FF.
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// Mixes good, odd and absent replies to show that each inquiry stands alone: a bad one costs its
// own field, while the call succeeds and the other fields are filled. offset_time is set
// beforehand to show that fields outside the two output records are left as they were.
TEST(DravonT1Test, DescribesItsOutputs) {
  Stimulator h;
  h.device->set_reply("?out/cha2/getgainid\n", {"=-3\n"});
  // This reply leaves the last field of channel 1 absent, while channel 2, whose flags are not
  // scripted, reports 0.
  h.device->set_reply("?out/cha1/flags\n", {"=70000\n"});
  // "true" reads as not enabled and "1" as enabled, as the sampler channel list at the end of the
  // test shows.
  h.device->set_reply("?out/sampler/cha1/isenabled\n", {"=true\n"});
  h.device->set_reply("?out/sampler/cha2/isenabled\n", {"=1\n"});
  h.device->set_reply("?out/sampler/intervallist\n", {});  // never answered
  protocol::DeviceStaticInfo info;
  info.offset_time = 12;
  ASSERT_TRUE(h.type().device_static_info(h.sensor, info));

  EXPECT_EQ(info.offset_time, 12u);
  const auto& outputs = *info.out_analog_status;
  EXPECT_EQ(outputs.num_channels, 2u);
  ASSERT_EQ(outputs.channels.size(), 2u);
  EXPECT_EQ(outputs.channels[0],
            (protocol::AnalogOutChannelStatus{1, "0:1x,1:2x,2:5x", 0, "Output 1", std::nullopt}));
  EXPECT_EQ(outputs.channels[1],
            (protocol::AnalogOutChannelStatus{2, "0:1x,1:2x,2:5x", -3, "Output 2", 0}));
  const auto& sampler = *info.out_analog_sampler_status;
  EXPECT_EQ(sampler.sampler_interval, 1000u);
  EXPECT_EQ(sampler.sampler_interval_list, std::nullopt);
  EXPECT_EQ(sampler.sampler_buffer_size, 4000u);
  EXPECT_EQ(sampler.channels,
            (std::vector<protocol::AnalogOutSamplerChannelStatus>{{1, false}, {2, true}}));
  // Two count inquiries, four per channel, three sampler inquiries (one of them
  // asked three times), one enable inquiry per channel.
  EXPECT_EQ(h.device->received_lines().size(), 15u + 2u);
}

// A channel count that does not parse is treated as zero by the description, which still succeeds,
// whereas query_num_channels hands the same parse failure to its caller.
TEST(DravonT1Test, ADeviceThatDescribesNothingLeavesEmptyLists) {
  Stimulator h;
  h.device->set_reply("?out/nachans\n", {"=two\n"});
  protocol::DeviceStaticInfo info;
  ASSERT_TRUE(h.type().device_static_info(h.sensor, info));
  // Both records are present but empty, which differs from the absent value a field has when its
  // own inquiry fails.
  EXPECT_EQ(info.out_analog_status, (protocol::AnalogOutStatus{0, {}}));
  EXPECT_TRUE(info.out_analog_sampler_status->channels.empty());
  EXPECT_EQ(DravonT1::query_num_channels(h.sensor),
            std::unexpected(BridgeError(protocol::KySensorError::CommandResponse(
                "Invalid num analog channels: invalid digit found in string"))));
}

// The reported count stays 300, but descriptions stop at channel 255, the largest number 8 bits
// can hold. The set-up keeps to the same limit: starting channel 1 sends one enable and 254
// disables.
TEST(DravonT1Test, OutputChannelCountsAreCappedAt255) {
  Stimulator h({.channels = 300});
  protocol::DeviceStaticInfo info;
  ASSERT_TRUE(h.type().device_static_info(h.sensor, info));
  EXPECT_EQ(info.out_analog_status->num_channels, 300u);
  ASSERT_EQ(info.out_analog_status->channels.size(), 255u);
  EXPECT_EQ(info.out_analog_status->channels.back().channel, 255);
  EXPECT_EQ(info.out_analog_sampler_status->channels.size(), 255u);

  const std::size_t mark = h.device->received_lines().size();
  ASSERT_TRUE(h.type().start_analog_out(h.sensor, output_start(1)));
  const auto lines = h.lines_since(mark);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with("/enable\n"); }),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with("/disable\n"); }),
            254);
  EXPECT_TRUE(h.output().enabled(1));
}

// Pins the exact command order. Outputs are switched one by one in channel order, then the chosen
// one gets its interval and gain, and the line length, buffer status and buffer size are read
// last.
TEST(DravonT1Test, StartSetsTheOutputsUpInOrder) {
  Stimulator h({.channels = 3});
  ASSERT_TRUE(h.type().start_analog_out(h.sensor, std::nullopt));
  EXPECT_EQ(h.lines_since(0), (std::vector<std::string>{
                                  "?out/nachans\n", ">out/sampler/cha1/disable\n",
                                  ">out/sampler/cha2/disable\n", ">out/sampler/cha3/disable\n"}));
  EXPECT_FALSE(h.type().analog_out_info());

  ASSERT_TRUE(h.type().start_analog_out(h.sensor, output_start(2, {5, 6}, 9, 500)));
  // The four lines of the first start are skipped. The samples line shows up by its text part
  // alone; its binary part is checked through uploads() below.
  EXPECT_EQ(h.lines_since(4),
            (std::vector<std::string>{"?out/nachans\n", ">out/sampler/cha1/disable\n",
                                      ">out/sampler/cha2/enable\n", ">out/sampler/cha3/disable\n",
                                      ">out/sampler/cha2/setinterval 500\n",
                                      ">out/cha2/setgainid 2\n", "?dev/maxlinelen\n",
                                      ">out/sampler/cha2/samples\n", "?out/sampler/buffersize\n"}));
  const auto uploads = h.output().uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].bytes.size(), 29u);  // the set-up query: prefix and a count of 0
  EXPECT_FALSE(uploads[0].placement);
  EXPECT_EQ(h.output().interval_us(), 500u);
  // The two start samples are still in the cache: set-up queries the buffer but uploads nothing,
  // and the first fill sends them. The space of 4000 in the status is also what initial_space
  // keeps.
  EXPECT_EQ(h.type().analog_out_info(),
            "AnalogOutChannel(channel: 2, sampler_interval: 500, status: SamplesStatus(oldest: 0, "
            "newest: 0, space: 4000), fill_request_in_flight: None, samples_action: Append, "
            "samples_generation: 9, initial_space: 4000, samples_cache_len: 2)");

  // A failed set-up step leaves no channel, even one configured before.
  h.device->set_reply("?dev/maxlinelen\n", {"=-1\n"});
  EXPECT_EQ(h.type().start_analog_out(h.sensor, output_start(2)),
            std::unexpected(BridgeError(protocol::KySensorError::CommandResponse(
                "Invalid max line len: invalid digit found in string"))));
  EXPECT_FALSE(h.type().configured_channel());
}

// With no buffer size reported, the size comes from the free space in the set-up status, here the
// whole empty buffer of 300.
TEST(DravonT1Test, TheBufferSizeFallsBackToTheInitialSpace) {
  Stimulator h({.buffer_size = 300, .reports_buffer_size = false});
  ASSERT_TRUE(h.type().start_analog_out(h.sensor, output_start(1)));
  EXPECT_EQ(h.type().configured_channel()->sampler_buffer_size, 300u);
}

// Each message holds as many whole samples as fit after the prefix and 10 bytes of count and
// placement. For channel 1 and 200 bytes that is (200 - 37) / 2 = 81, so 250 samples go out as 81,
// 81, 81 and 7.
TEST(DravonT1Test, UploadsAreCutToTheLineLengthByteForByte) {
  struct Case {
    std::uint8_t channel;
    std::uint32_t max_line_len;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {1, 256, {109, 109, 32}},   // prefix 27: full messages of 255 bytes
      {12, 256, {109, 109, 32}},  // prefix 28: 256 bytes
      {1, 200, {81, 81, 81, 7}},
      {1, 37, {250}},  // no room for samples at all: one message
  };
  for (const auto& c : cases) {
    Stimulator h({.channels = 12, .max_line_len = c.max_line_len == 37 ? 1000 : c.max_line_len});
    // The device itself takes 1000 bytes here and merely claims 37, because the driver then sends
    // all 250 samples in one message of 37 + 500 = 537 bytes.
    if (c.max_line_len == 37) h.device->set_reply("?dev/maxlinelen\n", {"=37\n"});
    ASSERT_TRUE(h.type().start_analog_out(h.sensor, output_start(c.channel, ramp(3), 1)));
    const auto samples = ramp(250, -100);
    ASSERT_TRUE(
        h.type().analog_out_samples(h.sensor, SamplesAction::Replace, c.channel, 2, samples));
    ASSERT_TRUE(h.fill());

    const auto uploads = h.output().uploads();
    // The extra upload is the query that the channel set-up sent, so the chunks start at index 1.
    ASSERT_EQ(uploads.size(), 1 + c.chunks.size()) << int{c.channel} << "/" << c.max_line_len;
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const auto part = std::span(samples).subspan(at, c.chunks[i]);
      // The first message of a replacement carries placement 0 and so overwrites what waits in the
      // device. The later ones carry -1 and append; a second 0 would overwrite the chunk just
      // sent.
      EXPECT_EQ(uploads[1 + i].bytes, expected_upload(c.channel, i == 0 ? 0 : -1, part))
          << "message " << i;
      at += c.chunks[i];
    }
    // Replaced: the three start samples never reached the device.
    EXPECT_EQ(h.type().configured_channel()->status, (wire::SamplesStatus{0, 250, 3750}));
    // The replacement is used up by one pass. Were the action to stay Replace, the next batch
    // would overwrite samples that still wait to be played.
    EXPECT_EQ(h.type().configured_channel()->samples_action, SamplesAction::Append);

    // An empty cache: one status poll with placement -1.
    ASSERT_TRUE(h.fill());
    const auto poll = h.output().uploads().back();
    EXPECT_EQ(poll.bytes, expected_upload(c.channel, -1, {}));
  }
}

// An append takes no more than the space in the last status: of 150 cached samples 100 go out and
// 50 stay for a later pass.
TEST(DravonT1Test, AppendsOnlyWhatTheBufferHasRoomFor) {
  Stimulator h({.buffer_size = 100});
  ASSERT_TRUE(h.type().start_analog_out(h.sensor, output_start(1, ramp(150))));
  ASSERT_TRUE(h.fill());
  auto uploads = h.output().uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].count, 100);
  EXPECT_EQ(uploads[1].placement, -1);
  EXPECT_EQ(h.type().configured_channel()->samples_cache.size(), 50u);

  // No space left: a status poll only, the cache kept.
  ASSERT_TRUE(h.fill());
  uploads = h.output().uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[2].count, 0);
  EXPECT_EQ(uploads[2].placement, -1);
  EXPECT_EQ(h.type().configured_channel()->samples_cache.size(), 50u);
  EXPECT_EQ(h.output().waiting(1), 100u);
}

// The count field of a message has 16 bits, so 65535 is the largest batch one message can carry.
// The long line length keeps the line limit from splitting the batch below that.
TEST(DravonT1Test, BatchesAboveTheMessageCountAreRefused) {
  Stimulator h({.buffer_size = 80000, .max_line_len = 140000});
  ASSERT_TRUE(h.type().start_analog_out(h.sensor, output_start(1)));
  // The line limit alone would allow (140000 - 37) / 2 = 69981 samples in a message, more than the
  // count field can express, so the batch is refused before anything is sent.
  ASSERT_TRUE(h.type().analog_out_samples(h.sensor, SamplesAction::Replace, 1, 2, ramp(70000)));
  EXPECT_EQ(h.fill(),
            std::unexpected(BridgeError::UnknownOrOther("Too many samples for the stimulator")));
  EXPECT_TRUE(h.type().configured_channel()->samples_cache.empty());  // lost
  EXPECT_EQ(h.output().uploads().size(), 1u);

  // The channel stays usable after the refusal: the next replacement, at exactly the largest
  // count, goes out whole.
  ASSERT_TRUE(h.type().analog_out_samples(h.sensor, SamplesAction::Replace, 1, 3, ramp(65535)));
  ASSERT_TRUE(h.fill());
  EXPECT_EQ(h.output().uploads().back().count, 65535);
  EXPECT_EQ(h.output().waiting(1), 65535u);
}

// The driver believes in 1000 bytes while the device takes 256. The pass takes 300 samples, the
// buffer's free space, and sends them as one message of 637 bytes, which the device rejects.
TEST(DravonT1Test, AFailedUploadLosesItsBatchAndKeepsTheRest) {
  Stimulator h({.buffer_size = 300, .max_line_len = 256});
  h.device->set_reply("?dev/maxlinelen\n", {"=1000\n"});  // more than the device takes
  ASSERT_TRUE(h.type().start_analog_out(h.sensor, output_start(1, ramp(400))));
  const auto failed = h.fill();
  EXPECT_EQ(failed, std::unexpected(BridgeError(protocol::KySensorError::CommandResponse(
                        "Expected status response, got: ^line too long\n"))));
  const auto& out = *h.type().configured_channel();
  const auto all = ramp(400);
  // Samples 300 to 399 were not part of the pass and stay in order. The status is still the one
  // from set-up, since the rejected upload brought no new one.
  EXPECT_EQ(out.samples_cache, std::deque<std::int16_t>(all.begin() + 300, all.end()));
  EXPECT_EQ(out.status, (wire::SamplesStatus{0, 0, 300}));
  EXPECT_EQ(h.output().waiting(1), 0u);
}

// After 37 bytes of prefix, count and placement one byte is left, and a sample needs two. With
// zero samples per message, cutting the batch into chunks would make no progress.
TEST(DravonT1Test, ALineLengthWithoutRoomForASampleIsAnErrorNotALoop) {
  Stimulator h({.max_line_len = 38});  // prefix 27 + 10 + one spare byte
  ASSERT_TRUE(h.type().start_analog_out(h.sensor, output_start(1, ramp(5))));
  const auto refused = h.fill();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BridgeError::Kind::UnknownOrOther);
  // In contrast to a failed upload, this check comes before samples leave the cache, so all five
  // are still there.
  EXPECT_EQ(h.type().configured_channel()->samples_cache.size(), 5u);  // nothing lost
  EXPECT_EQ(h.output().uploads().size(), 1u);                          // nothing sent
}

TEST(DravonT1Test, TheCacheKeepsAMinuteOfOutputAndDropsTheRestWithAWarning) {
  Stimulator h;
  // 1000 µs per sample: a minute is 60000 samples, below the floor of 1 Mi.
  const std::size_t bound = std::size_t{1} << 20;
  ASSERT_TRUE(h.type().start_analog_out(h.sensor, output_start(1, ramp(1000), 1, 1000)));
  log::ScopedCapture capture;
  // The start leaves 1000 samples and two appends bring the cache to 801000. The third finds room
  // for 1048576 - 801000 = 247576 and loses its last 152424, which gives the single warning.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(
        h.type().analog_out_samples(h.sensor, SamplesAction::Append, 1, 1, ramp(400'000, 5)));
  EXPECT_EQ(h.type().configured_channel()->samples_cache.size(), bound);
  EXPECT_EQ(capture->messages(log::Level::Warn),
            (std::vector<std::string>{
                "KySensor (JQ-MAF-00003) output channel 1 holds 801000 samples waiting, at most "
                "1048576: dropped 152424 of 400000 new samples"}));
  // The oldest samples stay first and leave first.
  ASSERT_TRUE(h.fill());
  // The first message holds the first 109 start samples. The pass as a whole takes 4000, the
  // device's free space.
  EXPECT_EQ(h.output().uploads().at(1).samples, ramp(109));
  EXPECT_EQ(h.type().configured_channel()->samples_cache.size(), bound - 4000);

  // The warning speaks of 0 waiting samples because a replacement empties the cache before the new
  // samples are measured against the bound.
  ASSERT_TRUE(h.type().analog_out_samples(h.sensor, SamplesAction::Replace, 1, 2, ramp(bound + 5)));
  EXPECT_EQ(h.type().configured_channel()->samples_cache.size(), bound);
  EXPECT_EQ(capture->messages(log::Level::Warn).back(),
            "KySensor (JQ-MAF-00003) output channel 1 holds 0 samples waiting, at most 1048576: "
            "dropped 5 of 1048581 new samples");
}

// Follows one channel through changing generations. A request is held back while the in-flight
// mark stands, and the mark goes when accepted samples arrive, not when some are dropped.
TEST(DravonT1Test, RefillRequestsOncePerGenerationUntilSamplesArrive) {
  Stimulator h;
  ASSERT_TRUE(h.type().start_analog_out(h.sensor, output_start(1, ramp(199), 4)));
  ASSERT_TRUE(h.fill());
  using Fill = protocol::OkEvent::FillAnalogOutSamples;
  // All 199 samples fit into the device, so the cache is empty and the request asks for the full
  // 0.5 s: 500 samples at 1000 µs each.
  EXPECT_EQ(h.fill_requests(), (std::vector<Fill>{{std::string(kSerial), 1, 500}}));
  ASSERT_TRUE(h.fill());
  EXPECT_TRUE(h.fill_requests().empty());  // still in flight

  // Older generation or another channel: dropped with a warning, still in flight.
  {
    log::ScopedCapture capture;
    ASSERT_TRUE(h.type().analog_out_samples(h.sensor, SamplesAction::Append, 1, 3, ramp(10)));
    ASSERT_TRUE(h.type().analog_out_samples(h.sensor, SamplesAction::Append, 2, 4, ramp(10)));
    EXPECT_EQ(capture->messages(log::Level::Warn),
              (std::vector<std::string>{
                  "Received samples for channel 1 with generation 3, but current channel is 1 "
                  "with generation 4. Ignoring.",
                  "Received samples for channel 2 with generation 4, but current channel is 1 "
                  "with generation 4. Ignoring."}));
  }
  // A replacement for another channel changes nothing: the generation, the mark and the empty
  // cache stay as they were, although its 10 samples would have been welcome.
  ASSERT_TRUE(h.type().analog_out_samples(h.sensor, SamplesAction::Replace, 2, 1, ramp(10)));
  EXPECT_EQ(h.type().configured_channel()->fill_request_in_flight, 4u);
  EXPECT_TRUE(h.type().configured_channel()->samples_cache.empty());

  // A newer generation appends, keeps the configured one and clears the mark.
  ASSERT_TRUE(h.type().analog_out_samples(h.sensor, SamplesAction::Append, 1, 7, ramp(100)));
  EXPECT_EQ(h.type().configured_channel()->samples_generation, 4u);
  EXPECT_FALSE(h.type().configured_channel()->fill_request_in_flight);
  ASSERT_TRUE(h.fill());
  EXPECT_EQ(h.fill_requests(), (std::vector<Fill>{{std::string(kSerial), 1, 500}}));

  // A replace with an older generation is taken, sets it and asks anew.
  ASSERT_TRUE(h.type().analog_out_samples(h.sensor, SamplesAction::Replace, 1, 2, ramp(3000)));
  EXPECT_EQ(h.type().configured_channel()->samples_generation, 2u);
  ASSERT_TRUE(h.fill());
  EXPECT_EQ(h.fill_requests(), (std::vector<Fill>{{std::string(kSerial), 1, 500}}));
  EXPECT_EQ(h.type().configured_channel()->fill_request_in_flight, 2u);

  // Enough cached: 0.3 s at 1000 µs per sample is 300 samples.
  ASSERT_TRUE(h.type().analog_out_samples(h.sensor, SamplesAction::Append, 1, 2, ramp(300)));
  // The new start discards the configured channel together with the 300 samples just appended; the
  // cache then holds the start's own 300.
  h.type().start_analog_out(h.sensor, output_start(1, ramp(300), 5));
  ASSERT_TRUE(h.fill());  // 300 uploaded, none left
  EXPECT_EQ(h.fill_requests().size(), 1u);
  ASSERT_TRUE(h.type().analog_out_samples(h.sensor, SamplesAction::Replace, 1, 6, ramp(4300)));
  ASSERT_TRUE(h.fill());  // 4000 uploaded over what waited, 300 left
  // Exactly 300 samples, 0.3 s, remain, and the request needs less than that. One sample fewer
  // would have caused one.
  EXPECT_TRUE(h.fill_requests().empty());
  EXPECT_EQ(h.output().waiting(1), 4000u);
}

// Runs the whole path from the start command to the underflow warning on the simulated clock.
// Sample n plays n ms after the start frame, so samples 0 to 99 cover the first 100 ms.
TEST(DravonT1Test, AStartedOutputPlaysItsSamplesAndWarnsWhenItRunsDry) {
  Stimulator h;
  // The labels are state shared beyond this harness, so they are reset to keep earlier tests from
  // affecting this one.
  transport::device_labels::reset_for_tests();
  ASSERT_TRUE(
      h.sensor.sof_barrier.start_generation(std::vector<std::string>{std::string(kSerial)}));
  protocol::SensorStartCommand start;
  start.serial_number = std::string(kSerial);
  start.sample_period_us = 10000;
  start.analog_out_channel = output_start(1, ramp(100), 1, 1000);
  ASSERT_TRUE(start_sampling(h.sensor, start));
  EXPECT_EQ(h.fill_requests(),
            (std::vector<protocol::OkEvent::FillAnalogOutSamples>{{std::string(kSerial), 1, 500}}));
  const std::string start_line = h.device->received_lines().back();
  ASSERT_TRUE(start_line.starts_with(">in/sampler/start ")) << start_line;
  // The start command's prefix has 18 characters, and the frame number follows it. The hub turns
  // that number into the clock time the playback times are measured from.
  const auto frame = static_cast<std::uint16_t>(std::stoi(start_line.substr(18)));
  const auto started = h.device->config().hub->next_frame_start(frame, h.clock.now());

  const auto read_all = [&h] {
    log::ScopedCapture capture;
    while (true) {
      // Reads until nothing is left, then handles the lines together. A failed read must break out
      // of the loop by hand, because gtest's ASSERT macros cannot be used in a function that
      // returns a value.
      const auto read = device_comms::read_lines(h.sensor);
      EXPECT_TRUE(read);
      if (!read || *read == 0) break;
    }
    EXPECT_TRUE(process_data_lines(h.sensor));
    return capture->messages(log::Level::Warn);
  };
  h.clock.advance(started + 99ms - h.clock.now());
  EXPECT_TRUE(read_all().empty());  // the last sample plays at 99 ms
  h.clock.advance(51ms);
  // The status in the text is the one from the last upload, so it still shows oldest 0 and a space
  // of 3900 although all 100 samples have been played. Some(1) is the unanswered refill request of
  // generation 1.
  EXPECT_EQ(
      read_all(),
      (std::vector<std::string>{
          "KySensor (JQ-MAF-00003) underflow on channel 1 at sample 100. Info: "
          "AnalogOutChannel(channel: 1, sampler_interval: 1000, status: SamplesStatus(oldest: "
          "0, newest: 100, space: 3900), fill_request_in_flight: Some(1), samples_action: "
          "Append, samples_generation: 1, initial_space: 4000, samples_cache_len: 0)"}));
  EXPECT_EQ(h.output().played(1), ramp(100));
  h.clock.advance(100ms);
  EXPECT_TRUE(read_all().empty());  // one warning per dry spell

  // New samples play at once and run out again.
  ASSERT_TRUE(h.type().analog_out_samples(h.sensor, SamplesAction::Append, 1, 1, ramp(50, 3)));
  ASSERT_TRUE(h.fill());
  // The upload brings a fresh status: 100 samples are played, 50 wait up to position 150, and 4000
  // - 50 = 3950 places are free.
  EXPECT_EQ(h.type().configured_channel()->status, (wire::SamplesStatus{100, 150, 3950}));
  h.clock.advance(100ms);
  const auto warnings = read_all();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(
      "KySensor (JQ-MAF-00003) underflow on channel 1 at sample 150. Info: "))
      << warnings[0];
  EXPECT_EQ(h.output().played(1).size(), 150u);
}

}  // namespace
}  // namespace tavo::sensors::ky::driver
