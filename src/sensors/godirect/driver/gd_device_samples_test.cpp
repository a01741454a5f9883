// Reading measurement packets: against the simulated device over HID, and
// packet by packet for what HID never delivers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sensors/godirect/driver/gd_device.h"
#include "sim/godirect_testbed.h"
#include "util/log.h"

namespace tavo::sensors::godirect::driver {

void PrintTo(const wire::GoDirectFloatValues& values, std::ostream* out) {
  *out << util::debug_text(values);
}
void PrintTo(const wire::GoDirectIntValues& values, std::ostream* out) {
  *out << util::debug_text(values);
}

namespace {

using namespace std::chrono_literals;
using protocol::BridgeError;
using protocol::GoDirectDeviceError;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
namespace gp = sim::godirect_packets;

// Expected values for the samples numbered from `first` up to, but not including, `first + count`.
// They come from the simulator's own function, so the tests compare against what was really sent.
std::vector<float> simulated(const sim::GoDirectProfile& profile, std::uint8_t sensor,
                             std::uint64_t first, std::uint64_t count) {
  std::vector<float> values;
  for (std::uint64_t k = first; k < first + count; ++k)
    values.push_back(sim::GoDirectSimulator::sample_value(*profile.sensor(sensor), k));
  return values;
}

// A Force and Acceleration device over simulated HID, measuring `mask` every `period`.
struct Measuring {
  // The faults are set before init so that they are in force from the first exchange. Enabling has
  // to precede both later calls: the period is clamped to the enabled sensors, and the start
  // command carries their mask.
  Measuring(std::uint32_t mask, std::uint32_t period_us, sim::GoDirectFaults faults = {}) {
    bed.device->set_faults(std::move(faults));
    auto made = GdDevice::init(bed.hid_link(), bed.clock, bed.labels);
    EXPECT_TRUE(made.has_value());
    device.emplace(std::move(*made));
    EXPECT_TRUE(device->enable_sensors(mask).has_value());
    EXPECT_TRUE(device->set_measurement_period(period_us).has_value());
    EXPECT_TRUE(device->start_measurements().has_value());
  }

  // Runs one gathering cycle and checks the parts that are the same for each test here: the
  // identity, and the absence of integer values. On an error it records the failure and returns an
  // empty list, so the caller's size check fails too.
  std::vector<wire::GoDirectFloatValues> read() {
    auto set = device->read_samples();
    EXPECT_TRUE(set.has_value()) << set.error().to_string();
    if (!set) return {};
    EXPECT_EQ(set->serial_number, "GDX-FOR-0K1001D7");
    EXPECT_EQ(set->device_name, "GDX-FOR");
    EXPECT_FALSE(set->int_values.has_value());
    return set->float_values.value_or(std::vector<wire::GoDirectFloatValues>{});
  }

  sim::GoDirectTestbed bed{sim::godirect_profile("GDX-FOR")};
  std::optional<GdDevice> device;
};

// 50 ms at 10 ms a sample makes 5 values due in the first packet. Two more reads bring one each,
// which makes the 7 expected, and the cycle then ends on its packet count, well before the time
// limit.
TEST(ReadSamples, GathersUpToThreePacketsOfTheSimulatorsSamples) {
  Measuring m(0x02, 10000);
  m.bed.clock.advance(50ms);
  // 5 samples due at once, then one more per 10 ms while the next two reads wait.
  const auto values = m.read();
  const auto& profile = m.bed.device->profile();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].sensor_number, 1);
  EXPECT_THAT(values[0].values, ElementsAreArray(simulated(profile, 1, 0, 7)));
}

