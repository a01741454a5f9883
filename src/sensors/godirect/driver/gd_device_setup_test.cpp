// The set-up dialogue of GdDevice against the simulated device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "sensors/godirect/driver/gd_device.h"
#include "sim/godirect_testbed.h"
#include "util/log.h"

namespace tavo::sensors::godirect::driver {
namespace {

using namespace std::chrono_literals;
using protocol::BridgeError;
using protocol::GoDirectDeviceError;
using sim::GoDirectTestbed;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace gp = sim::godirect_packets;

// The fourth byte is the low byte of the sum of the others: 0x58 + 0x05 + 0xF7 + 0x54 = 0x1A8. The
// third counts down from 0xFE with each command, so this packet fits a dialogue of exactly seven
// commands before it.
const Bytes kDisconnectPacket = {0x58, 0x05, 0xF7, 0xA8, 0x54};

class SetUp : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SetUp, DialogueByteForByteWhateverTheReportSplit) {
  GoDirectTestbed bed(sim::godirect_profile("GDX-RB"));
  auto faults = bed.device->faults();
  faults.chunk_size = GetParam();
  bed.device->set_faults(faults);
  {
    // The inner block ends the device's life before the commands are compared: its destruction
    // sends the DISCONNECT expected as the last packet.
    auto device = GdDevice::init(bed.hid_link(), bed.clock, bed.labels);
    ASSERT_TRUE(device.has_value()) << device.error().to_string();
    EXPECT_TRUE(device->connected());
    // Seven commands count down from 0xFE: INIT, status, device information, mask and three
    // sensors end at 0xF8.
    EXPECT_EQ(device->sequence(), 0xF8);
  }
  // The second byte is the packet's length, 0x19 or 25 for INIT. The fifth is the command: 0x1A,
  // 0x10, 0x55, 0x51, then 0x50 once for each of sensors 1, 2 and 3, whose number is the sixth
  // byte.
  EXPECT_THAT(
      bed.device->commands(),
      ElementsAre(
          Bytes{0x58, 0x19, 0xFE, 0x3F, 0x1A, 0xA5, 0x4A, 0x06, 0x49, 0x07, 0x48, 0x08, 0x47,
                0x09, 0x46, 0x0A, 0x45, 0x0B, 0x44, 0x0C, 0x43, 0x0D, 0x42, 0x0E, 0x41},
          Bytes{0x58, 0x05, 0xFD, 0x6A, 0x10}, Bytes{0x58, 0x05, 0xFC, 0xAE, 0x55},
          Bytes{0x58, 0x05, 0xFB, 0xA9, 0x51}, Bytes{0x58, 0x06, 0xFA, 0xA9, 0x50, 0x01},
          Bytes{0x58, 0x06, 0xF9, 0xA9, 0x50, 0x02}, Bytes{0x58, 0x06, 0xF8, 0xA9, 0x50, 0x03},
          kDisconnectPacket));
  EXPECT_TRUE(bed.device->disconnected());
  EXPECT_EQ(bed.device->rejected_packets(), 0u);
}

// At 2 even a 6-byte reply has to be put together from several chunks, and the 158 bytes of device
// information from at least 79.
INSTANTIATE_TEST_SUITE_P(ChunkSizes, SetUp, ::testing::Values(63, 20, 2));

TEST(GdDeviceSetUp, CompletesTheTransportsIdentity) {
  GoDirectTestbed bed(sim::godirect_profile("GDX-RB"));
  log::ScopedCapture capture;
  auto device = GdDevice::init(bed.hid_link(), bed.clock, bed.labels);
  ASSERT_TRUE(device.has_value()) << device.error().to_string();
  const transport::SensorId id = device->transport().sensor_id();
  EXPECT_EQ(id.product_name, "GDX-RB");
  EXPECT_EQ(id.serial_number, "GDX-RB-0K1001D7");
  EXPECT_EQ(id.device_number, 1u);
  EXPECT_FALSE(id.awaiting_identity());
  EXPECT_EQ(device->name(), sim::kTestbedInstanceId);

  // A second device of the same model with another serial number, set up against the first bed's
  // labels: sharing them is what makes it number 2 instead of 1.
  GoDirectTestbed other(sim::godirect_profile("GDX-RB"), "0K1001D8");
  auto second = GdDevice::init(other.hid_link(), other.clock, bed.labels);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->transport().sensor_id().device_number, 2u);
}

