/*
 * Checks the pieces from a table of texts, with empty pieces at the start, middle and end.
 */
#include "util/split_text.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tavo::util {
namespace {

TEST(SplitText, PiecesBetweenSeparators) {
  struct Case {
    std::string_view text;
    char separator;
    std::vector<std::string_view> parts;
  };
  // Each row expects one piece more than it has separators: ":a:" has two and gives three.
  const std::vector<Case> cases = {
      {"", ':', {""}},
      {"abc", ':', {"abc"}},
      {"1-1.4:1.0", ':', {"1-1.4", "1.0"}},
      {"a::b", ':', {"a", "", "b"}},
      {":a:", ':', {"", "a", ""}},
      {"usb1/1-1/1-1.2", '/', {"usb1", "1-1", "1-1.2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.text, c.separator), c.parts) << c.text;
}

}  // namespace
}  // namespace tavo::util
