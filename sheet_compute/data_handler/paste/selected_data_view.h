// The selected-data view: a read-only snapshot of one cell range handed to a client
// (IOVMSpreadsheetData, COM-style).
//
// Made under the data handler's consistency guard. The view keeps its own copy of the store's
// band lists (sharing the blocks) and a data backup of its range (view_data_backup.h), which
// pins the range's cell and row-property blocks, so those cells keep the values they had when it
// was made while the worker goes on changing the live store; the last Release frees the pins.
// Formula texts (when shown) and cell formats come from the live engine at the time of the call,
// read with the worker's changes held off (engine_link.h).
//
// The view keeps the engine's memory handler alive, not the engine: it may outlive the data
// handler that made it, and its data backup may still be pasted into another engine then. After
// the engine is gone it shows its snapshot with the formats as the engine left them, and an
// empty text for a formula shown.
//
// Threads: any client thread may call it; a thread that holds a consistency guard, or the
// worker itself, too. Reference counting is atomic. It answers for its own range only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/cell_address.h"
#include "base/ovm_string.h"
#include "data_handler/changes/backup_interfaces.h"
#include "data_handler/paste/engine_link.h"
#include "data_handler/paste/view_data_backup.h"
#include "platform/com_types.h"
#include "storage/references/cell_range.h"
#include "storage/cells/cell_store.h"

namespace sheet::data_handler {

inline constexpr platform::HRESULT kInvalidArgumentResult =
    static_cast<platform::HRESULT>(0x80070057u);  // E_INVALIDARG

// {6F1D3A52-8C4B-4E7A-9B21-5D0C7E3A9F14}
inline constexpr platform::IID IID_IOVMSpreadsheetData = {
    0x6F1D3A52, 0x8C4B, 0x4E7A, {0x9B, 0x21, 0x5D, 0x0C, 0x7E, 0x3A, 0x9F, 0x14}};

class IOVMSpreadsheetData : public platform::IUnknown {
 public:
  // The cell's display text: with formulas shown and a live formula, the formula's display
  // text; otherwise the snapshot's value under the live cell format ("General" when none).
  // E_INVALIDARG for a null out pointer, a cell outside the view's range or a cell of the range
  // that had no block. The flags are not used.
  virtual platform::HRESULT GetDisplayText(int32_t flags, const base::CellAddress& cell,
                                           base::OVMString* text) = 0;
  // The data backup of the range (what PasteDataObject pastes), no reference added.
  virtual platform::HRESULT GetDataBackup(IPasteSource** backup) = 0;
  virtual platform::HRESULT GetRange(storage::CellRange* range) = 0;
  virtual platform::HRESULT GetShowFormulas(platform::VARIANT_BOOL* show) = 0;
};

inline void intrusive_ptr_add_ref(IOVMSpreadsheetData* view) { view->AddRef(); }
inline void intrusive_ptr_release(IOVMSpreadsheetData* view) { view->Release(); }

class CSelectedDataCellStore final : public IOVMSpreadsheetData {
 public:
  // Call under a consistency guard (or on the worker). `range` is already resolved.
  CSelectedDataCellStore(storage::CMemoryHandler& live, std::shared_ptr<CEngineLink> link,
                         IFormulaHost* manager, const storage::CellRange& range, bool showFormulas);
  CSelectedDataCellStore(const CSelectedDataCellStore&) = delete;
  CSelectedDataCellStore& operator=(const CSelectedDataCellStore&) = delete;

  platform::HRESULT QueryInterface(const platform::IID& iid, void** out) override;
  platform::ULONG AddRef() override;
  platform::ULONG Release() override;
  platform::HRESULT GetDisplayText(int32_t flags, const base::CellAddress& cell,
                                   base::OVMString* text) override;
  platform::HRESULT GetDataBackup(IPasteSource** backup) override;
  platform::HRESULT GetRange(storage::CellRange* range) override;
  platform::HRESULT GetShowFormulas(platform::VARIANT_BOOL* show) override;

 private:
  ~CSelectedDataCellStore();

  std::atomic<platform::ULONG> count_{0};
  base::RefPtr<storage::CMemoryHandlerCellStore> store_;
  storage::CellRange range_;
  base::RefPtr<CViewDataBackup> backup_;
  base::RefPtr<storage::CMemoryHandler> owner_;
  bool showFormulas_;
  std::shared_ptr<CEngineLink> link_;
};

// Resolves the range (open column counts to the used columns, open row counts to the sheet's
// rows) and makes the view with one reference for the caller, its formulas rendered by
// `manager` (the engine's change manager, reached through `link`; null: none rendered). Under a
// consistency guard.
base::RefPtr<IOVMSpreadsheetData> CreateSelectedDataView(storage::CMemoryHandler& live,
                                                         std::shared_ptr<CEngineLink> link,
                                                         IFormulaHost* manager,
                                                         const storage::CellRange& range,
                                                         bool showFormulas);

}  // namespace sheet::data_handler
