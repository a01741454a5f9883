#include "sensors/ky/family.h"

#include "sensors/ky/driver/ky_runner.h"
#include "sensors/ky/protocol/product_name.h"

namespace tavo::sensors::ky {

transport::SensorFamily family(util::Clock& clock) {
  return transport::SensorFamily{
      .name = "Ky",
      // The scan numbers a "ky-" sensor at once: the product name of its path
      // ("KY-WOK") is the one the sensor reports.
      .claim = {.transport = protocol::TransportKind::UsbDravon,
                .serial_prefixes = {{.prefix = "zrn-"},
                                    {.prefix = "ky-", .numbered_at_scan = true},
                                    {.prefix = "jq-"}}},
      .product_name =
          [](std::string_view serial) { return wire::product_name_from_serial(serial); },
      .runner = driver::ky_runner(clock),
  };
}

}  // namespace tavo::sensors::ky
