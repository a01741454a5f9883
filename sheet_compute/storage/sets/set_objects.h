// The live objects behind range-set, selection and attribute ids: CRangeSetData,
// CSelectionData, CAttributeData, and the detached attribute copy CAttributeStore.
//
// The tables (CRangeSetTable, CSelectionTable, CAttributeTable) do not own registered objects:
// every holder of an id owns one reference, and the last release empties the object's table entry.
// An object whose tables are reset is detached first and then touches nothing when it dies.
#pragma once

#include <cstdint>
#include <string>

#include "storage/interfaces/set_interfaces.h"
#include "storage/references/reference_algebra.h"

namespace sheet::storage {

class CAttributeTable;
class CRangeSetTable;
class CSelectionTable;

class CRangeSetData final : public base::CReferenceCountImpl<IRangeSet> {
 public:
  // `owner` may be null for a set that is not registered.
  CRangeSetData(CRangeSetTable* owner, int32_t id, ReferenceList references)
      : owner_(owner), id_(id), references_(std::move(references)) {}
  ~CRangeSetData() override;

  int32_t Id() const { return id_; }
  const ReferenceList& References() const { return references_; }
  void Detach() { owner_ = nullptr; }

  RefPtr<IRangeSetIterator> CreateIterator(const CellAddress& base) const override;
  CellAddress GetFirstAddress(const CellAddress& base) const override;
  bool ContainsRange(const CellRange& range, const CellAddress& base) const override;
  bool ContainsAddress(const CellAddress& address, const CellAddress& base) const override;
  bool IntersectsRange(const CellRange& range, const CellAddress& base) const override;
  RefPtr<IRangeSet> Intersect(const IRangeSet& other, const CellAddress& base) const override;
  RefPtr<IRangeSet> Union(const IRangeSet& other) const override;
  int32_t GetCount() const override { return static_cast<int32_t>(references_.size()); }
  const CellReference* GetReference(int32_t index) const override;
  bool IsEmpty() const override { return references_.empty(); }
  bool IsSingleCell() const override;
  std::u16string GetText() const override;
  std::u16string GetDisplayText(const CellAddress& base) const override;

 private:
  RefPtr<IRangeSet> Register(const ReferenceList& list) const;

  CRangeSetTable* owner_;
  int32_t id_;
  ReferenceList references_;
};

class CSelectionData final : public base::CReferenceCountImpl<ISelectionData> {
 public:
  // Takes over the caller's reference to area set `areaSetId` (0: empty selection).
  CSelectionData(CSelectionTable* owner, int32_t id, int32_t areaSetId)
      : owner_(owner), id_(id), areaSetId_(areaSetId) {}
  ~CSelectionData() override;

  int32_t AreaSetId() const { return areaSetId_; }
  void Detach() { owner_ = nullptr; }
  // Takes a reference of its own on area set `areaSetId` (0: empty) and gives its current one
  // back: a restore of saved ranges.
  void TakeAreaSet(int32_t areaSetId);

  int32_t GetId() const override { return id_; }
  void SetFlags(int32_t flags) override { flags_ = flags; }
  int32_t GetFlags() const override { return flags_; }
  void Clear() override;
  void AddSelection(const ISelectionData& other) override;
  void AddRanges(const RangeList& ranges) override;
  void AddRange(const CellRange& range) override { AddRanges(RangeList{range}); }
  RangeList GetRanges() const override;
  bool AdjustForRows(int32_t sheet, int32_t row, int32_t count, int32_t firstColumn,
                     int32_t lastColumn, bool remove) override;
  bool AdjustForColumns(int32_t sheet, int32_t column, int32_t count, int32_t firstRow,
                        int32_t lastRow, bool remove) override;

 private:
  void ReplaceRanges(const RangeList& ranges);

  CSelectionTable* owner_;
  int32_t id_;
  int32_t areaSetId_;
  int32_t flags_ = 0;
};

// One record of the named-attribute table. Holds one reference to its name and value strings and
// to its area set (0: a document attribute).
class CAttributeData final : public base::CReferenceCountImpl<IAttribute> {
 public:
  CAttributeData(CAttributeTable* owner, int32_t nameId, int32_t valueId, int32_t areaSetId)
      : owner_(owner), nameId_(nameId), valueId_(valueId), areaSetId_(areaSetId) {}
  ~CAttributeData() override;

  int32_t NameId() const { return nameId_; }
  int32_t ValueId() const { return valueId_; }
  int32_t AreaSetId() const { return areaSetId_; }
  // Replace a field whose old reference the caller has already given back.
  void SetValueId(int32_t id) { valueId_ = id; }
  void SetAreaSetId(int32_t id) { areaSetId_ = id; }
  void Detach() { owner_ = nullptr; }

  RefPtr<IAreaSet> GetAreaSet() const override;
  std::u16string GetName() const override;
  RefPtr<CAttributeValue> GetValue() const override;

 private:
  CAttributeTable* owner_;
  int32_t nameId_;
  int32_t valueId_;
  int32_t areaSetId_;
};

// A detached copy of an attribute over part of its area (QueryAttribute's answer). Its area set
// has id 0: it is not in the area-set table.
class CAttributeStore final : public base::CReferenceCountImpl<IAttribute> {
 public:
  static constexpr int32_t kType = 6;

  CAttributeStore(std::u16string name, RefPtr<CAttributeValue> value, RefPtr<CAreaSetData> area)
      : name_(std::move(name)), value_(std::move(value)), area_(std::move(area)) {}

  int32_t GetType() const { return kType; }
  RefPtr<IAreaSet> GetAreaSet() const override { return area_; }
  std::u16string GetName() const override { return name_; }
  RefPtr<CAttributeValue> GetValue() const override { return value_; }

 private:
  std::u16string name_;
  RefPtr<CAttributeValue> value_;
  RefPtr<CAreaSetData> area_;
};

}  // namespace sheet::storage
