// CPrecompiledFormula: a formula compiled by the thread that queues it, so that the worker (the
// one thread every change goes through) applies it without compiling it again.
//
// Compiling reads the store in one place only: a sheet name in a reference (S1!A1) is turned into
// the sheet's index. Everything else it reads is the text, the cell and the engine's function
// list, which is fixed after construction. So the compile records every sheet name it asked about
// with the answer, and the worker, when it applies the request, takes the compiled formula only
// when every answer is still the same (see IsCurrent): it is then exactly the formula it would
// have compiled itself. A sheet inserted, deleted, moved or renamed by a request queued in between
// changes an answer, and the worker compiles the text as it always did.
//
// A formula may also be compiled further ahead, by any thread, for a write that comes later
// (IDataHandler::PrepareFormula): it then keeps the text it was compiled from, and only the first
// write of that same cell and text takes it (Claim).
//
// Threads: Compile runs on the queuing (or preparing) thread and asks for sheet indexes through
// the lookup it is given (which must be safe on that thread). The object then travels to the
// worker through the queue and is read only there; a prepared one is handed to the queuing
// thread first, by whatever hands over the prepared work (which must order the two threads).
#pragma once

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data_handler/data_handler_interface.h"
#include "data_handler/recalculation/back_references.h"
#include "formula/calculation_engine.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

using base::CellAddress;
using base::RefPtr;

class CPrecompiledFormula final : public base::CReferenceCountImpl<data_handler::IPreparedFormula> {
 public:
  // Compiles the text as the worker's SetFormulaText would for the cell, with sheet names read
  // through `sheetIndex`. `generation` is the sheet-list generation read before the lookup was
  // made (see IsCurrent). Null when it cannot be done ahead: an empty text (the worker reports
  // that one), or an engine that reads references through another context than `storeContext`.
  static RefPtr<CPrecompiledFormula> Compile(formula::CCalculationEngine& engine,
                                             formula::IFormulaContext* storeContext,
                                             const storage::SheetIndexLookup& sheetIndex,
                                             uint64_t generation, const CellAddress& cell,
                                             const std::u16string& text);
  // Compile for a formula prepared right after `like` (one made by Compile or CompileLike, may
  // be null), typically the cell above: when the text compiles to the same token list relative
  // to its cell as `like`'s did (equal relative signatures, formula_signature.h, with equal
  // sheet-name answers), the compiled formula and its stored text are shared with it instead of
  // being compiled again; otherwise as Compile. Either way the result is the formula that
  // Compile would have made, and it serves as `like` for the next one.
  static RefPtr<CPrecompiledFormula> CompileLike(formula::CCalculationEngine& engine,
                                                 formula::IFormulaContext* storeContext,
                                                 const storage::SheetIndexLookup& sheetIndex,
                                                 uint64_t generation, const CellAddress& cell,
                                                 const std::u16string& text,
                                                 const CPrecompiledFormula* like);

  // Worker only: every sheet name asked about still names the same sheet (or still none).
  // `generation` is the current sheet-list generation, which the worker bumps after every request
  // that may rename, add, remove or reorder sheets. While it is the one the compile started
  // with, no such request was applied since, so no answer can have changed: the store is asked
  // again only when it moved on, or for an empty name (a sheet record made by a cell write, which
  // bumps nothing, carries the empty name).
  bool IsCurrent(storage::CMemoryHandler& memory, uint64_t generation) const;
  // The compiled formula; never null. Its stored text was taken into StoredText.
  const RefPtr<formula::CFormulaRep>& Formula() const { return formula_; }
  // What the worker would work out from the formula and its cell alone, worked out here instead:
  // the text the store keeps for the cell (CFormulaRep::TakeStoredText) with its
  // CStringHeap::TextHash, and the rectangles the formula reads with their back-reference
  // flags (ReadSpansAndFlags for the cell). Neither depends on the store, so they hold as long
  // as the formula does (IsCurrent).
  const std::u16string& StoredText() const { return model_ ? model_->storedText_ : storedText_; }
  uint32_t StoredTextHash() const { return model_ ? model_->storedTextHash_ : storedTextHash_; }
  // True when the compiled formula and stored text are another prepared formula's (CompileLike).
  bool SharesCompile() const { return model_ != nullptr; }
  std::span<const CellSpan> ReadSpans() const { return readSpans_; }
  std::span<const uint8_t> ReadFlags() const { return readFlags_; }

  // Prepared ahead of its write: keeps the text it was compiled from (the `text` given to
  // Compile), so that a write can tell whether it is the one the formula was prepared for.
  void KeepSource(std::u16string text) {
    source_ = std::move(text);
    hasSource_ = true;
  }
  // True, once, when the formula was prepared (KeepSource) by `engine` for exactly this cell and
  // text; every later call, and a call for another engine, cell or text, is false. Any thread.
  bool Claim(const formula::CCalculationEngine& engine, const CellAddress& cell,
             const std::u16string& text) {
    if (!hasSource_ || &engine != engine_ || cell != cell_ || text != source_) return false;
    return !claimed_.exchange(true, std::memory_order_acq_rel);
  }
  struct SheetAnswer {
    std::u16string name;
    int32_t index;
  };

