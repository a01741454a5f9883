#include "data_handler/paste/view_data_backup.h"

#include "base/xovm.h"

namespace sheet::data_handler {

base::RefPtr<CViewDataBackup> CViewDataBackup::Create(storage::CMemoryHandler& source,
                                                      std::shared_ptr<CEngineLink> link,
                                                      const storage::CellRange& range,
                                                      IFormulaHost* manager) {
  base::RefPtr<CViewDataBackup> made(
      new CViewDataBackup(base::RefPtr<storage::CMemoryHandler>(&source), std::move(link)));
  made->backup_ = storage::CDataBackup::Create(source, {range}, false);
  made->backup_->DetachTexts();
  if (manager != nullptr) {
    // The backup outlives every call of the callback: both go with this object.
    const storage::CDataBackup* texts = made->backup_.get();
    made->callback_ = std::make_unique<CPasteFormulaCallback>(
        [texts](int32_t formulaId) { return texts->StoredFormulaText(formulaId); });
    made->callback_->SetChangeManager(manager);
  }
  return made;
}

CViewDataBackup::~CViewDataBackup() {
  // The pins give their references back into the source's tables.
  link_->WhileHeldOff([&](CChangeManager*) { backup_.reset(); });
}

void CViewDataBackup::Paste(storage::RangeList& ranges, const base::CellAddress& target,
                            storage::IMemoryHandler& memory, IFormulaHost& host) {
  auto* to = dynamic_cast<storage::CMemoryHandler*>(&memory);
  if (to == nullptr) throw base::XOVM(u"Cells can only be pasted into an engine's own store");
  if (to == source_.get()) {
    // The engine the view came from: its worker is the one pasting.
    backup_->Paste(ranges, target, nullptr, &host, nullptr);
    return;
  }
  if (!callback_) {
    backup_->Paste(ranges, target, to, &host, nullptr);
    return;
  }
  // Bound to the target for this paste only: the view's own stays with the source.
  CPasteFormulaCallback paste(*callback_);
  paste.SetChangeManager(&host);
  backup_->Paste(ranges, target, to, &host, &paste);
}

storage::RangeList CViewDataBackup::TargetRanges(const base::CellAddress& target) {
  return backup_->TargetRanges(target);
}

void CViewDataBackup::GetFormulaText(std::u16string& text, const base::CellAddress& cell,
                                     int32_t formulaId) {
  if (!callback_) {
    text.clear();
    return;
  }
  callback_->GetFormulaText(text, cell, formulaId);
}

}  // namespace sheet::data_handler