TEST(GdDeviceSetUp, EveryModelProfileFillsTheSensorTable) {
  for (const auto& profile : sim::godirect_profiles()) {
    SCOPED_TRACE(profile.order_code);
    GoDirectTestbed bed(profile);
    auto device = GdDevice::init(bed.hid_link(), bed.clock, bed.labels);
    ASSERT_TRUE(device.has_value()) << device.error().to_string();
    EXPECT_EQ(device->available_mask(), profile.available_mask());
    EXPECT_EQ(device->enabled_mask(), 0u);
    // No sensor is enabled yet, so there is no typical period to take over and the period stays at
    // 20000 us.
    EXPECT_EQ(device->measurement_period(), 20000u);
    EXPECT_EQ(device->typical_period(), std::nullopt);
    EXPECT_EQ(device->status().major_version_primary_cpu, profile.firmware_major);
    EXPECT_EQ(device->status().battery_level_percent, 100);
    ASSERT_TRUE(device->device_info().has_value());
    EXPECT_EQ(wire::fixed_text::device_name(*device->device_info()), bed.device->device_name());

    const auto sensors = device->sensor_list();
    ASSERT_EQ(sensors.size(), profile.sensors.size());
    for (std::size_t i = 0; i < sensors.size(); ++i) {
      const auto& want = profile.sensors[i];
      const auto& got = sensors[i];
      EXPECT_EQ(got.sensor_number, want.number);
      EXPECT_EQ(got.sensor_id, want.sensor_id);
      EXPECT_EQ(got.sensor_description, want.description);
      EXPECT_EQ(got.sensor_unit, want.unit.empty() ? "(unknown)" : want.unit);
      EXPECT_EQ(got.measurement_uncertainty, want.uncertainty);
      EXPECT_EQ(got.min_measurement, want.min);
      EXPECT_EQ(got.max_measurement, want.max);
      EXPECT_EQ(got.min_measurement_period, want.min_period_us);
      // The longest period is cut to 300000000 us, which is 300 s; a smaller value from the
      // profile passes unchanged.
      EXPECT_EQ(got.max_measurement_period, std::min<std::uint64_t>(want.max_period_us, 300000000));
      EXPECT_EQ(got.typ_measurement_period, want.typ_period_us);
      EXPECT_EQ(got.mutual_exclusion_mask, want.exclusion_mask);
      // The table is indexed by sensor number and may have gaps, whereas sensor_list() packs the
      // present sensors together: sensors 1 to 3 of a GDX-RB are entries 0 to 2 of the list.
      EXPECT_TRUE(device->sensor_table()[want.number].has_value());
    }
  }
}

// One way for set-up to fail. The arrange function may change the device's faults, its profile or
// both, and runs before the test bed is built.
struct FailureCase {
  const char* name;
  std::function<void(sim::GoDirectFaults&, sim::GoDirectProfile&)> arrange;
  BridgeError error;
  std::vector<std::string> errors_logged;  // substrings, in order
};

