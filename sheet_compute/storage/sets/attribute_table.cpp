// CAttributeTable: the named-attribute table (values over areas of cells, or document attributes),
// and the cell format looked up through it.
#include "storage/sets/attribute_table.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "storage/cells/cell_store.h"

namespace sheet::storage {
namespace {

// The present entries of the live attribute table.
class CAttributeIterator final : public base::CReferenceCountImpl<IAttributeIterator> {
 public:
  // The iterator keeps a plain pointer to the table and no reference, so the table must outlive
  // it.
  explicit CAttributeIterator(const CAttributeTable& table);

  RefPtr<IAttribute> GetAttribute() const override;
  bool Next() override;
  bool IsDone() const override;

 private:
  void SkipAbsent();

  const CAttributeTable* table_;
  int32_t index_ = 0;
};

// Stands on the first present entry at once, so GetAttribute can be used before the first Next; on
// a table of holes it is done from the start.
CAttributeIterator::CAttributeIterator(const CAttributeTable& table) : table_(&table) {
  SkipAbsent();
}

void CAttributeIterator::SkipAbsent() {
  while (index_ < table_->GetAttributeCount() && !table_->GetAttributeRecord(index_)) ++index_;
}

// Null past the end, and also when the current record was removed after the iterator reached it,
// because the slot is read afresh on each call.
RefPtr<IAttribute> CAttributeIterator::GetAttribute() const {
  return IsDone() ? nullptr : table_->GetAttributeRecord(index_);
}

// Returns whether an entry is present after the step; once done, further calls change nothing.
bool CAttributeIterator::Next() {
  if (IsDone()) return false;
  ++index_;
  SkipAbsent();
  return !IsDone();
}

bool CAttributeIterator::IsDone() const { return index_ >= table_->GetAttributeCount(); }

constexpr std::u16string_view kCellFormat = u"CellFormat";
// Must differ from -1, which FindStringId gives for an unknown name: -2 matches every record, -1
// ends the search.
constexpr int32_t kAnyName = -2;

// Open extents made concrete against the sheet size; an extent that would hold no cell (an
// unwritten sheet) stays open, so the attribute still covers the cells written later.
RangeList ResolveAgainstSheetSize(CMemoryHandlerCellStore& store, const RangeList& ranges) {
  RangeList out = ranges;
  for (CellRange& r : out) {
    if (r.columnCount != -1 && r.rowCount != -1) continue;
    const SheetSize size = store.GetSheetSize(r.sheet);
    // With 10 columns, an open range from column 3 gets 10 - 3 = 7 columns; one from column 12
    // would get -2 and so stays open. The difference is tested in 64 bits so that the test itself
    // cannot overflow.
    if (r.columnCount == -1 && int64_t{size.columns} - r.column > 0)
      r.columnCount = size.columns - r.column;
    if (r.rowCount == -1 && int64_t{size.rows} - r.row > 0) r.rowCount = size.rows - r.row;
  }
  return out;
}

// A request with ranges meets only attributes with an area; one without only document
// attributes.
bool KindMatches(const CAttributeData& a, const RangeList& ranges) {
  return ranges.empty() ? a.AreaSetId() == 0 : a.AreaSetId() != 0;
}

}  // namespace

void CAttributeTable::AddAttributeToRanges(const RangeList& ranges, std::u16string_view name,
                                           std::u16string_view text) {
  AddAttributeValue(ResolveAgainstSheetSize(cells_.Store(), ranges), name, ValueForm::Text, text, 0,
                    nullptr);
}

void CAttributeTable::AddAttributeDataToRanges(const RangeList& ranges, std::u16string_view name,
                                               int32_t size, const void* bytes) {
  AddAttributeValue(ranges, name, ValueForm::Bytes, {}, std::max(size, 0), bytes);
}

// One walk over the records with the same name and kind settles the request: a record with the
// same value grows, a document attribute changes its value, and a record with another value loses
// the cells. With "0.00" on A1:A10, adding "0%" on A5:A10 leaves "0.00" on A1:A4 and puts "0%" on
// A5:A10, in its existing record if there is one, else in a new one.
void CAttributeTable::AddAttributeValue(const RangeList& ranges, std::u16string_view name,
                                        ValueForm form, std::u16string_view text, int32_t size,
                                        const void* bytes) {
  // Called only where a value is really stored, so a request met by an existing record adds
  // nothing to the string heap.
  const auto addValue = [&] {
    return form == ValueForm::Text ? strings_.AddString(text) : strings_.AddBytes(size, bytes);
  };
  std::lock_guard<std::recursive_mutex> lock(attributeMutex_);
  const int32_t nameId = strings_.FindStringId(name);
  std::optional<size_t> hole;
  bool satisfied = false;
  if (nameId != -1) {
    // The value is only looked up here, not added. An unknown value gives -1, and the records of
    // that name are then treated as holding another value.
    const int32_t valueId =
        form == ValueForm::Text ? strings_.FindStringId(text) : strings_.FindBytesId(size, bytes);
    for (size_t i = 0; i < attributes_.size(); ++i) {
      CAttributeData* a = attributes_[i].get();
      if (a == nullptr) {
        if (!hole) hole = i;
        continue;
      }
      if (!KindMatches(*a, ranges) || a->NameId() != nameId) continue;
      if (a->ValueId() == valueId) {
        if (a->AreaSetId() != 0)
          a->SetAreaSetId(areaSets_.UnionAreaSet(a->AreaSetId(), ranges, false));
        // The walk goes on after a match: later records of the same name with other values must
        // still give up the requested cells, or a cell would hold two values of one name.
        satisfied = true;
      } else if (a->AreaSetId() == 0) {
        strings_.ReleaseString(a->ValueId());
        a->SetValueId(addValue());
        satisfied = true;
      } else {
        // The new value wins on the requested cells.
        a->SetAreaSetId(areaSets_.SubtractAreaSet(a->AreaSetId(), ranges, false));
        if (a->AreaSetId() == 0) RemoveAttributeRecord(i);
      }
    }
  }
  if (satisfied) return;
  const int32_t newName = strings_.AddString(name);
  const int32_t newValue = addValue();
  // Area id 0 marks a document attribute; KindMatches tells the two kinds apart by it.
  const int32_t area = ranges.empty() ? 0 : areaSets_.FindOrCreateAreaSet(ranges, false);
  RefPtr<CAttributeData> record = base::MakeRef<CAttributeData>(this, newName, newValue, area);
  if (hole) {
    attributes_[*hole] = std::move(record);
  } else {
    attributes_.push_back(std::move(record));
  }
  shared_.MarkModified();
}

void CAttributeTable::RemoveAttributeFromRanges(const RangeList& ranges, std::u16string_view name) {
  std::lock_guard<std::recursive_mutex> lock(attributeMutex_);
  // An empty name stands for every name; a name the string heap does not know cannot be on any
  // record, so there is nothing to remove.
  const int32_t nameId = name.empty() ? kAnyName : strings_.FindStringId(name);
  if (nameId == -1) return;
  for (size_t i = 0; i < attributes_.size(); ++i) {
    CAttributeData* a = attributes_[i].get();
    if (a == nullptr || !KindMatches(*a, ranges)) continue;
    if (nameId != kAnyName && a->NameId() != nameId) continue;
    a->SetAreaSetId(areaSets_.SubtractAreaSet(a->AreaSetId(), ranges, false));
    // The slot is emptied, not erased, so the index of this loop stays right.
    if (a->AreaSetId() == 0) RemoveAttributeRecord(i);
  }
}

std::vector<RefPtr<IAttribute>> CAttributeTable::QueryAttribute(const RangeList& ranges,
                                                                std::u16string_view name) {
  std::vector<RefPtr<IAttribute>> out;
  std::lock_guard<std::recursive_mutex> lock(attributeMutex_);
  const int32_t nameId = name.empty() ? kAnyName : strings_.FindStringId(name);
  if (nameId == -1) return out;
  for (const RefPtr<CAttributeData>& a : attributes_) {
    // Document attributes have no cells to meet the ranges and are never returned.
    if (!a || a->AreaSetId() == 0) continue;
    if (nameId != kAnyName && a->NameId() != nameId) continue;
    RefPtr<CAreaSetData> area = areaSets_.GetAreaSet(a->AreaSetId());
    if (!area) continue;
    RangeList overlap;
    IntersectRangeLists(ranges, area->GetRanges(), overlap);
    if (overlap.empty()) continue;
    // The clipped area is built with no owning table and id 0, so it is not interned and later
    // changes to the record's area do not reach the result.
    out.push_back(base::MakeRef<CAttributeStore>(
        a->GetName(), a->GetValue(), base::MakeRef<CAreaSetData>(nullptr, 0, std::move(overlap))));
  }
  return out;
}

void CAttributeTable::ReplaceAttributeOnRanges(const RangeList& ranges, std::u16string_view name,
                                               const CellOffset& offset,
                                               const std::vector<RefPtr<IAttribute>>& attributes) {
  // Cleared first, so that cells not covered by the moved attributes do not keep their old values.
  // Copies from QueryAttribute keep their own areas and can be added after this.
  RemoveAttributeFromRanges(ranges, name);
  const auto shift = [](int32_t v, int32_t by) {
    // Added in 64 bits and clamped: 2147483647 moved by 1 stays 2147483647 and does not wrap to a
    // negative position.
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t{v} + by, INT32_MIN, INT32_MAX));
  };
  for (const RefPtr<IAttribute>& attribute : attributes) {
    if (!attribute) continue;
    RangeList moved;
    // An attribute without an area leaves the list empty and is therefore added as a document
    // attribute.
    if (RefPtr<IAreaSet> area = attribute->GetAreaSet()) moved = area->GetRanges();
    for (CellRange& r : moved) {
      r.sheet = shift(r.sheet, offset.sheet);
      r.column = shift(r.column, offset.column);
      r.row = shift(r.row, offset.row);
    }
    const RefPtr<CAttributeValue> value = attribute->GetValue();
    const std::u16string attributeName = attribute->GetName();
    if (!value || value->IsText()) {
      // A missing value is stored as an empty text.
      AddAttributeToRanges(moved, attributeName, value ? value->GetText() : std::u16string());
    } else {
      AddAttributeDataToRanges(moved, attributeName, value->GetDataSize(), value->GetData());
    }
  }
}

