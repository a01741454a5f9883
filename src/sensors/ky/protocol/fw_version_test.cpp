// Version texts that Ky sensors report, read and shown.
#include "sensors/ky/protocol/fw_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace tavo::sensors::ky::wire {
namespace {

// Builds the expected record in the member order of `FWVersion`; leaving out the last argument
// means that no pack time is known, which differs from an empty one.
protocol::FWVersion version(std::uint8_t maj, std::uint8_t min, std::uint8_t release,
                            std::uint8_t stage, std::uint8_t build,
                            std::optional<std::string> pack_time = std::nullopt) {
  return {maj, min, release, stage, build, std::move(pack_time)};
}

TEST(FwVersionTest, ParseReadsTheFivePartsAndThePackTime) {
  struct Case {
    std::string text;
    std::optional<std::string> pack_time;
    protocol::FWVersion expected;
    std::string shown;
  };
  // The NUL cases pass an explicit length, since a plain literal would end at its first NUL. "2.1
  // 3.beta 7" shows that spaces and dots are interchangeable, and the "none" row that a given pack
  // time is dropped with the rest.
  const Case cases[] = {
      {"1.4.0 R 12", std::nullopt, version(1, 4, 0, 4, 12), "1.4.0"},
      {"2.1 3.beta 7", std::nullopt, version(2, 1, 3, 2, 7), "2.1.3 beta 7"},
      {"2.1.3 x 7", "2024-01-02", version(2, 1, 3, 0, 7, "2024-01-02"), "2.1.3 dev 7 2024-01-02"},
      {"1.2", std::nullopt, version(1, 2, 0, 4, 0), "1.2.0"},
      {"1.4.400", std::nullopt, version(1, 4, 0, 4, 0), "1.4.0"},
      {"none", "2024", version(0, 0, 0, 0, 0), "0.0.0 dev 0"},
      {"1.0.0 F 1", std::string("\0\0", 2), version(1, 0, 0, 3, 1), "1.0.0 fc 1"},
      {"1.0.0 a 1", std::string("t\0", 2), version(1, 0, 0, 1, 1, "t"), "1.0.0 alpha 1 t"},
  };
  for (const auto& c : cases) {
    // The view points into the string held by the table row, which outlives the call.
    const auto parsed = parse_fw_version(
        c.text, c.pack_time ? std::optional<std::string_view>(*c.pack_time) : std::nullopt);
    EXPECT_EQ(parsed, c.expected) << c.text;
    EXPECT_EQ(fw_version_text(parsed), c.shown) << c.text;
  }
}

TEST(FwVersionTest, FromHeaderSplitsTheReleaseField) {
  // The time has 19 characters, so the zero-filled 20th byte stays NUL and must be trimmed.
  std::array<std::uint8_t, 20> pack{};
  const std::string_view time = "2026-05-07T17:33:01";
  std::copy(time.begin(), time.end(), pack.begin());
  EXPECT_EQ(fw_version_from_header(2, 0, 2400, pack),
            version(2, 0, 2, 4, 0, "2026-05-07T17:33:01"));
  // 1523 splits into release 1, stage 5 and build 23; stage 5 has no name and is shown as
  // "unknown".
  const auto odd = fw_version_from_header(1, 4, 1523, pack);
  EXPECT_EQ(odd, version(1, 4, 1, 5, 23, "2026-05-07T17:33:01"));
  EXPECT_EQ(fw_version_text(odd), "1.4.1 unknown 23 2026-05-07T17:33:01");
  // All NUL: an empty pack time, still present; a bad byte becomes U+FFFD.
  EXPECT_EQ(fw_version_from_header(1, 0, 400, std::array<std::uint8_t, 20>{}).pack_time, "");
  // The bad byte grows into the three bytes of U+FFFD, and the NUL behind it is still removed.
  const std::array<std::uint8_t, 3> bad = {'a', 0xFF, 0};
  EXPECT_EQ(fw_version_from_header(1, 0, 400, bad).pack_time, "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavo::sensors::ky::wire