TEST(GdDeviceSetUp, FailuresEndSetUpAndStillDisconnect) {
  // The expected texts follow from the lengths. A 157- or 159-byte reply is not taken for device
  // information, so it is discarded and the next read finds nothing, hence the empty [] in the
  // error. Of a 153-byte sensor reply 147 bytes are left after the 6 ahead of the record; a 4-byte
  // field at offset 144 then finds 3.
  const FailureCase cases[] = {
      {"status never answered",
       [](auto& f, auto&) { f.unanswered.insert(0x10); },
       GoDirectDeviceError::DeviceResponseError("Failed to get WRITE RESPONSE for " +
                                                sim::kTestbedInstanceId),
       {}},
      {"device information of 157 bytes",
       [](auto& f, auto&) { f.reply_size[0x55] = 157; },
       GoDirectDeviceError::DeviceResponseError("Failed to get device info, received: []"),
       {"GoDirect device (" + sim::kTestbedInstanceId +
        ") expected 158 bytes, received (len = 0): []"}},
      {"device information of 159 bytes",
       [](auto& f, auto&) { f.reply_size[0x55] = 159; },
       GoDirectDeviceError::DeviceResponseError("Failed to get device info, received: []"),
       {"expected 158 bytes"}},
      {"a device name without a word",
       [](auto&, auto& p) { p.order_code = ""; },
       BridgeError::InvalidParameters(),
       {"Unrecognised product name:  "}},
      {"an available-sensor reply without its mask",
       [](auto& f, auto&) { f.reply_size[0x51] = 6; },
       BridgeError::ResponseDecodeError(
           "available-sensor mask reply of 6 bytes holds no mask: [184, 6, 251, 25, 81, 0]"),
       {"available-sensor mask reply of 6 bytes"}},
      {"sensor information of 153 bytes",
       [](auto& f, auto&) { f.reply_size[0x50] = 153; },
       BridgeError::ResponseDecodeError(
           "unexpected end of input: 4 bytes needed at offset 144, 3 available"),
       {}},
      {"a mute device",
       [](auto& f, auto&) { f.mute = true; },
       GoDirectDeviceError::DeviceResponseError("Failed to get WRITE RESPONSE for " +
                                                sim::kTestbedInstanceId),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::GoDirectFaults faults;
    sim::GoDirectProfile profile = sim::godirect_profile("GDX-RB");
    c.arrange(faults, profile);
    // The serial number has to go with the order code, otherwise the device name would still hold
    // a word.
    GoDirectTestbed bed(profile, profile.order_code.empty() ? "" : "0K1001D7");
    bed.device->set_faults(faults);
    log::ScopedCapture capture;

    const auto device = GdDevice::init(bed.hid_link(), bed.clock, bed.labels);
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error(), c.error) << device.error().to_string();
    // By the time init() returns an error it has destroyed its device, so the DISCONNECT can be
    // seen although no GdDevice came back, even with a mute device. Index 4 is the command byte.
    EXPECT_EQ(bed.device->commands().back()[4], 0x54) << "DISCONNECT is the last command";
    const auto errors = capture->messages(log::Level::Error);
    for (const auto& text : c.errors_logged) EXPECT_THAT(errors, Contains(HasSubstr(text)));
  }
}

TEST(GdDeviceSetUp, UnansweredStatusCostsThreeReadTimeouts) {
  GoDirectTestbed bed(sim::godirect_profile("GDX-ST"));
  auto faults = bed.device->faults();
  faults.unanswered = {0x1A, 0x10};
  bed.device->set_faults(faults);
  // The bed's clock is a manual one, so the difference is the sum of the simulated waits, 1250 ms,
  // and does not depend on the machine's speed.
  const auto before = bed.clock.now();
  ASSERT_FALSE(GdDevice::init(bed.hid_link(), bed.clock, bed.labels).has_value());
  // INIT: one read; GET_STATUS: three; DISCONNECT: one.
  EXPECT_EQ(bed.clock.now() - before, 5 * 250ms);
}

