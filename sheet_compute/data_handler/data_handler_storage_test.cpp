#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <sstream>

#include "data_handler/undo/journal_records.h"
#include "sheet/action_test_support.h"
#include "sheet/change_test_support.h"
#include "sheet/engine_test_support.h"
#include "storage/backing/memory_backing_storage.h"
#include "storage/common/stored_objects.h"

namespace sheet::data_handler::testing {
namespace {

using namespace journal;
using base::NoError;
using storage::CMemoryBackingStorage;
using storage::EStorageStream;

std::string AttributeText(const AttributeList& list) {
  std::string out;
  for (const auto& [name, value] : list) {
    out += ' ' + std::string(name.begin(), name.end()) + '=';
    if (value->IsText()) {
      const std::u16string text = value->GetText();
      out += '"' + std::string(text.begin(), text.end()) + '"';
    } else {
      out += "bytes:" + std::to_string(value->GetDataSize());
      for (int32_t i = 0; i < value->GetDataSize(); ++i)
        out += ',' + std::to_string(value->GetData()[i]);
    }
  }
  return out;
}

// Everything the engine shows of a small document: sheets, every cell of a window (value,
// formula, attributes), document attributes, flags and selections.
std::string DescribeDocument(TestEngine& engine) {
  auto guard = engine.handler->GetConsistentAccessGuard();
  CDataHandler& h = *engine.handler;
  std::ostringstream out;
  int32_t sheets = 0;
  h.GetSheetCount(0, &sheets);
  out << sheets << " sheets\n";
  for (int32_t s = 0; s < sheets; ++s) {
    std::u16string name;
    h.GetSheetName(0, s, &name);
    out << "sheet " << std::string(name.begin(), name.end()) << '\n';
    for (int32_t row = 0; row < 12; ++row) {
      for (int32_t column = 0; column < 8; ++column) {
        const CellAddress cell{s, column, row};
        const std::string shown = engine.ShowHeld(cell);
        std::u16string formula;
        bool hasFormula = false;
        h.HasFormula(0, &cell, &hasFormula);
        if (hasFormula) h.GetFormula(0, &cell, &formula);
        AttributeList attributes;
        h.GetCellAttributes(0, &cell, &attributes);
        if (shown.empty() && !hasFormula && attributes.empty()) continue;
        out << ' ' << s << ':' << column << ':' << row << ' ' << shown << ' '
            << std::string(formula.begin(), formula.end()) << AttributeText(attributes) << '\n';
      }
    }
  }
  AttributeList document;
  h.GetDocumentAttributes(0, &document);
  out << "document" << AttributeText(document) << "\nflags";
  for (int32_t bit = 0; bit < 32; ++bit) {
    bool on = false;
    h.GetFlag(0, bit, &on);
    if (on) out << ' ' << bit;
  }
  int32_t selections = 0;
  h.GetSelectionCount(0, &selections);
  for (int32_t id = 1; id <= selections; ++id) {
    RangeList ranges;
    if (h.GetSelectionRanges(0, id, &ranges) != NoError) continue;
    out << "\nselection " << id << ':';
    for (const CellRange& r : ranges)
      out << ' ' << r.sheet << ',' << r.column << ',' << r.row << ',' << r.columnCount << ','
          << r.rowCount;
  }
  return out.str();
}

class JournalReplayTest : public ::testing::Test {
 protected:
  // An engine over the shared storage, with no sheets yet.
  std::unique_ptr<TestEngine> Engine() {
    auto engine = std::make_unique<TestEngine>(true, 0);
    Memory(*engine).Storage().SetStorage(storage_);
    return engine;
  }
  static storage::CMemoryHandler& Memory(TestEngine& engine) {
    return *engine.handler->GetMemoryHandler();
  }

  // The stored content the session starts from: two sheets, values, formulas, an attribute and
  // a selection, written in full and committed.
  void StoreBaseDocument(TestEngine& engine) {
    CDataHandler& h = *engine.handler;
    h.InsertSheets(0, 0, 2, nullptr);
    h.SetSheetName(0, 0, u"Data", nullptr);
    engine.Number(At("A1"), 2);
    engine.Number(At("A2"), 3);
    engine.Text(At("B1"), u"label");
    engine.Formula(At("C1"), u"=A1*A2");
    engine.Formula(At("C2"), u"=SUM(A1:A3)+Data!A1");
    engine.Number(At("A1", 1), 10);
    const CellRange cells{0, 3, 0, 2, 2};
    h.AddRangeAttributeText(0, &cells, u"CellFormat", u"0.00", nullptr);
    RefPtr<ISelection> selection;
    ASSERT_EQ(h.CreateSelection(1, &selection), NoError);
    selection->SetRange(0, {0, 4, 4, 2, 2}, nullptr);
    engine.Number({0, 4, 4}, 7);
    engine.Number({0, 5, 5}, 8);
    SaveInFull(engine);
  }

  // The host's save: a full write, the storage's commit, the engine's save.
  void SaveInFull(TestEngine& engine) {
    ASSERT_EQ(engine.handler->Save(0), NoError);
    ASSERT_TRUE(storage_->Commit());
    ASSERT_EQ(engine.handler->SaveChanges(true), NoError);
  }

