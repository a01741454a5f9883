/*
 * Looks up and changes named attributes in the storage memory handler. An attribute without an
 * area set belongs to the document and one with an area set belongs to cells, and the lookups
 * filter on that difference. Their bodies run inside Guarded, which can refuse a read before the
 * body starts, so the caller's output is untouched by a refusal. The writes reduce their target to
 * a range list and a selection id, then meet in AddAttribute or RemoveAttribute, which hand back
 * an action or apply the change with the same arguments.
 */
#include "data_handler/data_handler_attributes.h"

#include "data_handler/changes/apply_changes.h"
#include "data_handler/data_handler_guard.h"
#include "data_handler/sheet_bounds.h"
#include "data_handler/undo/actions.h"

namespace sheet::data_handler {

using storage::CAttributeValue;
using storage::IAreaSet;
using storage::IAttribute;

namespace {

// The first attribute of the memory handler's list with that name that `accept` takes.
template <class Accept>
RefPtr<CAttributeValue> FindAttribute(storage::CMemoryHandler& memory, const std::u16string& name,
                                      Accept&& accept) {
  // A linear scan: when two attributes of one name both pass, the earlier in iterator order wins.
  // `accept` must cope with a null area, which is how a document attribute arrives.
  for (auto it = memory.CreateAttributeIterator(); !it->IsDone(); it->Next()) {
    storage::RefPtr<IAttribute> attribute = it->GetAttribute();
    // The comparison is exact, so "title" does not find "Title".
    if (!attribute || attribute->GetName() != name) continue;
    // The temporary reference from GetAreaSet lives to the end of this condition, so the raw
    // pointer is valid during `accept` but must not be kept by it.
    if (accept(attribute->GetAreaSet().get())) return attribute->GetValue();
  }
  return nullptr;
}

// Every attribute whose area covers the list (IAreaSet::ContainsRanges), in list order.
void CollectAttributes(storage::CMemoryHandler& memory, const RangeList& ranges,
                       AttributeList& out) {
  // Appends without clearing, so callers empty `out` first. Attributes that share a name all get
  // their own entry.
  for (auto it = memory.CreateAttributeIterator(); !it->IsDone(); it->Next()) {
    storage::RefPtr<IAttribute> attribute = it->GetAttribute();
    if (!attribute) continue;
    storage::RefPtr<IAreaSet> area = attribute->GetAreaSet();
    // Document attributes have no area and drop out here; the null test has to come before the
    // call on the area.
    if (area && area->ContainsRanges(ranges)) {
      out.emplace_back(attribute->GetName(), attribute->GetValue());
    }
  }
}

// A byte value of its own; null for a negative size or missing bytes.
RefPtr<CAttributeValue> CopyBytes(int32_t size, const void* bytes) {
  // Size 0 with a null pointer passes and gives an empty value, while size 4 with a null pointer
  // does not. The null result travels on to AddAttribute, which turns it into InvalidArgument, so
  // the Data forms need no check of their own.
  if (size < 0 || (size > 0 && bytes == nullptr)) return nullptr;
  return base::MakeRef<CAttributeValue>(size, static_cast<unsigned char*>(const_cast<void*>(bytes)),
                                        true);
}

}  // namespace

// ------------------------------------------------------------------------------- lookups

EErrorValue CDataHandlerAttributes::GetAttribute(int32_t flags, const std::u16string& name,
                                                 RefPtr<CAttributeValue>* value) {
  if (value == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    // Takes only an attribute without an area: a "Note" set on B2:C3 is passed over although its
    // name matches.
    RefPtr<CAttributeValue> found =
        FindAttribute(*memory_, name, [](IAreaSet* area) { return area == nullptr; });
    // `*value` is assigned only on a match; with EmptyCell it keeps what the caller had in it.
    if (!found) return base::EmptyCell;
    *value = std::move(found);
    return base::NoError;
  });
}

EErrorValue CDataHandlerAttributes::GetCellAttribute(int32_t flags, const CellAddress* cell,
                                                     const std::u16string& name,
                                                     RefPtr<CAttributeValue>* value) {
  if (cell == nullptr || value == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    // The null test does two jobs: it keeps document attributes out of cell lookups and protects
    // the call on the area.
    RefPtr<CAttributeValue> found = FindAttribute(*memory_, name, [&](IAreaSet* area) {
      return area != nullptr && area->ContainsAddress(*cell);
    });
    if (!found) return base::EmptyCell;
    *value = std::move(found);
    return base::NoError;
  });
}