// Irregular replies that must not end set-up. The warnings are compared in number and order, so an
// additional one fails the test; the information lines are only searched for the expected ones.
TEST(GdDeviceSetUp, ToleratedReplies) {
  struct Case {
    const char* name;
    std::function<void(sim::GoDirectFaults&)> arrange;
    std::vector<std::string> warnings;
    std::vector<std::string> infos;
  };
  const std::string unexpected_init =
      "Unexpected INIT response, flushing GoDirect (" + sim::kTestbedInstanceId + ") device";
  // A stray packet ahead of the INIT reply is itself taken for that reply; the flush then reads
  // the real one, [184, 6, 254, 214, 26, 0], and warns of it. With a reply of the wrong kind and
  // nothing queued behind it the flush reads nothing, so there is an information line but no
  // warning. The second stale packet before the device information is 157 bytes long, one short of
  // the reply, to show that a near miss is discarded too.
  const Case cases[] = {
      {"no INIT reply", [](auto& f) { f.unanswered.insert(0x1A); }, {}, {}},
      {"an INIT reply of another kind, nothing behind it",
       [](auto& f) { f.init_reply_kind = 0x20; },
       {},
       {unexpected_init}},
      {"a stray packet before the INIT reply",
       [](auto& f) { f.before_reply[0x1A] = {gp::start_time(1)}; },
       {"GoDirect device (" + sim::kTestbedInstanceId +
        ") buffers not empty: [184, 6, 254, 214, 26, 0]"},
       {unexpected_init}},
      {"a status reply too short for its record",
       [](auto& f) { f.reply_size[0x10] = 10; },
       {"GoDirect device (" + sim::kTestbedInstanceId +
        ") unexpected status info response: [184, 10, 253,"},
       {}},
      {"stale packets before the device information",
       [](auto& f) {
         f.before_reply[0x55] = {gp::normal_real32(2, {{1.0f}}),
                                 gp::resized(gp::start_time(2), 157)};
       },
       {"GoDirect device (" + sim::kTestbedInstanceId + ") buffers not empty: [32, 13, 0,",
        "GoDirect device (" + sim::kTestbedInstanceId + ") buffers not empty: [32, 157, 0,"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GoDirectTestbed bed(sim::godirect_profile("GDX-GP"));
    sim::GoDirectFaults faults;
    c.arrange(faults);
    bed.device->set_faults(faults);
    log::ScopedCapture capture;
    auto device = GdDevice::init(bed.hid_link(), bed.clock, bed.labels);
    ASSERT_TRUE(device.has_value()) << device.error().to_string();
    EXPECT_EQ(device->sensor_list().size(), 1u);
    const auto warnings = capture->messages(log::Level::Warn);
    ASSERT_EQ(warnings.size(), c.warnings.size()) << ::testing::PrintToString(warnings);
    for (std::size_t i = 0; i < warnings.size(); ++i)
      EXPECT_THAT(warnings[i], HasSubstr(c.warnings[i]));
    const auto infos = capture->messages(log::Level::Info);
    for (const auto& info : c.infos) EXPECT_THAT(infos, Contains(info));
    // With no line expected the loop above proves nothing, so the absence of the flush message is
    // checked separately.
    if (c.infos.empty()) {
      EXPECT_THAT(infos, Not(Contains(HasSubstr("Unexpected INIT response"))));
    }
  }
}

// The simulated HID link handing over one packet a millisecond, as a device
// does that sends a stream of short packets, one input report per USB frame.
class OnePacketAMillisecond final : public transport::SensorTransport {
 public:
  // Takes over the link but only refers to the clock, which must be the one given to GdDevice and
  // outlive this object: the deadline in get_device_info() is measured on it.
  OnePacketAMillisecond(std::unique_ptr<transport::SensorTransport> link, util::ManualClock& clock)
      : link_(std::move(link)), clock_(clock) {}
  std::expected<Bytes, BridgeError> read(std::optional<util::Clock::Duration> timeout) override {
    // This moves the clock towards the deadline in get_device_info() even while packets are
    // waiting.
    clock_.advance(1ms);
    return link_->read(timeout);
  }
  std::expected<std::size_t, BridgeError> write(std::span<const std::uint8_t> bytes) override {
    return link_->write(bytes);
  }
  transport::SensorId sensor_id() const override { return link_->sensor_id(); }
  std::expected<void, BridgeError> update_sensor_info(transport::SensorId id) override {
    return link_->update_sensor_info(std::move(id));
  }
  bool is_connected() override { return link_->is_connected(); }
  util::Clock::Duration io_timeout() const override { return link_->io_timeout(); }

 private:
  std::unique_ptr<transport::SensorTransport> link_;
  util::ManualClock& clock_;
};

// Counts the warnings get_device_info() logs for each packet it throws away. The flush after INIT
// uses the same words, so the number is exact only where INIT is answered normally.
std::size_t discarded(const std::vector<std::string>& warnings) {
  return static_cast<std::size_t>(std::count_if(
      warnings.begin(), warnings.end(),
      [](const auto& w) { return w.find("buffers not empty") != std::string::npos; }));
}

// Both counts stay below the 750 packets that fit into the deadline at one per millisecond; 700
// comes close to it, and the reply behind them must still be found.
TEST(GdDeviceSetUp, StalePacketsAheadOfTheDeviceInformationAreDiscarded) {
  // A device left measuring by a host that went away has its samples queued.
  for (const std::size_t stale : {20u, 700u}) {
    SCOPED_TRACE(stale);
    GoDirectTestbed bed(sim::godirect_profile("GDX-GP"));
    sim::GoDirectFaults faults;
    faults.before_reply[0x55] = std::vector<gp::Packet>(stale, gp::normal_real32(1, {{1.0f}}));
    bed.device->set_faults(faults);
    log::ScopedCapture capture;
    const auto device = GdDevice::init(
        std::make_unique<OnePacketAMillisecond>(bed.hid_link(), bed.clock), bed.clock, bed.labels);
    ASSERT_TRUE(device.has_value()) << device.error().to_string();
    EXPECT_EQ(device->sensor_list().size(), 1u);
    EXPECT_EQ(discarded(capture->messages(log::Level::Warn)), stale);
  }
}

TEST(GdDeviceSetUp, DiscardingEndsWhenTheReplysTimeOutHasPassed) {
  GoDirectTestbed bed(sim::godirect_profile("GDX-GP"));
  sim::GoDirectFaults faults;
  // More than can be discarded in time, so the reply behind them is not reached. Warnings are
  // logged at 0 to 749 ms after the first packet; the packet in hand at 750 ms ends the loop and
  // appears in the error text instead.
  faults.before_reply[0x55] = std::vector<gp::Packet>(2000, gp::start_time(0));
  bed.device->set_faults(faults);
  log::ScopedCapture capture;
  const auto device = GdDevice::init(
      std::make_unique<OnePacketAMillisecond>(bed.hid_link(), bed.clock), bed.clock, bed.labels);
  ASSERT_FALSE(device.has_value());
  ASSERT_NE(device.error().godirect_error(), nullptr);
  EXPECT_THAT(device.error().godirect_error()->text(),
              HasSubstr("Failed to get device info, received: [32, 13,"));
  // Three reads' time-outs of 250 ms, at one packet a millisecond.
  EXPECT_EQ(discarded(capture->messages(log::Level::Warn)), 750u);
}

TEST(GdDeviceSetUp, AlreadyCompleteIdentityIsLeftAlone) {
  GoDirectTestbed bed(sim::godirect_profile("GDX-RB"));
  transport::SensorId identity = sim::provisional_hid_identity();
  // Without this mark the identity no longer awaits completion, so set-up must leave it as it is,
  // its unknown product name included.
  identity.incomplete.reset();
  auto [transport, control] = bed.packet_fake(identity);
  auto device = GdDevice::init(std::move(transport), bed.clock, bed.labels);
  ASSERT_TRUE(device.has_value()) << device.error().to_string();
  EXPECT_EQ(control->identity_updates(), 0u);
  EXPECT_EQ(control->identity().product_name, "unknown");
  const auto labels = bed.labels.labels();
  ASSERT_TRUE(labels.has_value());
  EXPECT_TRUE(labels->contains("GDX-RB")) << "the device number was drawn all the same";
}

TEST(GdDeviceSetUp, SensorNumbersOf32AndAboveAreDropped) {
  GoDirectTestbed bed(sim::godirect_profile("GDX-RB"));
  auto [transport, control] = bed.packet_fake();
  auto device_sim = bed.device;
  control->set_responder([device_sim, &bed](std::span<const std::uint8_t> written) {
    device_sim->on_command_packet(written, bed.clock.now());
    std::vector<Bytes> replies;
    while (auto packet = device_sim->next_packet(bed.clock.now())) {
      // Byte 4 names the command answered and byte 6, the first of the record, the sensor number.
      // Only the reply for sensor 2 is changed, to 40, which is past the last table slot, 31.
      if ((*packet)[4] == 0x50 && (*packet)[6] == 2) (*packet)[6] = 40;
      replies.push_back(std::move(*packet));
    }
    return replies;
  });
  log::ScopedCapture capture;
  auto device = GdDevice::init(std::move(transport), bed.clock, bed.labels);
  ASSERT_TRUE(device.has_value()) << device.error().to_string();
  EXPECT_FALSE(device->sensor_table()[2].has_value());
  // Of the model's three sensors the renumbered one is missing; the others are unaffected and
  // set-up still succeeds.
  EXPECT_EQ(device->sensor_list().size(), 2u);
  EXPECT_THAT(capture->messages(log::Level::Warn),
              ElementsAre("GoDirect device (" + sim::kTestbedInstanceId +
                          ") sensor 2 reported as sensor number 40, "
                          "dropped"));
}

}  // namespace
}  // namespace tavo::sensors::godirect::driver
