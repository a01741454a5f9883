/*
 * Appends frames to a non-empty string and checks prefix, header and payload separately, with
 * sizes on both sides of each length-form boundary.
 */
#include "server/ws_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo::server {
namespace {

std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

TEST(AppendBinaryFrame, UsesTheShortestLengthFormAndAppendsThePayloadUnmasked) {
  struct Case {
    std::size_t size;
    std::string header;
  };
  const Case cases[] = {
      {0, bytes({0x82, 0x00})},
      {125, bytes({0x82, 125})},
      {126, bytes({0x82, 126, 0x00, 126})},
      {65535, bytes({0x82, 126, 0xff, 0xff})},
      {65536, bytes({0x82, 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
      {0x01020304, bytes({0x82, 127, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string payload(c.size, 'x');
    std::string out = "before";
    append_binary_frame(out, payload);
    // A wrong size ends the test here, which keeps the offsets used below in range; 6 is the
    // length of "before".
    ASSERT_EQ(out.size(), 6 + c.header.size() + c.size);
    EXPECT_EQ(out.substr(0, 6), "before");
    EXPECT_EQ(out.substr(6, c.header.size()), c.header);
    // A bool check keeps a failure from printing a payload of nearly 17 million bytes.
    EXPECT_TRUE(out.compare(6 + c.header.size(), std::string::npos, payload) == 0);
  }
}

}  // namespace
}  // namespace tavo::server
