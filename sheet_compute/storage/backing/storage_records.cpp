/*
 * Reads and writes the bodies of the stored records, and makes an empty record object for a kind
 * number. Each Save writes its fields in the order the matching Load reads them, with no tags
 * between, so the two must change together. Loads that take a count check it against the body size
 * before allocating. Most leave a short read to their caller, CRecordFrames::Next, which tests the
 * reader and also refuses a body with bytes left over; a Load returning 0 therefore does not yet
 * mean a good record.
 */
#include "storage/backing/storage_records.h"

#include <algorithm>

namespace sheet::storage {
namespace {

using base::BinaryReader;
using base::BinaryWriter;

constexpr int32_t kRefused = base::kStreamFailed;

// Drops the result of the read, so a count obtained here must be used only after r.Good() has been
// tested.
int32_t ReadInt(BinaryReader& r) {
  int32_t v = 0;
  r.ReadInt32(&v);
  return v;
}

// True when `count` items of `itemSize` bytes fit in what is left of the body after `used`.
bool Fits(int64_t count, int32_t itemSize, int32_t used, int32_t bodySize) {
  // For 20-byte items after 12 bytes of a 72-byte body, 3 items fit (60 <= 60) and 4 do not (80 >
  // 60). The 64-bit count keeps the product from overflowing.
  return count >= 0 && bodySize >= used && count * itemSize <= int64_t{bodySize} - used;
}

void WriteSpan(BinaryWriter& w, int32_t first, int32_t last, bool absolute) {
  w.WriteInt32(first);
  w.WriteInt32(last);
  w.WriteByte(absolute ? 1 : 0);
}

ReferenceSpan ReadSpan(BinaryReader& r) {
  ReferenceSpan s;
  s.first = ReadInt(r);
  s.last = ReadInt(r);
  std::uint8_t flag = 0;
  r.ReadByte(&flag);
  s.absolute = flag != 0;
  // Keeps first <= last for users of the span: a stored 7, 3 comes back as 3, 7.
  if (s.last < s.first) std::swap(s.first, s.last);
  return s;
}

}  // namespace

template <EStorageDataType::Enum Kind>
int32_t CBlockLoader<Kind>::Load(BinaryReader& r, int32_t) {
  address.sheet = ReadInt(r);
  address.column = ReadInt(r);
  address.row = ReadInt(r);
  columns = ReadInt(r);
  rows = ReadInt(r);
  // Going through uint32_t avoids sign extension: a low word read as -1 must add 4294967295 and
  // not set the high half as well.
  const auto low = static_cast<uint32_t>(ReadInt(r));
  const auto high = static_cast<uint32_t>(ReadInt(r));
  position = static_cast<int64_t>((uint64_t{high} << 32) | low);
  return 0;
}

template <EStorageDataType::Enum Kind>
int32_t CBlockLoader<Kind>::Save(BinaryWriter& w) const {
  w.WriteInt32(address.sheet);
  w.WriteInt32(address.column);
  w.WriteInt32(address.row);
  w.WriteInt32(columns);
  w.WriteInt32(rows);
  // Splits the position into two words, low one first: 4294967301 is written as 5, then 1.
  const auto bits = static_cast<uint64_t>(position);
  w.WriteInt32(static_cast<int32_t>(static_cast<uint32_t>(bits)));
  w.WriteInt32(static_cast<int32_t>(static_cast<uint32_t>(bits >> 32)));
  return 0;
}

// The member templates are defined in this source file, so each kind used elsewhere has to be
// instantiated here, or it will not link.
template class CBlockLoader<EStorageDataType::CellBlock>;
template class CBlockLoader<EStorageDataType::RowPropBlock>;

int32_t CStringBlockLoader::Load(BinaryReader& r, int32_t) {
  number = ReadInt(r);
  position = ReadInt(r);
  return 0;
}

int32_t CStringBlockLoader::Save(BinaryWriter& w) const {
  w.WriteInt32(number);
  w.WriteInt32(position);
  return 0;
}

int32_t CFormulaRecord::Load(BinaryReader& r, int32_t) {
  refCount = ReadInt(r);
  id = ReadInt(r);
  textId = ReadInt(r);
  areaSetId = ReadInt(r);
  return 0;
}

int32_t CFormulaRecord::Save(BinaryWriter& w) const {
  // The order in this list is the stored layout, not just a convenience.
  for (int32_t v : {refCount, id, textId, areaSetId}) w.WriteInt32(v);
  return 0;
}

int32_t CRangeSetRecord::Load(BinaryReader& r, int32_t bodySize) {
  references.clear();
  refCount = ReadInt(r);
  id = ReadInt(r);
  const int32_t n = ReadInt(r);
  // Checked before reserve, so a damaged count cannot ask for more memory than the body justifies.
  // One reference is read below as 23 bytes: two spans of 9, an int32 and a flag byte. A change to
  // those fields concerns kReferenceSize as well.
  if (!r.Good() || !Fits(n, kReferenceSize, 12, bodySize)) return kRefused;
  references.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n && r.Good(); ++i) {
    CellReference ref;
    ref.columns = ReadSpan(r);
    ref.rows = ReadSpan(r);
    ref.sheet = ReadInt(r);
    std::uint8_t flag = 0;
    r.ReadByte(&flag);
    ref.sheetAbsolute = flag != 0;
    references.push_back(ref);
  }
  return 0;
}