EErrorValue CDataHandlerAttributes::GetDocumentAttributes(int32_t flags, AttributeList* out) {
  if (out == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    // Cleared inside the guarded body, so a refused read leaves the caller's list as it was. A
    // document without such attributes gives an empty list and NoError, not EmptyCell.
    out->clear();
    for (auto it = memory_->CreateAttributeIterator(); !it->IsDone(); it->Next()) {
      storage::RefPtr<IAttribute> attribute = it->GetAttribute();
      if (attribute && !attribute->GetAreaSet()) {
        out->emplace_back(attribute->GetName(), attribute->GetValue());
      }
    }
    return base::NoError;
  });
}

EErrorValue CDataHandlerAttributes::GetCellAttributes(int32_t flags, const CellAddress* cell,
                                                      AttributeList* out) {
  // Only `cell` is tested here, because OfCell dereferences it; GetAttributesInRange tests `out`.
  if (cell == nullptr) return base::InvalidArgument;
  const CellRange range = CellRange::OfCell(*cell);
  return GetAttributesInRange(flags, &range, out);
}

EErrorValue CDataHandlerAttributes::GetAttributesInRange(int32_t flags, const CellRange* range,
                                                         AttributeList* out) {
  if (range == nullptr || out == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    out->clear();
    CollectAttributes(*memory_, {*range}, *out);
    return base::NoError;
  });
}

EErrorValue CDataHandlerAttributes::GetAttributesInSelection(int32_t flags, ISelection* selection,
                                                             AttributeList* out) {
  if (out == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    // Resolved inside the guarded body, so while reads are refused even a null selection gets that
    // refusal and not NoTarget.
    const int32_t id = SelectionIdOf(selection);
    // This exit comes before the clear: a null selection leaves the list alone, while a selection
    // without ranges empties it. Both answer NoTarget.
    if (id == 0) return base::NoTarget;
    // A selection that the memory handler does not have counts as one without ranges.
    const RangeList ranges =
        memory_->GetSelection(id) ? memory_->GetSelectionRanges(id) : RangeList{};
    out->clear();
    if (ranges.empty()) return base::NoTarget;
    CollectAttributes(*memory_, ranges, *out);
    return base::NoError;
  });
}

// ------------------------------------------------------------------------------- additions

namespace {

// The common path of the additions. An empty list with id 0 means the document, a filled list
// means those cells, and a nonzero id with an empty list means the selection. The bounds check
// must therefore accept an empty list, or the document and selection forms would fail.
EErrorValue AddAttribute(IEngineParts& handler, int32_t flags, const RangeList& ranges,
                         int32_t selectionId, const std::u16string& name,
                         RefPtr<CAttributeValue> value, ActionHolder* action) {
  if (!value || !RangesWithinSheetBounds(ranges)) return base::InvalidArgument;
  // With a holder nothing changes yet. The arguments go into an action, and the caller gets the
  // status of HandBackAction, which is ActionPending when the action was handed over.
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CAddAttributeAction>(handler, flags, ranges,
                                                                     selectionId, name, value));
  }
  return ApplyAddAttribute(handler, nullptr, flags, ranges, selectionId, name, std::move(value));
}

// Reads the target the same way as AddAttribute. It does not look whether an attribute of that
// name exists, so an unknown name is not refused at this point.
EErrorValue RemoveAttribute(IEngineParts& handler, int32_t flags, const RangeList& ranges,
                            int32_t selectionId, const std::u16string& name, ActionHolder* action) {
  if (!RangesWithinSheetBounds(ranges)) return base::InvalidArgument;
  if (action != nullptr) {
    return HandBackAction(
        action, base::MakeRef<CRemoveAttributeAction>(handler, flags, ranges, selectionId, name));
  }
  return ApplyRemoveAttribute(handler, nullptr, flags, ranges, selectionId, name);
}

}  // namespace

EErrorValue CDataHandlerAttributes::AddDocumentAttributeData(int32_t flags,
                                                             const std::u16string& name,
                                                             int32_t size, const void* bytes,
                                                             ActionHolder* action) {
  // The bytes are copied before AddAttribute runs, so the caller may reuse its buffer after the
  // call, even when the change is still queued or waits in an action.
  return AddAttribute(handler_, flags, {}, 0, name, CopyBytes(size, bytes), action);
}

EErrorValue CDataHandlerAttributes::AddDocumentAttributeText(int32_t flags,
                                                             const std::u16string& name,
                                                             const std::u16string& text,
                                                             ActionHolder* action) {
  // An empty text still makes a value object, so it passes the null test in AddAttribute.
  return AddAttribute(handler_, flags, {}, 0, name, base::MakeRef<CAttributeValue>(text), action);
}

