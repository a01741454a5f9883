#include "app/icon.h"

#include <gtest/gtest.h>

#include "ui/tray_icon_data.h"

namespace tavo::app {
namespace {

TEST(Icon, BuiltInIconsAre32By32Rgba) {
  for (auto png : {ui::icons::normal(), ui::icons::error()}) {
    auto icon = decode_icon(png);
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
    EXPECT_EQ(icon->rgba[3], 0);                        // transparent corner
    EXPECT_EQ(icon->rgba[(16 * 32 + 4) * 4 + 3], 255);  // opaque disc
  }
  // The error icon carries a red badge in its lower right corner.
  auto error = decode_icon(ui::icons::error());
  const auto* badge = &error->rgba[(24 * 32 + 20) * 4];
  EXPECT_GT(badge[0], 150);
  EXPECT_LT(badge[1], 80);
}

TEST(Icon, BrokenImageIsAnError) {
  const unsigned char junk[] = {1, 2, 3, 4};
  EXPECT_FALSE(decode_icon(junk));
  auto truncated = ui::icons::normal().first(ui::icons::normal().size() / 2);
  EXPECT_FALSE(decode_icon(truncated));
}

}  // namespace
}  // namespace tavo::app
