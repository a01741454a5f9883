#include "formula/formula_releaser.h"

namespace sheet::formula {

CFormulaReleaser::~CFormulaReleaser() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void CFormulaReleaser::Release(Batch& batch) {
  if (batch.empty()) return;
  Batch handed;
  handed.swap(batch);
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable() && !noThread_) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (...) {
        noThread_ = true;  // no thread to be had: every batch is freed by the caller
      }
    }
    if (!noThread_) waiting_.push_back(std::move(handed));
  }
  if (handed.empty()) wake_.notify_one();
}

void CFormulaReleaser::WaitUntilIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return waiting_.empty() && !busy_; });
}

void CFormulaReleaser::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopped, nothing left to free
    std::vector<Batch> taken;
    taken.swap(waiting_);
    busy_ = true;
    lock.unlock();
    taken.clear();  // frees the formulas, outside the lock
    lock.lock();
    busy_ = false;
    if (waiting_.empty()) idle_.notify_all();
  }
}

}  // namespace sheet::formula
