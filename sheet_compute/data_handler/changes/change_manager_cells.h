// CCellChanges: how the worker applies the short requests, and formulas to cells.
//
// Value and formula requests (types 1 to 3) run with the structure lock held for writing; a
// formula text is compiled (unless it came compiled ahead and is still current), stored, checked
// for cycles (cells on a cycle show #CIRC!), linked to the cells it reads through the dependency
// graph and queued with its dependents on the recalculator. The other short requests (sheet name,
// flag, attribute and selection requests) rely on the store's own locks, but for a sheet name,
// which compiling threads read under the structure lock.
//
// Threads: the thread that applies requests only (the worker, or the inline caller), with the
// store, the engine, the graph and the recalculator borrowed from the owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data_handler/changes/change_manager_notifier.h"
#include "data_handler/changes/change_request.h"
#include "data_handler/recalculation/dependency_graph.h"
#include "data_handler/recalculation/precompiled_formula.h"
#include "data_handler/recalculation/recalculator.h"
#include "formula/calculation_engine.h"
#include "storage/common/sync_aliases.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

class CCellChanges {
 public:
  // `sheetGeneration`: the generation a formula compiled ahead must still match.
  CCellChanges(CDependencyGraph& graph, CRecalculator& recalculator,
               storage::QueuingRwMutex& structureLock, const std::atomic<uint64_t>& sheetGeneration)
      : graph_(graph),
        recalculator_(recalculator),
        structureLock_(structureLock),
        sheetGeneration_(sheetGeneration) {}
  CCellChanges(const CCellChanges&) = delete;
  CCellChanges& operator=(const CCellChanges&) = delete;

  // The engine and the store (borrowed); once, before any request.
  void Attach(formula::CCalculationEngine* engine, storage::CMemoryHandler* memory) {
    engine_ = engine;
    memory_ = memory;
  }

  // ---- requests
  // A short request (types 1 to 10); the changed ranges. Notifications go to `notices`.
  RangeList ApplyShortRequest(CChangeRequestNode& node, std::vector<ChangeNotice>& notices);
  // A value or formula request, with the structure lock already held for writing.
  RangeList ApplyCellRequestLocked(CChangeRequestNode& node);
  // The selection's current ranges when selectionId is not 0, else `ranges`.
  RangeList RangesOf(const RangeList& ranges, int32_t selectionId);

  // ---- formulas (the formula host's operations)
  void SetFormulaText(RangeList& changed, const CellAddress& cell, const std::u16string& text);
  // SetFormulaText for a text in the stored form (bracket references relative to the cell,
  // functions by id).
  void SetStoredFormulaText(RangeList& changed, const CellAddress& cell,
                            const std::u16string& text);
  void UnlinkFormula(int32_t formulaId, const CellAddress& cell);
  void GetFormulaText(std::u16string& text, const CellAddress& cell, int32_t formulaId);
  // Stores and links one formula (null: the cell gets `status` as its error).
  void ApplyFormula(RangeList& changed, const CellAddress& cell, const std::u16string& text,
                    RefPtr<formula::CFormulaRep> formula, EErrorValue status);

  // ---- cells that changed under a long change
  // A structural change applies the formulas it rewrote or moved one by one, while those still
  // to come hold their texts from before the change at their new places: a cycle check then
  // would follow formulas that are no longer there. Between these two calls, formulas applied
  // are stored and linked at once, and checked for cycles (then queued with their dependents) by
  // the second call, in the order they came, once all of them are in.
  void PostponeCycleChecks() { postponing_ = true; }
  void CheckPostponedCycles(RangeList& changed);

