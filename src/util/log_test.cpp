#include "util/log.h"

#include <gtest/gtest.h>

namespace tavo::log {
namespace {

TEST(ClipClientText, KeepsShortTextsAndCutsLongOnesAtACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string text;
    std::size_t limit;
    std::string logged;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... [1 bytes cut]"},
      {std::string(8000, 'x'), 300, std::string(300, 'x') + "... [7700 bytes cut]"},
      // The cut falls inside the euro sign: the whole sign is left out.
      {"ab" + euro + "cd", 3, "ab... [5 bytes cut]"},
      {"ab" + euro + "cd", 5, "ab" + euro + "... [2 bytes cut]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(clip_client_text(c.text, c.limit), c.logged);
  }
}

}  // namespace
}  // namespace tavo::log