TEST(ReadSamples, EveryPacketFormatGivesTheSameValues) {
  using Format = sim::GoDirectSampleFormat;
  // One enabled sensor, number 3, lets the single-channel formats carry the same data as the
  // masked ones. 20 ms at 5 ms gives 4 values, and the two further reads add one each: 6.
  for (Format format : {Format::Masked, Format::Wide, Format::SingleChannel, Format::Aperiodic}) {
    SCOPED_TRACE(static_cast<int>(format));
    sim::GoDirectFaults faults;
    faults.sample_format = format;
    Measuring m(0x08, 5000, faults);
    m.bed.clock.advance(20ms);
    const auto values = m.read();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].sensor_number, 3);
    EXPECT_THAT(values[0].values, ElementsAreArray(simulated(m.bed.device->profile(), 3, 0, 6)));
  }
}

// Three sensors share each packet, and merging goes by position: 0, 1 and 2 stand for sensors 1, 3
// and 7. Comparing with samples 0 to 5 in order also shows that later packets are appended and not
// put in front.
TEST(ReadSamples, InterleavedSensorsAreMergedAcrossPackets) {
  for (auto format : {sim::GoDirectSampleFormat::Masked, sim::GoDirectSampleFormat::Wide}) {
    sim::GoDirectFaults faults;
    faults.sample_format = format;
    faults.max_samples_per_packet = 2;
    Measuring m(0x8A, 5000, faults);  // sensors 1, 3 and 7
    m.bed.clock.advance(30ms);        // 6 samples: three packets of two
    const auto values = m.read();
    const auto& profile = m.bed.device->profile();
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0], (wire::GoDirectFloatValues{1, simulated(profile, 1, 0, 6)}));
    EXPECT_EQ(values[1], (wire::GoDirectFloatValues{3, simulated(profile, 3, 0, 6)}));
    EXPECT_EQ(values[2], (wire::GoDirectFloatValues{7, simulated(profile, 7, 0, 6)}));
  }
}

// Sensor 1 has a range of -50 to 50. NaN and minus infinity end at -50, plus infinity and 1e9 at
// 50, and 3.5 passes unchanged, so six values leave five warnings.
TEST(ReadSamples, ValuesAreClampedIntoTheSensorsRangeNaNAndInfinitiesIncluded) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  sim::GoDirectFaults faults;
  faults.values[1] = {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, 1e9f, 3.5f, -50.5f};
  Measuring m(0x02, 10000, faults);
  m.bed.clock.advance(60ms);
  log::ScopedCapture capture;
  // Called directly instead of through read_samples(), so exactly one packet is read. The 60 ms
  // above make all six scripted values due in it.
  auto set = m.device->read_float_samples();
  ASSERT_TRUE(set.has_value());
  ASSERT_TRUE(set->has_value());
  ASSERT_EQ((*set)->size(), 1u);
  EXPECT_THAT((**set)[0].values, ElementsAre(-50, 50, -50, 50, 3.5f, -50));
  EXPECT_THAT(capture->messages(log::Level::Warn),
              ElementsAre("Denormal value ('NaN')?", "Value ('inf') above upper-bound: 50.0",
                          "Value ('-inf') below lower-bound: -50.0",
                          "Value ('1000000000.0') above upper-bound: 50.0",
                          "Value ('-50.5') below lower-bound: -50.0"));
}

// The time-out is 250 ms. After the first sample 240 ms have passed, which is not over the limit,
// so a second read follows; at 480 ms the cycle ends before its third.
TEST(ReadSamples, StopsEarlyOnceTheTimeOutHasPassed) {
  Measuring m(0x02, 240000);
  const auto start = m.bed.clock.now();
  const auto values = m.read();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].values.size(), 2u) << "a third read would have waited for a third sample";
  EXPECT_EQ(m.bed.clock.now() - start, 480ms);
}

// The first sample is due after a second, longer than one read waits. The empty read ends the
// cycle, and the set is returned as a success without values.
TEST(ReadSamples, NothingArrivingEndsTheGatheringEmpty) {
  Measuring m(0x02, 1000000);
  const auto values = m.read();
  EXPECT_THAT(values, IsEmpty());
}

