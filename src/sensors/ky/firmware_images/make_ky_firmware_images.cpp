// Build-time tool: makes the Ky firmware image files that the program carries
// and turns image files into a C++ source that embeds them.
//
//   make_ky_firmware_images generate <folder>
//       writes the four images: headers with the published values, bodies of
//       deterministic filler whose last four bytes are solved so that the body
//       CRC-32/MPEG-2 is the published one.
//   make_ky_firmware_images embed <out.cpp> <bio> <force> <gsr> <stimulator>
//       writes carried_image_file() over the four files' bytes.
//
// The maker's images are not part of this source tree; the build uses these
// stand-ins unless TAVO_KY_FIRMWARE_DIR names a folder with the real files.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "sensors/ky/protocol/firmware_crc.h"

namespace {

using tavo::sensors::ky::wire::crc16_ccitt_false;
using tavo::sensors::ky::wire::crc32_mpeg2;
using tavo::sensors::ky::wire::crc32_mpeg2_update;

// One row holds what make_image needs: the header values, the length and target checksum of the
// body, and the file name, which also seeds the filler. `pack_time` must fit the 20 bytes it gets
// in the header.
struct ImageFacts {
  std::string_view file;
  std::uint8_t maj, min;
  std::uint16_t release;
  std::uint8_t variant;
  std::uint32_t start_address;
  std::uint32_t body_length;
  std::uint32_t body_crc;
  std::string_view pack_time;
};

constexpr std::array<ImageFacts, 4> kImages = {{
    {"KyBioPotentialSensor.zrnfw", 1, 4, 400, 1, 0x0800C800, 67336, 0x8A66C09B,
     "2026-05-07T17:35:20"},
    {"JQForce500gSensorV2.zrnfw", 2, 0, 2400, 3, 0x08010000, 142176, 0xD59163DF,
     "2026-05-07T17:33:01"},
    {"JQGalvanicSkinResponse.zrnfw", 1, 0, 400, 0, 0x08010000, 127256, 0x46556579,
     "2026-05-07T17:34:36"},
    {"JQStimulator.zrnfw", 1, 0, 2400, 0, 0x00020000, 190544, 0x09874A0D, "2026-05-07T17:33:50"},
}};

// Appends the value low byte first, whatever the byte order of the build machine. The 16-bit value
// 400 is 0x0190 and becomes 90 01.
template <typename T>
void put_le(std::vector<std::uint8_t>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Puts the most significant byte first, because CRC-32/MPEG-2 takes in each byte from its top bit
// down. Bit 31 of `v` is then the first bit the checksum sees.
std::array<std::uint8_t, 4> big_endian(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The four bytes that take a CRC-32/MPEG-2 run from `state` to `target`. The
// step is affine in the appended bits, so a 32x32 system over GF(2) fixes them.
std::array<std::uint8_t, 4> solve_tail(std::uint32_t state, std::uint32_t target) {
  // Treats the four tail bytes as one 32-bit unknown x. run(x) equals run(0) XOR a linear function
  // of x, so XORing with `base` removes the constant part, and column j is the effect of setting
  // bit j alone.
  const auto run = [state](std::uint32_t x) { return crc32_mpeg2_update(state, big_endian(x)); };
  const std::uint32_t base = run(0);
  std::array<std::uint32_t, 32> column{};
  for (int j = 0; j < 32; ++j) column[j] = run(1u << j) ^ base;
  // Rows: row i holds bit i of every column, and bit i of the wanted change.
  std::array<std::uint64_t, 32> rows{};
  const std::uint32_t wanted = target ^ base;
  // Each row is one equation: bits 0 to 31 say which bits of x take part, and bit 32 holds the
  // wanted result. Keeping both in one 64-bit word lets a single XOR update the two sides
  // together.
  for (int i = 0; i < 32; ++i) {
    std::uint64_t row = static_cast<std::uint64_t>((wanted >> i) & 1) << 32;
    for (int j = 0; j < 32; ++j) row |= static_cast<std::uint64_t>((column[j] >> i) & 1) << j;
    rows[i] = row;
  }
  // Gauss-Jordan elimination. The pivot search starts at `col` because the rows above already
  // serve earlier columns, and the column is cleared from every other row, not just the lower
  // ones, so no back substitution is needed afterwards.
  for (int col = 0; col < 32; ++col) {
    int pivot = col;
    while (pivot < 32 && !((rows[pivot] >> col) & 1)) ++pivot;
    if (pivot == 32) throw std::runtime_error("CRC tail has no solution");
    std::swap(rows[col], rows[pivot]);
    for (int r = 0; r < 32; ++r)
      if (r != col && ((rows[r] >> col) & 1)) rows[r] ^= rows[col];
  }
  // Row j now contains only unknown j, so its bit 32 is directly bit j of the answer.
  std::uint32_t x = 0;
  for (int j = 0; j < 32; ++j) x |= static_cast<std::uint32_t>((rows[j] >> 32) & 1) << j;
  return big_endian(x);
}

// Builds one complete file: filler body first, then its last four bytes, then the header, and
// finally the body behind the header. The body comes first so that its checksum is proven before
// the header states it.
std::vector<std::uint8_t> make_image(const ImageFacts& facts) {
  std::vector<std::uint8_t> body(facts.body_length);
  std::uint32_t seed = 2166136261u;  // FNV-1a of the file name
  for (const char c : facts.file) seed = (seed ^ static_cast<std::uint8_t>(c)) * 16777619u;
  // A xorshift generator fills the body from the seed alone, so the same table row gives the same
  // bytes on each run and repeated builds agree.
  for (auto& byte : body) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  // The last four bytes are reserved for the solved tail, so `body_length` must be at least 4. The
  // checksum of the leading part can serve as the running state for solve_tail because
  // CRC-32/MPEG-2 applies no final XOR.
  const std::size_t lead = body.size() - 4;
  const auto tail = solve_tail(crc32_mpeg2(std::span(body).first(lead)), facts.body_crc);
  std::copy(tail.begin(), tail.end(), body.begin() + static_cast<std::ptrdiff_t>(lead));
  if (crc32_mpeg2(body) != facts.body_crc) throw std::runtime_error("CRC tail did not hold");

  std::vector<std::uint8_t> file;
  // The header fields are packed without padding and their order is the file format. They come to
  // 44 bytes, so the first image is 44 + 67336 = 67380 bytes long.
  put_le<std::uint32_t>(file, 0xDABBAD00);
  file.push_back(3);
  file.push_back(facts.maj);
  file.push_back(facts.min);
  put_le<std::uint16_t>(file, facts.release);
  // The table's times have 19 characters, so the zero-filled array leaves one zero byte after the
  // text.
  std::array<std::uint8_t, 20> pack{};
  std::memcpy(pack.data(), facts.pack_time.data(), facts.pack_time.size());
  file.insert(file.end(), pack.begin(), pack.end());
  file.push_back(facts.variant);
  put_le<std::uint32_t>(file, facts.body_crc);
  put_le<std::uint32_t>(file, facts.start_address);
  put_le<std::uint32_t>(file, facts.body_length);
  // The argument is computed before the append, so this checksum covers the 42 header bytes
  // written so far and neither itself nor the body. Any new header field has to go above this
  // line.
  put_le<std::uint16_t>(file, crc16_ccitt_false(file));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// Writes to a neighbouring .tmp file and then renames it over `path`. The inner scope must end
// before the rename, because leaving it flushes and closes the stream. A throw inside it leaves
// `path` as it was but can leave the .tmp file behind.
void write_file(const std::filesystem::path& path, const std::string& text) {
  const auto temporary = std::filesystem::path(path.string() + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, path);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int generate(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  for (const auto& facts : kImages) {
    const auto bytes = make_image(facts);
    write_file(folder / facts.file, std::string(bytes.begin(), bytes.end()));
  }
  return 0;
}

// Pairs files[i] with kNames[i] by position alone, so the caller must pass the files in the order
// of kNames and no more than there are names. A swapped pair would still build and would embed the
// wrong image under a name.
int embed(const std::filesystem::path& out, const std::vector<std::filesystem::path>& files) {
  static constexpr std::string_view kNames[] = {"BioPotential", "Force500gV2",
                                                "GalvanicSkinResponse", "Stimulator"};
  std::string text =
      "// Generated by make_ky_firmware_images: the carried Ky firmware image files.\n"
      "#include \"sensors/ky/protocol/carried_image_files.h\"\n\n"
      "namespace tavo::sensors::ky::wire {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string bytes = read_file(files[i]);
    text += "constexpr char kImage" + std::to_string(i) + "[] =\n";
    for (std::size_t at = 0; at < bytes.size(); at += 64) {
      text += "    \"";
      // Each byte becomes a four-character escape, which with the terminator fills `hex` exactly.
      // A hex escape in C++ runs on for as long as hex digits follow; here a backslash or the
      // closing quote always ends it.
      for (std::size_t k = at; k < std::min(bytes.size(), at + 64); ++k) {
        char hex[5];
        // The cast keeps bytes from 0x80 up from being sign-extended: 0xDA prints as \xda, where a
        // negative char would print as ffffffda and be cut off by the buffer.
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(bytes[k]));
        text += hex;
      }
      text += "\"\n";
    }
    // An empty file would leave the array without an initializer, so it gets an empty literal, and
    // its span then has size 0.
    if (bytes.empty()) text += "    \"\"\n";
    text += "    ;\n\n";
  }
  text +=
      "std::span<const std::uint8_t> bytes_of(const char* data, std::size_t size) {\n"
      "  return {reinterpret_cast<const std::uint8_t*>(data), size};\n}\n\n"
      "}  // namespace\n\n"
      "std::span<const std::uint8_t> carried_image_file(FirmwareImage image) {\n"
      "  switch (image) {\n";
  // The generated size subtracts 1 for the zero that ends a string literal. Zeros inside the image
  // are kept, because the length comes from sizeof and not from a search for the terminator.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string n = std::to_string(i);
    text += "    case FirmwareImage::" + std::string(kNames[i]) +
            ":\n      return bytes_of(kImage" + n + ", sizeof kImage" + n + " - 1);\n";
  }
  text += "  }\n  return {};\n}\n\n}  // namespace tavo::sensors::ky::wire\n";
  write_file(out, text);
  return 0;
}

}  // namespace

// Exits with 0 on success, 1 when an exception ended the work and 2 when the arguments match
// neither form, so a build step can stop on failure.
int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "generate") return generate(args[1]);
    if (args.size() == 6 && args[0] == "embed")
      return embed(args[1], {args[2], args[3], args[4], args[5]});
    std::cerr
        << "usage: make_ky_firmware_images generate <folder>\n"
           "       make_ky_firmware_images embed <out.cpp> <bio> <force> <gsr> <stimulator>\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "make_ky_firmware_images: " << e.what() << "\n";
    return 1;
  }
}
