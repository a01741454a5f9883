/*
 * Runs the driver handle against a simulated platform with one scripted USB device: completing the
 * identity on open, decoding serials, failing opens, transfers and an unplug. The fixture attaches
 * the device afresh for each test and captures the log, because the exact messages are checked
 * along with the results. Tests script the device through the model or override its descriptors,
 * then act through the handle.
 */
#include "transport/dravon/dravon_driver_handle.h"

#include <gtest/gtest.h>

#include "sim/scripted_bulk_model.h"
#include "sim/sim_dravon_platform.h"
#include "transport/device_labels.h"
#include "transport/dravon/dravon_text.h"
#include "transport/usb_ids.h"
#include "util/log.h"

namespace tavo::transport::dravon::driver {
namespace {

using namespace std::chrono_literals;
using protocol::BridgeError;
using Bytes = std::vector<std::uint8_t>;

class DravonDriverHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Device numbers outlive a handle, so the table is cleared before and after each test;
    // otherwise the first sensor opened might not get number 1.
    device_labels::reset_for_tests();
    path = platform.attach("ky-wok-00012", device);
    instance_id = decode_utf16(path);
  }
  void TearDown() override { device_labels::reset_for_tests(); }

  // The identity a scan gives the sensor before it is opened.
  SensorId scanned() const {
    // The serial here lacks the "ZRN-" prefix the device itself reports, which lets a test tell
    // scanned values from completed ones. Each call makes a new completion, so two results are not
    // linked.
    return SensorId{.instance_id = instance_id,
                    .transport = TransportKind::UsbDravon,
                    .product_name = "KY-WOK",
                    .device_number = SensorId::kUnassignedDeviceNumber,
                    .serial_number = "KY-WOK-00012",
                    .vendor_id = kMakerVendorId,
                    .product_id = kDravonProductId,
                    .incomplete = SensorId::new_completion()};
  }

  log::ScopedCapture cap;
  util::ManualClock clock;
  std::shared_ptr<sim::ScriptedBulkModel> model = std::make_shared<sim::ScriptedBulkModel>();
  // Built from the model and the clock, so it has to be declared after both.
  std::shared_ptr<sim::SimUsbDevice> device = std::make_shared<sim::SimUsbDevice>(model, clock);
  sim::SimDravonPlatform platform;
  std::u16string path;
  std::string instance_id;
  // The product name as the sensor's family gives it.
  ProductNamer product_of = [](std::string_view serial) {
    return std::string(serial.starts_with("ZRN-KY-WOK-") ? "KY-WOK" : "Unknown");
  };
};

TEST_F(DravonDriverHandleTest, OpenCompletesTheIdentityFromTheDevicesSerial) {
  model->set_string(sim::ScriptedBulkModel::kSerialIndex, u"ZRN-KY-WOK-00012");
  SensorId backend_copy = scanned();
  // Passed by value: the handle gets its own copy, and the two stay linked through the shared
  // completion.
  auto handle = open(platform, path, backend_copy, product_of);
  ASSERT_TRUE(handle);
  EXPECT_EQ(cap->messages(log::Level::Info),
            std::vector<std::string>{"Opened handle: sim handle 1. Path: " + instance_id});
  // The path's terminating NUL is part of the instance id, and so also of the logged message
  // above.
  EXPECT_EQ(instance_id.back(), '\0');
  EXPECT_TRUE(instance_id.starts_with("\\\\?\\usb#vid_2d3c&pid_0001#ky-wok-00012#{"));

  // The local copy still has the scanned values until this call fetches the completed ones.
  sensor::update_info(backend_copy);
  EXPECT_EQ(backend_copy.serial_number, "ZRN-KY-WOK-00012");
  EXPECT_EQ(backend_copy.product_name, "KY-WOK");
  EXPECT_EQ(backend_copy.device_number, 1u);
  const SensorId own = (*handle)->sensor_id();
  // The handle's own identity is already complete, so it has no completion left to wait for.
  EXPECT_EQ(own.incomplete, nullptr);
  EXPECT_EQ(own.serial_number, "ZRN-KY-WOK-00012");
  EXPECT_EQ((*handle)->io_timeout(), 50ms);
  EXPECT_TRUE((*handle)->is_connected());

  SensorId replaced = own;
  replaced.product_name = "KY-STIM";
  EXPECT_TRUE((*handle)->update_sensor_info(replaced));
  EXPECT_EQ((*handle)->sensor_id().product_name, "KY-STIM");
}

