// CAttributeTable: the memory handler's table of named attributes ("CellFormat" among them), each
// a name and a value (a text or bytes) over an area set of cells, or over the whole document when
// it has none; and the cell format looked up through them.
//
// The table holds one reference to each record; a removed record leaves a hole that the next new
// record fills.
//
// Threads: every write runs on the change manager's worker; readers hold the consistency guard.
// The walks of the table take the (recursive) attribute mutex, and area sets are looked up inside
// them (attribute mutex before area-set mutex); the store mutex is never held when it is taken.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/areas/area_set_table.h"
#include "storage/cells/cell_values.h"
#include "storage/common/store_shared.h"
#include "storage/sets/set_objects.h"
#include "storage/strings/string_heap.h"

namespace sheet::storage {

// Position of a moved copy: added to sheet, column and row.
struct CellOffset {
  int32_t sheet = 0;
  int32_t column = 0;
  int32_t row = 0;
};

class CAttributeTable final {
 public:
  // The parts must outlive the table: they keep the names, values, areas and the sheet sizes.
  CAttributeTable(StoreShared& shared, CStringHeap& strings, CAreaSetTable& areaSets,
                  CCellValues& cells)
      : shared_(shared), strings_(strings), areaSets_(areaSets), cells_(cells) {}
  ~CAttributeTable() { Reset(); }
  CAttributeTable(const CAttributeTable&) = delete;
  CAttributeTable& operator=(const CAttributeTable&) = delete;

  CStringHeap& Strings() const { return strings_; }
  CAreaSetTable& AreaSets() const { return areaSets_; }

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

  // Drops every attribute (holders outside must not outlive this).
  void Reset();

  // ---- a load from a storage: attributes appended, held by the table alone.
  void AppendLoadedAttribute(int32_t nameId, int32_t valueId, int32_t areaSetId);
  const std::deque<RefPtr<CAttributeData>>& Table() const { return attributes_; }

 private:
  enum class ValueForm { Text, Bytes };
  void AddAttributeValue(const RangeList& ranges, std::u16string_view name, ValueForm form,
                         std::u16string_view text, int32_t size, const void* bytes);
  void RemoveAttributeRecord(size_t index);

  StoreShared& shared_;
  CStringHeap& strings_;
  CAreaSetTable& areaSets_;
  CCellValues& cells_;

  std::recursive_mutex attributeMutex_;
  std::deque<RefPtr<CAttributeData>> attributes_;  // null entries are holes; attributeMutex_
  RefPtr<CAttributeData> cellFormatCache_;         // guarded by attributeMutex_
};

}  // namespace sheet::storage