// Uses the integer reader on a device that counts drops.
TEST(ReadIntSamples, DropCountsAreReadUnclamped) {
  sim::GoDirectTestbed bed(sim::godirect_profile("GDX-DC"));
  auto device = GdDevice::init(bed.hid_link(), bed.clock, bed.labels);
  ASSERT_TRUE(device.has_value());
  ASSERT_TRUE(device->enable_default_mask().has_value());
  ASSERT_TRUE(device->start_measurements().has_value());
  // Nothing has been counted yet: the call succeeds, and the optional inside it is empty.
  EXPECT_THAT(device->read_int_samples(), Optional(std::optional<wire::GoDirectIntValues>()));
  // Three drops yield the running counts 1, 2 and 3 in one packet, all from sensor 1.
  bed.device->count_drops(3);
  EXPECT_THAT(device->read_int_samples(),
              Optional(Optional(wire::GoDirectIntValues{1, {1, 2, 3}})));
}

// ---- packet by packet

// A device set up over the packet fake; the test scripts every later read.
struct Scripted {
  // The default mask 0x06 enables sensors 1 and 2, which most of the packets below are built for.
  explicit Scripted(std::uint32_t enabled = 0x06) {
    auto [transport, c] = bed.packet_fake();
    control = c;
    auto made = GdDevice::init(std::move(transport), bed.clock, bed.labels);
    EXPECT_TRUE(made.has_value());
    device.emplace(std::move(*made));
    EXPECT_TRUE(device->enable_sensors(enabled).has_value());
    // Removed after the setup, because init needs its commands answered. From here on a read
    // returns what the test has pushed, or nothing once that is used up.
    control->set_responder({});
  }
  // Each read leaves one time-out entry behind, so the length of that list is the number of reads.
  std::size_t reads() const { return control->read_timeouts().size(); }

  sim::GoDirectTestbed bed{sim::godirect_profile("GDX-FOR")};
  std::shared_ptr<sim::FakeTransportControl> control;
  std::optional<GdDevice> device;
};

// Four rounds of two sensors at 4 bytes a float make the 32 bytes of data. Being longer than one
// 30-byte read, the packet can be split by the tests below.
Bytes forty_byte_packet() {
  return gp::normal_real32(0x06, {{1, 2}, {3, 4}, {5, 6}, {7, 8}});  // 9 + 32 = 41 bytes
}

// 30 bytes, an empty read and the remaining 11 make 41. The empty read in the middle must neither
// end the assembly nor leave a trace in the result.
TEST(MeasurementPacket, AssemblesPartialReadsUpToTheLengthByte) {
  Scripted s;
  const Bytes packet = forty_byte_packet();
  s.control->push_read(Bytes(packet.begin(), packet.begin() + 30));
  s.control->push_read({});
  s.control->push_read(Bytes(packet.begin() + 30, packet.end()));
  EXPECT_THAT(s.device->read_measurement_packet(), Optional(Optional(packet)));
}

// The length byte is lowered to 40 and the second read brings 15 bytes, so the buffer jumps from
// 30 to 45 without ever matching.
TEST(MeasurementPacket, OvershootingTheLengthByteIsMisassembly) {
  Scripted s;
  Bytes packet = forty_byte_packet();
  packet[1] = 40;
  s.control->push_read(Bytes(packet.begin(), packet.begin() + 30));
  s.control->push_read(Bytes(15, 0));
  log::ScopedCapture capture;
  const std::string text = "Mis-assembled samples-packet! (GoDirect device (" +
                           sim::kTestbedInstanceId + "), len: 45 != 40)";
  EXPECT_EQ(s.device->read_measurement_packet(),
            std::unexpected(BridgeError(GoDirectDeviceError::DeviceResponseError(text))));
  EXPECT_THAT(capture->messages(log::Level::Error),
              ElementsAre("GDX read error: \"" + text + "\""));
}

