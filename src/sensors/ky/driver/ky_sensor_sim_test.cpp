// The simulated Ky sensor as the Ky driver meets it: replies, frame counter,
// sample streams and restarts, read back through the line exchange.
#include "sim/ky_sensor_sim.h"

#include <gtest/gtest.h>

#include "sensors/ky/driver/device_comms.h"
#include "sensors/ky/protocol/bin_sample_frame.h"
#include "sensors/ky/protocol/decimal.h"
#include "sensors/ky/protocol/firmware_update_packet.h"
#include "sensors/ky/protocol/product_table.h"
#include "sim/ky_harness.h"
#include "transport/usb_ids.h"
#include "util/log.h"

namespace tavo::sensors::ky::driver {
namespace {

using namespace std::chrono_literals;
using sim::KySensorSim;

std::vector<std::string> texts(const std::deque<wire::KyDataLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.text());
  return out;
}

// The frame counter and up-time of a "?dev/usbsync" answer.
std::pair<std::uint16_t, std::uint64_t> usbsync(sim::KyHarness& h) {
  // The answer is one text with two decimal numbers around a comma: the frame counter, read as 16
  // bits, and the up-time in microseconds, read as 64 bits. "1764,3600000000" gives {1764,
  // 3600000000}.
  const auto answer = device_comms::inquire(h.sensor, "?dev/usbsync\n");
  EXPECT_TRUE(answer);
  const auto comma = answer->find(',');
  return {*wire::parse_decimal<std::uint16_t>(answer->substr(0, comma)),
          *wire::parse_decimal<std::uint64_t>(answer->substr(comma + 1))};
}

// The hub is anchored at 10 ms with frame 2040, and other instants are counted from there in whole
// milliseconds. At 17.999 ms seven have passed, giving 2047; the eighth wraps to 0. An instant
// before the anchor counts backwards, so 9 ms reads 2039.
TEST(KySensorSimTest, TheFrameCounterCountsMillisecondsModulo2048) {
  const sim::KyUsbHub hub(sim::SimTime{} + 10ms, 2040);
  EXPECT_EQ(hub.frame_at(sim::SimTime{} + 10ms), 2040);
  EXPECT_EQ(hub.frame_at(sim::SimTime{} + 17ms + 999us), 2047);
  EXPECT_EQ(hub.frame_at(sim::SimTime{} + 18ms), 0);
  EXPECT_EQ(hub.frame_at(sim::SimTime{} + 9ms), 2039);
  // Frame 5 lies 13 frames after 2040: eight up to the wrap and five beyond it, hence 10 + 13 = 23
  // ms. An instant exactly on a frame start counts as that start; one microsecond later the frame
  // has to come round again, at 23 + 2048 = 2071 ms.
  EXPECT_EQ(hub.next_frame_start(5, sim::SimTime{} + 10ms), sim::SimTime{} + 23ms);
  EXPECT_EQ(hub.next_frame_start(5, sim::SimTime{} + 23ms), sim::SimTime{} + 23ms);
  EXPECT_EQ(hub.next_frame_start(5, sim::SimTime{} + 23ms + 1us), sim::SimTime{} + 2071ms);
}

TEST(KySensorSimTest, SensorsOnOneHubReadTheSameFrameCounter) {
  auto hub = std::make_shared<sim::KyUsbHub>(sim::SimTime{}, 100);
  sim::KySimConfig a, b;
  a.hub = b.hub = hub;
  b.serial_number = "KY-WOK-00002";
  b.power_on = sim::SimTime{} + 30min;
  sim::KyHarness first(std::make_shared<KySensorSim>(a));
  sim::KyHarness second(std::make_shared<KySensorSim>(b));
  // Each harness has its own clock, so the second is moved to the first one's instant; the frame
  // readings can be compared only when both are taken at the same simulated time.
  second.clock.advance(first.clock.now() - second.clock.now());
  const auto [frame_a, uptime_a] = usbsync(first);
  const auto [frame_b, uptime_b] = usbsync(second);
  EXPECT_EQ(frame_a, frame_b);
  // (3600000 + 100) % 2048 is 1764. The frame depends on the shared hub alone, while the up-time
  // runs from each sensor's own power-on: the second was switched on at 30 min and therefore
  // reports half an hour.
  EXPECT_EQ(frame_a, (3'600'000 + 100) % 2048);  // the harness clock starts at 1 h
  EXPECT_EQ(uptime_a, 3'600'000'000u);
  EXPECT_EQ(uptime_b, 1'800'000'000u);
}

TEST(KySensorSimTest, SamplingStartsOnTheFrameItWasGiven) {
  sim::KyHarness h;
  ASSERT_TRUE(device_comms::command(h.sensor, ">in/sampler/setinterval 500\n"));
  EXPECT_EQ(device_comms::command(h.sensor, ">in/sampler/prepare\n"), "150000");
  const auto frame = h.device->config().hub->frame_at(h.clock.now());
  // The start is put ten frames ahead so that the command arrives before it, and is wrapped like
  // the counter itself: a current frame of 2043 gives 5.
  const auto start_frame = static_cast<std::uint16_t>((frame + 10) % 2048);
  ASSERT_TRUE(device_comms::command(h.sensor, fmt::format(">in/sampler/start {}\n", start_frame)));
  const auto start = h.device->config().hub->next_frame_start(start_frame, h.clock.now());
  // One microsecond before the start frame nothing may have arrived, not even the start line.
  h.clock.advance(start - h.clock.now() - 1us);
  ASSERT_TRUE(device_comms::read_lines(h.sensor));
  EXPECT_TRUE(h.sensor.data_lines.empty());
  h.clock.advance(1ms + 1us);  // samples at +0, +0.5 and +1 ms
  ASSERT_TRUE(device_comms::read_lines(h.sensor));
  // The start line comes ahead of the samples and carries the device up-time of the start in
  // microseconds. It equals the time since simulated zero because this sensor was powered on then.
  EXPECT_EQ(texts(h.sensor.data_lines),
            (std::vector<std::string>{fmt::format("&tInStart {}\n", (start - sim::SimTime{}) / 1us),
                                      "+0,0\n", "+0,1\n", "+0,2\n"}));
  EXPECT_EQ(h.sensor.data_lines[1].kind, wire::KyDataKind::Sample);
  EXPECT_TRUE(h.device->sampling(h.clock.now()));
  ASSERT_TRUE(device_comms::command(h.sensor, ">in/sampler/stop\n"));
  EXPECT_FALSE(h.device->sampling(h.clock.now()));
}

TEST(KySensorSimTest, BinaryStreamsCarryWellFormedFramesPerChannel) {
  sim::KySimConfig config;
  config.sample_format = sim::KySampleFormat::Binary;
  config.channels = 2;
  config.samples_per_frame = 4;
  sim::KyHarness h(std::make_shared<KySensorSim>(config));
  h.device->set_in_chunk_size(5);  // frames arrive cut into pieces
  ASSERT_TRUE(device_comms::command(h.sensor, ">in/sampler/start\n"));
  h.clock.advance(3ms);
  // One read need not take in all the pieces, so reading goes on until a call reports zero;
  // value_or(0) makes a failed read end the loop as well.
  while (device_comms::read_lines(h.sensor).value_or(0) > 0) {
  }
  // Seven lines are the start line and at least six frames, three for each of the two channels.
  ASSERT_GE(h.sensor.data_lines.size(), 7u);
  EXPECT_TRUE(h.sensor.data_lines[0].text().starts_with("&tInStart "));
  for (std::size_t i = 1; i < h.sensor.data_lines.size(); ++i) {
    const auto frame = wire::parse_bin_sample_frame(h.sensor.data_lines[i].bytes);
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(frame->channel, (i - 1) % 2);
    EXPECT_EQ(frame->sample_count, 4);
  }
}

TEST(KySensorSimTest, ASamplerThatStopsOnItsOwnSaysWhy) {
  log::ScopedCapture capture;
  sim::KyHarness h;
  ASSERT_TRUE(device_comms::command(h.sensor, ">in/sampler/start\n"));
  // The stop is scheduled 1.5 ms ahead and takes effect once the clock has passed it. The 5 ms
  // step covers both the samples before the stop and the stop line that ends the stream.
  h.device->stop_sampler("Hardware error", h.clock.now() + 1500us);
  h.clock.advance(5ms);
  ASSERT_TRUE(device_comms::read_lines(h.sensor));
  EXPECT_EQ(texts(h.sensor.data_lines).back(), "#Sampler stopped, Hardware error\n");
  EXPECT_FALSE(h.device->sampling(h.clock.now()));
  EXPECT_EQ(device_comms::clear_leftover_data(h.sensor), false);
}

TEST(KySensorSimTest, TheBootLoaderAnswersStarCommandsAndPacketsButNoInquiries) {
  log::ScopedCapture capture;
  auto device = KySensorSim::make("JQ-ZUL", "JQ-ZUL-00003");
  sim::KyHarness app(device);
  ASSERT_TRUE(device_comms::command(app.sensor, ">dev/jumptobootloader\n"));
  // The jump makes the device leave the bus: after 50 ms its transport is disconnected, reads
  // through it fail, and one departure is counted.
  app.clock.advance(50ms);
  EXPECT_FALSE(app.sensor.transport->is_connected());
  EXPECT_EQ(device_comms::read_lines(app.sensor).error().kind(), BridgeError::Kind::UnknownOrOther);
  EXPECT_EQ(device->mode(), sim::KySimMode::BootLoader);
  EXPECT_EQ(device->departures(), 1);

  // The sensor comes back as a new device, in its boot loader.
  sim::KyHarness boot(device);
  // The new harness brings its own clock. Setting it to one second after the old one keeps time
  // running forwards for the device object that both harnesses share.
  boot.clock.advance(app.clock.now() + 1s - boot.clock.now());
  EXPECT_EQ(device_comms::inquire(boot.sensor, "?dev/type\n"),
            std::unexpected(BridgeError(protocol::KySensorError::NoBytes())));
  const auto reply = device_comms::transact(boot.sensor, "*v\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, wire::KyResponseKind::BootLoaderReply);
  std::vector<std::uint8_t> packet;
  wire::FirmwareUpdatePacket(0x08010000, std::vector<std::uint8_t>(200, 0x5A)).append_to(packet);
  ASSERT_EQ(device_comms::transact(boot.sensor, packet)->text(), "*OK\n");
  EXPECT_EQ(device->received_packets(), std::vector<std::vector<std::uint8_t>>{packet});
  auto damaged = packet;
  // One flipped bit must be enough for the checksum to refuse the packet; the flash then still
  // counts just the intact one.
  damaged[100] ^= 1;
  ASSERT_EQ(device_comms::transact(boot.sensor, damaged)->text(), "*ERR crc\n");
  EXPECT_EQ(device->flash().accepted_packets(), 1u);
  // Leaving the boot loader gives no reply text. The device departs a second time and is back in
  // application mode.
  EXPECT_EQ(device_comms::command(boot.sensor, "*q\n"), std::nullopt);
  boot.clock.advance(50ms);
  EXPECT_FALSE(boot.sensor.transport->is_connected());
  EXPECT_EQ(device->mode(), sim::KySimMode::Application);
  EXPECT_EQ(device->departures(), 2);
}

TEST(KySensorSimTest, EveryProductOfTheTableCanBeSimulated) {
  for (const auto& entry : wire::product_table()) {
    const auto serial = fmt::format("ZRN-{}-00005", entry.code);
    sim::KyHarness h(KySensorSim::make(std::string(entry.code), serial, "2.0.7"));
    const auto id = h.sensor.transport->sensor_id();
    // Comparing addresses demands this very table row, so a product name that led to another row
    // would fail here.
    EXPECT_EQ(wire::find_product(id.product_name), &entry) << serial;
    EXPECT_EQ(device_comms::inquire(h.sensor, "?dev/serialnum\n"), serial);
    EXPECT_EQ(device_comms::inquire(h.sensor, "?dev/version\n"), "2.0.7");
    EXPECT_EQ(device_comms::inquire(h.sensor, "?dev/type\n"), entry.code);
  }
}

TEST(KySensorSimTest, UsbDescriptorsNameTheMakerAndTheSerialNumber) {
  const auto device = KySensorSim::make("JQ-MAF", "JQ-MAF-00077");
  const auto d = device->device_descriptor();
  EXPECT_EQ(d[0], 18);
  // Descriptor words are little-endian: the bytes 0x3C, 0x2D read as 0x2D3C. Byte 16 holds the
  // index of the serial number string, and an index without a string yields nullopt.
  EXPECT_EQ(d[8] | d[9] << 8, transport::kMakerVendorId);
  EXPECT_EQ(d[10] | d[11] << 8, transport::kDravonProductId);
  EXPECT_EQ(device->string_descriptor(d[16]), u"JQ-MAF-00077");
  EXPECT_EQ(device->string_descriptor(9), std::nullopt);
}

}  // namespace
}  // namespace tavo::sensors::ky::driver
