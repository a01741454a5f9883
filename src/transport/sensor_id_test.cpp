/*
 * Exercises the life of a provisional identity: completion through a shared cell, the refusals of
 * merge_sensor_info, and the debug texts. The two helpers supply a matching pair, a provisional
 * identity and a completed copy of it, and the tests vary that pair. Comparing debug texts checks
 * all fields at once, including the state of the cell.
 */
#include "transport/sensor_id.h"

#include <gtest/gtest.h>

#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::transport {
namespace {

SensorId provisional() {
  return SensorId{.instance_id = "usbhid:if=0:vid=2000:pid=3:path=/dev/hidraw1",
                  .transport = TransportKind::UsbHidApi,
                  .product_name = "unknown",
                  .device_number = SensorId::kUnassignedDeviceNumber,
                  .serial_number = "unknown",
                  .vendor_id = 2000,
                  .product_id = 3,
                  .incomplete = SensorId::new_completion()};
}

// Keeps the transport, vendor id and product id of id, so the result passes the match check of
// merge_sensor_info. The cell handle has to be dropped, because an offered identity that still has
// one is refused as incomplete. The cell itself stays with id.
SensorId complete_copy_of(const SensorId& id, std::string serial, std::uint32_t number) {
  SensorId out = id;
  out.product_name = "GDX-HD";
  out.device_number = number;
  out.serial_number = std::move(serial);
  out.incomplete.reset();
  return out;
}

TEST(SensorIdTest, UpdateInfoWithoutCompletionChangesNothing) {
  // The completed copy has no cell, so update_info takes its early return.
  SensorId id = complete_copy_of(provisional(), "S1", 1);
  SensorId before = id;
  sensor::update_info(id);
  EXPECT_EQ(util::debug_text(id), util::debug_text(before));
}

TEST(SensorIdTest, MergeThroughOneCopyCompletesEveryCopy) {
  SensorId in_transport = provisional();
  // Copying the SensorId copies the shared_ptr, so both objects now refer to one cell.
  SensorId in_backend = in_transport;
  EXPECT_TRUE(in_backend.awaiting_identity());

  sensor::merge_sensor_info(in_transport, complete_copy_of(in_transport, "0J1001", 2));
  EXPECT_EQ(in_transport.serial_number, "0J1001");
  EXPECT_EQ(in_transport.incomplete, nullptr);
  // The cell is already set, so this copy no longer waits, although its own fields still hold the
  // placeholders.
  EXPECT_FALSE(in_backend.awaiting_identity());
  EXPECT_EQ(in_backend.serial_number, "unknown");  // until its own update_info

  sensor::update_info(in_backend);
  EXPECT_EQ(in_backend.product_name, "GDX-HD");
  EXPECT_EQ(in_backend.device_number, 2u);
  EXPECT_EQ(in_backend.serial_number, "0J1001");
  EXPECT_EQ(in_backend.incomplete, nullptr);
}

// Runs each refusal on a fresh pair and checks that the target stays as it was and that the
// expected messages are logged.
TEST(SensorIdTest, MergeRefusals) {
  struct Case {
    const char* name;
    std::function<void(SensorId& target, SensorId& other)> setup;
    std::vector<std::string> error_prefixes;
    // A mismatch in transport, vendor or product id logs an error and an info line, so 1 is
    // expected; the completeness check logs just the error, so 0.
    std::size_t infos;
  };
  const Case cases[] = {
      {"other product id",
       [](SensorId&, SensorId& o) { o.product_id = 4; },
       {"Attempt to set incorrect sensor info, orig: SensorId { "},
       1},
      {"other vendor id",
       [](SensorId&, SensorId& o) { o.vendor_id = 1; },
       {"Attempt to set incorrect sensor info, orig: "},
       1},
      {"other transport",
       [](SensorId&, SensorId& o) { o.transport = TransportKind::UsbDravon; },
       {"Attempt to set incorrect sensor info, orig: "},
       1},
      {"target already complete",
       [](SensorId& t, SensorId&) { t.incomplete.reset(); },
       {"Incomplete sensor info given: SensorId { "},
       0},
      {"other incomplete",
       [](SensorId&, SensorId& o) { o.incomplete = SensorId::new_completion(); },
       {"Incomplete sensor info given: "},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    SensorId target = provisional();
    SensorId other = complete_copy_of(target, "S9", 9);
    // The pair would merge as built; each setup breaks one condition, so the refusal can be traced
    // to that condition.
    c.setup(target, other);
    // Taken after setup, since setup may alter the target itself, as when it drops the cell.
    const std::string before = util::debug_text(target);
    sensor::merge_sensor_info(target, other);
    EXPECT_EQ(util::debug_text(target), before);
    auto errors = cap->messages(log::Level::Error);
    // Stops the test on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(errors.size(), c.error_prefixes.size());
    for (std::size_t i = 0; i < errors.size(); ++i)
      EXPECT_TRUE(errors[i].starts_with(c.error_prefixes[i])) << errors[i];
    auto infos = cap->messages(log::Level::Info);
    ASSERT_EQ(infos.size(), c.infos);
    if (c.infos) {
      EXPECT_EQ(infos[0], "Sensor-update request ignored. orig " + before);
    }
  }
}

// Two copies each offer a different identity for the same cell: the first offer sets it, and the
// second is logged and dropped.
TEST(SensorIdTest, FirstIdentityWinsAndLaterCopiesStillCatchUp) {
  log::ScopedCapture cap;
  SensorId a = provisional();
  SensorId b = a;
  sensor::merge_sensor_info(a, complete_copy_of(a, "FIRST", 1));
  const SensorId second = complete_copy_of(b, "SECOND", 2);
  // b still holds its handle, and the merge checks that a handle is present, not whether the cell
  // is unset. The offer therefore gets as far as set, which refuses it, and update_info then gives
  // b the facts FIRST and 1.
  sensor::merge_sensor_info(b, second);
  EXPECT_EQ(b.serial_number, "FIRST");
  EXPECT_EQ(b.device_number, 1u);
  // The message quotes the refused facts, so it shows SECOND and device number 2, not what the
  // cell holds.
  EXPECT_EQ(cap->messages(log::Level::Error),
            std::vector<std::string>{
                "SensorId contents already set ('UniqueId { product_name: \"GDX-HD\", "
                "device_number: 2, serial_number: \"SECOND\" }') for: " +
                util::debug_text(second)});
}

TEST(SensorIdTest, DebugTexts) {
  SensorId id = provisional();
  // The part before the cell stays the same in all three checks. 4294967295 is
  // kUnassignedDeviceNumber, 0xFFFFFFFF, in decimal.
  const std::string head =
      "SensorId { instance_id: \"usbhid:if=0:vid=2000:pid=3:path=/dev/hidraw1\", transport: "
      "UsbHidApi, product_name: \"unknown\", device_number: 4294967295, serial_number: "
      "\"unknown\", vendor_id: 2000, product_id: 3, incomplete: ";
  EXPECT_EQ(util::debug_text(id), head + "Some(SetOnce(<unset>)) }");
  // Setting the cell directly leaves the fields of id alone, because just update_info copies the
  // facts over; head therefore still matches.
  ASSERT_TRUE(id.incomplete->set(UniqueId{"KY-WOK", 3, "KY-WOK-1"}));
  EXPECT_EQ(util::debug_text(id),
            head +
                "Some(SetOnce(UniqueId { product_name: \"KY-WOK\", device_number: 3, "
                "serial_number: \"KY-WOK-1\" })) }");
  id.incomplete.reset();
  EXPECT_EQ(util::debug_text(id), head + "None }");
}

}  // namespace
}  // namespace tavo::transport
