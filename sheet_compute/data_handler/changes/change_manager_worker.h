// CChangeWorker: the change manager's request queue and the loop that serves it.
//
// It owns the queue and the worker thread. One pass of the loop applies the front request (cell
// requests through CCellChanges, long ones through CLongChanges) or computes one pending cell
// (CRecalculator), and raises the notifications. Before it applies a request that carries an
// action it calls the action's Backup with the backup maker it was handed (Attach). Without a
// thread (before Start), Enqueue runs the loop on the queuing thread before it returns (inline
// mode).
//
// Holding recalculation: while held, the loop applies requests but computes pending cells only
// at a recalculation point, a marker it takes off the queue itself once nothing is pending.
//
// Threads: any thread enqueues; the loop runs on the worker (or the one inline caller, under
// the inline mutex). The collaborators are the owner's and outlive it; their calls on the hot
// path are direct.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "data_handler/changes/backup_interfaces.h"
#include "data_handler/changes/change_request.h"
#include "data_handler/changes/request_queue.h"
#include "data_handler/changes/spreadsheet_thread.h"
#include "formula/calculation_engine.h"
#include "storage/common/sync_aliases.h"

namespace sheet::data_handler {

class CCellChanges;
class CChangeNotifier;
class CLongChanges;
class CRecalculator;

class CChangeWorker {
 public:
  // `sheetGeneration` is bumped after every request that may change sheet indexes by name.
  CChangeWorker(CRecalculator& recalculator, CCellChanges& cells, CLongChanges& longChanges,
                CChangeNotifier& notifier, storage::QueuingRwMutex& structureLock,
                std::atomic<uint64_t>& sheetGeneration);
  // Shutdown, when the owner has not called it.
  ~CChangeWorker();
  CChangeWorker(const CChangeWorker&) = delete;
  CChangeWorker& operator=(const CChangeWorker&) = delete;

  // The engine (its replaced formulas are freed beside the worker) and the maker of the data
  // backups that actions take; both borrowed, once, before any request.
  void Attach(formula::CCalculationEngine* engine, IDataBackupMaker* backups);
  // Starts the worker thread; requests queued before are its own from then on.
  void Start();
  // Stops the thread (requests still queued are dropped unapplied) and wakes every waiter.
  void Shutdown();

  CRequestQueue& Queue() { return queue_; }
  // Queues the request; without a thread, applies what can be applied before returning.
  void Enqueue(RefPtr<CChangeRequestNode> node) {
    queue_.PushBack(std::move(node));
    ProcessIfNoWorker();
  }
  bool HasThread() const { return thread_ != nullptr; }
  // True on the thread that applies requests right now (the worker, or the inline caller).
  bool OnWorkerThread() const;
  bool IsStopped() const { return workerStopped_.load(std::memory_order_acquire); }
  bool IsBusy() const { return applying_.load() > 0 || recalculating_.load() > 0; }
  bool IsRecalculating() const { return recalculating_.load() > 0; }
  // Any thread: a reader comes, so cycle checks owed are due; whether they are (see
  // CCellChanges::CheckOwedCycles).
  void MakeChecksDue();
  bool ChecksDue() const;

  // ---- the loop
  // One pass: applies the front request or computes one pending cell. With a thread it sleeps
  // while nothing can be done. False when the queue and the pending cells were idle.
  bool RunWorkerStep();
  // Applies the front request; false when the front is a marker.
  bool ProcessNextRequest();
  // One recalculation step (one cell, or queuing the dependents of the changed cells), with the
  // notification of a stored result.
  void Recalculate();
  // Inline mode: applies what can be applied and computes what is pending; false when idle.
  bool RunInlineSteps();
  // The recalculator's question between two evaluation steps: a request waits, or a thread has
  // asked which cells are pending.
  bool ShouldGiveWay() const;
  // Wakes the waiter of every queued marker (outside the queue's lock).
  void WakeMarkers();

  // ---- holding recalculation, and recalculation points
  void HoldRecalculation(bool hold);
  bool IsRecalculationHeld() const { return recalculationHeld_.load(std::memory_order_acquire); }
  // Queues a point at which the worker computes every pending cell before it applies anything
  // queued behind it, but for the formulas that read sheet `firstSheetToCome` or a later one,
  // whose cells are still to come (directly or through cells that wait): those wait for a later
  // point. Null without a thread (inline application computes at once anyway).
  RefPtr<CConsistencyRequestNode> QueueRecalculationPoint(int32_t firstSheetToCome);
  // Returns once the worker has passed the point (or has stopped); at once for null.
  void WaitForRecalculationPoint(const RefPtr<CConsistencyRequestNode>& point);

 private:
  friend class CChangeManagerThreadTask;

  void ProcessIfNoWorker();
  // ProcessNextRequest for the front entry the caller has just peeked.
  bool ProcessRequest(RefPtr<CChangeRequestNode> node);
  // With no change callback set: applies the front run of value and formula requests that carry
  // no action under one hold of the structure lock, and pops the run with one hold of the
  // queue's lock. What each request does is what ProcessRequest does with it (with no action and
  // no callback there is nothing to back up or notify, and a request that throws changes nothing
  // more). False, having applied nothing, when the front is no such run.
  bool ApplyCellRun();
  // Recalculate with the recalculating marker set; nothing it throws leaves the step.
  void RecalculateStep();
  // The cycle checks owed (CCellChanges::CheckOwedCycles), what they changed notified.
  void CheckOwedCycles();
  // Takes a recalculation point off the queue and wakes its waiter.
  void PassRecalculationPoint(CConsistencyRequestNode* point);
  void StopAndWakeAll();
  // What ends the worker's sleep besides a change of the queue.
  bool ShouldWakeUp(bool held) const;

  // The owner's collaborators.
  CRecalculator& recalculator_;
  CCellChanges& cells_;
  CLongChanges& long_;
  CChangeNotifier& notifier_;
  storage::QueuingRwMutex& structureLock_;
  std::atomic<uint64_t>& sheetGeneration_;
  // Set once by Attach, before any request; borrowed.
  formula::CCalculationEngine* engine_ = nullptr;
  IDataBackupMaker* backups_ = nullptr;

  CRequestQueue queue_;  // guarded by its own mutex (see CRequestQueue)
  // Written by the loop's thread, read by any thread; atomics, no lock.
  std::atomic<int32_t> applying_{0};
  std::atomic<int32_t> recalculating_{0};
  std::atomic<bool> recalculationHeld_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> workerStopped_{false};
  // The loop's thread only: it has asked the engine to free replaced formulas beside it.
  bool backgroundRelease_ = false;
  // Set by Start before the thread runs; read by every thread afterwards.
  std::unique_ptr<CSpreadsheetThread> thread_;
  std::atomic<std::thread::id> workerThread_{};
  std::atomic<std::thread::id> inlineThread_{};
  std::mutex inlineMutex_;  // held by the thread that runs the inline loop (RunInlineSteps)
};

}  // namespace sheet::data_handler
