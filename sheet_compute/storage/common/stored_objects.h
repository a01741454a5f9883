// The counted objects that the memory handler registers under 1-based ids: strings, formula
// entries, area sets, and journal records. The formula entry's class is in formula_data.h.
//
// The tables do not own these objects: every holder of an id owns one reference, and an
// object's last release calls back into its table to empty its entry (and, for a string, to free
// its heap slot and queue its id for reuse). Objects are used on the change manager's worker, or by
// readers holding the consistency guard.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/reference_count.h"
#include "storage/references/cell_range.h"

namespace sheet::storage {

class CStringHeap;
class CFormulaTable;
class CAreaSetTable;
// A formula entry (formula_data.h): kept apart, since its cell list needs heavy containers.
class CFormulaData;

template <class T>
using RefPtr = base::RefPtr<T>;

// A string of the string heap; used through the memory handler by its id.
class IString : public base::IReferenceCount {};

class IAreaSet : public base::IReferenceCount {
 public:
  virtual const RangeList& GetRanges() const = 0;
  virtual bool ContainsRanges(const RangeList& list) const = 0;
  virtual bool ContainsRange(const CellRange& range) const = 0;
  virtual bool ContainsAddress(const CellAddress& address) const = 0;
  virtual bool IntersectsRange(const CellRange& range) const = 0;
  virtual bool IsEmpty() const = 0;
};

class IFormula : public base::IReferenceCount {
 public:
  virtual int32_t GetId() const = 0;
  virtual std::u16string GetText() const = 0;
  // The cells that hold this formula; null when none.
  virtual RefPtr<IAreaSet> GetCells() const = 0;
};

// A journal record: a growing byte payload.
class IActionData : public base::IReferenceCount {
 public:
  virtual void Append(int32_t size, const void* bytes) = 0;
  virtual int32_t GetSize() const = 0;
  virtual void CopyTo(void* destination) const = 0;
};

class CStringData final : public base::CReferenceCountImpl<IString> {
 public:
  CStringData(CStringHeap* owner, int32_t id, int32_t position, int32_t slotSize, uint32_t hash)
      : owner_(owner), id_(id), position_(position), slotSize_(slotSize), hash_(hash) {}
  ~CStringData() override;

  int32_t Id() const { return id_; }
  int32_t Position() const { return position_; }
  int32_t SlotSize() const { return slotSize_; }
  uint32_t Hash() const { return hash_; }
  // Cuts the link to the owner when the owner drops its tables; the destructor then calls nothing.
  void Detach() { owner_ = nullptr; }

 private:
  CStringHeap* owner_;
  int32_t id_;
  int32_t position_;
  int32_t slotSize_;
  uint32_t hash_;
};

class CAreaSetData final : public base::CReferenceCountImpl<IAreaSet> {
 public:
  CAreaSetData(CAreaSetTable* owner, int32_t id, RangeList ranges)
      : owner_(owner), id_(id), ranges_(std::move(ranges)) {}
  ~CAreaSetData() override;

  int32_t Id() const { return id_; }
  const RangeList& GetRanges() const override { return ranges_; }
  bool ContainsRanges(const RangeList& list) const override;
  bool ContainsRange(const CellRange& range) const override;
  bool ContainsAddress(const CellAddress& address) const override;
  bool IntersectsRange(const CellRange& range) const override;
  bool IsEmpty() const override { return ranges_.empty(); }

  void Detach() { owner_ = nullptr; }
  // The area-set table fills an indexed set's list through it (area_set_table.cpp).
  RangeList& MutableRanges() { return ranges_; }

 private:
  CAreaSetTable* owner_;
  int32_t id_;
  RangeList ranges_;
};

class CActionData final : public base::CReferenceCountImpl<IActionData> {
 public:
  void Append(int32_t size, const void* bytes) override;
  int32_t GetSize() const override { return static_cast<int32_t>(bytes_.size()); }
  void CopyTo(void* destination) const override;

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace sheet::storage