  // Writes what the session queued for the journal, as the writer thread would.
  static void CommitJournal(TestEngine& engine) { Memory(engine).Storage().WriterPass(); }

  // A fresh engine over the storage with the stored content loaded.
  std::unique_ptr<TestEngine> Reloaded() {
    std::unique_ptr<TestEngine> engine = Engine();
    EXPECT_EQ(engine->handler->Load(), NoError);
    return engine;
  }

  // Appends raw record bytes to the stored journal, committed.
  void StoreRawRecords(TestEngine& engine, const std::vector<std::vector<uint8_t>>& records) {
    for (const std::vector<uint8_t>& bytes : records) {
      RefPtr<storage::IActionData> data = base::MakeRef<storage::CActionData>();
      data->Append(static_cast<int32_t>(bytes.size()), bytes.data());
      Memory(engine).Journal().QueueActionData(data);
    }
    CommitJournal(engine);
  }

  base::RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
};

// One change of a session: the record its action writes when built, and the same change made
// through the data handler, as the action's Do makes it.
struct SessionChange {
  JournalRecord record;
  std::function<void(CDataHandler&)> make;
};

std::vector<SessionChange> SessionChanges() {
  static const std::vector<uint8_t> blob = {1, 0, 255};
  return {
      {SetNumberRecord{0, {0, 0, 2}, 4.5, 3},
       [](CDataHandler& h) {
         const CellAddress cell = At("A3");
         h.SetNumber(0, &cell, 4.5, nullptr);
       }},
      {SetIntegerRecord{0, {0, 1, 2}, -9000000000},
       [](CDataHandler& h) {
         const CellAddress cell = At("B3");
         h.SetInteger64(0, &cell, -9000000000, nullptr);
       }},
      {SetStringRecord{0, {0, 1, 0}, u"renamed \u00e9"},
       [](CDataHandler& h) {
         const CellAddress cell = At("B1");
         h.SetString(0, &cell, u"renamed \u00e9", nullptr);
       }},
      {SetFormulaRecord{0, {0, 2, 2}, u"=C1+C2"},
       [](CDataHandler& h) {
         const CellAddress cell = At("C3");
         h.SetFormula(0, &cell, u"=C1+C2", nullptr);
       }},
      {SetSheetNameRecord{0, 1, u"Notes"},
       [](CDataHandler& h) { h.SetSheetName(0, 1, u"Notes", nullptr); }},
      {InsertSheetsRecord{0, 1, 2}, [](CDataHandler& h) { h.InsertSheets(0, 1, 2, nullptr); }},
      {DeleteSheetsRecord{0, 2, 1}, [](CDataHandler& h) { h.DeleteSheets(0, 2, 1, nullptr); }},
      {InsertCellsRecord{0, 1, {CellRange{0, 0, 1, 1, 1}}, 0},
       [](CDataHandler& h) {
         h.InsertCells(0, 1, {0, 0, 1, 1, 1}, nullptr);
       }},
      {DeleteCellsRecord{0, 0, {CellRange{0, 1, 2, 1, 1}}, 0},
       [](CDataHandler& h) {
         h.DeleteCells(0, 0, {0, 1, 2, 1, 1}, nullptr);
       }},
      {ClearCellsRecord{0, {}, 1}, [](CDataHandler& h) { h.ClearCellsInSelection(0, 1, nullptr); }},
      {SetFlagRecord{1 << 2, 1}, [](CDataHandler& h) { h.SetFlag(0, 2, true, nullptr); }},
      {AddAttributeRecord{0, {CellRange{0, 0, 0, 1, 2}}, 0, u"Note", std::u16string(u"checked")},
       [](CDataHandler& h) {
         const CellRange range{0, 0, 0, 1, 2};
         h.AddRangeAttributeText(0, &range, u"Note", u"checked", nullptr);
       }},
      {AddAttributeRecord{0, {}, 0, u"Blob", blob},
       [](CDataHandler& h) { h.AddDocumentAttributeData(0, u"Blob", 3, blob.data(), nullptr); }},
      {AddAttributeRecord{0, {}, 0, u"Empty", std::vector<uint8_t>{}},
       [](CDataHandler& h) { h.AddDocumentAttributeData(0, u"Empty", 0, nullptr, nullptr); }},
      {RemoveAttributeRecord{0, {CellRange{0, 3, 0, 1, 1}}, 0, u"CellFormat"},
       [](CDataHandler& h) {
         const CellRange range{0, 3, 0, 1, 1};
         h.RemoveRangeAttribute(0, &range, u"CellFormat", nullptr);
       }},
      {SetNumberRecord{0, {0, 0, 0}, 6, 3},
       [](CDataHandler& h) {
         const CellAddress cell = At("A1");
         h.SetNumber(0, &cell, 6, nullptr);
       }},
  };
}

TEST_F(JournalReplayTest, AJournalWrittenInASessionRebuildsTheDocumentOnAFreshEngine) {
  auto session = Engine();
  StoreBaseDocument(*session);
  const std::string base = DescribeDocument(*session);
  for (const SessionChange& change : SessionChanges()) {
    WriteJournalRecord(Memory(*session), change.record);
    change.make(*session->handler);
  }
  CommitJournal(*session);
  const std::string edited = DescribeDocument(*session);
  ASSERT_NE(edited, base);

  auto fresh = Reloaded();
  EXPECT_EQ(DescribeDocument(*fresh), base);
  // The host listed the stored records, and this engine built a record of its own not yet
  // written: replay reloads the stored content, which drops both (the change of that record is
  // not in the reloaded document either).
  ASSERT_EQ(Memory(*fresh).Storage().ResetContent(), NoError);
  WriteJournalRecord(Memory(*fresh), SetFlagRecord{1 << 3, 0});
  ASSERT_EQ(Memory(*fresh).GetActionDataCount(), static_cast<int32_t>(SessionChanges().size() + 1));
  std::string reason = "unset";
  ASSERT_EQ(fresh->handler->ReplayActionJournal(&reason), NoError) << reason;
  EXPECT_EQ(reason, "");
  EXPECT_EQ(DescribeDocument(*fresh), edited);
  EXPECT_EQ(Memory(*fresh).GetActionDataCount(), 0);
  // Replaying again, or after other edits, reloads first: the journal is not applied twice.
  fresh->Number(At("H9"), 5);
  ASSERT_EQ(fresh->handler->ReplayActionJournal(&reason), NoError) << reason;
  EXPECT_EQ(DescribeDocument(*fresh), edited);
  // Replay journals nothing of its own: the stored journal is still the session's.
  EXPECT_EQ(Memory(*fresh).Storage().ReadStoredJournal().size(), SessionChanges().size());
}

// Undoable actions made and done in a session write their records when built; replayed on a
// fresh engine they give the same document. Moves, pastes and selection changes are left out:
// replay does not repeat them.
TEST_F(JournalReplayTest, ActionsDoneInASessionReplayOnAFreshEngine) {
  auto session = Engine();
  StoreBaseDocument(*session);
  CDataHandler& h = *session->handler;
  static const unsigned char kBlob[] = {4, 0, 9};
  const std::function<EErrorValue(ActionHolder*)> builds[] = {
      [&](ActionHolder* a) {
        const CellAddress cell = At("A3");
        return h.SetNumberKind(0, &cell, 45000.25, 4, a);
      },
      [&](ActionHolder* a) {
        const CellAddress cell = At("B3");
        return h.SetInteger64(0, &cell, -9000000000, a);
      },
      [&](ActionHolder* a) {
        const CellAddress cell = At("B1");
        return h.SetString(0, &cell, u"renamed", a);
      },
      [&](ActionHolder* a) {
        const CellAddress cell = At("C3");
        return h.SetFormula(0, &cell, u"=C1+C2", a);
      },
      [&](ActionHolder* a) { return h.SetSheetName(0, 1, u"Notes", a); },
      [&](ActionHolder* a) { return h.InsertSheets(0, 1, 2, a); },
      [&](ActionHolder* a) { return h.DeleteSheets(0, 2, 1, a); },
      [&](ActionHolder* a) {
        return h.InsertCells(0, 1, {0, 0, 1, -1, 1}, a);
      },
      [&](ActionHolder* a) {
        return h.DeleteCells(0, 0, {0, 1, 2, 1, -1}, a);
      },
      [&](ActionHolder* a) { return h.ClearCellsInSelection(0, 1, a); },
      [&](ActionHolder* a) { return h.SetFlag(0, 2, true, a); },
      [&](ActionHolder* a) {
        const CellRange range{0, 0, 0, 1, 2};
        return h.AddRangeAttributeText(0, &range, u"Note", u"checked", a);
      },
      [&](ActionHolder* a) { return h.AddDocumentAttributeData(0, u"Blob", 3, kBlob, a); },
      [&](ActionHolder* a) {
        const CellRange range{0, 3, 0, 1, 1};
        return h.RemoveRangeAttribute(0, &range, u"CellFormat", a);
      },
  };
  for (const auto& build : builds) {
    ActionHolder action;
    ASSERT_EQ(build(&action), base::ActionPending);
    ASSERT_EQ(action->Do(), NoError);
  }
  // Undone and done again: the change stands once, as its one record says.
  ActionHolder redone;
  const CellAddress a1 = At("A1");
  ASSERT_EQ(h.SetNumber(0, &a1, 6, &redone), base::ActionPending);
  ASSERT_EQ(redone->Do(), NoError);
  ASSERT_EQ(redone->Undo(), NoError);
  ASSERT_EQ(redone->Do(), NoError);
  CommitJournal(*session);
  const std::string edited = DescribeDocument(*session);

  auto fresh = Reloaded();
  std::string reason;
  ASSERT_EQ(fresh->handler->ReplayActionJournal(&reason), NoError) << reason;
  EXPECT_EQ(DescribeDocument(*fresh), edited);
}

// A session over a storage that was never written in full: the journal alone rebuilds it.
TEST_F(JournalReplayTest, AJournalAloneRebuildsADocumentNeverSavedInFull) {
  auto session = Engine();
  const SessionChange changes[] = {
      {InsertSheetsRecord{0, 0, 1}, [](CDataHandler& h) { h.InsertSheets(0, 0, 1, nullptr); }},
      {SetNumberRecord{0, {0, 0, 0}, 1.5, 3},
       [](CDataHandler& h) {
         const CellAddress cell = At("A1");
         h.SetNumber(0, &cell, 1.5, nullptr);
       }},
      {SetFormulaRecord{0, {0, 1, 0}, u"=A1*4"},
       [](CDataHandler& h) {
         const CellAddress cell = At("B1");
         h.SetFormula(0, &cell, u"=A1*4", nullptr);
       }},
  };
  for (const SessionChange& change : changes) {
    WriteJournalRecord(Memory(*session), change.record);
    change.make(*session->handler);
  }
  CommitJournal(*session);

  auto fresh = Reloaded();
  EXPECT_EQ(DescribeDocument(*fresh), "0 sheets\ndocument\nflags");
  ASSERT_EQ(fresh->handler->ReplayActionJournal(), NoError);
  EXPECT_EQ(fresh->Show(At("B1")), "6");
  EXPECT_EQ(DescribeDocument(*fresh), DescribeDocument(*session));
}

// A full write holds every change made so far: neither the journal written before it nor the
// records still queued for the writer may be replayed over it again.
TEST_F(JournalReplayTest, AFullWriteLeavesNoJournalForAReplayToApplyAgain) {
  auto session = Engine();
  StoreBaseDocument(*session);
  const SessionChange changes[] = {
      {InsertSheetsRecord{0, 0, 1}, [](CDataHandler& h) { h.InsertSheets(0, 0, 1, nullptr); }},
      {InsertSheetsRecord{0, 1, 1}, [](CDataHandler& h) { h.InsertSheets(0, 1, 1, nullptr); }},
  };
  WriteJournalRecord(Memory(*session), changes[0].record);
  changes[0].make(*session->handler);
  CommitJournal(*session);  // the first change reaches the stored journal
  WriteJournalRecord(Memory(*session), changes[1].record);
  changes[1].make(*session->handler);  // the second is still queued for the writer
  SaveInFull(*session);
  CommitJournal(*session);
  const std::string saved = DescribeDocument(*session);

  auto fresh = Reloaded();
  EXPECT_EQ(DescribeDocument(*fresh), saved);
  std::string reason;
  ASSERT_EQ(fresh->handler->ReplayActionJournal(&reason), NoError) << reason;
  EXPECT_EQ(DescribeDocument(*fresh), saved);
}

// Records the replay leaves out: pastes (whose cells follow their record), selections and
// snapshots. Moves of sheets and cells are replayed.
TEST_F(JournalReplayTest, SkippedRecordsLeaveTheDocumentAsLoaded) {
  auto session = Engine();
  StoreBaseDocument(*session);
  const RangeList ranges = {CellRange{0, 0, 0, 2, 2}};
  const JournalRecord skipped[] = {
      PasteCellsRecord{0, {0, 6, 6}, ranges},
      SetSelectionFlagsRecord{0, 1, 3},
      ClearSelectionRecord{0, 1},
      AddSelectionRecord{0, 1, ranges, 0},
      SetSelectionRecord{0, 1, ranges, 0},
      SnapShotRecord{0, ranges, 0},
  };
  for (const JournalRecord& record : skipped) WriteJournalRecord(Memory(*session), record);
  CommitJournal(*session);

  auto fresh = Reloaded();
  const std::string loaded = DescribeDocument(*fresh);
  NoticeLog notices;
  fresh->handler->SetChangeCallback(notices.Callback());
  ASSERT_EQ(fresh->handler->ReplayActionJournal(), NoError);
  EXPECT_EQ(DescribeDocument(*fresh), loaded);
  EXPECT_TRUE(notices.Take().empty());
}

TEST_F(JournalReplayTest, AnEmptyJournalReloadsAndQueuesNothing) {
  auto session = Engine();
  StoreBaseDocument(*session);
  auto fresh = Reloaded();
  const std::string loaded = DescribeDocument(*fresh);
  NoticeLog notices;
  fresh->handler->SetChangeCallback(notices.Callback());
  EXPECT_EQ(fresh->handler->ReplayActionJournal(), NoError);
  EXPECT_EQ(DescribeDocument(*fresh), loaded);
  EXPECT_TRUE(notices.Take().empty());
}

// A journal with good records first and one that does not hold together or does not fit the
// document: refused as a whole, with the reason, and nothing of it reaches the document.
TEST_F(JournalReplayTest, DamagedJournalsAreRefusedWithoutAnyChange) {
  const std::vector<uint8_t> text = EncodeJournalRecord(SetStringRecord{0, {0, 0, 0}, u"bad"});
  auto withInt32 = [](std::vector<uint8_t> bytes, size_t at, int32_t value) {
    for (size_t i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* says;
  } cases[] = {
      {"truncated", std::vector<uint8_t>(text.begin(), text.end() - 3), "runs past"},
      {"text without its 0", withInt32(text, text.size() - 4, 0x00640063), "does not end"},
      {"unknown type", withInt32(text, 0, 42), "unknown action type 42"},
      {"corrupt range count",
       withInt32(EncodeJournalRecord(ClearCellsRecord{0, {CellRange{0, 0, 0, 1, 1}}, 0}), 8, 7),
       "runs past"},
      {"empty record", {}, "shorter than its type"},
      {"cell beyond the bounds", EncodeJournalRecord(SetNumberRecord{0, {0, 0, 1 << 24}, 1, 3}),
       "outside the sheet bounds"},
      {"open range starting beyond the bounds",
       EncodeJournalRecord(ClearCellsRecord{0, {CellRange{0, 1 << 16, 0, -1, -1}}, 0}),
       "outside the sheet bounds"},
      {"range count beyond the bounds",
       EncodeJournalRecord(InsertCellsRecord{0, 1, {CellRange{0, 0, 0, 1, 1 << 30}}, 0}),
       "outside the sheet bounds"},
      {"unknown selection", EncodeJournalRecord(DeleteCellsRecord{0, 1, {}, 9}), "no selection 9"},
      {"negative selection", EncodeJournalRecord(RemoveAttributeRecord{0, {}, -1, u"CellFormat"}),
       "no selection -1"},
      {"too many sheets", EncodeJournalRecord(InsertSheetsRecord{0, 0, 5000}), "sheet insertion"},
  };
  for (const auto& c : cases) {
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    auto session = Engine();
    StoreBaseDocument(*session);
    StoreRawRecords(*session, {EncodeJournalRecord(SetNumberRecord{0, {0, 0, 0}, 99, 3}),
                               EncodeJournalRecord(InsertSheetsRecord{0, 0, 1}), c.bytes});

    auto fresh = Reloaded();
    // The host listed the stored records.
    ASSERT_EQ(Memory(*fresh).Storage().ResetContent(), NoError);
    const std::string loaded = DescribeDocument(*fresh);
    const int32_t listed = Memory(*fresh).GetActionDataCount();
    NoticeLog notices;
    fresh->handler->SetChangeCallback(notices.Callback());
    std::string reason;
    EXPECT_EQ(fresh->handler->ReplayActionJournal(&reason), base::InvalidArgument) << c.what;
    EXPECT_NE(reason.find(c.says), std::string::npos) << c.what << ": " << reason;
    EXPECT_NE(reason.find("journal record 2"), std::string::npos) << c.what << ": " << reason;
    EXPECT_EQ(DescribeDocument(*fresh), loaded) << c.what;
    EXPECT_TRUE(notices.Take().empty()) << c.what;
    // A journal that decodes is checked against the reloaded content, which lists nothing.
    const bool decodes = DecodeJournalRecord(c.bytes).has_value();
    EXPECT_EQ(Memory(*fresh).GetActionDataCount(), decodes ? 0 : listed) << c.what;
  }
}

// A stored journal that the storage layer cannot read: refused the same way.
TEST_F(JournalReplayTest, AnUnreadableStoredJournalIsRefusedWithoutAnyChange) {
  auto session = Engine();
  StoreBaseDocument(*session);
  StoreRawRecords(*session, {EncodeJournalRecord(SetNumberRecord{0, {0, 0, 0}, 99, 3})});
  const auto journal = storage_->Committed(EStorageStream::Journal);
  for (size_t cut : {size_t{5}, journal.size() - 1}) {
    storage_->MutableCommitted(EStorageStream::Journal)
        .assign(journal.begin(), journal.begin() + cut);
    auto fresh = Reloaded();
    const std::string loaded = DescribeDocument(*fresh);
    std::string reason;
    EXPECT_EQ(fresh->handler->ReplayActionJournal(&reason), base::InvalidArgument) << cut;
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(DescribeDocument(*fresh), loaded);
  }
}

TEST_F(JournalReplayTest, LoadCompilesTheStoredFormulasAgainAndKeepsThemLinked) {
  auto session = Engine();
  StoreBaseDocument(*session);
  auto fresh = Reloaded();
  EXPECT_EQ(fresh->Show(At("C1")), "6");
  EXPECT_EQ(fresh->Show(At("C2")), "7");
  std::u16string formula;
  const CellAddress c2 = At("C2");
  ASSERT_EQ(fresh->handler->GetFormula(1, &c2, &formula), NoError);
  EXPECT_EQ(formula, u"=SUM(A1:A3)+$0!A1");  // sheets show as their indexes
  // The loaded formulas read their cells: a change of a cell they read reaches them.
  fresh->Number(At("A1"), 5);
  EXPECT_EQ(fresh->Show(At("C1")), "15");
  EXPECT_EQ(fresh->Show(At("C2")), "13");
  fresh->Formula(At("D5"), u"=C1*2");
  EXPECT_EQ(fresh->Show(At("D5")), "30");

  // Loading again over a document in use replaces it, links and all.
  ASSERT_EQ(fresh->handler->Load(), NoError);
  EXPECT_EQ(DescribeDocument(*fresh), DescribeDocument(*session));
  fresh->Number(At("A2"), 4);
  EXPECT_EQ(fresh->Show(At("C1")), "8");
}

// Cells on a cycle keep #CIRC! through a load: the loaded engine knows them as circular, so a
// write of a cell they read computes them again as cycles, and cells only reading a cycle as
// their formulas say.
TEST_F(JournalReplayTest, CyclesStayMarkedAfterALoad) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char16_t*>> formulas;  // cell on sheet 0 or 1, text
    const char* written;                                            // a number goes here
    std::vector<std::pair<const char*, const char*>> shown;         // after the write
  };
  const std::vector<Case> cases = {
      {"a cell reading itself through a range",
       {{"0:E8", u"=ISERROR(E2)+ISERROR(SUM(D7:E8))"}, {"0:A1", u"=ISERROR(E8)"}},
       "0:D7",
       {{"0:E8", "#CIRC!"}, {"0:A1", "TRUE"}}},
      {"two cells",
       {{"0:A1", u"=B1+1"}, {"0:B1", u"=A1+C1"}, {"0:D1", u"=ISERROR(A1)"}},
       "0:C1",
       {{"0:A1", "#CIRC!"}, {"0:B1", "#CIRC!"}, {"0:D1", "TRUE"}}},
      {"across sheets",
       {{"0:A1", u"=$1!A1+C1"}, {"1:A1", u"=$0!A1*2"}},
       "0:C1",
       {{"0:A1", "#CIRC!"}, {"1:A1", "#CIRC!"}}},
      {"no cycle",
       {{"0:A1", u"=B1+1"}, {"0:B1", u"=C1*2"}},
       "0:C1",
       {{"0:A1", "7"}, {"0:B1", "6"}}},
  };
  auto at = [](const char* name) { return At(name + 2, name[0] - '0'); };
  for (const Case& c : cases) {
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    auto session = Engine();
    session->handler->InsertSheets(0, 0, 2, nullptr);
    for (const auto& [cell, text] : c.formulas) session->Formula(at(cell), text);
    SaveInFull(*session);
    auto fresh = Reloaded();
    for (const auto& [cell, shown] : c.shown) {
      if (std::string(shown) == "#CIRC!") {
        EXPECT_EQ(fresh->Show(at(cell)), shown) << c.name << ", " << cell << " as loaded";
      }
    }
    fresh->Number(at(c.written), 3);
    for (const auto& [cell, shown] : c.shown) {
      EXPECT_EQ(fresh->Show(at(cell)), shown) << c.name << ", " << cell << " after the write";
    }
  }
}

// Sheets whose column A holds a number and four blocks of formulas far apart, each reading the
// one before; with `cycle`, A1 of each sheet reads A161 of the next instead, one cycle through
// every sheet.
void WriteChainedSheets(TestEngine& session, int sheets, bool cycle) {
  session.handler->InsertSheets(0, 0, sheets, nullptr);
  for (int sheet = 0; sheet < sheets; ++sheet) {
    session.Number({sheet, 0, 0}, sheet);
    for (int block = 1; block < 5; ++block) {
      const std::string above = "A" + std::to_string((block - 1) * 40 + 1);
      const std::u16string text(u"=" + std::u16string(above.begin(), above.end()) + u"+1");
      session.Formula({sheet, 0, block * 40}, text.c_str());
    }
  }
  if (!cycle) return;
  for (int sheet = 0; sheet < sheets; ++sheet) {
    const std::string next = "$" + std::to_string((sheet + 1) % sheets) + "!A161";
    const std::u16string text(u"=" + std::u16string(next.begin(), next.end()));
    session.Formula({sheet, 0, 0}, text.c_str());
  }
}

// A load reads the blocks of its cells on first use: learning which stored formulas lie on
// cycles reads none of them, however many blocks hold formulas.
TEST_F(JournalReplayTest, ALoadReadsNoBlockForItsCycles) {
  auto storedReads = [&](int sheets, bool cycle) {
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    auto session = Engine();
    WriteChainedSheets(*session, sheets, cycle);
    SaveInFull(*session);
    const int64_t before = storage_->ReadCount();
    auto fresh = Reloaded();
    const int64_t reads = storage_->ReadCount() - before;
    if (cycle) {
      for (int sheet = 0; sheet < sheets; ++sheet) {
        EXPECT_EQ(fresh->Show({sheet, 0, 0}), "#CIRC!") << sheets << " sheets, sheet " << sheet;
        EXPECT_EQ(fresh->Show({sheet, 0, 160}), "#CIRC!") << sheets << " sheets, sheet " << sheet;
      }
      // Written over, a cell keeps the #CIRC! that its cycle still gives it.
      fresh->Formula({0, 0, 40}, u"=A1+2");
      EXPECT_EQ(fresh->Show({sheets - 1, 0, 160}), "#CIRC!") << sheets << " sheets";
    }
    return reads;
  };
  for (const bool cycle : {false, true}) {
    EXPECT_EQ(storedReads(8, cycle), storedReads(2, cycle)) << (cycle ? "cycle" : "no cycle");
  }
}

// The first formula written after a load that other formulas read is checked for cycles along
// the links: it reads the blocks its own formula and its readers need, not every block that
// holds a formula.
TEST_F(JournalReplayTest, TheFirstCheckAfterALoadReadsTheBlocksItNeeds) {
  auto storedReads = [&](int sheets) {
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    auto session = Engine();
    WriteChainedSheets(*session, sheets, false);
    SaveInFull(*session);
    const int64_t before = storage_->ReadCount();
    auto fresh = Reloaded();
    fresh->Formula({0, 0, 40}, u"=A1+2");  // A81 reads it
    EXPECT_EQ(fresh->Show({0, 0, 40}), "2") << sheets << " sheets";
    const int64_t reads = storage_->ReadCount() - before;
    EXPECT_EQ(fresh->Show({0, 0, 160}), "5") << sheets << " sheets";
    // Closing a cycle on a far sheet after that is still found.
    fresh->Formula({sheets - 1, 0, 0}, u"=A161");
    EXPECT_EQ(fresh->Show({sheets - 1, 0, 40}), "#CIRC!") << sheets << " sheets";
    return reads;
  };
  EXPECT_EQ(storedReads(8), storedReads(2));
}

TEST_F(JournalReplayTest, StorageSlotsReportWhatTheStorageDid) {
  TestEngine alone(true, 1);
  EXPECT_EQ(alone.handler->Load(), base::NoTarget);
  EXPECT_EQ(alone.handler->Save(0), base::NoTarget);
  EXPECT_EQ(alone.handler->SaveChanges(true), base::NoTarget);
  EXPECT_EQ(alone.handler->ReplayActionJournal(), base::NoTarget);
  EXPECT_EQ(alone.handler->ResetStorage(), NoError);

  auto session = Engine();
  StoreBaseDocument(*session);
  EXPECT_FALSE(Memory(*session).IsModified());
  session->Number(At("A1"), 1);
  storage_->FailWritesAfter(0);
  EXPECT_EQ(session->handler->Save(0), base::InvalidArgument);
  storage_->Discard();
  storage_->FailWritesAfter(std::nullopt);
  ASSERT_EQ(session->handler->Save(0), NoError);
  storage_->FailCommit(true);
  EXPECT_FALSE(storage_->Commit());  // the host drops the write
  storage_->Discard();
  EXPECT_EQ(session->handler->SaveChanges(false), NoError);
  storage_->FailCommit(false);

  storage_->MutableCommitted(EStorageStream::Control).resize(10);
  auto damaged = Engine();
  damaged->handler->InsertSheets(0, 0, 1, nullptr);
  EXPECT_EQ(damaged->handler->Load(), base::InvalidArgument);
  int32_t sheets = -1;
  damaged->handler->GetSheetCount(1, &sheets);
  EXPECT_EQ(sheets, 0);
}

// Records that actions build join the stored journal only when there is a storage to keep them.
TEST_F(JournalReplayTest, BuiltRecordsJoinTheJournalOnlyWithAStorage) {
  TestEngine alone(true, 1);
  WriteJournalRecord(Memory(alone), SetFlagRecord{1, 1});
  EXPECT_EQ(Memory(alone).GetActionDataCount(), 0);

  auto session = Engine();
  WriteJournalRecord(Memory(*session), SetFlagRecord{1, 1});
  WriteJournalRecord(Memory(*session), ClearSelectionRecord{0, 3});
  ASSERT_EQ(Memory(*session).GetActionDataCount(), 2);
  CommitJournal(*session);
  const auto stored = Memory(*session).Storage().ReadStoredJournal();
  ASSERT_EQ(stored.size(), 2u);
  std::vector<uint8_t> bytes(static_cast<size_t>(stored[1]->GetSize()));
  stored[1]->CopyTo(bytes.data());
  EXPECT_EQ(bytes, EncodeJournalRecord(ClearSelectionRecord{0, 3}));
}

}  // namespace
}  // namespace sheet::data_handler::testing

