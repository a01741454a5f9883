#include "data_handler/paste/selected_data_view.h"

#include <optional>

#include "data_handler/changes/change_manager.h"
#include "storage/cell_iterators.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

using platform::HRESULT;
using storage::CellRecord;

namespace {

// Holds the worker's changes off while the view reads the live engine; on the worker (a change
// callback) nothing needs holding.
class LiveReadLock {
 public:
  explicit LiveReadLock(CChangeManager* manager) {
    if (manager != nullptr && !manager->OnWorkerThread())
      lock_.emplace(manager->StructureLock(), false);
  }

 private:
  std::optional<QueuingRwMutex::scoped_lock> lock_;
};

}  // namespace

CSelectedDataCellStore::CSelectedDataCellStore(storage::CMemoryHandler& live,
                                               CChangeManager* manager,
                                               std::unique_ptr<CPasteFormulaCallback> callback,
                                               const storage::CellRange& range, bool showFormulas,
                                               base::RefPtr<IDataBackup> backup)
    : store_(live.CellStore().CopySheets()),
      range_(range),
      backup_(std::move(backup)),
      owner_(live),
      manager_(manager),
      showFormulas_(showFormulas),
      callback_(std::move(callback)) {
  // Pinned blocks are never written again: the live store copies them first.
  const storage::RangeList ranges{range_};
  for (auto blocks = live.CreateCellBlockIterator(ranges); !blocks->IsDone(); blocks->Next()) {
    pins_.push_back(live.CellStore().CreateCellBlockLock(blocks->GetOrigin()));
  }
  // Text cells refer to the live string heap by id; their texts are kept here instead, so that
  // the view never touches (or frees) a live string after it is made.
  storage::CAreaSetIterator cells(&live, ranges);
  for (; !cells.IsDone(); cells.Next()) {
    const base::CellAddress cell = cells.GetAddress();
    CellRecord record;
    if (!store_->ReadCellRecord(cell, record)) continue;
    if (record.Kind() != storage::KindText) continue;
    if ((record.Flags() & storage::kFlagHasValue) == 0) continue;
    if ((record.Flags() & storage::kFlagError) != 0) continue;
    texts_.emplace(cell, live.Strings().ReadString(static_cast<int32_t>(record.StringId())));
  }
}

CSelectedDataCellStore::~CSelectedDataCellStore() = default;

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
  LiveReadLock lock(manager_);
  if (showFormulas_) {
    if (const int32_t formulaId = owner_.Values().FormulaIdOf(cell); formulaId != 0) {
      std::u16string formula;
      if (callback_) callback_->GetFormulaText(formula, cell, formulaId);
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
      if (auto kept = texts_.find(cell); kept != texts_.end()) shown = kept->second;
    } else {
      shown = owner_.FormatRecord(record, owner_.GetCellFormat(cell));
    }
  }
  *text = base::OVMString::FromWString(shown);
  return platform::S_OK;
}

HRESULT CSelectedDataCellStore::GetDataBackup(IDataBackup** backup) {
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

base::RefPtr<IOVMSpreadsheetData> CreateSelectedDataView(
    storage::CMemoryHandler& live, CChangeManager* manager,
    std::unique_ptr<CPasteFormulaCallback> callback, const storage::CellRange& range,
    bool showFormulas, base::RefPtr<IDataBackup> backup) {
  const storage::CellRange resolved = live.ResolveRange(range, true, false);
  return base::RefPtr<IOVMSpreadsheetData>(new CSelectedDataCellStore(
      live, manager, std::move(callback), resolved, showFormulas, std::move(backup)));
}

}  // namespace sheet::data_handler