int32_t CRangeSetRecord::Save(BinaryWriter& w) const {
  w.WriteInt32(refCount);
  w.WriteInt32(id);
  w.WriteInt32(static_cast<int32_t>(references.size()));
  for (const CellReference& ref : references) {
    WriteSpan(w, ref.columns.first, ref.columns.last, ref.columns.absolute);
    WriteSpan(w, ref.rows.first, ref.rows.last, ref.rows.absolute);
    w.WriteInt32(ref.sheet);
    w.WriteByte(ref.sheetAbsolute ? 1 : 0);
  }
  return 0;
}

int32_t CAreaSetRecord::Load(BinaryReader& r, int32_t bodySize) {
  ranges.clear();
  refCount = ReadInt(r);
  id = ReadInt(r);
  const int32_t n = ReadInt(r);
  // The 20 is the five int32 fields of a range, and the 12 is the two ids and the count already
  // read; adding a field changes these numbers.
  if (!r.Good() || !Fits(n, 20, 12, bodySize)) return kRefused;
  ranges.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n && r.Good(); ++i) {
    CellRange range;
    range.sheet = ReadInt(r);
    range.column = ReadInt(r);
    range.row = ReadInt(r);
    range.columnCount = ReadInt(r);
    range.rowCount = ReadInt(r);
    ranges.push_back(range);
  }
  return 0;
}

int32_t CAreaSetRecord::Save(BinaryWriter& w) const {
  w.WriteInt32(refCount);
  w.WriteInt32(id);
  w.WriteInt32(static_cast<int32_t>(ranges.size()));
  for (const CellRange& range : ranges)
    for (int32_t v : {range.sheet, range.column, range.row, range.columnCount, range.rowCount})
      w.WriteInt32(v);
  return 0;
}

int32_t CStringRecord::Load(BinaryReader& r, int32_t) {
  refCount = ReadInt(r);
  id = ReadInt(r);
  position = ReadInt(r);
  slotSize = ReadInt(r);
  hash = ReadInt(r);
  return 0;
}

int32_t CStringRecord::Save(BinaryWriter& w) const {
  for (int32_t v : {refCount, id, position, slotSize, hash}) w.WriteInt32(v);
  return 0;
}

int32_t CAttributeRecord::Load(BinaryReader& r, int32_t) {
  refCount = ReadInt(r);
  nameId = ReadInt(r);
  valueId = ReadInt(r);
  areaSetId = ReadInt(r);
  return 0;
}

