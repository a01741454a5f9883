// Full writes as a host makes them, with the failures it meets: every sequence that reports
// success leaves a document that loads as the one saved, and one that cannot reports failure.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "sheet/engine_test_support.h"
#include "storage/memory_backing_storage.h"

namespace sheet::data_handler::testing {
namespace {

using base::InvalidArgument;
using base::NoError;
using storage::CMemoryBackingStorage;

class SaveTest : public ::testing::Test {
 protected:
  SaveTest() {
    engine_.handler->GetMemoryHandler()->Storage().SetStorage(storage_);
    for (int32_t row = 0; row < 40; ++row) {
      const CellAddress cell{0, 0, row};
      engine_.Text(cell, u"text " + std::u16string(1, static_cast<char16_t>(u'a' + row % 26)));
      engine_.Number({0, 1, row}, row * 1.5);
    }
    engine_.Formula(At("C1"), u"=SUM(B1:B40)");
    EXPECT_EQ(engine_.Show(At("C1")), "1170");
  }

  // What a fresh engine loads from the storage, or why it does not.
  std::string Loaded() {
    TestEngine fresh(true, 0);
    fresh.handler->GetMemoryHandler()->Storage().SetStorage(storage_);
    const EErrorValue status = fresh.handler->Load();
    if (status != NoError) return "load status " + std::to_string(status);
    return fresh.Show(At("A40")) + "|" + fresh.Show(At("B40")) + "|" + fresh.Show(At("C1"));
  }

  base::RefPtr<CMemoryBackingStorage> storage_ = base::MakeRef<CMemoryBackingStorage>();
  TestEngine engine_;
};

TEST_F(SaveTest, EverySaveReportedAsDoneLoads) {
  struct Case {
    const char* name;
    std::function<void(CDataHandler&, CMemoryBackingStorage&)> before;
  };
  const Case cases[] = {
      {"one full write", [](CDataHandler&, CMemoryBackingStorage&) {}},
      {"two full writes before the commit",
       [](CDataHandler& h, CMemoryBackingStorage&) { EXPECT_EQ(h.Save(0), NoError); }},
      {"a refused commit, then a full write again",
       [](CDataHandler& h, CMemoryBackingStorage& s) {
         EXPECT_EQ(h.Save(0), NoError);
         s.FailCommit(true);
         EXPECT_FALSE(s.Commit());
         s.FailCommit(false);
       }},
      {"a failed full write retried without a discard",
       [](CDataHandler& h, CMemoryBackingStorage& s) {
         s.FailWritesAfter(30);
         EXPECT_EQ(h.Save(0), InvalidArgument);
         s.FailWritesAfter(std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before(*engine_.handler, *storage_);
    ASSERT_EQ(engine_.handler->Save(0), NoError);
    ASSERT_TRUE(storage_->Commit());
    ASSERT_EQ(engine_.handler->SaveChanges(true), NoError);
    EXPECT_EQ(Loaded(), "text n|58.5|1170");
  }
}

// A commit after a full write that failed has no positions to take: it is refused, and the
// document stored before stays loadable, also once the engine loaded it and writes it again.
TEST_F(SaveTest, ACommitWithoutAFinishedFullWriteIsRefused) {
  ASSERT_EQ(engine_.handler->Save(0), NoError);
  ASSERT_TRUE(storage_->Commit());
  ASSERT_EQ(engine_.handler->SaveChanges(true), NoError);
  ASSERT_EQ(engine_.handler->Load(), NoError);
  storage_->FailWritesAfter(3);
  EXPECT_EQ(engine_.handler->Save(0), InvalidArgument);
  storage_->FailWritesAfter(std::nullopt);
  storage_->Discard();
  EXPECT_EQ(engine_.handler->SaveChanges(true), InvalidArgument);
  EXPECT_EQ(engine_.handler->SaveChanges(true), InvalidArgument);  // nothing written since
  ASSERT_EQ(engine_.handler->Save(0), NoError);
  ASSERT_TRUE(storage_->Commit());
  ASSERT_EQ(engine_.handler->SaveChanges(true), NoError);
  EXPECT_EQ(Loaded(), "text n|58.5|1170");
}

}  // namespace
}  // namespace sheet::data_handler::testing
