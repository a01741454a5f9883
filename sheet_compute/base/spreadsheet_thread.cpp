/*
 * Starts and stops the looping thread; the task and the flag are set before the thread exists, so
 * its first check finds both.
 */
#include "base/spreadsheet_thread.h"

namespace sheet::base {

void CSpreadsheetThread::Start(std::unique_ptr<CSpreadsheetThreadTask> task) {
  task_ = std::move(task);
  running_ = true;
  thread_ = std::thread([this] {
    try {
      while (running_.load(std::memory_order_acquire)) task_->Run();
    } catch (...) {
      running_ = false;
    }
    task_->OnStopped();
  });
}

void CSpreadsheetThread::Stop() {
  // Makes Stop harmless before Start and when repeated, as in the destructor.
  if (!thread_.joinable()) return;
  running_ = false;
  thread_.join();
  // Only after the join, since the loop and OnStopped still use the task.
  task_.reset();
}

}  // namespace sheet::base