int32_t CAttributeRecord::Save(BinaryWriter& w) const {
  for (int32_t v : {refCount, nameId, valueId, areaSetId}) w.WriteInt32(v);
  return 0;
}

int32_t CStringFreeListLoader::Load(BinaryReader& r, int32_t) {
  head = ReadInt(r);
  return 0;
}

int32_t CStringFreeListLoader::Save(BinaryWriter& w) const {
  w.WriteInt32(head);
  return 0;
}

int32_t CActionRecord::Load(BinaryReader& r, int32_t bodySize) {
  const int32_t size = ReadInt(r);
  // A byte count that exceeds the body after its own 4 bytes is refused before the buffer is made.
  if (!r.Good() || !Fits(size, 1, 4, bodySize)) return kRefused;
  bytes.assign(static_cast<size_t>(size), 0);
  if (size > 0) r.Read(bytes.data(), size);
  return 0;
}

int32_t CActionRecord::Save(BinaryWriter& w) const {
  w.WriteInt32(static_cast<int32_t>(bytes.size()));
  if (!bytes.empty()) w.Write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return 0;
}

int32_t CStringDataMapLoader::Load(BinaryReader& r, int32_t bodySize) {
  entries.clear();
  const int32_t count = ReadInt(r);
  // Running total of body bytes consumed, so each list is checked against what is really left. One
  // entry with 3 ids ends at 4 + 8 + 12 = 24.
  int32_t used = 4;
  // Each entry takes at least its key and its count.
  if (!r.Good() || !Fits(count, 8, used, bodySize)) return kRefused;
  for (int32_t i = 0; i < count && r.Good(); ++i) {
    const int32_t key = ReadInt(r);
    const int32_t n = ReadInt(r);
    used += 8;
    if (!r.Good() || !Fits(n, 4, used, bodySize)) return kRefused;
    // A key that occurs again replaces the earlier list but keeps its place, so entries holds each
    // key once and the last list wins.
    auto found = std::find_if(entries.begin(), entries.end(),
                              [key](const auto& e) { return e.first == key; });
    if (found == entries.end()) found = entries.insert(entries.end(), {key, {}});
    found->second.assign(static_cast<size_t>(n), 0);
    for (int32_t& id : found->second) id = ReadInt(r);
    // Cannot overflow: the check above has shown that 4 * n fits in the rest of the body.
    used += 4 * n;
  }
  return 0;
}

int32_t CStringDataMapLoader::Save(BinaryWriter& w) const {
  // Empty lists are not stored, so the count must leave out exactly those the loop below skips;
  // otherwise Load would look for entries that are not there.
  const auto written = std::count_if(entries.begin(), entries.end(),
                                     [](const auto& e) { return !e.second.empty(); });
  w.WriteInt32(static_cast<int32_t>(written));
  for (const auto& [key, ids] : entries) {
    if (ids.empty()) continue;
    w.WriteInt32(key);
    w.WriteInt32(static_cast<int32_t>(ids.size()));
    for (int32_t id : ids) w.WriteInt32(id);
  }
  return 0;
}

int32_t CSelectionRecord::Load(BinaryReader& r, int32_t) {
  refCount = ReadInt(r);
  id = ReadInt(r);
  areaSetId = ReadInt(r);
  flags = ReadInt(r);
  return 0;
}

int32_t CSelectionRecord::Save(BinaryWriter& w) const {
  for (int32_t v : {refCount, id, areaSetId, flags}) w.WriteInt32(v);
  return 0;
}

