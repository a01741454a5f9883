/*
 * Hands clients reference-counted handles, iterators and data views over the document, and reads
 * selection entries for them. Apart from the cell handle, which needs no document access, each
 * public call rejects null outputs first and then does its work inside Guarded on the change
 * manager, so the document is touched only once the guard lets the body run. Selection handles
 * carry just an id, and later calls look the entry up again by that id. Iterators take their own
 * resolved list of ranges when they are made. Views share one engine link, created on first use
 * and cut when the manager stops.
 */
#include "data_handler/data_handler_objects.h"

#include <algorithm>

#include "base/xovm.h"
#include "data_handler/data_handler_guard.h"
#include "storage/cells/cell_iterators.h"

namespace sheet::data_handler {

namespace {

// The range with its open extents resolved and cut to the sheet's allocated size, as the memory
// handler's area walk takes it, so that a walk over it never reads the store again.
CellRange ConcreteRange(storage::CMemoryHandler& memory, const CellRange& range) {
  // Resolving comes first because the cut below needs real counts and the final sheet index to
  // look the size up.
  CellRange out = memory.ResolveRange(range, false, false);
  const storage::SheetSize size = memory.GetSheetSize(out.sheet);
  const auto cut = [](int32_t first, int32_t count, int32_t extent) {
    // A count that is zero or negative after resolving passes through unchanged; it would also
    // break the clamp, whose upper bound must not lie below 0.
    if (count <= 0) return count;
    // The subtraction is done in 64 bits so it cannot overflow. With extent 8, first 5 and count
    // 10 give 3, while first 9 gives -1, clamped to 0: a range starting past the allocated size
    // becomes empty, not negative.
    return static_cast<int32_t>(
        std::clamp<int64_t>(int64_t{extent} - first, 0, static_cast<int64_t>(count)));
  };
  out.columnCount = cut(out.column, out.columnCount, size.columns);
  out.rowCount = cut(out.row, out.rowCount, size.rows);
  return out;
}

RefPtr<ICellIterator> MakeCellIterator(IHandleTarget* handler, storage::CMemoryHandler& memory,
                                       const RangeList& ranges) {
  RangeList concrete;
  concrete.reserve(ranges.size());
  // Ranges keep their order and are not merged, so overlapping ones stay separate entries.
  for (const CellRange& r : ranges) concrete.push_back(ConcreteRange(memory, r));
  return base::MakeRef<CCellIterator>(
      handler, base::MakeRef<storage::CAreaSetIterator>(nullptr, std::move(concrete)));
}

}  // namespace

EErrorValue CDataHandlerObjects::CreateSelection(int32_t, RefPtr<ISelection>* selection) {
  if (selection == nullptr) return base::InvalidArgument;
  // The caller's flags are ignored here: the guard gets 1 whatever was passed.
  return Guarded(manager_, 1, [&]() -> EErrorValue {
    *selection = base::MakeRef<CSelection>(&handler_, memory_->CreateSelection());
    return base::NoError;
  });
}

EErrorValue CDataHandlerObjects::CloneSelection(int32_t, ISelection* source,
                                                RefPtr<ISelection>* selection) {
  if (selection == nullptr) return base::InvalidArgument;
  return Guarded(manager_, 1, [&]() -> EErrorValue {
    const int32_t sourceId = SelectionIdOf(source);
    if (sourceId == 0) return base::NoTarget;
    storage::RefPtr<storage::ISelectionData> original = memory_->GetSelection(sourceId);
    // A handle holds only an id, so its entry can be gone by now; that is answered before a new
    // selection is created, leaving no stray entry behind.
    if (!original) return base::NoTarget;
    // A selection of its own: sharing the source's entry would make every change of the clone
    // a change of the source.
    const int32_t id = memory_->CreateSelection();
    if (storage::RefPtr<storage::ISelectionData> copy = memory_->GetSelection(id)) {
      copy->AddSelection(*original);
      copy->SetFlags(original->GetFlags());
    }
    *selection = base::MakeRef<CSelection>(&handler_, id);
    return base::NoError;
  });
}

EErrorValue CDataHandlerObjects::GetSelectionCount(int32_t flags, int32_t* count) {
  if (count == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    *count = memory_->GetSelectionCount();
    return base::NoError;
  });
}

