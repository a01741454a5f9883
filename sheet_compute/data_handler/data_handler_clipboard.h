// The data handler's clipboard, copies and pastes.
//
// The copies are made under a consistency guard of their own (they wait for the queued changes)
// unless the caller holds one or is the worker; LongChangeRunning when the read check refuses or
// the worker has stopped. The clipboard keeps the ranges (counts resolved) and a backup of their
// cells; a later PasteCells queues a paste of it at the target (nothing when nothing was copied).
// The clipboard persists between calls and is released with the data handler (Release). A load
// detaches it (its backup gives back what it held): the next PasteCells answers NoTarget and
// empties it; PasteDataObject answers NoTarget for a view whose source loaded since.
#pragma once

#include <cstdint>

#include "data_handler/data_handler_component.h"
#include "data_handler/data_handler_interface.h"
#include "data_handler/paste/paste_sources.h"
#include "data_handler/paste/selected_data_view.h"

namespace sheet::data_handler {

class CDataHandlerClipboard final : private CDataHandlerComponent {
 public:
  using CDataHandlerComponent::CDataHandlerComponent;

  EErrorValue CopyCells(int32_t flags, const CellRange& range);
  EErrorValue CopyCellsInSelection(int32_t flags, int32_t selectionId);
  EErrorValue PasteCells(int32_t flags, const CellAddress& target, ActionHolder* action);
  // Queues a paste of a selected-data view's data backup (this engine's or another's) with the
  // view's range; NoTarget for a null view.
  EErrorValue PasteDataObject(int32_t flags, const CellAddress& target, IOVMSpreadsheetData* source,
                              ActionHolder* action);
  // Drops the clipboard's data while the worker is held off (its pins belong to the store).
  void Release();

 private:
  RangeList clipboardRanges_;
  RefPtr<IPasteSource> clipboardData_;
};

}  // namespace sheet::data_handler
