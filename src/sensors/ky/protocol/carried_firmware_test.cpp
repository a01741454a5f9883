// The carried images are prepared once and shared; a broken one fails every use.
#include "sensors/ky/protocol/carried_firmware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sensors/ky/protocol/carried_image_files.h"
#include "util/log.h"

namespace tavo::sensors::ky::wire {
namespace {

// Four threads ask for the same image at once. One read of the source and four equal pointers show
// that the work was done once and the result shared, not copied.
TEST(CarriedFirmware, EachImageIsPreparedOnceAndShared) {
  // Atomic because the source runs on whichever thread gets there first.
  std::atomic<int> reads = 0;
  CarriedFirmware images([&](FirmwareImage image) {
    ++reads;
    return carried_image_file(image);
  });
  std::vector<SharedFirmware> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto got = images.get(FirmwareImage::Force500gV2);
      // A failed ASSERT leaves only this lambda, so the other threads still finish and can be
      // joined.
      ASSERT_TRUE(got);
      // Each thread writes its own element of a vector that is already full size, so no lock is
      // needed.
      seen[static_cast<std::size_t>(i)] = *got;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(reads, 1);
  for (const auto& s : seen) EXPECT_EQ(s.get(), seen[0].get());
  EXPECT_EQ(seen[0]->packets.size(), 711u);
  EXPECT_EQ(carried_firmware(FirmwareImage::Stimulator).value()->crc32, 0x09874A0Du);
}

TEST(CarriedFirmware, ABrokenImageFailsEveryUseWithItsError) {
  std::vector<std::uint8_t> broken(carried_image_file(FirmwareImage::BioPotential).begin(),
                                   carried_image_file(FirmwareImage::BioPotential).end());
  // Flipping the last byte keeps the file length, and the error expected below is the checksum
  // one.
  broken.back() ^= 0xFF;
  int reads = 0;
  CarriedFirmware images([&](FirmwareImage image) -> std::span<const std::uint8_t> {
    ++reads;
    if (image == FirmwareImage::BioPotential) return broken;
    return carried_image_file(image);
  });
  for (int i = 0; i < 2; ++i) {
    const auto got = images.get(FirmwareImage::BioPotential);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              protocol::BridgeError::SensorOpenError(protocol::FirmwareUpdateError::Crc));
  }
  // The second request got the stored error without reading the source again.
  EXPECT_EQ(reads, 1);
  // A broken image does not affect the slots of the others.
  EXPECT_TRUE(images.get(FirmwareImage::GalvanicSkinResponse));
}

TEST(CarriedFirmware, AnImageNotCarriedIsNoImageAndNoError) {
  log::ScopedCapture capture;
  CarriedFirmware images([](FirmwareImage image) -> std::span<const std::uint8_t> {
    if (image == FirmwareImage::Stimulator) return {};
    return carried_image_file(image);
  });
  const auto missing = images.get(FirmwareImage::Stimulator);
  ASSERT_TRUE(missing);
  // Success holding null, which sets an image that is not carried apart from one that failed its
  // checks.
  EXPECT_EQ(*missing, nullptr);
  EXPECT_TRUE(capture->messages(log::Level::Error).empty());
  EXPECT_NE(images.get(FirmwareImage::BioPotential).value(), nullptr);
  EXPECT_TRUE(carries_firmware_images());
}

}  // namespace
}  // namespace tavo::sensors::ky::wire