EErrorValue CDataHandlerObjects::GetSelection(int32_t flags, int32_t index,
                                              RefPtr<ISelection>* selection) {
  if (selection == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    if (index < 0 || index >= memory_->GetSelectionCount()) return base::InvalidArgument;
    // Ids start at 1 while the index starts at 0, so index 0 reads id 1; id 0 stands for no
    // selection.
    storage::RefPtr<storage::ISelectionData> entry = memory_->GetSelection(index + 1);
    if (!entry) return base::InvalidArgument;
    *selection = base::MakeRef<CSelection>(&handler_, entry->GetId());
    return base::NoError;
  });
}

// Wraps the address without the guard, since nothing is read from the document; the address is not
// checked against the sheet here.
EErrorValue CDataHandlerObjects::GetCell(int32_t, const CellAddress* cell, RefPtr<ICell>* out) {
  if (cell == nullptr || out == nullptr) return base::InvalidArgument;
  *out = base::MakeRef<CCell>(&handler_, *cell);
  return base::NoError;
}

EErrorValue CDataHandlerObjects::CreateRangeIterator(int32_t flags, const CellRange* range,
                                                     RefPtr<ICellIterator>* out) {
  if (range == nullptr || out == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    *out = MakeCellIterator(&handler_, *memory_, {*range});
    return base::NoError;
  });
}

EErrorValue CDataHandlerObjects::CreateSelectionIterator(int32_t flags, ISelection* selection,
                                                         RefPtr<ICellIterator>* out) {
  if (out == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    const int32_t id = SelectionIdOf(selection);
    if (id == 0 || !memory_->GetSelection(id)) return base::NoTarget;
    *out = MakeCellIterator(&handler_, *memory_, memory_->GetSelectionRanges(id));
    return base::NoError;
  });
}

EErrorValue CDataHandlerObjects::GetSelectionFlags(int32_t flags, int32_t selectionId,
                                                   int32_t* selectionFlags) {
  if (selectionFlags == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    storage::RefPtr<storage::ISelectionData> entry = memory_->GetSelection(selectionId);
    if (!entry) return base::NoTarget;
    *selectionFlags = entry->GetFlags();
    return base::NoError;
  });
}

EErrorValue CDataHandlerObjects::GetSelectionRanges(int32_t flags, int32_t selectionId,
                                                    RangeList* ranges) {
  if (ranges == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    storage::RefPtr<storage::ISelectionData> entry = memory_->GetSelection(selectionId);
    if (!entry) return base::NoTarget;
    *ranges = entry->GetRanges();
    return base::NoError;
  });
}

EErrorValue CDataHandlerObjects::CreateSelectedDataObject(int32_t, const CellRange* range,
                                                          RefPtr<IOVMSpreadsheetData>* out,
                                                          bool showFormulas) {
  if (range == nullptr || out == nullptr) return base::InvalidArgument;
  const EErrorValue s = Guarded(manager_, 1, [&]() -> EErrorValue {
    *out = CreateSelectedDataView(*memory_, EngineLink(), manager_.get(), *range, showFormulas);
    return base::NoError;
  });
  // The body itself only returns NoError, so this status comes from the guard, and no view was
  // made. Other failures are returned as plain statuses.
  if (s == base::LongChangeRunning) {
    throw base::XOVM(u"CreateSelectedDataObject failed (EErrorValue::LongChangeRunning)");
  }
  return s;
}

std::shared_ptr<CEngineLink> CDataHandlerObjects::EngineLink() {
  std::lock_guard lock(linkMutex_);
  // The link is made once under the mutex, so concurrent first calls share it and the stop hook is
  // registered a single time.
  if (!link_) {
    link_ = std::make_shared<CEngineLink>(manager_.get());
    // The heaps go with the engine; what outlives it keeps its blocks in memory of its own.
    if (manager_)
      manager_->SetStoppedHook([link = link_, memory = memory_.get()] {
        // The hook owns a share of the link but holds the memory handler as a raw pointer, so that
        // handler must still exist when the manager stops. It does not capture this object.
        link->Cut([memory] {
          if (memory != nullptr) memory->ReturnHeaps();
        });
      });
  }
  return link_;
}

}  // namespace sheet::data_handler
