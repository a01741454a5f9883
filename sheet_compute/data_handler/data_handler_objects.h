// The data handler's client objects: selection handles, cell handles, cell iterators and the
// selected-data view (client_objects.h, selected_data_view.h).
//
// Selection forms answer NoTarget for a null selection (or one made by another kind of object).
// A selection handle names its selection by id; writes through it are queued like every write.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "data_handler/client_objects.h"
#include "data_handler/data_handler_component.h"
#include "data_handler/data_handler_interface.h"
#include "data_handler/paste/selected_data_view.h"

namespace sheet::data_handler {

class CDataHandlerObjects final : private CDataHandlerComponent {
 public:
  using CDataHandlerComponent::CDataHandlerComponent;

  EErrorValue CreateSelection(int32_t flags, RefPtr<ISelection>* selection);
  // A new selection with the source's ranges and flags (never the source itself).
  EErrorValue CloneSelection(int32_t flags, ISelection* source, RefPtr<ISelection>* selection);
  EErrorValue GetSelectionCount(int32_t flags, int32_t* count);
  // InvalidArgument for an index outside 0..count-1 or a removed selection.
  EErrorValue GetSelection(int32_t flags, int32_t index, RefPtr<ISelection>* selection);
  EErrorValue GetCell(int32_t flags, const CellAddress* cell, RefPtr<ICell>* out);
  // The iterators resolve open extents (to the sheet's allocated size) when they are made.
  EErrorValue CreateRangeIterator(int32_t flags, const CellRange* range,
                                  RefPtr<ICellIterator>* out);
  EErrorValue CreateSelectionIterator(int32_t flags, ISelection* selection,
                                      RefPtr<ICellIterator>* out);
  // Reads of one selection entry, behind the read check; NoTarget when there is no entry.
  EErrorValue GetSelectionFlags(int32_t flags, int32_t selectionId, int32_t* selectionFlags);
  EErrorValue GetSelectionRanges(int32_t flags, int32_t selectionId, RangeList* ranges);
  // Waits for consistency; throws XOVM when it cannot be had. Returns the view with one
  // reference for the caller.
  EErrorValue CreateSelectedDataObject(int32_t flags, const CellRange* range,
                                       RefPtr<IOVMSpreadsheetData>* out, bool showFormulas);

 private:
  // The views' way back to this engine, cut when the change manager has stopped.
  std::shared_ptr<CEngineLink> EngineLink();

  std::mutex linkMutex_;
  std::shared_ptr<CEngineLink> link_;
};

}  // namespace sheet::data_handler