// ---------------------------------------------------------------------------------------------
// Random editing sessions over a backing storage: actions done, undone and redone, background
// writer passes (a writer thread, and by hand) and full saves in between. At every checkpoint a
// fresh engine loads the storage and must show the last full save, and replaying the stored journal
// on it must give the session's document; undoing everything since the last full save must give
// that save back.

namespace sheet::data_handler::storage_session {
namespace {

using storage::CMemoryBackingStorage;
using testing::ActionDocument;
using testing::TestEngine;

std::string State(CDataHandler& h) { return testing::DocumentState(h, 8, 16); }

// Actions the journal replays: values, formulas, clearing, rows and blocks inserted and deleted,
// named attributes, sheet names and flags. Formulas read columns A and B only.
class SessionActions {
 public:
  SessionActions(CDataHandler& h, uint32_t seed) : h_(h), rng_(seed) {}

  ActionHolder Make(std::string& what) {
    ActionHolder a;
    const CellAddress cell{Pick(2), Pick(2), Pick(10)};
    const CellAddress formulaCell{Pick(2), 2 + Pick(3), Pick(10)};
    const CellRange range{0, Pick(4), Pick(8), 1 + Pick(2), 1 + Pick(3)};
    const std::u16string ref = std::u16string(1, static_cast<char16_t>(u'A' + Pick(2))) +
                               static_cast<char16_t>(u'1' + Pick(8));
    switch (Pick(12)) {
      case 0:
        what = "number";
        h_.SetNumber(0, &cell, Pick(100) / 4.0, &a);
        break;
      case 1:
        what = "integer";
        h_.SetInteger64(0, &cell, Pick(1000), &a);
        break;
      case 2:
        what = "text";
        h_.SetString(0, &cell, u"t" + ref, &a);
        break;
      case 3:
        what = "formula";
        h_.SetFormula(0, &formulaCell, Pick(2) ? u"=" + ref + u"+1" : u"=SUM(A1:" + ref + u")", &a);
        break;
      case 4:
        what = "clear";
        h_.ClearCells(0, range, &a);
        break;
      case 5:
        what = "insert rows";
        h_.InsertCells(0, 1, {0, 0, Pick(10), -1, 1 + Pick(2)}, &a);
        break;
      case 6:
        what = "insert block";
        h_.InsertCells(0, 1, range, &a);
        break;
      case 7:
        what = "delete rows";
        h_.DeleteCells(0, 1, {0, 0, Pick(10), -1, 1 + Pick(2)}, &a);
        break;
      case 8:
        what = "attribute";
        h_.AddRangeAttributeText(0, &range, u"Note", ref, &a);
        break;
      case 9:
        what = "remove attribute";
        h_.RemoveRangeAttribute(0, &range, u"Note", &a);
        break;
      case 10:
        what = "flag";
        h_.SetFlag(0, Pick(8), Pick(2) == 1, &a);
        break;
      default:
        what = "sheet name";
        h_.SetSheetName(0, 1, u"N" + ref, &a);
        break;
    }
    return a;
  }
  int32_t Pick(int32_t n) { return static_cast<int32_t>(rng_() % static_cast<uint32_t>(n)); }

