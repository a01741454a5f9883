/*
 * Pastes a backup back into the store it was made from; ApplyPaste asks for the target ranges
 * first, to save their cells, and pastes afterwards.
 */
#include "data_handler/paste/paste_sources.h"

#include "base/xovm.h"
#include "data_handler/changes/change_manager.h"

namespace sheet::data_handler {
namespace {

storage::CMemoryHandler& StoreOf(storage::IMemoryHandler& memory) {
  // The pointer cast yields null on a mismatch, so callers get an XOVM, not std::bad_cast.
  auto* store = dynamic_cast<storage::CMemoryHandler*>(&memory);
  if (store == nullptr) throw base::XOVM(u"Cells can only be pasted into an engine's own store");
  return *store;
}

}  // namespace

// ------------------------------------------------------------------------------- CBackupPaste

void CBackupPaste::Paste(RangeList& ranges, const CellAddress& target,
                         storage::IMemoryHandler& memory, IFormulaHost& host) {
  // Compared by address and before anything is written, so a refused paste changes no cell.
  if (&StoreOf(memory) != &backup_->Memory())
    throw base::XOVM(u"Cells copied in one engine reach another through a selected-data view");
  backup_->Paste(ranges, target, nullptr, &host, nullptr);
}

RangeList CBackupPaste::TargetRanges(const CellAddress& target) {
  return backup_->TargetRanges(target);
}

}  // namespace sheet::data_handler
