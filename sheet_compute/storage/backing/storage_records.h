// Stored records: the typed bodies that move the memory handler's content to and from a backing
// storage (storage_writer.cpp, storage_loader.cpp), and CLoadHelper, which makes an empty record
// for a kind.
//
// Every record is a counted value object: Save writes its body, Load reads it back. Bodies are
// little-endian int32 fields (byte flags and raw bytes where noted) through the sticky
// BinaryReader/BinaryWriter; Load and Save answer 0 and leave the stream state to the caller.
// Load also gets the body's length and never reads or allocates for a count that the body cannot
// hold: a damaged count leaves the record short and fails the reader, so the caller refuses it.
// Records hold plain values (ids as stored); they never touch the memory handler. One thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/binary_io.h"
#include "base/reference_count.h"
#include "storage/references/cell_range.h"
#include "storage/references/cell_reference.h"
#include "storage/references/reference_algebra.h"

namespace sheet::storage {

struct EStorageDataType {
  enum Enum : int32_t {
    CellBlock = 0,
    StringBlock = 1,
    Formula = 2,
    RangeSet = 3,
    AreaSet = 4,
    String = 5,
    Attribute = 6,
    StringFreeList = 7,
    Action = 8,
    StringDataMap = 9,
    Selection = 10,
    Sheet = 11,
    RowPropBlock = 12,
  };
};

class IStorageData : public base::IReferenceCount {
 public:
  virtual EStorageDataType::Enum GetType() const = 0;
  // Reads a body of `bodySize` bytes.
  virtual int32_t Load(base::BinaryReader& reader, int32_t bodySize) = 0;
  virtual int32_t Save(base::BinaryWriter& writer) const = 0;
};

template <EStorageDataType::Enum Kind>
class CStorageRecord : public base::CReferenceCountImpl<IStorageData> {
 public:
  static constexpr EStorageDataType::Enum kType = Kind;
  EStorageDataType::Enum GetType() const override { return Kind; }
};

// Kinds 0 and 12: where a cell block or a row-property block's bytes lie in its data stream.
template <EStorageDataType::Enum Kind>
class CBlockLoader final : public CStorageRecord<Kind> {
 public:
  CBlockLoader() = default;
  CBlockLoader(const CellAddress& address, int32_t columns, int32_t rows, int64_t position)
      : address(address), columns(columns), rows(rows), position(position) {}
  int32_t Load(base::BinaryReader& reader, int32_t bodySize) override;
  int32_t Save(base::BinaryWriter& writer) const override;

  CellAddress address;  // {sheet, first column (a row-property block: its kind), first row}
  int32_t columns = 0;
  int32_t rows = 0;
  int64_t position = -1;
};
using CCellBlockLoader = CBlockLoader<EStorageDataType::CellBlock>;
using CRowPropBlockLoader = CBlockLoader<EStorageDataType::RowPropBlock>;

class CStringBlockLoader final : public CStorageRecord<EStorageDataType::StringBlock> {
 public:
  int32_t Load(base::BinaryReader& reader, int32_t bodySize) override;
  int32_t Save(base::BinaryWriter& writer) const override;
  int32_t number = 0;
  int32_t position = -1;
};

class CFormulaRecord final : public CStorageRecord<EStorageDataType::Formula> {
 public:
  int32_t Load(base::BinaryReader& reader, int32_t bodySize) override;
  int32_t Save(base::BinaryWriter& writer) const override;
  int32_t refCount = 0;
  int32_t id = 0;
  int32_t textId = 0;
  int32_t areaSetId = 0;
};

class CRangeSetRecord final : public CStorageRecord<EStorageDataType::RangeSet> {
 public:
  static constexpr int32_t kReferenceSize = 23;
  int32_t Load(base::BinaryReader& reader, int32_t bodySize) override;
  int32_t Save(base::BinaryWriter& writer) const override;
  int32_t refCount = 0;
  int32_t id = 0;
  ReferenceList references;
};

class CAreaSetRecord final : public CStorageRecord<EStorageDataType::AreaSet> {
 public:
  int32_t Load(base::BinaryReader& reader, int32_t bodySize) override;
  int32_t Save(base::BinaryWriter& writer) const override;
  int32_t refCount = 0;
  int32_t id = 0;
  RangeList ranges;
};

class CStringRecord final : public CStorageRecord<EStorageDataType::String> {
 public:
  int32_t Load(base::BinaryReader& reader, int32_t bodySize) override;
  int32_t Save(base::BinaryWriter& writer) const override;
  int32_t refCount = 0;
  int32_t id = 0;
  int32_t position = 0;
  int32_t slotSize = 0;
  int32_t hash = 0;
};

class CAttributeRecord final : public CStorageRecord<EStorageDataType::Attribute> {
 public:
  int32_t Load(base::BinaryReader& reader, int32_t bodySize) override;
  int32_t Save(base::BinaryWriter& writer) const override;
  int32_t refCount = 0;
  int32_t nameId = 0;
  int32_t valueId = 0;
  int32_t areaSetId = 0;
};

class CStringFreeListLoader final : public CStorageRecord<EStorageDataType::StringFreeList> {
 public:
  int32_t Load(base::BinaryReader& reader, int32_t bodySize) override;
  int32_t Save(base::BinaryWriter& writer) const override;
  int32_t head = -1;
};

// A journal record's bytes, kept as they are (their layout belongs to the action journal).
class CActionRecord final : public CStorageRecord<EStorageDataType::Action> {
 public:
  int32_t Load(base::BinaryReader& reader, int32_t bodySize) override;
  int32_t Save(base::BinaryWriter& writer) const override;
  std::vector<unsigned char> bytes;
};

// The string hash index: {hash, ids}; entries with no ids are not written.
class CStringDataMapLoader final : public CStorageRecord<EStorageDataType::StringDataMap> {
 public:
  int32_t Load(base::BinaryReader& reader, int32_t bodySize) override;
  int32_t Save(base::BinaryWriter& writer) const override;
  std::vector<std::pair<int32_t, std::vector<int32_t>>> entries;
};

class CSelectionRecord final : public CStorageRecord<EStorageDataType::Selection> {
 public:
  int32_t Load(base::BinaryReader& reader, int32_t bodySize) override;
  int32_t Save(base::BinaryWriter& writer) const override;
  int32_t refCount = 0;
  int32_t id = 0;
  int32_t areaSetId = 0;
  int32_t flags = 0;
};

// A sheet: its index, name and row-property sizes. `ignored` is set when the stored marker is
// negative, `sizesValid` when the size count passed its check value.
class CSheetDataLoader final : public CStorageRecord<EStorageDataType::Sheet> {
 public:
  int32_t Load(base::BinaryReader& reader, int32_t bodySize) override;
  int32_t Save(base::BinaryWriter& writer) const override;
  int32_t index = 0;
  std::u16string name;
  std::vector<int32_t> rowPropertySizes;
  bool ignored = false;
  bool sizesValid = true;
};

// Makes an empty record of a kind, with one reference for the caller; null for an unknown kind.
class CLoadHelper {
 public:
  static base::RefPtr<IStorageData> Create(int32_t kind);
};

}  // namespace sheet::storage