RefPtr<IAttributeIterator> CAttributeTable::CreateAttributeIterator() {
  return base::MakeRef<CAttributeIterator>(*this);
}

RefPtr<CAttributeData> CAttributeTable::GetAttributeRecord(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= attributes_.size()) return nullptr;
  return attributes_[static_cast<size_t>(index)];
}

void CAttributeTable::RemoveAttributeRecord(size_t index) {
  // Without this, GetCellFormat could go on answering from a record that is no longer in the
  // table.
  if (cellFormatCache_ == attributes_[index]) cellFormatCache_.reset();
  attributes_[index].reset();
  shared_.MarkModified();
}

// Tries the record that answered last, then walks the table; neighbouring cells often share a
// format, so the walk is often saved.
std::u16string CAttributeTable::GetCellFormat(const CellAddress& address) {
  std::lock_guard<std::recursive_mutex> lock(attributeMutex_);
  const auto holds = [&](const CAttributeData& a) {
    RefPtr<CAreaSetData> area = areaSets_.GetAreaSet(a.AreaSetId());
    return area && area->ContainsAddress(address);
  };
  // The area is tested again on each call because the cached record may have lost or gained cells
  // since it was cached.
  if (cellFormatCache_ && holds(*cellFormatCache_)) return cellFormatCache_->GetValue()->GetText();
  const int32_t nameId = strings_.FindStringId(kCellFormat);
  if (nameId != -1) {
    for (const RefPtr<CAttributeData>& a : attributes_) {
      if (!a || a->NameId() != nameId || !holds(*a)) continue;
      cellFormatCache_ = a;
      return a->GetValue()->GetText();
    }
  }
  return u"General";
}

void CAttributeTable::Reset() {
  std::lock_guard<std::recursive_mutex> lock(attributeMutex_);
  cellFormatCache_.reset();
  for (RefPtr<CAttributeData>& a : attributes_) {
    // Records were made with a pointer to this table, and an outside holder may keep one alive
    // past the clear, so each is detached before the table lets go of it.
    if (a) a->Detach();
  }
  attributes_.clear();
  shared_.MarkModified();
}

void CAttributeTable::AppendLoadedAttribute(int32_t nameId, int32_t valueId, int32_t areaSetId) {
  // Held by the table alone: the other holders an attribute had when it was stored (lists of
  // queried attributes, backups) do not come back, and a count kept for them would never fall.
  auto attribute = base::MakeRef<CAttributeData>(this, nameId, valueId, areaSetId);
  std::lock_guard<std::recursive_mutex> lock(attributeMutex_);
  // Appended without filling holes, so the table order is the order of the calls. The ids are
  // taken as given; nothing is checked here.
  attributes_.push_back(std::move(attribute));
}

}  // namespace sheet::storage
