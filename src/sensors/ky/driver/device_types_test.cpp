/*
 * Checks which device type each product name selects and what the types then send to a simulated
 * sensor. The tests read the simulator's received lines as well as the results, so a type that
 * should stay silent fails if it sends even one query. The offset query is also tested directly,
 * with good, malformed and missing replies, to pin down that a failure leaves the caller's record
 * as it was.
 */
#include "sensors/ky/driver/device_types.h"

#include <gtest/gtest.h>

#include "sensors/ky/driver/dravon_t1.h"
#include "sensors/ky/driver/static_info.h"
#include "sim/ky_harness.h"
#include "util/log.h"

namespace tavo::sensors::ky::driver {
namespace {

using namespace std::chrono_literals;
using protocol::DeviceStaticInfo;
using sim::KySensorSim;

// What a device type answers without talking to the sensor.
struct Answers {
  IncludedFirmware firmware;
  bool starts_at_sof = false;
  std::optional<std::uint32_t> prepare_override;
  // Depends on the object's class, not on an answer it gives, so a stimulator row built as a plain
  // row type would be noticed.
  bool stimulator = false;
  bool operator==(const Answers&) const = default;
};

Answers answers_of(const KyDeviceType& type) {
  // The values are matched to the fields of `Answers` by position, so both orders must change
  // together. The cast is to a pointer because that gives null for other types, where a reference
  // cast would throw.
  return {type.included_firmware(), type.starts_at_sof(), type.sampler_prepare_override(),
          dynamic_cast<const DravonT1*>(&type) != nullptr};
}

// Expected both for the default type itself and for each name that the table does not hold.
const Answers kDefault{IncludedFirmware::no_image(), false, std::nullopt, false};

// The near misses matter as much as the hits: lower case, a trailing space or a missing last
// letter must each give the default type, with or without the prefix.
TEST(DeviceTypesTest, TheTypeFollowsTheProductName) {
  const auto bio = IncludedFirmware::of_image(wire::FirmwareImage::BioPotential);
  const struct {
    std::string_view name;
    Answers expected;
  } cases[] = {
      {"KY-MEV", {bio, false, 300000, false}},
      {"ZRN-KY-MEV", {bio, false, 300000, false}},
      {"KY-WOK", {bio, false, std::nullopt, false}},
      {"JQ-MEV", {IncludedFirmware::no_image(), true, std::nullopt, false}},
      {"JQ-TIB", {bio, false, std::nullopt, false}},
      {"JQ-TIC", {bio, false, std::nullopt, false}},
      {"JQ-ZUL",
       {IncludedFirmware::of_image(wire::FirmwareImage::Force500gV2), true, std::nullopt, false}},
      {"JQ-BEW",
       {IncludedFirmware::of_image(wire::FirmwareImage::GalvanicSkinResponse), true, std::nullopt,
        false}},
      {"JQ-MAF",
       {IncludedFirmware::of_image(wire::FirmwareImage::Stimulator), true, std::nullopt, true}},
      {"jq-maf", kDefault},
      {"JQ-MAF ", kDefault},
      {"JQ-MA", kDefault},
      {"ZRN-JQ-MA", kDefault},
      {"ZRN-AB", kDefault},
      {"Unknown", kDefault},
      {"", kDefault},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answers_of(*device_type_for_product(c.name)), c.expected) << c.name;
  }
}

TEST(DeviceTypesTest, TheDefaultTypeDoesNothing) {
  sim::KyHarness h;
  const auto type = default_device_type();
  EXPECT_EQ(answers_of(*type), kDefault);
  EXPECT_EQ(type->analog_out_info(), std::nullopt);
  DeviceStaticInfo info;
  // Starts from an empty record, so the comparison that follows shows that success came without
  // filling in a field.
  EXPECT_TRUE(type->device_static_info(h.sensor, info));
  EXPECT_EQ(info, DeviceStaticInfo{});
  EXPECT_TRUE(type->analog_out_samples(h.sensor, SamplesAction::Append, 0, 1, {1, 2, 3}));
  EXPECT_TRUE(type->prepare_analog_out(h.sensor));
  auto [events, unused] = util::make_channel<protocol::ClientEvent>();
  EXPECT_TRUE(type->fill_analog_out(h.sensor, events));
  EXPECT_TRUE(type->start_analog_out(h.sensor, std::nullopt));
  // Checked after all the calls above, so a line sent or an event raised by any one of them fails
  // the test.
  EXPECT_TRUE(h.device->received_lines().empty());
  EXPECT_EQ(h.events.size(), 0u);
}

TEST(DeviceTypesTest, OffsetWaitTypesReadTheOffsetOthersAskNothing) {
  for (const std::string_view code : {"KY-YOD", "JQ-ZUL", "JQ-TIC", "JQ-BEW", "KY-WOK", "JQ-MEV"}) {
    sim::KySimConfig config;
    config.product_code = code;
    config.offset_wait = 2500;
    sim::KyHarness h(std::make_shared<KySensorSim>(config));
    const auto type = device_type_for_product(code);
    // The expectation is taken from the row itself, so this checks that a type obeys its row, not
    // which rows are marked. Each code in the list must be in the table, since the lookup result
    // is dereferenced unchecked.
    const bool asks = wire::find_product(code)->static_info == wire::StaticInfoQuery::OffsetWait;
    DeviceStaticInfo info;
    ASSERT_TRUE(type->device_static_info(h.sensor, info)) << code;
    EXPECT_EQ(info.offset_time, asks ? std::optional<std::uint32_t>(2500) : std::nullopt) << code;
    // An asking type sends exactly one line; the others must leave the offset absent without
    // sending anything.
    EXPECT_EQ(h.device->received_lines().size(), asks ? 1u : 0u) << code;
  }
}

// The limits are those of an unsigned 32-bit number: 4294967295 is accepted and 4294967296 is too
// large. A leading plus is allowed, while a space, a minus or a trailing unit is refused.
TEST(DeviceTypesTest, QueryOffsetWaitReadsAStrictDecimal) {
  const struct {
    std::string answer;
    std::expected<std::uint32_t, std::string> expected;  // error: the parse failure's text
  } cases[] = {
      {"250", 250u},
      {"+7", 7u},
      {"4294967295", 4294967295u},
      {"", std::unexpected("cannot parse integer from empty string")},
      {" 250", std::unexpected("invalid digit found in string")},
      {"-1", std::unexpected("invalid digit found in string")},
      {"25ms", std::unexpected("invalid digit found in string")},
      {"4294967296", std::unexpected("number too large to fit in target type")},
  };
  for (const auto& c : cases) {
    sim::KyHarness h;
    h.device->set_reply("?in/sampler/offsetwait\n", {"=" + c.answer + "\n"});
    DeviceStaticInfo info;
    // Values set beforehand make an overwrite visible: 99 must survive a failed parse, and the
    // output status must survive success and failure alike.
    info.offset_time = 99;
    info.out_analog_status = protocol::AnalogOutStatus{.num_channels = 1, .channels = {}};
    const auto result = static_info::query_offset_wait(h.sensor, info);
    if (c.expected) {
      ASSERT_TRUE(result) << c.answer;
      EXPECT_EQ(info.offset_time, *c.expected);
    } else {
      EXPECT_EQ(result, std::unexpected(BridgeError::SensorDataParseIntError(c.expected.error())));
      EXPECT_EQ(info.offset_time, 99u);
    }
    EXPECT_EQ(info.out_analog_status->num_channels, 1u);
    EXPECT_EQ(h.device->received_lines(), std::vector<std::string>{"?in/sampler/offsetwait\n"});
  }
}

// With three replies in a row dropped, the inquiry ends in NoBytes. That error must come out
// unchanged, and the offset of 5 must stay.
TEST(DeviceTypesTest, QueryOffsetWaitPassesInquiryFailuresOn) {
  log::ScopedCapture capture;
  sim::KyHarness h;
  h.device->fault_next_replies({KySensorSim::ReplyFault::Kind::Drop}, 3);
  DeviceStaticInfo info;
  info.offset_time = 5;
  EXPECT_EQ(static_info::query_offset_wait(h.sensor, info),
            std::unexpected(BridgeError(protocol::KySensorError::NoBytes())));
  EXPECT_EQ(info.offset_time, 5u);
}

TEST(DeviceTypesTest, ReplacingTheTypeOnIdentification) {
  sim::KyHarness h(KySensorSim::make("JQ-MAF", "ZRN-JQ-MAF-00077"));
  // The name comes from the connected sensor's own id, as opposed to a literal. Assigning the
  // pointer destroys the type held before, so references to the old one must not be kept.
  h.sensor.device_type = device_type_for_product(h.sensor.transport->sensor_id().product_name);
  EXPECT_NE(dynamic_cast<DravonT1*>(h.sensor.device_type.get()), nullptr);
}

}  // namespace
}  // namespace tavo::sensors::ky::driver
