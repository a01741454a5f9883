/*
 * Runs one table of serial numbers through product_name_from_serial, including serials with empty
 * parts, without a dash and with a lower-case prefix.
 */
#include "sensors/ky/protocol/product_name.h"

#include <gtest/gtest.h>

namespace tavo::sensors::ky::wire {
namespace {

// "--" is cut into three empty parts, and joining the first two gives "-". "ZRN--X" passes over
// "ZRN" and joins an empty part with "X".
TEST(ProductNameFromSerialTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"KY-WOK-00012", "KY-WOK"},
      {"ZRN-KY-WOK-00012", "KY-WOK"},
      {"KY-MEV-01234", "KY-MEV"},
      {"ZRN-JQ-MAF-00077", "JQ-MAF"},
      {"JQ-YOD", "JQ-YOD"},
      {"A-B-C-D", "A-B"},
      {"NODASH", "Unknown"},
      {"", "Unknown"},
      {"ZRN-ABC", "Unknown"},
      {"ZRN-", "Unknown"},
      {"zrn-KY-MEV-1", "zrn-KY"},
      {"KY-", "KY-"},
      {"--", "-"},
      {"ZRN--X", "-X"},
  };
  for (const auto& [serial, product] : cases) {
    EXPECT_EQ(product_name_from_serial(serial), product) << serial;
  }
}

}  // namespace
}  // namespace tavo::sensors::ky::wire
