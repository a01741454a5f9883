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

base::RefPtr<CFollowedSheets> CFollowedSheets::ForUndo(int32_t shift) const {
  base::RefPtr<CFollowedSheets> copy(new CFollowedSheets());
  copy->sheets_ = sheets_;
  for (Followed& f : copy->sheets_) f.named += shift;
  copy->keysTaken_ = keysTaken_;
  copy->forUndo_ = true;
  return copy;
}

base::RefPtr<CFollowedSheets> CFollowedSheets::OfRun(int32_t first, int32_t count) {
  base::RefPtr<CFollowedSheets> run(new CFollowedSheets());
  if (first >= 0 && count > 0) {
    run->runFirst_ = first;
    run->runCount_ = count;
  }
  return run;
}

base::RefPtr<CFollowedSheets> CFollowedSheets::ForUndoOfKeys(int32_t first,
                                                             const std::vector<uint64_t>& keys) {
  base::RefPtr<CFollowedSheets> copy(new CFollowedSheets());
  for (size_t i = 0; i < keys.size(); ++i) {
    const int32_t named = first + static_cast<int32_t>(i);
    copy->sheets_.push_back({named, keys[i], named});
  }
  copy->keysTaken_ = true;
  copy->forUndo_ = true;
  return copy;
}

CFollowedSheets::EFound CFollowedSheets::Follow(const storage::CSheetList& sheets,
                                                CChangeRequestNode& node) {
  if (!keysTaken_) {
    // The first application: the sheets stand where the change names them.
    const int64_t last = std::min<int64_t>(int64_t{runFirst_} + runCount_, sheets.GetSheetCount());
    for (int64_t s = runFirst_; s < last; ++s)
      sheets_.push_back({static_cast<int32_t>(s), 0, static_cast<int32_t>(s)});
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
  if (!Rename(node)) {
    refused_.store(true, std::memory_order_release);
    if (forUndo_ && reported_) return EFound::GoneReported;
    reported_ = true;
    return EFound::Gone;
  }
  refused_.store(false, std::memory_order_release);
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

std::optional<int32_t> CFollowedSheets::RunNow(int32_t first, int32_t count) const {
  const int32_t at = Now(first);
  for (const Followed& f : sheets_) {
    if (f.key == 0 || f.named < first || int64_t{f.named} >= int64_t{first} + count) continue;
    if (f.now != at + (f.named - first)) return std::nullopt;
  }
  return at;
}

bool CFollowedSheets::Rename(CChangeRequestNode& node) const {
  const auto rename = [this](RangeList& ranges) { ranges = Now(std::move(ranges)); };
  switch (node.GetType()) {
    case ERequestType::SetValue:
    case ERequestType::UpdateFormula: {
      auto& cell = static_cast<CShortChangeRequestNode&>(node).cell;
      cell.sheet = Now(cell.sheet);
      return true;
    }
    case ERequestType::SetFormula: {
      auto& set = static_cast<CSetFormulaRequestNode&>(node);
      const int32_t now = Now(set.cell.sheet);
      // A text compiled ahead was compiled for the cell as named.
      if (now != set.cell.sheet) set.precompiled.reset();
      set.cell.sheet = now;
      return true;
    }
    case ERequestType::SheetNameChange: {
      auto& name = static_cast<CSheetNameChangeRequestNode&>(node);
      name.sheet = Now(name.sheet);
      return true;
    }
    case ERequestType::AddAttribute:
    case ERequestType::RemoveAttribute:
    case ERequestType::ReplaceAttribute:
      // Named attributes stay at their sheet numbers when sheets move: so do their changes (they
      // are still refused while a followed sheet is gone).
      return true;
    case ERequestType::TakeSnapShot:
    case ERequestType::ClearCells:
      rename(static_cast<CClearCellsRequestNode&>(node).ranges);
      return true;
    case ERequestType::InsertCells:
      rename(static_cast<CInsertCellsRequestNode&>(node).ranges);
      return true;
    case ERequestType::DeleteCells:
      rename(static_cast<CDeleteCellsRequestNode&>(node).ranges);
      return true;
    case ERequestType::MoveCells: {
      auto& move = static_cast<CMoveCellsRequestNode&>(node);
      rename(move.ranges);
      move.target.sheet = Now(move.target.sheet);
      return true;
    }
    case ERequestType::PasteData: {
      // The source ranges name the copied cells' own sheets; the target moves with its sheet.
      auto& paste = static_cast<CPasteDataRequestNode&>(node);
      paste.target.sheet = Now(paste.target.sheet);
      return true;
    }
    case ERequestType::DeleteSheets: {
      // The sheets it deletes, where they stand in a row now.
      auto& deletion = static_cast<CDeleteSheetsRequestNode&>(node);
      const std::optional<int32_t> at = RunNow(deletion.first, deletion.count);
      if (!at) return false;
      deletion.first = *at;
      return true;
    }
    case ERequestType::MoveSheets: {
      // The sheets it moves, where they stand in a row now; the place they go to is a place.
      auto& move = static_cast<CMoveSheetsRequestNode&>(node);
      const std::optional<int32_t> at = RunNow(move.first, move.count);
      if (!at) return false;
      move.first = *at;
      return true;
    }
    default:
      // Sheet insertions (a place, not a sheet), selections, flags and restores: nothing named
      // by a sheet number here (restores follow their sheets through their backups).
      return true;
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
