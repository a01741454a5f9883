// Sheets followed by their marks, and the renaming of a request's sheet numbers.
#include "data_handler/changes/followed_sheets.h"

#include <algorithm>

#include "data_handler/changes/change_request.h"
#include "storage/cells/sheet_list.h"

namespace sheet::data_handler {

namespace {
thread_local CFollowedSheets* tFollowing = nullptr;
}  // namespace

CFollowedSheets::CFollowedSheets(const std::vector<int32_t>& sheets) {
  for (const int32_t sheet : sheets) {
    if (sheet < 0) continue;
    if (std::none_of(sheets_.begin(), sheets_.end(),
                     [&](const Followed& f) { return f.named == sheet; }))
      sheets_.push_back({sheet, 0, sheet});
  }
}

base::RefPtr<CFollowedSheets> CFollowedSheets::ForUndo() const {
  base::RefPtr<CFollowedSheets> copy(new CFollowedSheets());
  copy->sheets_ = sheets_;
  copy->keysTaken_ = keysTaken_;
  copy->forUndo_ = true;
  return copy;
}

CFollowedSheets::EFound CFollowedSheets::Follow(const storage::CSheetList& sheets,
                                                CChangeRequestNode& node) {
  if (!keysTaken_) {
    // The first application: the sheets stand where the change names them.
    for (Followed& f : sheets_) {
      f.key = sheets.MarkOf(f.named).key;
      f.now = f.named;
    }
    keysTaken_ = true;
    refused_.store(false, std::memory_order_release);
    return EFound::Found;
  }
  std::vector<int32_t> now;
  for (const Followed& f : sheets_) {
    now.push_back(f.key == 0 ? f.named : sheets.IndexOfKey(f.key));
    if (now.back() < 0) {
      refused_.store(true, std::memory_order_release);
      if (forUndo_ && reported_) return EFound::GoneReported;
      reported_ = true;
      return EFound::Gone;
    }
  }
  for (size_t i = 0; i < sheets_.size(); ++i) sheets_[i].now = now[i];
  refused_.store(false, std::memory_order_release);
  Rename(node);
  return EFound::Found;
}

int32_t CFollowedSheets::Now(int32_t named) const {
  for (const Followed& f : sheets_)
    if (f.named == named) return f.now;
  return named;
}

storage::RangeList CFollowedSheets::Now(storage::RangeList ranges) const {
  for (storage::CellRange& r : ranges) r.sheet = Now(r.sheet);
  return ranges;
}

void CFollowedSheets::Rename(CChangeRequestNode& node) const {
  const auto rename = [this](RangeList& ranges) { ranges = Now(std::move(ranges)); };
  switch (node.GetType()) {
    case ERequestType::SetValue:
    case ERequestType::UpdateFormula: {
      auto& cell = static_cast<CShortChangeRequestNode&>(node).cell;
      cell.sheet = Now(cell.sheet);
      return;
    }
    case ERequestType::SetFormula: {
      auto& set = static_cast<CSetFormulaRequestNode&>(node);
      const int32_t now = Now(set.cell.sheet);
      // A text compiled ahead was compiled for the cell as named.
      if (now != set.cell.sheet) set.precompiled.reset();
      set.cell.sheet = now;
      return;
    }
    case ERequestType::SheetNameChange: {
      auto& name = static_cast<CSheetNameChangeRequestNode&>(node);
      name.sheet = Now(name.sheet);
      return;
    }
    case ERequestType::AddAttribute:
    case ERequestType::RemoveAttribute:
    case ERequestType::ReplaceAttribute:
      // Named attributes stay at their sheet numbers when sheets move: so do their changes (they
      // are still refused while a followed sheet is gone).
      return;
    case ERequestType::TakeSnapShot:
    case ERequestType::ClearCells:
      rename(static_cast<CClearCellsRequestNode&>(node).ranges);
      return;
    case ERequestType::InsertCells:
      rename(static_cast<CInsertCellsRequestNode&>(node).ranges);
      return;
    case ERequestType::DeleteCells:
      rename(static_cast<CDeleteCellsRequestNode&>(node).ranges);
      return;
    case ERequestType::MoveCells: {
      auto& move = static_cast<CMoveCellsRequestNode&>(node);
      rename(move.ranges);
      move.target.sheet = Now(move.target.sheet);
      return;
    }
    case ERequestType::PasteData: {
      // The source ranges name the copied cells' own sheets; the target moves with its sheet.
      auto& paste = static_cast<CPasteDataRequestNode&>(node);
      paste.target.sheet = Now(paste.target.sheet);
      return;
    }
    case ERequestType::DeleteSheets: {
      auto& deletion = static_cast<CDeleteSheetsRequestNode&>(node);
      deletion.first = Now(deletion.first);
      return;
    }
    default:
      // Sheet insertions and moves (places, not sheets), selections, flags and restores: nothing
      // named by a sheet number here (restores follow their sheets through their backups).
      return;
  }
}

CFollowingSheets::CFollowingSheets(CFollowedSheets* followed) : previous_(tFollowing) {
  tFollowing = followed;
}

CFollowingSheets::~CFollowingSheets() { tFollowing = previous_; }

CFollowedSheets* CFollowingSheets::Current() { return tFollowing; }

CFollowingSheets::Suspended::Suspended() : held(tFollowing) { tFollowing = nullptr; }

CFollowingSheets::Suspended::~Suspended() { tFollowing = held; }

}  // namespace sheet::data_handler
