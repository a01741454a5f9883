// CRangeSetTable: the memory handler's table of range sets, the lists of cell references that
// formulas parse from reference texts and that cells hold as their attribute sets (the formulas'
// back-references), and the per-cell attribute sets themselves.
//
// Ids are 1-based, 0 = none; every holder of an id owns one reference (see memory_handler.h).
// Range sets are interned: equal lists share one id. A new set takes the first hole of the table,
// else the next id.
//
// Threads: every write runs on the change manager's worker; readers hold the consistency guard.
// Registration takes the memory handler's store mutex (never while another lock of these tables
// is held by it).
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "storage/cells/cell_values.h"
#include "storage/common/id_holes.h"
#include "storage/common/store_shared.h"
#include "storage/sets/set_objects.h"

namespace sheet::storage {

class CRangeSetTable final : public IAttributeSetReleaser {
 public:
  // The parts must outlive the table: the cells hold the attribute-set ids.
  CRangeSetTable(StoreShared& shared, CCellValues& cells) : shared_(shared), cells_(cells) {}
  ~CRangeSetTable() { Reset(); }
  CRangeSetTable(const CRangeSetTable&) = delete;
  CRangeSetTable& operator=(const CRangeSetTable&) = delete;

  CCellValues& Cells() const { return cells_; }

  // ---- range sets
  // The id of the registered set with exactly these items (any order), with one reference for
  // the caller; a new set when none matches.
  int32_t RegisterRangeSet(const ReferenceList& list);
  RefPtr<CRangeSetData> GetRangeSet(int32_t id) const;
  void ReleaseRangeSet(int32_t id) override;
  int32_t GetRangeSetTableSize() const { return static_cast<int32_t>(rangeSets_.size()); }
  // A range set from a reference text: an empty text or one ending in "]" is a run of bracket
  // references (refused unless `bracketForm`); anything else one A1 reference, its sheet part
  // looked up by name first. Null when the text does not parse. Never marks the document
  // modified.
  RefPtr<IRangeSet> ParseRangeSet(std::u16string_view text, const CellAddress& base,
                                  bool bracketForm);

  // ---- per-cell attribute sets (the formulas' back-references)
  RefPtr<IRangeSet> GetAttributes(const CellAddress& address) const;
  int32_t GetAttributeSetId(const CellAddress& address) const;
  // Writes the id; no reference is taken or dropped (the caller hands the cell's reference over).
  void SetAttributeSetId(const CellAddress& address, int32_t id);
  void AddAttribute(const CellAddress& address, const CellReference& reference);
  void RemoveAttribute(const CellAddress& address, const CellReference& reference);
  bool HasAttributes(const CellAddress& address) const { return GetAttributeSetId(address) != 0; }

  // Drops every range set (holders outside must not outlive this).
  void Reset();

  // ---- a load from a storage: sets put at their stored ids with their stored counts, then
  // FinishLoad. XOVM when an id is out of range or taken. Ids held are not checked here (the
  // loader does).
  void PlaceLoadedRangeSet(int32_t id, int32_t refCount, ReferenceList references);
  void FinishLoad();
  const std::deque<CRangeSetData*>& Table() const { return rangeSets_; }

  // Called by dying sets only.
  void DropRangeSetSlot(int32_t id, const ReferenceList& references);

 private:
  StoreShared& shared_;
  CCellValues& cells_;

  std::deque<CRangeSetData*> rangeSets_;
  std::unordered_multimap<uint64_t, int32_t> rangeSetIndex_;  // item hash -> id
  CIdHoles rangeSetHoles_;
};

}  // namespace sheet::storage
