/*
 * Tests the Linux listing on a fake sysfs tree: which devices are picked, what their paths look
 * like and how an open fails without libusb. No real device is needed, since a null libusb context
 * still allows listing.
 */
#include "transport/dravon/dravon_linux_platform.h"

#include <gtest/gtest.h>

#include "sim/fake_sysfs.h"
#include "transport/dravon/dravon_text.h"
#include "transport/usb_ids.h"

namespace tavo::transport::dravon {
namespace {

// A std::string, so that it can be joined with "+" in the expected paths.
const std::string kClass(kInterfaceClass);

TEST(DravonLinuxPlatformTest, ListsTheMakersDevicesWithWindowsShapedPaths) {
  sim::FakeSysfs sysfs;
  const std::string_view xhci = "pci0000:00/0000:00:14.0";
  // The location path follows from these values: PCI device 14, function 0 gives PCI(1400), and
  // port chain 2.3 gives USB(2)#USB(3).
  sysfs.add_device(xhci, "1-2.3", kMakerVendorId, kDravonProductId, "KY-WOK-00012", 1, 7);
  // The space and "#" make this serial unusable, so the path falls back to the kernel name.
  sysfs.add_device(xhci, "1-4", kMakerVendorId, kDravonProductId, "KY WOK#1", 1, 9);
  // This device has another product id and the next another vendor id; neither may be listed.
  sysfs.add_device(xhci, "1-5", kMakerVendorId, 0x0002, "KY-OTHER-1", 1, 10);
  sysfs.add_device(xhci, "1-6", 0x046d, kDravonProductId, "KY-NOT-OURS", 1, 11);
  // No bus number: expected as an error entry in third place, not left out.
  sysfs.add_device("pci0000:00/0000:00:0d.0", "3-1", kMakerVendorId, kDravonProductId,
                   "JQ-STIM-00003", std::nullopt, 2);

  LinuxDravonPlatform platform(nullptr, sysfs.root());
  auto listed = platform.list_interfaces();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  ASSERT_TRUE((*listed)[0]);
  // The NUL is added as a char because a string literal would end before it.
  EXPECT_EQ(decode_utf16((*listed)[0]->path),
            std::string("\\\\?\\usb#vid_2d3c&pid_0001#ky-wok-00012#" + kClass + '\0'));
  EXPECT_EQ((*listed)[0]->location_paths,
            std::vector<std::string>{"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)"});
  ASSERT_TRUE((*listed)[1]);
  EXPECT_EQ(decode_utf16((*listed)[1]->path),
            std::string("\\\\?\\usb#vid_2d3c&pid_0001#&1-4#" + kClass + '\0'));
  ASSERT_FALSE((*listed)[2]);
  EXPECT_EQ((*listed)[2].error().kind(), protocol::BridgeError::Kind::Win);

  // Without libusb a listed device cannot be opened; an unlisted one is not there.
  EXPECT_EQ(platform.open((*listed)[0]->path).error().code, win32::kNotSupported);
  EXPECT_EQ(platform.open(interface_path(kMakerVendorId, kDravonProductId, "ky-x-1")).error().code,
            win32::kFileNotFound);
}

TEST(DravonLinuxPlatformTest, InstanceTextIsThePlainSerialOrTheKernelName) {
  EXPECT_EQ(instance_text("KY-WOK-00012", "1-2"), "KY-WOK-00012");
  EXPECT_EQ(instance_text(std::nullopt, "1-2.3"), "&1-2.3");
  EXPECT_EQ(instance_text("", "1-2"), "&1-2");
  EXPECT_EQ(instance_text("KY,WOK", "1-2"), "&1-2");
  EXPECT_EQ(instance_text("KY/../x", "1-2"), "&1-2");
  EXPECT_EQ(instance_text("KY\\WOK", "1-2"), "&1-2");
  // An accented letter in UTF-8, two bytes outside the plain ASCII range.
  EXPECT_EQ(instance_text("KY-\xC3\xA9", "1-2"), "&1-2");
}

// A missing sysfs tree counts as an empty listing, not as a failure.
TEST(DravonLinuxPlatformTest, NoSysfsIsNoDevice) {
  LinuxDravonPlatform platform(nullptr, "/nonexistent/sys");
  auto listed = platform.list_interfaces();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace tavo::transport::dravon