TEST_F(DravonDriverHandleTest, SerialNumbersFromTheStringOutput) {
  auto output = [](std::u16string text) {
    // 256 bytes hold 128 UTF-16 units, stored low byte first; the rest stays zero, like the unused
    // end of a real answer.
    Bytes bytes(256, 0);
    for (std::size_t i = 0; i < text.size() && 2 * i + 1 < bytes.size(); ++i) {
      bytes[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
    return bytes;
  };
  // Fills the buffer to the last byte, so there is no trailing NUL and decoding has to stop at the
  // buffer's end.
  const std::u16string full(128, u'7');
  EXPECT_EQ(serial_from_string_output(output(u"ZRN-KY-WOK-00012")), "ZRN-KY-WOK-00012");
  EXPECT_EQ(serial_from_string_output(output(full)), std::string(128, '7'));
  // A lone high surrogate is no valid character and becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(serial_from_string_output(output(u"KY\xD800-1")), "KY\xEF\xBF\xBD-1");
  // The explicit length 3 keeps the inner NUL in the string. It must survive, since trimming works
  // from the end alone.
  EXPECT_EQ(serial_from_string_output(output(std::u16string(u"A\0B", 3))), std::string("A\0B", 3));
  EXPECT_EQ(serial_from_string_output(output(u"")), "");
}

TEST_F(DravonDriverHandleTest, OpenFailuresCloseWhatWasOpened) {
  // No such interface.
  std::u16string elsewhere = path;
  // The path ends in a digit, "}" and NUL, so size - 3 is the last digit of the interface class.
  // Changing 1 to 0 keeps the shape but matches no attached device.
  elsewhere[elsewhere.size() - 3] = u'0';
  EXPECT_EQ(open(platform, elsewhere, scanned(), product_of).error(),
            BridgeError::Win("The system cannot find the file specified. (0x00000002)"));

  // A device descriptor of the wrong length.
  device->override_descriptor(1, 0, Bytes(12, 1));
  // 12 bytes are fewer than the 18 of a USB device descriptor. The code 13 is the 0x0000000D of
  // the log line.
  EXPECT_EQ(open(platform, path, scanned(), product_of).error(), BridgeError::Win("13"));
  // One message, although two opens have failed: a port that cannot be opened is reported to the
  // caller but not logged.
  EXPECT_EQ(
      cap->messages(log::Level::Error),
      std::vector<std::string>{"Device IO control failed: The data is invalid. (0x0000000D)"});
  // Restores the good descriptor, so that the next open gets as far as the serial string.
  device->override_descriptor(1, 0, std::nullopt);

  // No serial-number string: the device stalls the request.
  model->set_string(sim::ScriptedBulkModel::kSerialIndex, std::nullopt);
  EXPECT_EQ(open(platform, path, scanned(), product_of).error(), BridgeError::Win("31"));
  // The last two opens had a port before they failed; zero shows that both were closed.
  EXPECT_EQ(device->open_handles(), 0u);
}

TEST_F(DravonDriverHandleTest, ReadsWritesAndTheUnplug) {
  // Echoes what was written with ">" in front, so a reply cannot be mistaken for the bytes sent.
  model->set_responder([](std::span<const std::uint8_t> written) {
    Bytes reply(written.begin(), written.end());
    reply.insert(reply.begin(), '>');
    return reply;
  });
  auto handle = open(platform, path, scanned(), product_of);
  ASSERT_TRUE(handle);
  SensorTransport& transport = **handle;
  const Bytes line = {'?', 'i', 'd', '\n'};
  EXPECT_EQ(transport.write(line), 4u);
  EXPECT_EQ(transport.read(5s), (Bytes{'>', '?', 'i', 'd', '\n'}));
  // The first read took the whole reply. With nothing left, a read succeeds with no bytes instead
  // of failing.
  EXPECT_EQ(transport.read(std::nullopt), Bytes{});  // the read time-out, not the argument
  EXPECT_EQ(model->written(), line);

  cap->clear();
  platform.detach(path);
  // The three calls from here on log one error each, and the list at the end expects them in this
  // order.
  EXPECT_FALSE(transport.is_connected());
  // 0x48F is 1167 in decimal, the form used in the returned errors.
  const std::string gone = "The device is not connected. (0x0000048F)";
  EXPECT_EQ(transport.read(std::nullopt).error(),
            BridgeError::UnknownOrOther("Read failed. KySensor (" + instance_id +
                                        "). Err: WIN32_ERROR(1167)"));
  EXPECT_EQ(transport.write(line).error(), BridgeError::Win("1167"));
  EXPECT_EQ(cap->messages(log::Level::Error),
            (std::vector<std::string>{
                "Device IO control failed: " + gone,
                "Read failed. KySensor (" + instance_id + "). Err: WIN32_ERROR(1167)",
                "Write failed. KySensor (" + instance_id + "). Err: " + gone}));
}

}  // namespace
}  // namespace tavo::transport::dravon::driver
