// The 16-byte cell record: the engine's one cell format, in memory and in stored blocks.
//
//   bytes 0-7   payload: kind 1 string id (low 32 bits), kind 2 int64, kinds 3..7 double
//   bytes 8-15  control word: bits 0-3 value kind, 4-15 flags, 16-39 attribute-set id,
//               40-63 formula id
// A record of all zeros is an empty cell. Records are little-endian; this build targets
// little-endian machines only.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace sheet::storage {

static_assert(std::endian::native == std::endian::little, "cell records are little-endian");

// Value kinds kept in the low 4 bits of the control word.
enum ValueKind : uint32_t {
  KindNone = 0,
  KindText = 1,
  KindInteger = 2,
  KindNumber = 3,
  KindDate4 = 4,
  KindDate5 = 5,
  KindDate6 = 6,
  KindDate7 = 7,
};

// Flag bits (the 12 bits above the kind).
inline constexpr uint32_t kFlagHasValue = 0x1;
inline constexpr uint32_t kFlagNeedsCalculation = 0x2;
inline constexpr uint32_t kFlagError = 0x4;

inline constexpr uint32_t kMaxRecordId = 0xFFFFFF;  // attribute-set and formula ids: 24 bits

struct CellRecord {
  uint64_t payload = 0;
  uint64_t control = 0;

  uint32_t Kind() const { return static_cast<uint32_t>(control & 0xF); }
  uint32_t Flags() const { return static_cast<uint32_t>((control >> 4) & 0xFFF); }
  uint32_t AttributeSetId() const { return static_cast<uint32_t>((control >> 16) & 0xFFFFFF); }
  uint32_t FormulaId() const { return static_cast<uint32_t>((control >> 40) & 0xFFFFFF); }
  uint32_t StringId() const { return static_cast<uint32_t>(payload); }
  int64_t Integer() const { return static_cast<int64_t>(payload); }
  double Number() const { return std::bit_cast<double>(payload); }

  void SetKind(uint32_t kind) { control = (control & ~uint64_t{0xF}) | (kind & 0xF); }
  void SetFlags(uint32_t flags) {
    control = (control & ~(uint64_t{0xFFF} << 4)) | (uint64_t{flags & 0xFFF} << 4);
  }
  void SetAttributeSetId(uint32_t id) {
    control = (control & ~(uint64_t{0xFFFFFF} << 16)) | (uint64_t{id & 0xFFFFFF} << 16);
  }
  void SetFormulaId(uint32_t id) {
    control = (control & ~(uint64_t{0xFFFFFF} << 40)) | (uint64_t{id & 0xFFFFFF} << 40);
  }
  void SetStringId(uint32_t id) { payload = id; }
  void SetInteger(int64_t v) { payload = static_cast<uint64_t>(v); }
  void SetNumber(double v) { payload = std::bit_cast<uint64_t>(v); }
  // Empties payload, kind and flags (bytes 0-9); keeps the attribute-set and formula ids.
  void ClearValue() {
    payload = 0;
    control &= ~uint64_t{0xFFFF};
  }

  bool IsEmpty() const { return payload == 0 && control == 0; }
};

static_assert(sizeof(CellRecord) == 16);

inline CellRecord LoadRecord(const void* p) {
  CellRecord r;
  std::memcpy(&r, p, sizeof r);
  return r;
}

inline void StoreRecord(void* p, const CellRecord& r) { std::memcpy(p, &r, sizeof r); }

}  // namespace sheet::storage