int32_t CSheetDataLoader::Load(BinaryReader& r, int32_t bodySize) {
  name.clear();
  rowPropertySizes.clear();
  // A negative first word marks a sheet to ignore, and nothing after it is read.
  // CRecordFrames::Next then accepts the record only if the body ends there.
  ignored = ReadInt(r) < 0;
  if (ignored) return 0;
  index = ReadInt(r);
  const int32_t n = ReadInt(r);
  int32_t used = 12;
  // A non-empty name is stored with a terminating unit, so 3 units take 8 bytes. Widening n before
  // adding 1 avoids overflow at the largest int32.
  if (!r.Good() || n < 0 || (n > 0 && !Fits(int64_t{n} + 1, 2, used, bodySize))) return kRefused;
  if (n > 0) {
    std::u16string units(static_cast<size_t>(n) + 1, u'\0');
    for (char16_t& unit : units) {
      std::uint8_t lo = 0, hi = 0;
      r.ReadByte(&lo);
      r.ReadByte(&hi);
      // Low byte first, whatever the host's byte order.
      unit = static_cast<char16_t>(lo | (hi << 8));
    }
    units.resize(static_cast<size_t>(n));
    name = std::move(units);
    used += 2 * (n + 1);
  }
  const int32_t count = ReadInt(r);
  const int32_t check = ReadInt(r);
  used += 8;
  // The count is stored twice, the second time negated, so 5 must be followed by -5. A mismatch
  // does not refuse the record: index and name stay, and sizesValid is false. A sheet saved
  // without sizes writes 0 and 0 and loads this way too.
  sizesValid = r.Good() && count >= 1 && static_cast<int64_t>(count) + check == 0 &&
               Fits(count, 4, used, bodySize);
  if (!sizesValid) return 0;
  rowPropertySizes.assign(static_cast<size_t>(count), 0);
  for (int32_t& size : rowPropertySizes) size = ReadInt(r);
  return 0;
}

int32_t CSheetDataLoader::Save(BinaryWriter& w) const {
  // Load takes a first word that is not negative as a sheet to keep.
  w.WriteInt32(0);
  w.WriteInt32(index);
  w.WriteInt32(static_cast<int32_t>(name.size()));
  // An empty name gets no terminator, because Load reads units only when the length is above 0.
  if (!name.empty()) {
    for (char16_t unit : name) {
      w.WriteByte(static_cast<std::uint8_t>(unit & 0xFF));
      w.WriteByte(static_cast<std::uint8_t>(unit >> 8));
    }
    w.WriteByte(0);
    w.WriteByte(0);
  }
  const auto count = static_cast<int32_t>(rowPropertySizes.size());
  w.WriteInt32(count);
  w.WriteInt32(-count);
  for (int32_t size : rowPropertySizes) w.WriteInt32(size);
  return 0;
}

base::RefPtr<IStorageData> CLoadHelper::Create(int32_t kind) {
  using T = EStorageDataType;
  switch (kind) {
    case T::CellBlock:
      return base::MakeRef<CCellBlockLoader>();
    case T::StringBlock:
      return base::MakeRef<CStringBlockLoader>();
    case T::Formula:
      return base::MakeRef<CFormulaRecord>();
    case T::RangeSet:
      return base::MakeRef<CRangeSetRecord>();
    case T::AreaSet:
      return base::MakeRef<CAreaSetRecord>();
    case T::String:
      return base::MakeRef<CStringRecord>();
    case T::Attribute:
      return base::MakeRef<CAttributeRecord>();
    case T::StringFreeList:
      return base::MakeRef<CStringFreeListLoader>();
    case T::Action:
      return base::MakeRef<CActionRecord>();
    case T::StringDataMap:
      return base::MakeRef<CStringDataMapLoader>();
    case T::Selection:
      return base::MakeRef<CSelectionRecord>();
    case T::Sheet:
      return base::MakeRef<CSheetDataLoader>();
    case T::RowPropBlock:
      return base::MakeRef<CRowPropBlockLoader>();
    // Null makes CRecordFrames::Next skip the frame without an error, so a new record kind needs a
    // case here or its records silently vanish on load.
    default:
      return nullptr;
  }
}

}  // namespace sheet::storage