// Nothing follows the first 30 bytes. The reads are the partial one, three tolerated empty ones
// and a fourth that gives up, five in all.
TEST(MeasurementPacket, WaitsForTheRestThroughAtMostThreeEmptyReads) {
  Scripted s;
  const Bytes packet = forty_byte_packet();
  s.control->push_read(Bytes(packet.begin(), packet.begin() + 30));
  const std::size_t before = s.reads();
  log::ScopedCapture capture;
  EXPECT_EQ(s.device->read_measurement_packet(),
            std::unexpected(BridgeError::SensorReadTimeout(250ms)));
  EXPECT_EQ(s.reads() - before, 5u);
  EXPECT_THAT(capture->messages(log::Level::Warn),
              ElementsAre(HasSubstr("gave up waiting for the rest of a samples-data packet (30 "
                                    "of 41 bytes)")));
}

// Separates a quiet "nothing for you" from a broken packet. Another kind of packet and an empty
// read both succeed with an empty optional; a measurement packet that is too short is an error.
TEST(MeasurementPacket, WhatIsNotAMeasurementPacket) {
  Scripted s;
  s.control->push_read({0xB8, 0x06, 0, 0, 0x10, 0});
  EXPECT_THAT(s.device->read_measurement_packet(), Optional(std::optional<Bytes>()));
  EXPECT_THAT(s.device->read_measurement_packet(), Optional(std::optional<Bytes>()));  // empty

  log::ScopedCapture capture;
  // The kind is right, but with 4 bytes the type at offset 4 is missing.
  s.control->push_read({0x20, 0x05, 0, 0});
  EXPECT_EQ(s.device->read_measurement_packet(), std::unexpected(BridgeError::IncompleteRead(5)));
  EXPECT_THAT(capture->messages(log::Level::Warn),
              ElementsAre("GoDirect device (" + sim::kTestbedInstanceId +
                          ") failed to read complete samples-data packet: [32, 5, 0, 0]"));
}

// First a single StartTime in front of a packet, which is skipped within the same call; then more
// of them than one call accepts.
TEST(MeasurementPacket, StartTimePacketsAreSkippedAFewAtATime) {
  Scripted s;
  const Bytes packet = forty_byte_packet();
  s.control->push_read(gp::start_time(7));
  s.control->push_read(packet);
  EXPECT_THAT(s.device->read_measurement_packet(), Optional(Optional(packet)));

  // Eight are skipped and the ninth ends the call empty. All nine are consumed by then, so the
  // following call returns the packet at once.
  for (int i = 0; i < 9; ++i) s.control->push_read(gp::start_time(i));
  s.control->push_read(packet);
  EXPECT_THAT(s.device->read_measurement_packet(), Optional(std::optional<Bytes>()));
  EXPECT_THAT(s.device->read_measurement_packet(), Optional(Optional(packet)));
}

