// An in-memory IDataHandler: stores what is written at once, computes nothing. Formula cells
// keep their text and have no value unless a result is seeded. It stands in for the engine in
// the frame's tests. Writes are not thread-safe and come from the main thread only; reads are
// const lookups, safe from several threads at once while no write runs (the frame's output).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "data_handler/data_handler_interface.h"

namespace sheet::testing {

using base::CReferenceCountImpl;
using base::CellAddress;
using base::EErrorValue;
using base::RefPtr;
using data_handler::ActionHolder;
using data_handler::IConsistentAccessGuard;
using data_handler::IDataHandler;

class CMemoryDataHandler final : public CReferenceCountImpl<IDataHandler> {
 public:
  struct Cell {
    std::int32_t kind = 0;  // 0 none, 1 text, 2 integer, 3 number, 4..7 date and time
    double number = 0;
    std::int64_t integer = 0;
    std::u16string text;
    bool error = false;  // `text` holds an error text such as "#DIV/0!"
    bool hasFormula = false;
    std::u16string formula;
  };

  CMemoryDataHandler() = default;
  ~CMemoryDataHandler() override;

  // Replaces a cell as a test would find it after computing.
  void Seed(const CellAddress& cell, Cell contents);
  const Cell* Find(const CellAddress& cell) const;
  std::int32_t SheetCount() const { return static_cast<std::int32_t>(sheets_.size()); }
  std::int32_t GuardsTaken() const { return guardsTaken_; }
  // Counts of the destructors run, for teardown checks.
  static int& DestroyedCount();
  // Called from the destructor, so tests can look at the final state after a teardown.
  std::function<void(const CMemoryDataHandler&)> onDestroy;

  EErrorValue SetValue(std::int32_t flags, const CellAddress* cell, const platform::VARIANT& value,
                       ActionHolder* action) override;
  EErrorValue SetNumber(std::int32_t flags, const CellAddress* cell, double value,
                        ActionHolder* action) override;
  EErrorValue SetString(std::int32_t flags, const CellAddress* cell, const std::u16string& text,
                        ActionHolder* action) override;
  EErrorValue SetFormula(std::int32_t flags, const CellAddress* cell, const std::u16string& formula,
                         ActionHolder* action) override;
  EErrorValue GetValueType(std::int32_t flags, const CellAddress* cell,
                           std::int32_t* kind) override;
  EErrorValue GetNumber(std::int32_t flags, const CellAddress* cell, double* value) override;
  EErrorValue GetInteger(std::int32_t flags, const CellAddress* cell, std::int32_t* value) override;
  EErrorValue GetInteger64(std::int32_t flags, const CellAddress* cell,
                           std::int64_t* value) override;
  EErrorValue GetText(std::int32_t flags, const CellAddress* cell, std::u16string* text) override;
  EErrorValue GetFormula(std::int32_t flags, const CellAddress* cell,
                         std::u16string* text) override;
  EErrorValue IsEmpty(std::int32_t flags, const CellAddress* cell, bool* empty) override;
  EErrorValue HasFormula(std::int32_t flags, const CellAddress* cell, bool* hasFormula) override;
  RefPtr<IConsistentAccessGuard> GetConsistentAccessGuard() override;
  EErrorValue GetSheetName(std::int32_t flags, std::int32_t sheet, std::u16string* name) override;
  EErrorValue GetSheetIndex(std::int32_t flags, const std::u16string& name,
                            std::int32_t* sheet) override;
  EErrorValue SetSheetName(std::int32_t flags, std::int32_t sheet, const std::u16string& name,
                           ActionHolder* action) override;
  EErrorValue InsertSheets(std::int32_t flags, std::int32_t position, std::int32_t count,
                           ActionHolder* action) override;

 private:
  using Key = std::tuple<std::int32_t, std::int32_t, std::int32_t>;
  static Key KeyOf(const CellAddress& c) { return {c.sheet, c.row, c.column}; }
  Cell& Slot(const CellAddress& c) { return cells_[KeyOf(c)]; }

  std::map<Key, Cell> cells_;
  std::vector<std::u16string> sheets_;
  std::int32_t guardsTaken_ = 0;
};

}  // namespace sheet::testing