 private:
  CDataHandler& h_;
  std::mt19937 rng_;
};

struct Done {
  ActionHolder action;
  std::string what;
  std::string before;
  std::string after;
};

class StorageSession {
 public:
  explicit StorageSession(uint32_t seed) : random_(h_, seed) {
    h_.GetMemoryHandler()->Storage().SetStorage(storage_);
    SaveInFull();
    // The background writer runs beside the worker; the steps below also pass by hand.
    h_.GetMemoryHandler()->StartWriterThread();
  }

  void SaveInFull() {
    ASSERT_EQ(h_.Save(0), base::NoError);
    ASSERT_TRUE(storage_->Commit());
    ASSERT_EQ(h_.SaveChanges(true), base::NoError);
    saved_ = State(h_);
    // Undo reaches back to the last full save only: the journal starts there.
    undo_.clear();
    redo_.clear();
  }

  void Step(int step) {
    const int32_t roll = random_.Pick(20);
    if (roll < 10 || (undo_.empty() && redo_.empty())) {
      RedoAll(step);  // every action built is done: the journal holds them all, in order
      Done done;
      done.before = State(h_);
      done.action = random_.Make(done.what);
      ASSERT_TRUE(done.action) << done.what;
      ASSERT_EQ(done.action->Do(), base::NoError) << done.what;
      done.after = State(h_);
      undo_.push_back(std::move(done));
    } else if (roll < 15 && !undo_.empty()) {
      Done done = std::move(undo_.back());
      undo_.pop_back();
      ASSERT_EQ(done.action->Undo(), base::NoError) << done.what;
      ASSERT_EQ(State(h_), done.before) << "undo of " << done.what << ", step " << step;
      redo_.push_back(std::move(done));
    } else if (roll < 17) {
      h_.GetMemoryHandler()->Storage().WriterPass();
    } else if (roll < 19) {
      Checkpoint(step);
    } else {
      RedoAll(step);
      SaveInFull();
    }
  }

