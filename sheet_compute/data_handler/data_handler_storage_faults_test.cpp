// Storage faults as a host meets them: a read that fails for a while fails only the operation in
// progress, and no save reports success while a cell of the document is left out of it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/xovm.h"
#include "sheet/change_test_support.h"
#include "sheet/engine_test_support.h"
#include "storage/backing/memory_backing_storage.h"

namespace sheet::data_handler::testing {
namespace storage_faults {

using base::NoError;
using storage::CMemoryBackingStorage;

std::string StatusText(EErrorValue s) {
  return s == NoError ? "ok" : "status " + std::to_string(s);
}

class StorageFaultsTest : public ::testing::Test {
 protected:
  std::unique_ptr<TestEngine> Engine(const RefPtr<CMemoryBackingStorage>& storage) {
    auto engine = std::make_unique<TestEngine>(true, 0);
    Memory(*engine).Storage().SetStorage(storage);
    return engine;
  }
  static storage::CMemoryHandler& Memory(TestEngine& engine) {
    return *engine.handler->GetMemoryHandler();
  }
  // The host's save: a full write, the storage's commit, the engine's save; each answer.
  static std::string SaveInFull(TestEngine& engine, CMemoryBackingStorage& storage) {
    const EErrorValue written = engine.handler->Save(0);
    if (written != NoError) {
      storage.Discard();
      engine.handler->SaveChanges(false);
      return "write " + StatusText(written);
    }
    if (!storage.Commit()) return "commit refused";
    return "saved " + StatusText(engine.handler->SaveChanges(true));
  }
  std::unique_ptr<TestEngine> Reloaded(const RefPtr<CMemoryBackingStorage>& storage) {
    std::unique_ptr<TestEngine> engine = Engine(storage);
    EXPECT_EQ(engine->handler->Load(), NoError);
    return engine;
  }
  static std::string Number(TestEngine& engine, const CellAddress& cell) {
    double value = 0;
    const EErrorValue s = engine.handler->GetNumber(1, &cell, &value);
    return s == NoError ? std::to_string(value) : StatusText(s);
  }

  RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
};

// ------------------------------------------------------------------ a read that fails for a while

// D1202 = 1201 and A1 = 1 written in full and committed, then loaded into a new engine (its
// blocks not read yet). Reads come back one byte short while `during` runs, whole afterwards;
// the stored bytes are never damaged. Whatever failed, nothing is lost: D1202 reads 1201 once
// reads are whole, and keeps it through a save and a reload.
TEST_F(StorageFaultsTest, AReadThatFailsForAWhileLosesNothing) {
  const CellAddress kept{0, 3, 1201};
  struct Case {
    const char* name;
    // Runs with reads cut short; answers what the host saw.
    std::function<std::string(CMemoryBackingStorage& storage, TestEngine&)> during;
    std::string seen;
  };
  const std::string refused = StatusText(base::InvalidArgument);
  const std::vector<Case> cases = {
      {"a read", [&](CMemoryBackingStorage&, TestEngine& e) { return Number(e, kept); }, refused},
      {"a full write",
       [](CMemoryBackingStorage& storage, TestEngine& e) { return SaveInFull(e, storage); },
       "write " + refused},
      {"a storage switch",
       [](CMemoryBackingStorage& storage, TestEngine& e) {
         // Refused, and not switched: the next save still goes to the storage the document is in.
         auto other = base::MakeRef<CMemoryBackingStorage>();
         std::string out = StatusText(Memory(e).Storage().SetStorage(other));
         out += Memory(e).Storage().GetStorage().get() == &storage ? " kept" : " switched";
         return out;
       },
       refused + " kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage_ = base::MakeRef<CMemoryBackingStorage>();
    {
      std::unique_ptr<TestEngine> engine = Engine(storage_);
      engine->handler->InsertSheets(0, 0, 1, nullptr);
      engine->Number({0, 3, 1201}, 1201);
      engine->Number({0, 0, 0}, 1);
      ASSERT_EQ(SaveInFull(*engine, *storage_), "saved ok");
    }
    std::unique_ptr<TestEngine> loaded = Reloaded(storage_);
    storage_->ShortenReads(1);
    EXPECT_EQ(c.during(*storage_, *loaded), c.seen);
    storage_->ShortenReads(0);
    EXPECT_EQ(Number(*loaded, kept), "1201.000000");
    EXPECT_EQ(Number(*loaded, {0, 0, 0}), "1.000000");
    EXPECT_EQ(SaveInFull(*loaded, *storage_), "saved ok");
    EXPECT_EQ(Number(*Reloaded(storage_), kept), "1201.000000");
    // A switch once reads are whole takes every cell along.
    auto other = base::MakeRef<CMemoryBackingStorage>();
    std::unique_ptr<TestEngine> again = Reloaded(storage_);
    EXPECT_EQ(Memory(*again).Storage().SetStorage(other), NoError);
    EXPECT_EQ(SaveInFull(*again, *other), "saved ok");
    EXPECT_EQ(Number(*Reloaded(other), kept), "1201.000000");
  }
}

}  // namespace storage_faults
}  // namespace sheet::data_handler::testing
