/*
 * Checks the product table in three ways: its full content as text, lookups by good and bad names,
 * and the path from a serial number through product_name_from_serial to find_product. The last one
 * ties the two modules together, since a code that the serial parser cannot produce would never be
 * found from a serial number.
 */
#include "sensors/ky/protocol/product_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sensors/ky/protocol/product_name.h"

namespace tavo::sensors::ky::wire {
namespace {

// One row as text: code[/second code] image sof static-info override.
std::string row_text(const ProductEntry& e) {
  std::string out(e.code);
  if (!e.second_code.empty()) out += "/" + std::string(e.second_code);
  // A row without an image prints "-" in its place, so JQ-MEV reads "JQ-MEV - sof -".
  out += " " + (e.image ? std::string(firmware_image_file(*e.image)) : std::string("-"));
  out += e.starts_at_sof ? " sof" : " now";
  out += e.static_info == StaticInfoQuery::OffsetWait             ? " offsetwait"
         : e.static_info == StaticInfoQuery::AnalogOutDescription ? " analogout"
                                                                  : " -";
  // Written only when set, so KY-MEV is the one row that ends in a number.
  if (e.sampler_prepare_override) out += " " + std::to_string(*e.sampler_prepare_override);
  return out;
}

// Compares the whole table at once, order included: a row that is added, dropped, moved or altered
// fails here until the expected list changes with it.
TEST(ProductTableTest, Rows) {
  const std::vector<std::string> expected = {
      "KY-WOK KyBioPotentialSensor.zrnfw now -",
      "KY-MEV KyBioPotentialSensor.zrnfw now - 300000",
      "KY-RUZ KyBioPotentialSensor.zrnfw now -",
      "KY-DAL KyBioPotentialSensor.zrnfw now -",
      "KY-NIB KyBioPotentialSensor.zrnfw now -",
      "KY-HOX KyBioPotentialSensor.zrnfw now -",
      "KY-VEQ KyBioPotentialSensor.zrnfw now -",
      "KY-LUN KyBioPotentialSensor.zrnfw now -",
      "KY-YOD KyBioPotentialSensor.zrnfw now offsetwait",
      "JQ-LUN KyBioPotentialSensor.zrnfw now -",
      "JQ-VEQ KyBioPotentialSensor.zrnfw now -",
      "JQ-WOK KyBioPotentialSensor.zrnfw now -",
      "JQ-DAL KyBioPotentialSensor.zrnfw now -",
      "JQ-NIB KyBioPotentialSensor.zrnfw now -",
      "JQ-HOX KyBioPotentialSensor.zrnfw now -",
      "JQ-RUZ KyBioPotentialSensor.zrnfw now -",
      "JQ-MEV - sof -",
      "JQ-PIM KyBioPotentialSensor.zrnfw now -",
      "JQ-ZUL JQForce500gSensorV2.zrnfw sof offsetwait",
      "JQ-ZUR JQForce500gSensorV2.zrnfw sof offsetwait",
      "JQ-TIB/JQ-TIC KyBioPotentialSensor.zrnfw now offsetwait",
      "JQ-BEW JQGalvanicSkinResponse.zrnfw sof offsetwait",
      "JQ-DOJ KyBioPotentialSensor.zrnfw now -",
      "JQ-YOD JQForce500gSensorV2.zrnfw sof offsetwait",
      "JQ-MAF JQStimulator.zrnfw sof analogout",
  };
  std::vector<std::string> actual;
  for (const auto& e : product_table()) actual.push_back(row_text(e));
  EXPECT_EQ(actual, expected);
}

// "JQ-MAF " has seven bytes and "JQ-MA" five, so their length rules them out. "jq-maf" has the
// right length and fails in the comparison, which respects case.
TEST(ProductTableTest, LookUpByProductName) {
  const struct {
    std::string_view name;
    std::string_view code;  // empty: no row
  } cases[] = {
      {"KY-MEV", "KY-MEV"},
      {"ZRN-KY-MEV", "KY-MEV"},
      {"JQ-TIC", "JQ-TIB"},
      {"JQ-TIB", "JQ-TIB"},
      {"JQ-MAF", "JQ-MAF"},
      {"jq-maf", ""},
      {"JQ-MAF ", ""},
      {"JQ-MA", ""},
      {"ZRN-JQ-MA", ""},
      {"ZRN-AB", ""},
      {"zrn-KY-MEV", ""},
      {"ZRN-ZRN-KY-MEV", ""},
      {"", ""},
      {"KY", ""},
      {"Unknown", ""},
      {"KY-MEV-1", ""},
  };
  for (const auto& c : cases) {
    const ProductEntry* entry = find_product(c.name);
    // A null result becomes an empty view, which equals the empty code that marks a case without a
    // row.
    EXPECT_EQ(entry ? entry->code : std::string_view(), c.code) << c.name;
  }
}

TEST(ProductTableTest, EveryCodeIsDistinctAndFoundFromASerialNumber) {
  std::set<std::string_view> codes;
  for (const auto& e : product_table()) {
    for (const auto code : {e.code, e.second_code}) {
      if (code.empty()) continue;
      // insert reports false in second when the code is already in the set, so a duplicate
      // anywhere in the table fails here.
      EXPECT_TRUE(codes.insert(code).second) << code;
      const std::string serial = "ZRN-" + std::string(code) + "-00042";
      // Compares addresses, which works because the loop takes its rows by reference from the same
      // static table that find_product searches. A copied row would have another address.
      EXPECT_EQ(find_product(product_name_from_serial(serial)), &e) << serial;
    }
  }
  // 25 rows with one code each, plus JQ-TIC as the second code of the JQ-TIB row.
  EXPECT_EQ(codes.size(), 26u);
}

}  // namespace
}  // namespace tavo::sensors::ky::wire