  // A fresh engine shows the last full save; the stored journal replayed on it gives the session.
  void Checkpoint(int step) {
    RedoAll(step);
    h_.GetMemoryHandler()->Storage().WriterPass();
    TestEngine fresh(true, 0);
    fresh.handler->GetMemoryHandler()->Storage().SetStorage(storage_);
    ASSERT_EQ(fresh.handler->Load(), base::NoError);
    ASSERT_EQ(State(*fresh.handler), saved_) << "load at step " << step;
    std::string reason;
    ASSERT_EQ(fresh.handler->ReplayActionJournal(&reason), base::NoError) << reason;
    ASSERT_EQ(State(*fresh.handler), State(h_)) << "replay at step " << step;
  }

  void Finish() {
    Checkpoint(-1);
    while (!undo_.empty()) {
      Done done = std::move(undo_.back());
      undo_.pop_back();
      ASSERT_EQ(done.action->Undo(), base::NoError) << done.what;
      ASSERT_EQ(State(h_), done.before) << "final undo of " << done.what;
    }
    ASSERT_EQ(State(h_), saved_);
  }

 private:
  void RedoAll(int step) {
    while (!redo_.empty()) {
      Done done = std::move(redo_.back());
      redo_.pop_back();
      ASSERT_EQ(done.action->Do(), base::NoError) << done.what;
      ASSERT_EQ(State(h_), done.after) << "redo of " << done.what << ", step " << step;
      undo_.push_back(std::move(done));
    }
  }

  base::RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
  ActionDocument d_{true};
  CDataHandler& h_ = *d_.e.handler;
  SessionActions random_;
  std::vector<Done> undo_, redo_;
  std::string saved_;
};

TEST(StorageSessionTest, SaveLoadReplayAndUndoRoundTripRandomSessions) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    StorageSession session(seed);
    for (int step = 0; step < 120; ++step) {
      session.Step(step);
      if (::testing::Test::HasFatalFailure()) return;
    }
    session.Finish();
  }
}

}  // namespace
}  // namespace sheet::data_handler::storage_session
