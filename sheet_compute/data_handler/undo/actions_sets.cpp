// The named-attribute and selection actions.
#include "data_handler/changes/apply_changes.h"
#include "data_handler/changes/change_manager.h"
#include "data_handler/undo/actions.h"
#include "data_handler/undo/journal_records.h"
#include "data_handler/undo/undo_description.h"
#include "storage/sets/set_objects.h"

namespace sheet::data_handler {

// ---------------------------------------------------------------------- named attributes

void CAttributeAction::TakeBackup() {
  RefPtr<storage::CMemoryHandler> memory = handler_->GetMemoryHandler();
  // The ranges are resolved when the backup is taken, since a selection named by selectionId_ may
  // have changed after the action was built.
  const RangeList ranges = RangesNow(ranges_, selectionId_);
  // With ranges, the attributes of name_ over them are the whole backup. The early return keeps
  // attributes without an area out of saved_.
  if (!ranges.empty()) {
    saved_ = memory->QueryAttribute(ranges, name_);
    return;
  }
  // No ranges: the change meets the document attributes of the name, kept as detached copies.
  for (RefPtr<storage::IAttributeIterator> it = memory->CreateAttributeIterator();
       it && !it->IsDone(); it->Next()) {
    RefPtr<storage::IAttribute> attribute = it->GetAttribute();
    // An attribute with an area set belongs to cells, and this branch is about the document's own
    // attributes, so it is passed over.
    if (!attribute || attribute->GetAreaSet()) continue;
    const std::u16string name = attribute->GetName();
    // An empty name_ matches every name, so the backup then holds all the document attributes.
    if (!name_.empty() && name != name_) continue;
    saved_.push_back(base::MakeRef<storage::CAttributeStore>(name, attribute->GetValue(), nullptr));
  }
}

// Puts saved_ back in place of what now stands under name_. As this restores a state and does not
// reverse a step, the add and the remove action can share it.
EErrorValue CAttributeAction::QueueUndo() {
  Manager().QueueReplaceAttribute(nullptr, ranges_, selectionId_, name_, {0, 0, 0}, saved_);
  return base::NoError;
}

// Describes the state the undo left behind, as records read from the document. An empty list means
// there is nothing to record, which differs from an empty optional, which gives no description.
std::optional<std::vector<journal::JournalRecord>> CAttributeAction::UndoDescription(
    int32_t sheetsBefore) {
  // Refused because its sheet is gone, the undo changed nothing.
  if (UndoRefused()) return std::vector<journal::JournalRecord>{};
  journal::CStateDescription described(*handler_);
  // Sheets that appeared since sheetsBefore are described ahead of the attributes, whose ranges
  // may lie on them.
  described.SheetsAddedSince(sheetsBefore);
  // A selection is read again for its present ranges, while ranges given directly go through
  // UndoneRanges first.
  described.Attributes(selectionId_ != 0 ? RangesNow(ranges_, selectionId_) : UndoneRanges(ranges_),
                       name_);
  return described.Take();
}

CAddAttributeAction::CAddAttributeAction(IEngineParts& handler, int32_t flags, RangeList ranges,
                                         int32_t selectionId, std::u16string name,
                                         RefPtr<storage::CAttributeValue> value)
    : CAttributeAction(handler, flags, std::move(ranges), selectionId, std::move(name)),
      value_(std::move(value)) {}

// The record holds the arguments as given, with the selection id and not the ranges it stands for;
// only the value is converted to its record form.
journal::JournalRecord CAddAttributeAction::JournalRecord() const {
  return journal::AddAttributeRecord{flags_, ranges_, selectionId_, name_,
                                     journal::RecordValueOf(value_.get())};
}

EErrorValue CAddAttributeAction::QueueDo() {
  return ApplyAddAttribute(*handler_, Self(), flags_, ranges_, selectionId_, name_, value_);
}

CRemoveAttributeAction::CRemoveAttributeAction(IEngineParts& handler, int32_t flags,
                                               RangeList ranges, int32_t selectionId,
                                               std::u16string name)
    : CAttributeAction(handler, flags, std::move(ranges), selectionId, std::move(name)) {}

journal::JournalRecord CRemoveAttributeAction::JournalRecord() const {
  return journal::RemoveAttributeRecord{flags_, ranges_, selectionId_, name_};
}

EErrorValue CRemoveAttributeAction::QueueDo() {
  return ApplyRemoveAttribute(*handler_, Self(), flags_, ranges_, selectionId_, name_);
}

// ---------------------------------------------------------------------- selections

RefPtr<storage::ISelectionData> CSelectionAction::Selection() const {
  // Looked up by id on every call, so the action keeps no reference of its own. The result is null
  // when the selection is gone, and the callers here test for that.
  return handler_->GetMemoryHandler()->GetSelection(selectionId_);
}

// Used by the clear and range actions below; the flag action replaces both this and QueueUndo,
// because it keeps flags and not ranges.
void CSelectionAction::TakeBackup() {
  RefPtr<storage::ISelectionData> selection = Selection();
  // Kept apart from oldRanges_, because an empty list may also come from a selection that exists
  // but holds no ranges.
  existed_ = selection != nullptr;
  oldRanges_ = selection ? selection->GetRanges() : RangeList{};
}

EErrorValue CSelectionAction::QueueUndo() {
  // Without a selection at backup time there is nothing to restore, so the caller gets NoTarget
  // and no change is queued.
  if (!existed_) return base::NoTarget;
  // The old list goes back whole, whether the action cleared, replaced or extended the selection.
  Manager().QueueSelectionChange(nullptr, selectionId_, true, oldRanges_, 0);
  return base::NoError;
}

CSetSelectionFlagAction::CSetSelectionFlagAction(IEngineParts& handler, int32_t flags,
                                                 int32_t selectionId, int32_t selectionFlags)
    : CSelectionAction(handler, flags, selectionId), selectionFlags_(selectionFlags) {}

journal::JournalRecord CSetSelectionFlagAction::JournalRecord() const {
  return journal::SetSelectionFlagsRecord{flags_, selectionId_, selectionFlags_};
}

EErrorValue CSetSelectionFlagAction::QueueDo() {
  return ApplySetSelectionFlags(*handler_, Self(), flags_, selectionId_, selectionFlags_);
}

void CSetSelectionFlagAction::TakeBackup() {
  RefPtr<storage::ISelectionData> selection = Selection();
  existed_ = selection != nullptr;
  // The -1 is only a filler for a missing selection: QueueUndo returns on existed_ before it would
  // read it.
  oldFlags_ = selection ? selection->GetFlags() : -1;
}

EErrorValue CSetSelectionFlagAction::QueueUndo() {
  if (!existed_) return base::NoTarget;
  Manager().QueueSetSelectionFlags(nullptr, selectionId_, oldFlags_);
  return base::NoError;
}

CClearSelectionAction::CClearSelectionAction(IEngineParts& handler, int32_t flags,
                                             int32_t selectionId)
    : CSelectionAction(handler, flags, selectionId) {}

journal::JournalRecord CClearSelectionAction::JournalRecord() const {
  return journal::ClearSelectionRecord{flags_, selectionId_};
}

EErrorValue CClearSelectionAction::QueueDo() {
  return ApplyClearSelection(*handler_, Self(), flags_, selectionId_);
}

CSelectionRangesAction::CSelectionRangesAction(IEngineParts& handler, int32_t flags,
                                               int32_t selectionId, RangeList ranges,
                                               int32_t sourceSelectionId, bool replace)
    : CSelectionAction(handler, flags, selectionId),
      ranges_(std::move(ranges)),
      sourceSelectionId_(sourceSelectionId),
      replace_(replace) {}

journal::JournalRecord CSelectionRangesAction::JournalRecord() const {
  // One class serves both setting and adding, so replace_ must pick the record here and the
  // matching call in QueueDo. If the two disagreed, the journal would describe another change than
  // the one applied.
  if (replace_)
    return journal::SetSelectionRecord{flags_, selectionId_, ranges_, sourceSelectionId_};
  return journal::AddSelectionRecord{flags_, selectionId_, ranges_, sourceSelectionId_};
}

EErrorValue CSelectionRangesAction::QueueDo() {
  return replace_ ? ApplySetSelection(*handler_, Self(), flags_, selectionId_, ranges_,
                                      sourceSelectionId_)
                  : ApplyAddSelection(*handler_, Self(), flags_, selectionId_, ranges_,
                                      sourceSelectionId_);
}

}  // namespace sheet::data_handler
