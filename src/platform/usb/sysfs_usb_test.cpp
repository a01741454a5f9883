/*
 * Checks the location paths on plain strings, then the listing on a fake sysfs tree, so no real
 * USB bus is needed. The listing test mixes devices with entries that must be filtered out and
 * attributes that are absent.
 */
#include "platform/usb/sysfs_usb.h"

#include <gtest/gtest.h>

#include "sim/fake_sysfs.h"

namespace tavo::platform::usb {
namespace {

TEST(SysfsUsbTest, LocationPathsInTheWindowsShape) {
  struct Case {
    std::string_view relative;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"pci0000:00/0000:00:14.0/usb1/1-3", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)"},
      {"pci0000:00/0000:00:14.0/usb1/1-2/1-2.3", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)"},
      // a controller behind a PCI bridge, on a second root bus
      {"pci0000:40/0000:40:01.3/0000:42:00.1/usb5/5-1",
       "PCIROOT(40)#PCI(0103)#PCI(0001)#USBROOT(0)#USB(1)"},
      {"platform/fe980000.usb/usb1/1-1.4",
       "SYS(platform)#SYS(fe980000.usb)#USBROOT(0)#USB(1)#USB(4)"},
      {"pci0000:00/0000:00:14.0/usb1", std::nullopt},          // the root hub itself
      {"pci0000:00/0000:00:14.0/usb1/1-2:1.0", std::nullopt},  // an interface
      {"virtual/misc/uinput", std::nullopt},                   // not below a root hub
  };
  // The path is added to the message because the cases share one line; a failure does not stop the
  // remaining cases.
  for (const auto& c : cases) EXPECT_EQ(location_path_of(c.relative), c.expected) << c.relative;
}

TEST(SysfsUsbTest, ListsDevicesWithTheirAttributesAndPlace) {
  sim::FakeSysfs sysfs;
  sysfs.add_other("pci0000:00/0000:00:14.0", "usb1");
  sysfs.add_device("pci0000:00/0000:00:14.0", "1-2", 0x05e3, 0x0610, std::nullopt, 1, 2);
  sysfs.add_device("pci0000:00/0000:00:14.0", "1-2.3", 0x2d3c, 0x0001, "KY-WOK-00012", 1, 7);
  sysfs.add_other("pci0000:00/0000:00:14.0", "1-2.3:1.0");
  // The bus number is missing here, which must leave that field empty but keep the device in the
  // list.
  sysfs.add_device("pci0000:00/0000:00:0d.0", "3-1", 0x2d3c, 0x0001, std::nullopt, std::nullopt, 4);

  const auto devices = list_usb_devices(sysfs.root());
  // Five entries went in; the root hub "usb1" and the interface "1-2.3:1.0" must be left out.
  ASSERT_EQ(devices.size(), 3u);
  // The indexes rely on name order: "1-2" is a prefix of "1-2.3" and sorts before it, and "3-1"
  // comes last.
  EXPECT_EQ(devices[0].name, "1-2");
  const SysfsUsbDevice& sensor = devices[1];
  EXPECT_EQ(sensor.name, "1-2.3");
  EXPECT_EQ(sensor.vendor_id, 0x2d3c);
  EXPECT_EQ(sensor.product_id, 0x0001);
  EXPECT_EQ(sensor.bus_number, 1);
  EXPECT_EQ(sensor.address, 7);
  EXPECT_EQ(sensor.serial, "KY-WOK-00012");
  EXPECT_EQ(sensor.location_path, "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)");
  EXPECT_EQ(devices[2].bus_number, std::nullopt);
  EXPECT_EQ(devices[2].serial, std::nullopt);
  EXPECT_EQ(devices[2].location_path, "PCIROOT(0)#PCI(0D00)#USBROOT(0)#USB(1)");
}

TEST(SysfsUsbTest, NoUsbBusIsAnEmptyList) {
  sim::FakeSysfs sysfs;
  // A root that does not exist must give an empty list, not an exception.
  EXPECT_TRUE(list_usb_devices(sysfs.root() / "missing").empty());
}

}  // namespace
}  // namespace tavo::platform::usb
