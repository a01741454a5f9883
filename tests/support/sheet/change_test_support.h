// Test doubles for the change manager's requests: a recorder of change notifications, an action
// that reports its Backup calls, and backups that run a given step when restored.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "data_handler/changes/backup_interfaces.h"
#include "data_handler/changes/change_manager.h"
#include "data_handler/changes/internal_action.h"

namespace sheet::data_handler::testing {

// Holds copies of a notification's arguments, so it stays usable after the callback has returned.
struct RecordedNotice {
  EChangeCode code;
  RangeList ranges;
  int32_t index;
};

// Collects notices from the thread that raises them and hands them to the test's thread, with the
// mutex guarding the list between the two.
class NoticeLog {
 public:
  // The callback captures this log by pointer, so the log must outlive whatever keeps the
  // callback.
  ChangeCallback Callback() {
    return [this](EChangeCode code, const std::vector<CellRange>& ranges, int32_t index) {
      std::lock_guard<std::mutex> lock(mutex_);
      notices_.push_back({code, ranges, index});
    };
  }
  std::vector<RecordedNotice> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Leaves an empty list behind, so each notice is returned once and the next call shows just
    // what came since.
    return std::exchange(notices_, {});
  }
  std::vector<EChangeCode> TakeCodes() {
    std::vector<EChangeCode> codes;
    // Goes through Take(), so the ranges and indexes of these notices are gone afterwards.
    for (const RecordedNotice& n : Take()) codes.push_back(n.code);
    return codes;
  }

 private:
  std::mutex mutex_;
  std::vector<RecordedNotice> notices_;
};

// Do and Undo change nothing and report success; the effects a test wants come from the two Backup
// hooks. The counters are plain integers, so read them when no other thread may still be updating
// them.
class CFakeAction final : public base::CReferenceCountImpl<IInternalSpreadsheetAction> {
 public:
  explicit CFakeAction(std::function<void()> onBackup = {}) : onBackup_(std::move(onBackup)) {}
  void Backup(IDataBackupMaker& maker) override {
    // Counted before the hooks run, so a hook sees the current call included: 1 during the first
    // Backup.
    ++backups;
    if (onBackup_) onBackup_();
    if (withMaker) withMaker(maker);
  }
  EErrorValue Do() override { return base::NoError; }
  EErrorValue Undo() override { return base::NoError; }
  void GetName(std::u16string& name) override { name.clear(); }
  EActionType GetType() const override { return EActionType::SetDouble; }
  // The conditional selects one of the two counters itself, not a copy, and adds 1 to it.
  void RequestApplied(bool succeeded) override { (succeeded ? applied : failed) += 1; }
  // Runs on every Backup with the backup maker the worker hands over.
  std::function<void(IDataBackupMaker&)> withMaker;
  int backups = 0;
  int applied = 0;
  int failed = 0;

 private:
  std::function<void()> onBackup_;
};

class CFakeDataBackup final : public base::CReferenceCountImpl<IDataBackup> {
 public:
  explicit CFakeDataBackup(std::function<void(RangeList&)> restore)
      : restore_(std::move(restore)) {}
  // Passes the caller's list by reference, so the step can add the ranges it restored. The step
  // must not be empty: calling an empty std::function throws.
  void Restore(RangeList& ranges) override { restore_(ranges); }

 private:
  std::function<void(RangeList&)> restore_;
};

class CFakeSelectionBackup final : public base::CReferenceCountImpl<ISelectionBackup> {
 public:
  explicit CFakeSelectionBackup(std::function<void()> restore) : restore_(std::move(restore)) {}
  // Called without a check as well, so a step has to be given.
  void Restore() override { restore_(); }

 private:
  std::function<void()> restore_;
};

}  // namespace sheet::data_handler::testing
