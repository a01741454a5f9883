// CCalculationEngine: the formula service of the engine.
//
// Owns the registry of the function plug-ins (searched by name for the parser and by
// identifier for the evaluator and the renderer), the store of compiled formulas (one per formula
// id of the store), the compile operation and the XML function catalogue. It has no cells of its
// own: it reaches them through the IFormulaContext given to Update, which it borrows.
//
// Threads: the function list is read-only after construction, so searches take no lock. The
// formula store is changed by the worker thread and read by callers of the data handler; a mutex
// guards the map.
#pragma once

#include <array>
#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formula/formula_releaser.h"
#include "formula/formula_rep.h"
#include "formula/function_plugin.h"

namespace sheet::formula {

// Display texts of compiled formulas by formula id (handed to the selected-data view).
class IFormulaRepStore {
 public:
  // The display text of the formula with that id rendered for the cell; empty when none.
  virtual std::u16string GetFormulaText(const CellAddress& cell, int32_t formulaId) = 0;

 protected:
  ~IFormulaRepStore() = default;
};

class CCalculationEngine final : public CReferenceCount {
 public:
  // Registers the plug-ins of the function table in their fixed order.
  CCalculationEngine();
  ~CCalculationEngine() override;

  // Wires the engine to the store's formula context; called once before any compilation.
  void Update(IFormulaContext* context);
  IFormulaContext* GetContext() const { return context_; }

  // Appends the plug-in; with refuseDuplicate a plug-in whose name is already registered (exact
  // comparison) is refused with DuplicateFunction.
  EErrorValue RegisterFunction(Ptr<IFunctionPlugin> plugin, bool refuseDuplicate);
  // By exact (case-sensitive) name, or by the stored form "FUNC[id]". Null when unknown.
  Ptr<IFunctionPlugin> FindFunction(std::u16string_view name) const;
  // The first registered plug-in with the identifier, or null.
  Ptr<IFunctionPlugin> FindFunctionById(CAFId id) const;
  // The same two without a reference, for hot paths on many threads at once (a shared count
  // would bounce between their cores). Registered plug-ins live as long as the engine.
  IFunctionPlugin* FunctionNamed(std::u16string_view name) const;
  IFunctionPlugin* FunctionById(CAFId id) const;
  bool FunctionExists(std::u16string_view name) const { return FindFunction(name) != nullptr; }
  // Registered plug-ins in registration order.
  const std::deque<Ptr<IFunctionPlugin>>& Functions() const { return functions_; }

  // The catalogue of every function outside the internal category, one XML line each.
  std::u16string GetFunctionCatalogueXml() const;

  // Compiles a formula text for the cell into a new CFormulaRep, handed out even when the
  // text does not compile (it then holds the parse error). Answers the parse status, or
  // ErrorForm when the compiled formula cannot be rendered back. References are read through
  // `references` when given, else through the engine's context. Any thread may compile: it
  // reads only the function list and what the context answers.
  EErrorValue CompileFormula(std::u16string_view text, const CellAddress& cell,
                             Ptr<CFormulaRep>& out, bool storedForm,
                             IFormulaContext* references = nullptr);

  // Inserts or replaces the compiled formula of a formula id. A replaced formula that nothing
  // else holds (and that is not being evaluated) is retired rather than released here: the
  // worker replaces formulas, and every change waits for it. Beyond kMaxRetired, or when the
  // caller holds the last reference, it is released at once. One thread only (the change
  // manager's applying thread) calls it.
  void SetFormulaRep(int32_t formulaId, Ptr<CFormulaRep> formula);
  // Releases the retired formulas on the calling thread once at least `atLeast` are waiting
  // (counted in steps of kRetiredCountStep beyond the first); any thread.
  void ReleaseRetiredFormulas(size_t atLeast = 1);
  // The exact number of retired formulas (takes the retired list's lock).
  size_t RetiredFormulaCount() const;
  static constexpr size_t kMaxRetired = 4096;
  static constexpr size_t kRetiredCountStep = 64;
  // From now on every kRetiredBatch retired formulas are freed on a thread of the engine's own,
  // with no ReleaseRetiredFormulas call needed. For the thread that calls SetFormulaRep; once
  // enabled it stays so.
  void ReleaseRetiredInBackground();
  static constexpr size_t kRetiredBatch = 256;
  // Blocks until the formulas handed to the background thread are freed (tests).
  void WaitForBackgroundRelease();
  Ptr<CFormulaRep> GetFormulaRep(int32_t formulaId) const;
  // GetFormulaRep for the thread that calls SetFormulaRep (the change manager's applying
  // thread), without the table's lock: that thread is the table's only writer and writes under
  // the exclusive lock, so its own reads cannot meet a write. No other thread may call it.
  Ptr<CFormulaRep> GetFormulaRepOnWriter(int32_t formulaId) const;
  // GetFormulaRep without the table's lock or a reference, for readers on any number of threads
  // while nothing can replace a formula: while a consistency guard is held (the applying thread
  // waits at its marker until it is released), or on the applying thread. The formula stays
  // valid as long as that lasts. (Taking the lock and a count from several output threads at
  // once made them contend for both.)
  CFormulaRep* FormulaRepWhileStill(int32_t formulaId) const;
  IFormulaRepStore& GetFormulaRepStore() { return store_; }

  // Tokens without state of their own, one instance shared by every compiled formula so that
  // compiling makes no object for them: the argument separator and the marker where a call's
  // arguments begin.
  const TokenPtr& ArgumentSeparatorToken() const { return argumentSeparator_; }
  const TokenPtr& CallMarkerToken() const { return callMarker_; }

 private:
  class TFormulaRepStore final : public IFormulaRepStore {
   public:
    std::u16string GetFormulaText(const CellAddress& cell, int32_t formulaId) override;

    // Shared by readers: the output threads read every formula cell's formula at once.
    mutable std::shared_mutex mutex;
    // Looked up for every formula applied and every formula cell written out.
    boost::unordered_flat_map<int32_t, Ptr<CFormulaRep>> formulas;
  };

  IFormulaContext* context_ = nullptr;
  std::deque<Ptr<IFunctionPlugin>> functions_;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view name) const {
      return std::hash<std::u16string_view>{}(name);
    }
  };
  // The first plug-in of each name.
  std::unordered_map<std::u16string, IFunctionPlugin*, NameHash, std::equal_to<>> byName_;
  // First of each identifier from kNoFunctionId to the table's last, indexed from kNoFunctionId.
  std::vector<IFunctionPlugin*> byId_;
  std::unordered_map<CAFId, IFunctionPlugin*> otherIds_;
  TFormulaRepStore store_;
  mutable std::mutex retiredMutex_;
  std::vector<Ptr<CFormulaRep>> retired_;  // under retiredMutex_
  // retired_.size() rounded down to a multiple of kRetiredCountStep (1 for a size below the
  // first step), for a check without the lock. It is published only at those sizes: the queuing
  // thread reads it for every formula it queues, and a store on every retirement would move its
  // cache line between that thread and the writer each time. On a line of its own for the same
  // reason.
  alignas(64) std::atomic<size_t> retiredCount_{0};
  TokenPtr argumentSeparator_;
  TokenPtr callMarker_;
  // Set by ReleaseRetiredInBackground; used under retiredMutex_. Declared last: destroyed first,
  // it frees what it still holds while the rest of the engine stands.
  std::unique_ptr<CFormulaReleaser> releaser_;
};

}  // namespace sheet::formula
