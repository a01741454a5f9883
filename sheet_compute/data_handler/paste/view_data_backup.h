// CViewDataBackup: the data backup of a selected-data view, what the view's GetDataBackup gives
// and what PasteDataObject pastes.
//
// A store backup (storage/backups/data_backup.h) of the view's range made when the view is made: the
// cell and row-property blocks of the range pinned, the strings, formula entries and attribute
// sets of its cells held, and the texts and stored formula texts copied into it. It owns the
// view's formula callback. Pasted into the engine it came from, the records keep their ids;
// pasted into another engine, texts are interned there and formulas go through a copy of the
// callback bound to that engine's change manager, and nothing of the source engine is read, so
// the source may be gone by then.
//
// It keeps the source's memory handler alive, and drops its pins through the source's engine
// link (engine_link.h), so that it may be released on any thread, before or after the source
// engine. Paste runs on the target's worker (or inline thread).
#pragma once

#include <memory>
#include <utility>

#include "data_handler/changes/backup_interfaces.h"
#include "data_handler/paste/engine_link.h"
#include "data_handler/paste/paste_formula_callback.h"
#include "storage/backups/data_backup.h"

namespace sheet::data_handler {

class CViewDataBackup final : public base::CReferenceCountImpl<IPasteSource> {
 public:
  // Call while the source's worker is held off (under a consistency guard, or on the worker).
  // The formula callback is bound to `manager`, the source's change manager (may be null: then
  // formulas are neither rendered nor pasted).
  static base::RefPtr<CViewDataBackup> Create(storage::CMemoryHandler& source,
                                              std::shared_ptr<CEngineLink> link,
                                              const storage::CellRange& range,
                                              IFormulaHost* manager);
  ~CViewDataBackup() override;
  CViewDataBackup(const CViewDataBackup&) = delete;
  CViewDataBackup& operator=(const CViewDataBackup&) = delete;

  // Writes the backed-up cells with their smallest corner at `target` into `memory`, clearing
  // the targets first; appends the written ranges.
  void Paste(storage::RangeList& ranges, const base::CellAddress& target,
             storage::IMemoryHandler& memory, IFormulaHost& host) override;
  storage::RangeList TargetRanges(const base::CellAddress& target) override;
  // A load of the source detaches the backup: it pastes nothing then (its texts stay readable).
  bool IsDetached() const override { return backup_->IsDetached(); }

  // The text of a text cell's string as it was when the backup was made (by the source's id).
  std::u16string TextOf(int32_t stringId) const { return backup_->DetachedText(stringId); }
  // Renders a source formula for a cell through the callback (the source's change manager).
  void GetFormulaText(std::u16string& text, const base::CellAddress& cell, int32_t formulaId);

 private:
  CViewDataBackup(base::RefPtr<storage::CMemoryHandler> source, std::shared_ptr<CEngineLink> link)
      : source_(std::move(source)), link_(std::move(link)) {}

  base::RefPtr<storage::CMemoryHandler> source_;
  std::shared_ptr<CEngineLink> link_;
  base::RefPtr<storage::CDataBackup> backup_;
  std::unique_ptr<CPasteFormulaCallback> callback_;
};

}  // namespace sheet::data_handler