// Feeds whole read cycles with one odd packet each and checks the values that survive together
// with the complete error and warning lists.
TEST(ReadSamplesScripted, OutcomesOfOddPackets) {
  const Bytes good = gp::normal_real32(0x06, {{1, 2}});
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::optional<BridgeError> error;
    std::vector<wire::GoDirectFloatValues> values;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };
  // An error discards the cycle, while an empty read result ends it and keeps the earlier values.
  // That is why the third packet of the "other sensors" case is not read and sensor 1 holds a
  // single value. In the last case each packet is valid by itself, so the second one is dropped at
  // merging and not by the layout step.
  const Case cases[] = {
      {"a Dropped packet",
       {gp::measurement(13, Bytes{0, 1, 0})},
       BridgeError::InvalidParameters(),
       {},
       {"GoDirect (" + sim::kTestbedInstanceId + ") unexpected sample data type: Dropped"},
       {}},
      {"an integer packet",
       {gp::single_int32(9, 1, {4})},
       BridgeError::InvalidParameters(),
       {},
       {"GoDirect (" + sim::kTestbedInstanceId +
        ") unexpected sample data type: SingleChannelInt32"},
       {}},
      {"an unrecognised type after a good packet",
       {good, gp::measurement(15, Bytes{0, 1, 0})},
       std::nullopt,
       {{1, {1}}, {2, {2}}},
       {"GoDirect device (" + sim::kTestbedInstanceId +
        ") invalid response type -- expected to be reading floats"},
       {"Unrecognised response type: 15", "Unrecognised response type: 15"}},
      {"not a measurement packet", {Bytes{0x21, 5, 0, 0, 6}, good}, std::nullopt, {}, {}, {}},
      {"a packet for other sensors ends the gathering",
       {good, gp::normal_real32(0x02, {{9}}), good},
       std::nullopt,
       {{1, {1}}, {2, {2}}},
       {},
       {"GoDirect device (" + sim::kTestbedInstanceId +
        ") discarded a samples-data packet: sensor mask 0x00000002 "
        "differs from the enabled mask 0x00000006"}},
      {"a sensor number of 32",
       {gp::single_real32(8, 32, {1})},
       std::nullopt,
       {},
       {},
       {"GoDirect device (" + sim::kTestbedInstanceId +
        ") discarded a samples-data packet: sensor number 32 is out "
        "of range"}},
      {"sensors in another order",
       {gp::single_real32(8, 1, {5}), gp::single_real32(8, 2, {6})},
       std::nullopt,
       {{1, {5}}},
       {},
       {"GoDirect device (" + sim::kTestbedInstanceId +
        ") discarded samples of other sensors: "
        "[GoDirectFloatValues { sensor_number: 2, values: [6.0] }]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    // All reads are queued before the cycle starts; those left over after an early end are simply
    // not taken.
    for (const auto& read : c.reads) s.control->push_read(read);
    log::ScopedCapture capture;
    const auto set = s.device->read_samples();
    if (c.error) {
      EXPECT_EQ(set, std::unexpected(*c.error));
    } else {
      ASSERT_TRUE(set.has_value()) << set.error().to_string();
      EXPECT_THAT(set->float_values, Optional(c.values));
    }
    // Whole lists are compared, so a case without expected messages also fails on an unexpected
    // one.
    EXPECT_EQ(capture->messages(log::Level::Error), c.errors);
    EXPECT_EQ(capture->messages(log::Level::Warn), c.warnings);
  }
}

// Removes the record of sensor 1 but leaves it enabled, so the packet's mask still matches and is
// accepted. Sensor 2 must keep its own value, 2, although the entry in front of it is skipped.
TEST(ReadSamplesScripted, SensorsWithoutARecordAreLeftOut) {
  Scripted s;
  s.device->sensor_table()[1].reset();
  s.control->push_read(gp::normal_real32(0x06, {{1, 2}}));
  log::ScopedCapture capture;
  EXPECT_THAT(s.device->read_float_samples(),
              Optional(Optional(std::vector<wire::GoDirectFloatValues>{{2, {2}}})));
  EXPECT_THAT(
      capture->messages(log::Level::Error),
      ElementsAre("Attempt to scale sensor-values for missing GoDirect (GDX-FOR) sensor: '1'"));
}

// A float packet gives the integer reader an empty optional and one logged error, not a failed
// call.
TEST(ReadIntSamplesScripted, FloatPacketsGiveNothing) {
  Scripted s;
  s.control->push_read(gp::normal_real32(0x06, {{1, 2}}));
  log::ScopedCapture capture;
  EXPECT_THAT(s.device->read_int_samples(), Optional(std::optional<wire::GoDirectIntValues>()));
  EXPECT_THAT(capture->messages(log::Level::Error),
              ElementsAre("GoDirect device (" + sim::kTestbedInstanceId +
                          ") Invalid response type -- expected to be reading ints"));
  // The rejected packet leaves nothing behind, and the next one is read normally. Its -5 comes
  // through as sent.
  s.control->push_read(gp::single_int32(11, 2, {-5, 6}));
  EXPECT_THAT(s.device->read_int_samples(),
              Optional(Optional(wire::GoDirectIntValues{2, {-5, 6}})));
}

}  // namespace
}  // namespace tavo::sensors::godirect::driver
