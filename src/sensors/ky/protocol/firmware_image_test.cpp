// Ky firmware image files: the checks, the cutting into packets and the carried images.
#include "sensors/ky/protocol/firmware_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "sensors/ky/protocol/carried_image_files.h"
#include "sensors/ky/protocol/firmware_crc.h"
#include "sensors/ky/protocol/fw_version.h"
#include "sim/ky_frames.h"
#include "util/debug_text.h"

namespace tavo::sensors::ky::wire {
namespace {

using protocol::FirmwareUpdateError;

using sim::bytes_of;

// A valid image file of `body`, with `edit` applied to the header before its CRCs.
template <typename Edit>
std::vector<std::uint8_t> image_file(const std::vector<std::uint8_t>& body, Edit edit) {
  // The defaults describe a header that passes every check, so a test needs to edit only the field
  // it is about.
  FirmwareFileHeader h;
  h.header_start = FirmwareFileHeader::kMagic;
  h.file_format = 3;
  h.fw_ver_maj = 1;
  h.fw_ver_min = 4;
  h.fw_ver_release = 400;
  h.variant_ver = 1;
  h.fw_crc = crc32_mpeg2(body);
  h.fw_start_address = 0x0800C800;
  h.fw_length = static_cast<std::uint32_t>(body.size());
  // The edit comes before the header CRC is taken, so an edited header still carries a matching
  // CRC and a rejection is due to the edited field itself.
  edit(h);
  // The header is serialised twice: first to get the 42 bytes that the CRC covers, then again with
  // that CRC in place.
  auto head = h.bytes();
  h.header_crc = crc16_ccitt_false(std::span(head).first(42));
  head = h.bytes();
  std::vector<std::uint8_t> file(head.begin(), head.end());
  file.insert(file.end(), body.begin(), body.end());
  return file;
}
std::vector<std::uint8_t> image_file(const std::vector<std::uint8_t>& body) {
  return image_file(body, [](FirmwareFileHeader&) {});
}

// The bytes run 3, 10, 17 and so on. As 7 is odd, the pattern repeats only after 256 bytes, so
// neighbouring 200-byte chunks differ and a wrong offset shows.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> body(n);
  for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return body;
}

// Gives nothing for a file that parses, and otherwise also checks that the error is wrapped as a
// SensorOpenError.
std::optional<FirmwareUpdateError> error_of(std::span<const std::uint8_t> file) {
  const auto parsed = parse_firmware_file(file);
  if (parsed) return std::nullopt;
  EXPECT_EQ(parsed.error().kind(), protocol::BridgeError::Kind::SensorOpenError);
  return parsed.error().firmware_update_error();
}

TEST(FirmwareCrc, CheckValues) {
  EXPECT_EQ(crc16_ccitt_false(bytes_of("123456789")), 0x29B1);
  EXPECT_EQ(crc32_mpeg2(bytes_of("123456789")), 0x0376E6E7u);
  // With no input the start value comes back unchanged, as there is no final xor.
  EXPECT_EQ(crc32_mpeg2({}), 0xFFFFFFFFu);
}

TEST(FirmwareImageFile, CarriedImagesMatchTheirPublishedFacts) {
  struct Case {
    FirmwareImage image;
    std::size_t file_bytes;
    std::string version;
    std::uint8_t variant;
    std::uint32_t start;
    std::size_t packets;
    std::uint32_t crc;
    std::uint8_t last_size;
    std::string pack_time;
  };
  // The packet counts follow from the file sizes: 67380 - 44 leaves 67336 body bytes, which are
  // 336 full packets and one of 136, so 337.
  const Case cases[] = {
      {FirmwareImage::BioPotential, 67380, "1.4.0", 1, 0x0800C800, 337, 0x8A66C09B, 136,
       "2026-05-07T17:35:20"},
      {FirmwareImage::Force500gV2, 142220, "2.0.2", 3, 0x08010000, 711, 0xD59163DF, 176,
       "2026-05-07T17:33:01"},
      {FirmwareImage::GalvanicSkinResponse, 127300, "1.0.0", 0, 0x08010000, 637, 0x46556579, 56,
       "2026-05-07T17:34:36"},
      {FirmwareImage::Stimulator, 190588, "1.0.2", 0, 0x00020000, 953, 0x09874A0D, 144,
       "2026-05-07T17:33:50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(firmware_image_file(c.image)));
    // These files go through the same parser as the synthetic ones, so both CRCs in each header
    // are checked here too.
    const auto file = carried_image_file(c.image);
    ASSERT_EQ(file.size(), c.file_bytes);
    const auto update = parse_firmware_file(file);
    ASSERT_TRUE(update) << util::debug_text(update.error());
    const auto& h = update->header;
    const auto version =
        fw_version_from_header(h.fw_ver_maj, h.fw_ver_min, h.fw_ver_release, h.fw_pack_time);
    EXPECT_EQ(fw_version_text(version), c.version);
    EXPECT_EQ(version.stage, 4);
    EXPECT_EQ(version.build, 0);
    EXPECT_EQ(version.pack_time, c.pack_time);
    EXPECT_EQ(h.variant_ver, c.variant);
    EXPECT_EQ(h.fw_length, c.file_bytes - 44);
    EXPECT_EQ(h.fw_crc, c.crc);
    EXPECT_EQ(update->packets.size(), c.packets);
    // Holds because each of these bodies leaves a remainder that is a multiple of eight (136, 176,
    // 56, 144), so no padding is added. The CRC over the packets equals the header's body CRC for
    // the same reason.
    EXPECT_EQ(update->total_bytes, c.file_bytes - 44);
    EXPECT_EQ(update->crc32, c.crc);
    EXPECT_EQ(update->packets.front().load_address(), c.start);
    EXPECT_EQ(update->packets.front().size(), 200);
    EXPECT_EQ(update->packets.back().size(), c.last_size);
    // Addresses advance by 200 per packet, so the last one lies one step short of packets times
    // 200.
    EXPECT_EQ(update->packets.back().load_address(), c.start + 200 * (c.packets - 1));
  }
}

// Covers an empty body, an exact multiple of 200, small remainders that grow, and remainders from
// 196 up that fill the field.
TEST(FirmwareImageFile, FinalPacketSizes) {
  struct Case {
    std::size_t body;
    std::size_t packets;
    std::uint8_t last_size;
  };
  // r mod 8 zero bytes pad the final chunk, never past its 200-byte field.
  const Case cases[] = {{0, 1, 0},     {400, 3, 0},   {203, 2, 6},   {401, 3, 2},
                        {596, 3, 200}, {597, 3, 200}, {599, 3, 200}, {136, 1, 136}};
  for (const auto& c : cases) {
    const auto body = counting(c.body);
    const auto update = parse_firmware_file(image_file(body));
    ASSERT_TRUE(update) << c.body;
    ASSERT_EQ(update->packets.size(), c.packets) << c.body;
    const auto& last = update->packets.back();
    EXPECT_EQ(last.size(), c.last_size) << c.body;
    // Counts only the real bytes, so the two checks below separate the copied data from the zeros
    // after it.
    const std::size_t rest = c.body % 200;
    EXPECT_TRUE(
        std::equal(body.end() - static_cast<std::ptrdiff_t>(rest), body.end(), last.data().begin()))
        << c.body;
    // Looks at the stored bytes instead of data(), to cover both the padding within the packet's
    // size and the unused part of the field up to offset 212.
    EXPECT_TRUE(std::all_of(last.bytes().begin() + 12 + static_cast<std::ptrdiff_t>(rest),
                            last.bytes().begin() + 212, [](std::uint8_t b) { return b == 0; }))
        << c.body;
    // The packet's CRC covers the padding as well, because the padding is part of its valid data.
    EXPECT_EQ(last.crc16(), crc16_ccitt_false(last.data())) << c.body;
  }
  // An empty body still gives one packet of size 0, whose CRC is the untouched start value.
  const auto empty = parse_firmware_file(image_file({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->header.fw_crc, 0xFFFFFFFFu);
  EXPECT_EQ(empty->packets.back().crc16(), 0xFFFF);
  EXPECT_EQ(empty->total_bytes, 0u);
}

// Flips the lowest bit of each of the 494 bytes in turn, header and body alike, and expects an
// error of the right kind every time.
TEST(FirmwareImageFile, EveryChangedByteIsCaught) {
  const auto file = image_file(counting(450));
  ASSERT_TRUE(parse_firmware_file(file));
  for (std::size_t at = 0; at < file.size(); ++at) {
    auto changed = file;
    changed[at] ^= 0x01;
    const auto error = error_of(changed);
    ASSERT_TRUE(error) << at;
    // The magic, the format and the top length byte (beyond 0x80000) break
    // the header's form; every other byte only its CRC.
    const bool invalid_header = at < 5 || at == 41;
    EXPECT_EQ(*error,
              invalid_header ? FirmwareUpdateError::InvalidHeader : FirmwareUpdateError::Crc)
        << at;
  }
}

// Tests both sides of the length bound, which is inclusive, and a file one byte short of a header.
TEST(FirmwareImageFile, LengthBoundAndShortFiles) {
  const auto body = counting(10);
  EXPECT_TRUE(parse_firmware_file(image_file(body, [](auto& h) { h.fw_length = 0x80000; })));
  EXPECT_EQ(error_of(image_file(body, [](auto& h) { h.fw_length = 0x80001; })),
            FirmwareUpdateError::InvalidHeader);
  const auto file = image_file(body);
  EXPECT_EQ(error_of(std::span(file).first(43)), FirmwareUpdateError::InvalidHeader);
  EXPECT_EQ(error_of({}), FirmwareUpdateError::InvalidHeader);
}

// The pack time prints as numbers, so '2' shows as 50. The body CRC is 4294967295 because the body
// is empty.
TEST(FirmwareImageFile, HeaderDebugText) {
  const auto file = image_file({}, [](auto& h) { h.fw_pack_time[0] = '2'; });
  const auto header = FirmwareFileHeader::read(file);
  ASSERT_TRUE(header);
  EXPECT_EQ(util::debug_text(*header),
            "FirmwareFileHeader { header_start: 3669732608, file_format: 3, fw_ver_maj: 1, "
            "fw_ver_min: 4, fw_ver_release: 400, fw_pack_time: [50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0, 0, 0, 0, 0, 0, 0, 0], variant_ver: 1, fw_crc: 4294967295, fw_start_address: "
            "134268928, fw_length: 0, header_crc: " +
                std::to_string(header->header_crc) + " }");
}

// The CRC passed in is stored as given, without being compared with the data. Address and CRC
// appear high byte first, unlike the little-endian fields of the image header.
TEST(FirmwareUpdatePacketBytes, HeadOfAPacketWithAGivenCrc) {
  const FirmwareUpdatePacket packet(0x0800C800, counting(200), 0xABCD);
  std::vector<std::uint8_t> out;
  packet.append_to(out);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 12),
            (std::vector<std::uint8_t>{0x2A, 0x75, 0, 0, 0x08, 0, 0xC8, 0, 0xC8, 0, 0xAB, 0xCD}));
  // The packet closes with a newline and three zero bytes, at offsets 212 to 215.
  EXPECT_EQ(std::vector<std::uint8_t>(out.end() - 4, out.end()),
            (std::vector<std::uint8_t>{0x0A, 0, 0, 0}));
}

}  // namespace
}  // namespace tavo::sensors::ky::wire