 private:
  RefPtr<formula::CFormulaRep> formula_;
  // The prepared formula that this one shares its compile with (then storedText_ is empty); a
  // model has none of its own, so sharing never chains.
  RefPtr<CPrecompiledFormula> model_;
  // A model's relative signature (empty when it cannot be shared: no signature, or a failed
  // compile, whose error token keeps the text).
  std::u16string signature_;
  std::u16string storedText_;
  uint32_t storedTextHash_ = 0;
  // Most formulas read a few references: kept inline, with no allocation of their own.
  boost::container::small_vector<CellSpan, 3> readSpans_;
  boost::container::small_vector<uint8_t, 8> readFlags_;
  // The common start of Compile and CompileLike: null when the text cannot be compiled ahead
  // (see Compile), else a formula for the cell with nothing compiled yet.
  static RefPtr<CPrecompiledFormula> Start(formula::CCalculationEngine& engine,
                                           formula::IFormulaContext* storeContext,
                                           uint64_t generation, const CellAddress& cell,
                                           const std::u16string& text);
  // Sets askedEmptyName_ once the answers are final.
  void NoteAnswers();
  // After a compile of its own: the stored text, its hash, the read spans and the answers noted.
  void TakeCompiled();

  std::vector<SheetAnswer> answers_;
  bool askedEmptyName_ = false;  // an answer is for the empty name (see IsCurrent)
  uint64_t generation_ = 0;
  const formula::CCalculationEngine* engine_ = nullptr;
  CellAddress cell_{};
  std::u16string source_;
  bool hasSource_ = false;
  std::atomic<bool> claimed_{false};
};

// CCalculationEngine::CompileFormula (stored form off) on a thread other than the worker: with
// `storeContext` as the engine's context, sheet names are read through `sheetIndex` instead of
// straight from the store, which the worker may be changing.
base::EErrorValue CompileBesideWorker(formula::CCalculationEngine& engine,
                                      formula::IFormulaContext* storeContext,
                                      const storage::SheetIndexLookup& sheetIndex,
                                      std::u16string_view text, const CellAddress& cell,
                                      RefPtr<formula::CFormulaRep>& out);

// The sheet indexes by name that queuing threads were last answered, so that compiling a formula
// on them asks the store (under its lock, which waits for the worker) once per name rather than
// once per reference. Entries hold for one generation of the sheet list, which the worker bumps
// after each change to it; an answer that is stale all the same only costs the worker a compile
// of its own, as IsCurrent finds it out. Any thread; lookups that find their name share the lock,
// so that threads compiling side by side do not queue behind one another.
class CSheetIndexCache {
 public:
  // The cached answer for the name in that generation, else askStore()'s, which is kept. The
  // first miss of a generation also keeps listStore()'s answers (a vector of name and index
  // pairs, every sheet's name with the store's answer for it), so that the other sheets' names
  // are found without waiting for the store's lock again, which the worker holds most of the
  // time while it applies changes.
  template <class AskStore, class ListStore>
  int32_t Lookup(std::u16string_view name, uint64_t generation, AskStore&& askStore,
                 ListStore&& listStore) {
    bool listed = false;
    {
      std::shared_lock lock(mutex_);
      if (generation_ == generation) {
        const auto found = entries_.find(name);
        if (found != entries_.end()) return found->second;
        listed = listed_;
      }
    }
    // Asked without this mutex held: the store's lock may wait for the worker.
    if (!listed) {
      auto answers = listStore();
      std::unique_lock lock(mutex_);
      Restart(generation);
      listed_ = true;
      for (auto& [listedName, index] : answers) {
        if (entries_.size() >= kMaxEntries) break;
        entries_.emplace(std::move(listedName), index);
      }
      const auto found = entries_.find(name);
      if (found != entries_.end()) return found->second;
    }
    const int32_t index = askStore();
    std::unique_lock lock(mutex_);
    Restart(generation);
    if (entries_.size() < kMaxEntries) entries_.emplace(std::u16string(name), index);
    return index;
  }
  template <class AskStore>
  int32_t Lookup(std::u16string_view name, uint64_t generation, AskStore&& askStore) {
    return Lookup(name, generation, std::forward<AskStore>(askStore),
                  [] { return std::vector<std::pair<std::u16string, int32_t>>{}; });
  }

 private:
  // Every sheet of a large workbook fits; only names that name no sheet can add more.
  static constexpr size_t kMaxEntries = size_t{1} << 16;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view name) const {
      return std::hash<std::u16string_view>{}(name);
    }
  };
  struct NameEqual {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const { return a == b; }
  };
  // Under the unique lock: entries of another generation are dropped.
  void Restart(uint64_t generation) {
    if (generation_ == generation) return;
    generation_ = generation;
    entries_.clear();
    listed_ = false;
  }

  std::shared_mutex mutex_;
  uint64_t generation_ = 0;
  bool listed_ = false;  // listStore's answers for generation_ are in
  boost::unordered_flat_map<std::u16string, int32_t, NameHash, NameEqual> entries_;
};

}  // namespace sheet::data_handler
