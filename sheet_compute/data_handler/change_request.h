// The request nodes that travel through the change manager's queue.
//
// Every content change is one counted node; the queue holds one reference, the worker a second
// short-lived one while it applies the node. Long nodes (structural changes) count themselves
// in the manager's long-change counter from construction to destruction, so readers see a long
// change as running from the moment it is queued until its node is gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "formula/formula_rep.h"
#include "frame/cell_address.h"
#include "frame/error_value.h"
#include "frame/reference_count.h"

namespace sheet::data_handler {

using frame::CellAddress;
using frame::EErrorValue;
using frame::RefPtr;

enum class ERequestType : int32_t {
  SetValue = 1,
  SetFormula = 2,
  UpdateFormula = 3,
  SheetNameChange = 4,
  SetFlag = 5,
  InsertSheets = 17,
  DeleteSheets = 18,
  Consistency = 23,
};

inline constexpr bool IsLongRequest(ERequestType t) {
  return static_cast<int32_t>(t) >= 12 && static_cast<int32_t>(t) <= 22;
}

class CChangeRequestNode : public frame::CReferenceCount {
 public:
  virtual ERequestType GetType() const = 0;
};

class CShortChangeRequestNode : public CChangeRequestNode {
 public:
  explicit CShortChangeRequestNode(const CellAddress& cell) : cell(cell) {}
  CellAddress cell;
};

class CLongChangeRequestNode : public CChangeRequestNode {
 public:
  explicit CLongChangeRequestNode(std::atomic<int32_t>& counter) : counter_(counter) {
    counter_.fetch_add(1, std::memory_order_acq_rel);
  }
  ~CLongChangeRequestNode() override { counter_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  std::atomic<int32_t>& counter_;
};

// Value kinds carried by a set-value request: 1 text, 2 integer, any other a number kind.
inline constexpr uint32_t kKindText = 1;
inline constexpr uint32_t kKindInteger = 2;
inline constexpr uint32_t kKindNumber = 3;

// Flags bit 2 of a set-value request: leave an unmodified document unmodified.
inline constexpr int32_t kKeepUnmodifiedFlag = 0x4;

class CSetValueRequestNode final : public CShortChangeRequestNode {
 public:
  using CShortChangeRequestNode::CShortChangeRequestNode;
  ERequestType GetType() const override { return ERequestType::SetValue; }
  double number = 0;
  int64_t integer = 0;
  std::u16string text;
  uint32_t kind = kKindNumber;
  int32_t flags = 0;
};

class CSetFormulaRequestNode final : public CShortChangeRequestNode {
 public:
  CSetFormulaRequestNode(const CellAddress& cell, std::u16string text)
      : CShortChangeRequestNode(cell), text(std::move(text)) {}
  ERequestType GetType() const override { return ERequestType::SetFormula; }
  std::u16string text;
};

class CUpdateFormulaRequestNode final : public CShortChangeRequestNode {
 public:
  CUpdateFormulaRequestNode(const CellAddress& cell, std::u16string text,
                            RefPtr<formula::CFormulaRep> formula)
      : CShortChangeRequestNode(cell), text(std::move(text)), formula(std::move(formula)) {}
  ERequestType GetType() const override { return ERequestType::UpdateFormula; }
  std::u16string text;
  RefPtr<formula::CFormulaRep> formula;
  bool unlink = true;
  EErrorValue status = frame::NoError;
};

class CSheetNameChangeRequestNode final : public CChangeRequestNode {
 public:
  CSheetNameChangeRequestNode(int32_t sheet, std::u16string name)
      : sheet(sheet), name(std::move(name)) {}
  ERequestType GetType() const override { return ERequestType::SheetNameChange; }
  int32_t sheet;
  std::u16string name;
};

class CSetFlagRequestNode final : public CChangeRequestNode {
 public:
  CSetFlagRequestNode(int32_t mask, bool value) : mask(mask), value(value) {}
  ERequestType GetType() const override { return ERequestType::SetFlag; }
  int32_t mask;
  bool value;
};

class CInsertSheetsRequestNode final : public CLongChangeRequestNode {
 public:
  CInsertSheetsRequestNode(std::atomic<int32_t>& counter, int32_t first, int32_t count)
      : CLongChangeRequestNode(counter), first(first), count(count) {}
  ERequestType GetType() const override { return ERequestType::InsertSheets; }
  int32_t first;
  int32_t count;
};

class CDeleteSheetsRequestNode final : public CLongChangeRequestNode {
 public:
  CDeleteSheetsRequestNode(std::atomic<int32_t>& counter, int32_t first, int32_t count)
      : CLongChangeRequestNode(counter), first(first), count(count) {}
  ERequestType GetType() const override { return ERequestType::DeleteSheets; }
  int32_t first;
  int32_t count;
};

// The marker of a consistency guard. Its waiter sleeps on the marker's own condition; the
// worker wakes it (under the marker's mutex, so no wake-up is lost) whenever the marker may have
// become current.
class CConsistencyRequestNode final : public CChangeRequestNode {
 public:
  ERequestType GetType() const override { return ERequestType::Consistency; }
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex);
    condition.notify_all();
  }
  std::mutex mutex;
  std::condition_variable condition;
  std::thread::id owner = std::this_thread::get_id();
};

}  // namespace sheet::data_handler
