// CSpreadsheetThread: a thread that runs its task's Run in a loop while its running flag is
// set. An exception that leaves Run ends the loop (and the thread); the task is told through
// OnStopped so that whoever waits on it can be woken.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace sheet::base {

class CSpreadsheetThreadTask {
 public:
  virtual ~CSpreadsheetThreadTask() = default;
  virtual void Run() = 0;
  // Called on the thread when its loop ends, normally or through an exception.
  virtual void OnStopped() {}
};

class CSpreadsheetThread {
 public:
  CSpreadsheetThread() = default;
  ~CSpreadsheetThread() { Stop(); }
  CSpreadsheetThread(const CSpreadsheetThread&) = delete;
  CSpreadsheetThread& operator=(const CSpreadsheetThread&) = delete;

  void Start(std::unique_ptr<CSpreadsheetThreadTask> task);
  // Clears the running flag and joins; never call it from the thread itself.
  void Stop();
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  std::unique_ptr<CSpreadsheetThreadTask> task_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace sheet::base
