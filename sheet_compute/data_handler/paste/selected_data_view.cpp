#include "data_handler/paste/selected_data_view.h"

#include <utility>

#include "storage/memory_handler.h"

namespace sheet::data_handler {

using platform::HRESULT;
using storage::CellRecord;

CSelectedDataCellStore::CSelectedDataCellStore(storage::CMemoryHandler& live,
                                               std::shared_ptr<CEngineLink> link,
                                               IFormulaHost* manager,
                                               const storage::CellRange& range, bool showFormulas)
    : store_(live.CellStore().CopySheets()),
      range_(range),
      owner_(&live),
      showFormulas_(showFormulas),
      link_(std::move(link)) {
  // Pinned blocks are never written again: the live store copies them first.
  backup_ = CViewDataBackup::Create(live, link_, range_, manager);
}

// The backup goes first (its pins through the engine link), then the store's copy, then the
// memory handler.
CSelectedDataCellStore::~CSelectedDataCellStore() {
  backup_.reset();
  store_.reset();
}

HRESULT CSelectedDataCellStore::QueryInterface(const platform::IID& iid, void** out) {
  if (out == nullptr) return platform::E_POINTER;
  if (iid == platform::IID_IUnknown || iid == IID_IOVMSpreadsheetData) {
    *out = static_cast<IOVMSpreadsheetData*>(this);
    AddRef();
    return platform::S_OK;
  }
  *out = nullptr;
  return platform::E_NOINTERFACE;
}

platform::ULONG CSelectedDataCellStore::AddRef() {
  return count_.fetch_add(1, std::memory_order_relaxed) + 1;
}

platform::ULONG CSelectedDataCellStore::Release() {
  const platform::ULONG now = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (now == 0) delete this;
  return now;
}

HRESULT CSelectedDataCellStore::GetDisplayText(int32_t, const base::CellAddress& cell,
                                               base::OVMString* text) {
  if (text == nullptr || !range_.Contains(cell)) return kInvalidArgumentResult;
  return link_->WhileHeldOff([&](CChangeManager* manager) -> HRESULT {
    // After a load of the source the live formula ids name the loaded document's entries,
    // which this view's renderer does not know: the snapshot's value is shown.
    if (showFormulas_ && !backup_->IsDetached()) {
      if (const int32_t formulaId = owner_->Values().FormulaIdOf(cell); formulaId != 0) {
        // Rendered by the engine; without one any more, as by a view made without a renderer.
        std::u16string formula;
        if (manager != nullptr) backup_->GetFormulaText(formula, cell, formulaId);
        *text = base::OVMString::FromWString(formula);
        return platform::S_OK;
      }
    }
    CellRecord record;
    if (!store_->ReadCellRecord(cell, record)) return kInvalidArgumentResult;
    const uint32_t flags = record.Flags();
    std::u16string shown;
    if ((flags & storage::kFlagHasValue) != 0 && (flags & storage::kFlagError) == 0) {
      if (record.Kind() == storage::KindText) {
        // The text as it was: the live string heap is not read.
        shown = backup_->TextOf(static_cast<int32_t>(record.StringId()));
      } else {
        shown = owner_->FormatRecord(record, owner_->GetCellFormat(cell));
      }
    }
    *text = base::OVMString::FromWString(shown);
    return platform::S_OK;
  });
}

HRESULT CSelectedDataCellStore::GetDataBackup(IPasteSource** backup) {
  if (backup == nullptr) return kInvalidArgumentResult;
  *backup = backup_.get();
  return platform::S_OK;
}

HRESULT CSelectedDataCellStore::GetRange(storage::CellRange* range) {
  if (range == nullptr) return kInvalidArgumentResult;
  *range = range_;
  return platform::S_OK;
}

HRESULT CSelectedDataCellStore::GetShowFormulas(platform::VARIANT_BOOL* show) {
  if (show == nullptr) return kInvalidArgumentResult;
  *show = showFormulas_ ? platform::VARIANT_TRUE : platform::VARIANT_FALSE;
  return platform::S_OK;
}

base::RefPtr<IOVMSpreadsheetData> CreateSelectedDataView(storage::CMemoryHandler& live,
                                                         std::shared_ptr<CEngineLink> link,
                                                         IFormulaHost* manager,
                                                         const storage::CellRange& range,
                                                         bool showFormulas) {
  const storage::CellRange resolved = live.ResolveRange(range, true, false);
  return base::RefPtr<IOVMSpreadsheetData>(
      new CSelectedDataCellStore(live, std::move(link), manager, resolved, showFormulas));
}

}  // namespace sheet::data_handler
