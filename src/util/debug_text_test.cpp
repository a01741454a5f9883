/*
 * Pins the exact texts that debug_text, the Debug builders and append_duration produce, and the
 * rule that a SetOnce cell takes one value. The builder cases write into one string that is
 * cleared in between, since builders append. Types defined here print themselves through
 * fmt_debug, as a member or a free function, and debug_text uses it also when they sit inside a
 * vector, an optional or a SetOnce.
 */
#include "util/debug_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/set_once.h"

namespace tavo::util {
namespace {

using namespace std::chrono_literals;

TEST(DebugText, QuotedTextEscapes) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\xA0", R"("\u{a0}")"},               // no-break space
      {"\xE2\x80\x8B", R"("\u{200b}")"},         // zero-width space
      {"\xEF\xBB\xBF", R"("\u{feff}")"},         // byte-order mark
      {"\xC2\x85", R"("\u{85}")"},               // C1 control
      {"a\xFF" "b", R"("a\x{ff}b")"},            // not UTF-8
      {"\xC3", R"("\x{c3}")"},                   // cut short
      {"\xED\xA0\x80", R"("\x{ed}\x{a0}\x{80}")"},  // encoded surrogate
      {"\xC0\xAF", R"("\x{c0}\x{af}")"},         // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.input), c.expected) << c.expected;
}

// The switch between point and exponent form is tested from both sides: 1e-4 and
// 9999999999999998.0, the largest double below 1e16, keep the point, while -1e-5 and 1e16 do not.
TEST(DebugText, DoublesShortestRoundTrip) {
  struct Case {
    double value;
    std::string expected;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {1e16, "1e16"},
      {1.5e-5, "1.5e-5"},
      {1e-4, "0.0001"},
      {-1e-5, "-1e-5"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.value), c.expected) << c.expected;
}

// Widened to double, 0.1f would need 0.10000000149011612 to read back, so the expected 0.1 holds
// only if the digits are chosen at float precision.
TEST(DebugText, FloatsShortestForThirtyTwoBits) {
  struct Case {
    float value;
    std::string expected;
  } cases[] = {
      {0.1f, "0.1"},   {1.0f, "1.0"},       {3.14159f, "3.14159"},
      {1e16f, "1e16"}, {1.5e-5f, "1.5e-5"}, {-273.15f, "-273.15"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.value), c.expected) << c.expected;
}

// The unit is the largest of s, ms, µs and ns that leaves a whole part of at least 1, and the
// fraction has no trailing zeros. 1'000'001ns is 1ms and 1ns, so it gives 1.000001ms; zero falls
// to ns, and a minus sign goes in front.
TEST(DebugText, TimeSpansWithUnits) {
  struct Case {
    std::chrono::nanoseconds span;
    std::string expected;
  } cases[] = {
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {1'000'001ns, "1.000001ms"},
      {0ns, "0ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {12'500ns, "12.5µs"},
      {999'999ns, "999.999µs"},
      {1ms, "1ms"},
      {999'999'999ns, "999.999999ms"},
      {1'000'000'001ns, "1.000000001s"},
      {3600s, "3600s"},
      {-250ms, "-250ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.span), c.expected) << c.expected;
  std::string out;
  // Seconds and nanoseconds are passed apart because this many seconds would overflow
  // std::chrono::nanoseconds, whose usual 64-bit count ends near 9.2e9 seconds.
  append_duration(out, std::numeric_limits<std::uint64_t>::max(), 999'999'999);
  EXPECT_EQ(out, "18446744073709551615.999999999s");
}

TEST(DebugText, ScalarsAndContainers) {
  EXPECT_EQ(debug_text(true), "true");
  EXPECT_EQ(debug_text(false), "false");
  EXPECT_EQ(debug_text(std::int8_t{-128}), "-128");
  EXPECT_EQ(debug_text(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(debug_text(std::vector<std::uint8_t>{0, 7, 255}), "[0, 7, 255]");
  EXPECT_EQ(debug_text(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_text(std::vector<std::string>{"a", "b\""}), R"(["a", "b\""])");
  EXPECT_EQ(debug_text(std::optional<int>{}), "None");
  EXPECT_EQ(debug_text(std::optional<std::string>{"x"}), R"(Some("x"))");
  EXPECT_EQ(debug_text(std::optional<std::chrono::nanoseconds>{250ms}), "Some(250ms)");
  // An outer optional that holds an empty inner one must differ from an empty outer one, which
  // prints None.
  EXPECT_EQ(debug_text(std::optional<std::optional<int>>{std::optional<int>{}}), "Some(None)");
  // std::map iterates in key order, so key 1 comes first although 2 is listed first; the
  // unordered_map below holds one entry because its order is unspecified.
  EXPECT_EQ(debug_text(std::map<std::uint8_t, std::uint16_t>{{2, 20}, {1, 10}}), "{1: 10, 2: 20}");
  EXPECT_EQ(debug_text(std::map<int, int>{}), "{}");
  EXPECT_EQ(debug_text(std::unordered_map<std::uint8_t, std::uint16_t>{{3, 30}}), "{3: 30}");
  EXPECT_EQ(debug_text(std::make_pair(1, std::string("a"))), R"((1, "a"))");
  EXPECT_EQ(debug_text(std::make_shared<std::string>("p")), R"("p")");
  EXPECT_EQ(debug_text(std::shared_ptr<int>{}), "null");
  const auto origin = std::chrono::steady_clock::time_point{};
  EXPECT_EQ(debug_text(origin + 3600s + 250ms), "Instant { t: 3600.25s }");
  EXPECT_EQ(debug_text(std::optional{origin + 5ms}), "Some(Instant { t: 5ms })");
}

// Shapes a module writes with the builders.
struct Settings {
  bool use_bluetooth = false, fw_updates = true, auto_fw_update = false, test_fw_updates = false,
       use_dravon = true, use_libusb = true, use_usbhid = false, use_spectrovis = false;
  // No finish() is called, yet Builders expects the closing brace, so the record must be complete
  // once the temporary dies at the end of the statement.
  void fmt_debug(std::string& out) const {
    DebugRecord(out, "TavoSettings")
        .field("use_bluetooth", use_bluetooth)
        .field("fw_updates", fw_updates)
        .field("auto_fw_update", auto_fw_update)
        .field("test_fw_updates", test_fw_updates)
        .field("use_dravon", use_dravon)
        .field("use_libusb", use_libusb)
        .field("use_usbhid", use_usbhid)
        .field("use_spectrovis", use_spectrovis);
  }
};

enum class Color { Red, Green };
// An enum can't have member functions, so this is a free one; it must stay in the enum's
// namespace, where argument-dependent lookup finds it.
void fmt_debug(std::string& out, Color c) { out.append(c == Color::Red ? "Red" : "Green"); }

struct Unique {
  std::string product_name;
  std::uint32_t device_number;
  std::string serial_number;
  void fmt_debug(std::string& out) const {
    DebugRecord(out, "UniqueId")
        .field("product_name", product_name)
        .field("device_number", device_number)
        .field("serial_number", serial_number)
        .finish();
  }
};

TEST(DebugText, Builders) {
  EXPECT_EQ(debug_text(Settings{}),
            "TavoSettings { use_bluetooth: false, fw_updates: true, auto_fw_update: false, "
            "test_fw_updates: false, use_dravon: true, use_libusb: true, use_usbhid: false, "
            "use_spectrovis: false }");

  std::string out;
  DebugRecord(out, "Ack").field("num_sensors", 3u);
  EXPECT_EQ(out, "Ack { num_sensors: 3 }");

  out.clear();
  // Without fields only the name is left, with no braces.
  DebugRecord(out, "GetDevicesInfo").finish();
  EXPECT_EQ(out, "GetDevicesInfo");

  out.clear();
  // field quotes the string, while field_with lets the callback append raw text, so StopSampling
  // has no quotes.
  DebugTuple(out, "ForwardToSensor").field(std::string("abc")).field_with([](std::string& o) {
    o.append("StopSampling");
  });
  EXPECT_EQ(out, R"(ForwardToSensor("abc", StopSampling))");

  out.clear();
  DebugTuple(out, "SensorReadTimeout").field(std::optional<std::chrono::milliseconds>{});
  EXPECT_EQ(out, "SensorReadTimeout(None)");

  out.clear();
  DebugTuple(out, "HandlerError").field(Color::Green);
  EXPECT_EQ(out, "HandlerError(Green)");

  out.clear();
  DebugList(out).entry(Color::Red).entry(Color::Green).finish();
  EXPECT_EQ(out, "[Red, Green]");

  out.clear();
  // Entries keep the order of the calls: 2 stays before 1, unlike in the sorted std::map.
  DebugMap(out).entry(std::uint8_t{2}, std::uint16_t{300}).entry(std::uint8_t{1}, 7);
  EXPECT_EQ(out, "{2: 300, 1: 7}");

  out.clear();
  DebugRecord(out, "R")
      .field("list", std::vector<Color>{Color::Red})
      .field("opt", std::optional<Unique>{Unique{"Ky", 1, "q\""}});
  EXPECT_EQ(out,
            R"(R { list: [Red], opt: Some(UniqueId { product_name: "Ky", device_number: 1, )"
            R"(serial_number: "q\"" }) })");

}

struct Formatted {
  void fmt_debug(std::string& out) const { out.append("Formatted { x: 1 }"); }
};

}  // namespace
}  // namespace tavo::util

// A specialisation of fmt::formatter can't be declared inside tavo::util, so the namespaces are
// closed and reopened around it. It must come before the first fmt::format of Formatted.
template <>
struct fmt::formatter<tavo::util::Formatted> : tavo::util::DebugFormatter {};

namespace tavo::util {
namespace {

TEST(DebugText, FmtFormatterGivesDebugText) {
  EXPECT_EQ(fmt::format("<{}>", Formatted{}), "<Formatted { x: 1 }>");
}

TEST(SetOnce, SetOnceThenRefused) {
  SetOnce<std::string> cell;
  EXPECT_FALSE(cell.is_set());
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(debug_text(cell), "SetOnce(<unset>)");
  ASSERT_TRUE(cell.set("first").has_value());
  // A refused set hands the rejected value back through error(), and the stored one stays as it
  // was.
  auto second = cell.set("second");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "second");
  EXPECT_EQ(*cell.get(), "first");
  EXPECT_EQ(cell.value(), std::optional<std::string>("first"));
  EXPECT_EQ(debug_text(cell), R"(SetOnce("first"))");

  SetOnce<std::string> copy(cell);
  EXPECT_EQ(copy.value(), std::optional<std::string>("first"));
}

TEST(SetOnce, SharedCellInOptionalPrintsItsState) {
  std::optional<std::shared_ptr<SetOnce<Unique>>> incomplete;
  EXPECT_EQ(debug_text(incomplete), "None");
  incomplete = std::make_shared<SetOnce<Unique>>();
  EXPECT_EQ(debug_text(incomplete), "Some(SetOnce(<unset>))");
  ASSERT_TRUE((*incomplete)->set(Unique{"GDX-ACC", 2, "0X1"}).has_value());
  EXPECT_EQ(debug_text(incomplete),
            R"(Some(SetOnce(UniqueId { product_name: "GDX-ACC", device_number: 2, )"
            R"(serial_number: "0X1" })))");
}

TEST(SetOnce, ExactlyOneOfManyThreadsWins) {
  SetOnce<int> cell;
  std::atomic<int> winners{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (cell.set(i)) winners.fetch_add(1);
      // Whether this thread's set won or lost, a value must be visible once it returns, so get()
      // may not give null here.
      const int* seen = cell.get();
      EXPECT_NE(seen, nullptr);  // set by this thread or an earlier one
    });
  }
  // Destroying a std::jthread joins it, so the winners are read only after the threads have
  // finished.
  threads.clear();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(cell.is_set());
}

}  // namespace
}  // namespace tavo::util
