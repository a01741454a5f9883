// CFormulaReleaser: frees batches of compiled formulas on a thread of its own.
//
// The change manager's worker replaces a formula for nearly every formula it applies, and
// freeing the replaced one (its tokens and their values) on that thread lengthens every change.
// Handed over here, a batch is freed beside the worker instead.
//
// Threads: any thread hands batches over; the releaser's thread starts with the first batch.
// The destructor frees what is still waiting and joins the thread. Formulas handed over must
// be held by nothing else and not be under evaluation.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "formula/formula_rep.h"

namespace sheet::formula {

class CFormulaReleaser {
 public:
  using Batch = std::vector<Ptr<CFormulaRep>>;

  CFormulaReleaser() = default;
  ~CFormulaReleaser();
  CFormulaReleaser(const CFormulaReleaser&) = delete;
  CFormulaReleaser& operator=(const CFormulaReleaser&) = delete;

  // Takes the batch (left empty) and frees it on the releaser's thread.
  void Release(Batch& batch);
  // Blocks until every batch handed over so far is freed (tests).
  void WaitUntilIdle();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<Batch> waiting_;  // under mutex_
  bool busy_ = false;           // under mutex_: the thread frees a batch taken from waiting_
  bool stop_ = false;           // under mutex_
  bool noThread_ = false;       // under mutex_: the thread could not be started
  std::thread thread_;          // started by the first Release
};

}  // namespace sheet::formula