EErrorValue CDataHandlerAttributes::AddRangeAttributeData(int32_t flags, const CellRange* range,
                                                          const std::u16string& name, int32_t size,
                                                          const void* bytes, ActionHolder* action) {
  // Tested before the dereference and before the bytes are looked at: a null range with a bad size
  // answers NoTarget, not InvalidArgument.
  if (range == nullptr) return base::NoTarget;
  return AddAttribute(handler_, flags, {*range}, 0, name, CopyBytes(size, bytes), action);
}

EErrorValue CDataHandlerAttributes::AddRangeAttributeText(int32_t flags, const CellRange* range,
                                                          const std::u16string& name,
                                                          const std::u16string& text,
                                                          ActionHolder* action) {
  if (range == nullptr) return base::NoTarget;
  return AddAttribute(handler_, flags, {*range}, 0, name, base::MakeRef<CAttributeValue>(text),
                      action);
}

EErrorValue CDataHandlerAttributes::AddSelectionAttributeData(int32_t flags, ISelection* selection,
                                                              const std::u16string& name,
                                                              int32_t size, const void* bytes,
                                                              ActionHolder* action) {
  const int32_t id = SelectionIdOf(selection);
  // Id 0 must stop here. Passed on with the empty range list, it would mean the document, and the
  // attribute would land there.
  if (id == 0) return base::NoTarget;
  // Only the id goes on, not the ranges of the selection, so the bounds check in AddAttribute sees
  // an empty list.
  return AddAttribute(handler_, flags, {}, id, name, CopyBytes(size, bytes), action);
}

EErrorValue CDataHandlerAttributes::AddSelectionAttributeText(int32_t flags, ISelection* selection,
                                                              const std::u16string& name,
                                                              const std::u16string& text,
                                                              ActionHolder* action) {
  const int32_t id = SelectionIdOf(selection);
  if (id == 0) return base::NoTarget;
  return AddAttribute(handler_, flags, {}, id, name, base::MakeRef<CAttributeValue>(text), action);
}

EErrorValue CDataHandlerAttributes::AddCellAttributeData(int32_t flags, const CellAddress* cell,
                                                         const std::u16string& name, int32_t size,
                                                         const void* bytes, ActionHolder* action) {
  if (cell == nullptr) return base::NoTarget;
  // The cell becomes a range of one cell, and the range form does the rest; a cell outside the
  // sheet bounds comes back as InvalidArgument.
  const CellRange range = CellRange::OfCell(*cell);
  return AddRangeAttributeData(flags, &range, name, size, bytes, action);
}

EErrorValue CDataHandlerAttributes::AddCellAttributeText(int32_t flags, const CellAddress* cell,
                                                         const std::u16string& name,
                                                         const std::u16string& text,
                                                         ActionHolder* action) {
  if (cell == nullptr) return base::NoTarget;
  const CellRange range = CellRange::OfCell(*cell);
  return AddRangeAttributeText(flags, &range, name, text, action);
}

// -------------------------------------------------------------------------------- removals

EErrorValue CDataHandlerAttributes::RemoveDocumentAttribute(int32_t flags,
                                                            const std::u16string& name,
                                                            ActionHolder* action) {
  return RemoveAttribute(handler_, flags, {}, 0, name, action);
}

EErrorValue CDataHandlerAttributes::RemoveRangeAttribute(int32_t flags, const CellRange* range,
                                                         const std::u16string& name,
                                                         ActionHolder* action) {
  if (range == nullptr) return base::NoTarget;
  // The range need not equal the attribute's area: removing "Note" from B2 when it lies on B2:C3
  // leaves it on C3.
  return RemoveAttribute(handler_, flags, {*range}, 0, name, action);
}

EErrorValue CDataHandlerAttributes::RemoveSelectionAttribute(int32_t flags, ISelection* selection,
                                                             const std::u16string& name,
                                                             ActionHolder* action) {
  const int32_t id = SelectionIdOf(selection);
  // Without this exit, id 0 and no ranges would remove the document's attribute of that name.
  if (id == 0) return base::NoTarget;
  return RemoveAttribute(handler_, flags, {}, id, name, action);
}

EErrorValue CDataHandlerAttributes::RemoveCellAttribute(int32_t flags, const CellAddress* cell,
                                                        const std::u16string& name,
                                                        ActionHolder* action) {
  if (cell == nullptr) return base::NoTarget;
  return RemoveAttribute(handler_, flags, {CellRange::OfCell(*cell)}, 0, name, action);
}

}  // namespace sheet::data_handler
