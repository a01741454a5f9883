// CSetTables: the memory handler's tables of range sets (per-cell attribute sets and parsed
// reference sets), selections and named attributes, with the operations on them.
//
// Ids are 1-based, 0 = none; every holder of an id owns one reference (see memory_handler.h).
// Range sets and area sets are interned: equal lists share one id. A new range set or selection
// takes the first hole of its table, else the next id.
//
// Threads: every write runs on the change manager's worker; readers hold the consistency guard.
// Range-set registration takes the memory handler's store mutex; the named-attribute walks take
// the tables' (recursive) attribute mutex, and area sets are looked up inside them (attribute
// mutex before area-set mutex).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/references/area_set_index.h"
#include "storage/areas/area_set_table.h"
#include "storage/cells/cell_values.h"
#include "storage/sets/set_objects.h"
#include "storage/common/store_shared.h"
#include "storage/strings/string_heap.h"

namespace sheet::storage {

// Position of a moved copy: added to sheet, column and row.
struct CellOffset {
  int32_t sheet = 0;
  int32_t column = 0;
  int32_t row = 0;
};

class CSetTables final : public IAttributeSetReleaser {
 public:
  // The parts must outlive the tables: they keep the strings, area sets and cell records.
  CSetTables(StoreShared& shared, CStringHeap& strings, CAreaSetTable& areaSets, CCellValues& cells)
      : shared_(shared), strings_(strings), areaSets_(areaSets), cells_(cells) {}
  ~CSetTables() { Reset(); }
  CSetTables(const CSetTables&) = delete;
  CSetTables& operator=(const CSetTables&) = delete;

  StoreShared& Shared() const { return shared_; }
  CStringHeap& Strings() const { return strings_; }
  CAreaSetTable& AreaSets() const { return areaSets_; }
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

  // ---- selections
  int32_t CreateSelection();  // always appended
  // The selection over `areaSetId` (shared when one exists); takes over the caller's reference
  // to the area set.
  int32_t CreateSelectionReuse(int32_t areaSetId);
  int32_t GetSelectionCount() const { return static_cast<int32_t>(selections_.size()); }
  RefPtr<ISelectionData> GetSelection(int32_t id) const;
  RefPtr<CSelectionData> GetSelectionData(int32_t id) const;
  // Empty for an id without a selection.
  RangeList GetSelectionRanges(int32_t id) const;
  RefPtr<ISelectionDataIterator> CreateSelectionIterator() const;
  void ReleaseSelection(int32_t id);

  // ---- named attributes ("CellFormat" among them)
  void AddAttributeToRanges(const RangeList& ranges, std::u16string_view name,
                            std::u16string_view text);
  void AddAttributeDataToRanges(const RangeList& ranges, std::u16string_view name, int32_t size,
                                const void* bytes);
  // An empty name removes every name.
  void RemoveAttributeFromRanges(const RangeList& ranges, std::u16string_view name);
  // Detached copies of the attributes with an area that meets `ranges`, clipped to the overlap,
  // in table order.
  std::vector<RefPtr<IAttribute>> QueryAttribute(const RangeList& ranges, std::u16string_view name);
  void ReplaceAttributeOnRanges(const RangeList& ranges, std::u16string_view name,
                                const CellOffset& offset,
                                const std::vector<RefPtr<IAttribute>>& attributes);
  RefPtr<IAttributeIterator> CreateAttributeIterator();
  RefPtr<CAttributeData> GetAttributeRecord(int32_t index) const;
  int32_t GetAttributeCount() const { return static_cast<int32_t>(attributes_.size()); }
  // Whole rows inserted: every distinct area of a named attribute grows where it meets `row`
  // and moves down where it starts below it (attribute_areas.cpp).
  void AdjustAttributeAreasForRows(int32_t sheet, int32_t row, int32_t count);
  // The text of the "CellFormat" attribute whose area holds the cell, else "General".
  std::u16string GetCellFormat(const CellAddress& address);

  // Drops every range set, selection and attribute (holders outside must not outlive this).
  void Reset();

  // Guards the named-attribute table; recursive, taken before the area-set mutex and never
  // while the store mutex is held.
  std::recursive_mutex& AttributeMutex() { return attributeMutex_; }

  // ---- a load from a storage: range sets and selections put at their stored ids with their
  // stored counts, attributes appended (held by the table); then FinishLoad. XOVM when an id is out
  // of range or taken. Ids held are not checked here (the loader does).
  void PlaceLoadedRangeSet(int32_t id, int32_t refCount, ReferenceList references);
  void PlaceLoadedSelection(int32_t id, int32_t refCount, int32_t areaSetId, int32_t flags);
  void AppendLoadedAttribute(int32_t nameId, int32_t valueId, int32_t areaSetId);
  void FinishLoad();
  const std::deque<CRangeSetData*>& RangeSetTable() const { return rangeSets_; }
  const std::deque<CSelectionData*>& SelectionTable() const { return selections_; }
  const std::deque<RefPtr<CAttributeData>>& AttributeTable() const { return attributes_; }

  // Called by dying objects only.
  void DropRangeSetSlot(int32_t id, const ReferenceList& references);
  void DropSelectionSlot(int32_t id);

 private:
  enum class ValueForm { Text, Bytes };
  void AddAttributeValue(const RangeList& ranges, std::u16string_view name, ValueForm form,
                         std::u16string_view text, int32_t size, const void* bytes);
  void RemoveAttributeRecord(size_t index);
  int32_t CreateSelectionEntry(int32_t areaSetId);

  StoreShared& shared_;
  CStringHeap& strings_;
  CAreaSetTable& areaSets_;
  CCellValues& cells_;

  std::deque<CRangeSetData*> rangeSets_;
  std::unordered_multimap<uint64_t, int32_t> rangeSetIndex_;  // item hash -> id
  std::set<int32_t> rangeSetHoles_;

  std::deque<CSelectionData*> selections_;
  std::set<int32_t> selectionHoles_;

  std::recursive_mutex attributeMutex_;
  std::deque<RefPtr<CAttributeData>> attributes_;  // null entries are holes; attributeMutex_
  RefPtr<CAttributeData> cellFormatCache_;         // guarded by attributeMutex_
};

}  // namespace sheet::storage