  // ---- cycle checks owed
  // A cycle check that meets a block it cannot read (a read that fails for a while) does not
  // stop the formula: it is stored, linked and queued, and its check is owed (see the graph's
  // NoteCheckOwed). The worker checks again while they are due: before its next step after the
  // failure, after each request applied since and before each consistency guard is granted,
  // until the check finishes; its cycle is marked then, and the cell and its dependents are
  // queued again. Checks each owed cell again (the structure lock taken for writing); the
  // changed ranges.
  RangeList CheckOwedCycles();
  // Any thread: see the graph's.
  void MakeChecksDue() { graph_.MakeChecksDue(); }
  bool ChecksDue() const { return graph_.ChecksDue(); }

  // Queues every cell of the ranges and the cells that depend on them for calculation.
  void MarkRangesAndDependentsDirty(const RangeList& ranges);
  // Pasted and restored cells: every formula cell of the ranges compiled again for its place,
  // linked and queued; the cells of `later` are left alone: the caller gives them their formulas
  // (each cell's links are made once, by the formula it keeps).
  void RefreshFormulasInRanges(const RangeList& ranges, const CellSet* later = nullptr);

  // After a load replaced the store, with the worker held off: compiles every formula entry's
  // stored text again (for {0, 0, 0}, the stored form accepted), registers it under the entry's
  // id and links the cells that use it as the dependency index's readers.
  void ReloadFormulas();

  // Formulas applied as their queuing thread compiled them (the rest were compiled here).
  uint64_t PrecompiledFormulaCount() const {
    return precompiledApplied_.load(std::memory_order_relaxed);
  }

 private:
  RangeList ApplyCellRequest(CChangeRequestNode& node);
  // ApplyFormula of a formula compiled ahead (current, see CPrecompiledFormula::IsCurrent),
  // with the text hash, spans and flags it carries instead of working them out here.
  void ApplyPrecompiledFormula(RangeList& changed, const CellAddress& cell,
                               const CPrecompiledFormula& precompiled);
  // Both of the above: `precompiled`, when given, supplies the read spans and flags.
  void ApplyFormulaWith(RangeList& changed, const CellAddress& cell, const std::u16string& text,
                        uint32_t textHash, RefPtr<formula::CFormulaRep> formula, EErrorValue status,
                        const CPrecompiledFormula* precompiled);
  void MarkCircular(RangeList& changed, const CellAddress& cell,
                    const std::vector<CellAddress>& onCycle);
  // The cycle check of the formula just stored in `cell`, and the cycle's cells marked: whether
  // the cell lies on a cycle; none when the check could not finish (it is owed then).
  std::optional<bool> CheckCycles(RangeList& changed, const CellAddress& cell,
                                  formula::CFormulaRep& formula, std::span<const CellSpan> spans);
  // The cycle check of a formula just stored and linked in `cell`, then the cell and its
  // dependents queued for calculation.
  void CheckAndQueue(RangeList& changed, const CellAddress& cell, formula::CFormulaRep& formula,
                     std::span<const CellSpan> spans);
  // Compiles the text (an "=" put in front when missing) and applies it.
  void CompileAndApply(RangeList& changed, const CellAddress& cell, const std::u16string& text,
                       bool storedForm);

  // What a formula being applied reads: ReadSpansAndFlags, shared by its cycle check and links;
  // kept from call to call so that applying a formula does not allocate anew.
  struct ApplyScratch {
    std::vector<CellSpan> spans;
    std::vector<uint8_t> flags;
  };

  // The owner's.
  CDependencyGraph& graph_;
  CRecalculator& recalculator_;
  storage::QueuingRwMutex& structureLock_;
  const std::atomic<uint64_t>& sheetGeneration_;
  // Set once by Attach, before any request; borrowed.
  formula::CCalculationEngine* engine_ = nullptr;
  storage::CMemoryHandler* memory_ = nullptr;
  // The thread that applies requests only, no lock.
  ApplyScratch applyScratch_;
  bool postponing_ = false;             // see PostponeCycleChecks
  std::vector<CellAddress> postponed_;  // the cells applied since, in order
  // On a cache line of its own: counted for every formula applied, read by tests.
  alignas(64) std::atomic<uint64_t> precompiledApplied_{0};
};

}  // namespace sheet::data_handler
