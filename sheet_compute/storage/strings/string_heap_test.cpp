/*
 * Exercises the string heap through a CMemoryHandler: values go in through the heap itself or
 * through cell edits, and are checked by id, content, slot position and free-slot list. The small
 * tests pin down the hash, the sharing of ids and the layout of slots in 16000-byte blocks, where
 * positions and sizes can be worked out by hand. Two seeded random runs cover long sequences, one
 * against a map of live texts and their reference counts, the other by comparing two handlers that
 * choose free slots in different ways. Each Add takes a reference, so a value is freed only after
 * as many releases.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "storage/common/counting_heap.h"
#include "storage/backing/memory_backing_storage.h"
#include "storage/memory_handler.h"

namespace sheet::storage {
namespace {

class StringHeapTest : public ::testing::Test {
 protected:
  StringHeapTest() { mh_->Init(&heap_, &heap_); }
  // Declared before mh_ and so destroyed after it: the handler goes while the heap it was
  // initialised with still exists.
  CountingHeap heap_;
  RefPtr<CMemoryHandler> mh_ = base::MakeRef<CMemoryHandler>();
};

// The empty input skips the word loop and the tail, which leaves the seed and the final mixing: 1
// times 0x5bd1e995 is 0x5bd1e995, and folding in that value shifted right by 15 (0xb7a3) gives
// 0x5bd15e36.
TEST_F(StringHeapTest, HashIsMurmur2WithSeedOne) {
  // Reference values of 32-bit MurmurHash2 (seed 1).
  EXPECT_EQ(CStringHeap::StringHash("", 0), 0x5bd15e36u);
  const uint32_t a = CStringHeap::StringHash("abcd", 4);
  EXPECT_EQ(a, CStringHeap::StringHash("abcd", 4));
  EXPECT_NE(a, CStringHeap::StringHash("abce", 4));
}

// A text's hash worked out ahead (TextHash) interns it exactly as AddString and SetFormula do.
TEST_F(StringHeapTest, TextHashGivenAheadInternsTheSameString) {
  const std::u16string text = u"=SUM(A1:A9)*2";
  const uint32_t hash = CStringHeap::TextHash(text);
  EXPECT_EQ(hash, CStringHeap::StringHash(text.data(), text.size() * sizeof(char16_t)));
  const int32_t id = mh_->Strings().AddString(text);
  EXPECT_EQ(mh_->Strings().AddString(text, hash), id);
  EXPECT_EQ(mh_->Strings().FindStringId(text), id);

  const std::u16string other = u"=B1+1";
  const CellAddress a{0, 0, 0};
  const CellAddress b{0, 1, 0};
  mh_->Values().SetFormula(a, other, CStringHeap::TextHash(other));
  mh_->SetFormula(b, other);
  EXPECT_EQ(mh_->Values().FormulaIdOf(a), mh_->Values().FormulaIdOf(b));
  EXPECT_GT(mh_->Strings().FindStringId(other), 0);
}

TEST_F(StringHeapTest, InternReleaseAndReuseOfIdAndSlot) {
  const int32_t id = mh_->Strings().AddString(u"abc");
  // This takes a second reference on the same id, which is why the value survives the first
  // release below.
  EXPECT_EQ(mh_->Strings().AddString(u"abc"), id);
  EXPECT_EQ(mh_->Strings().ReadString(id), u"abc");
  // This value lies right behind "abc", so the freed slot cannot join the block's free rest. It
  // stays a separate 16-byte slot, which "def" then fits exactly.
  const int32_t other = mh_->Strings().AddString(u"xyz");
  const int32_t position = mh_->Strings().GetString(id)->Position();
  EXPECT_EQ(mh_->Strings().GetString(id)->SlotSize(), 16);

  mh_->Strings().ReleaseString(id);
  EXPECT_EQ(mh_->Strings().ReadString(id), u"abc");  // one holder left
  mh_->Strings().ReleaseString(id);
  EXPECT_EQ(mh_->Strings().ReadString(id), u"");
  EXPECT_EQ(mh_->Strings().FindStringId(u"abc"), -1);
  const auto slots = mh_->Strings().Slots().GetFreeSlots();
  EXPECT_TRUE(std::find(slots.begin(), slots.end(), std::make_pair(position, 16)) != slots.end());

  // The next new value takes the freed id and the freed slot (an exact fit).
  const int32_t again = mh_->Strings().AddString(u"def");
  EXPECT_EQ(again, id);
  EXPECT_EQ(mh_->Strings().GetString(again)->Position(), position);
  EXPECT_EQ(mh_->Strings().ReadString(other), u"xyz");
  mh_->Strings().ReleaseString(0);
  mh_->Strings().ReleaseString(999);  // ignored
}

TEST_F(StringHeapTest, TextAndBytesWithTheSameBytesDiffer) {
  const std::u16string text = u"ab";
  const int32_t t = mh_->Strings().AddString(text);
  const int32_t b = mh_->Strings().AddBytes(4, text.data());
  // Both hash the same four bytes and share a bucket; only the headers, 6 for the text and -4 for
  // the bytes, keep them apart. The two empty values below differ in the same way, with 2 and 0.
  EXPECT_NE(t, b);
  EXPECT_EQ(mh_->Strings().ReadString(b), u"");
  int32_t size = 0;
  EXPECT_FALSE(mh_->Strings().ReadBytes(t, &size, nullptr));
  char buffer[4] = {};
  ASSERT_TRUE(mh_->Strings().ReadBytes(b, &size, buffer));
  EXPECT_EQ(size, 4);
  EXPECT_EQ(std::memcmp(buffer, text.data(), 4), 0);
  EXPECT_EQ(mh_->Strings().FindBytesId(4, text.data()), b);
  const int32_t empty = mh_->Strings().AddBytes(0, nullptr);
  EXPECT_TRUE(mh_->Strings().ReadBytes(empty, &size, nullptr));
  EXPECT_EQ(size, 0);
  EXPECT_NE(empty, mh_->Strings().AddString(u""));
}

TEST_F(StringHeapTest, ExactBlockFillLeavesNoRemainder) {
  const std::u16string text(7997, u'q');  // 2 x 7998 + 4 = 16000 bytes
  const int32_t id = mh_->Strings().AddString(text);
  EXPECT_EQ(mh_->Strings().GetString(id)->SlotSize(), 16000);
  EXPECT_EQ(mh_->Strings().Slots().GetBlockCount(), 1);
  // Nothing of the block is left over, so no free slot is made and the list stays empty (-1).
  EXPECT_EQ(mh_->Strings().Slots().GetFreeSlotHead(), -1);
  EXPECT_EQ(mh_->Strings().ReadString(id), text);
}

TEST_F(StringHeapTest, FreeingBetweenTwoFreeNeighboursCoalesces) {
  const int32_t a = mh_->Strings().AddString(u"aaa");
  const int32_t b = mh_->Strings().AddString(u"bbb");
  const int32_t c = mh_->Strings().AddString(u"ccc");
  EXPECT_EQ(mh_->Strings().GetString(b)->Position(), 16);
  // The values take 0, 16 and 32, with the free rest at 48. Freeing a leaves {0, 16}, c joins the
  // rest as {32, 15968}, and b then merges with both: 16 + 16 + 15968 = 16000.
  mh_->Strings().ReleaseString(a);
  mh_->Strings().ReleaseString(c);  // joins the block's free rest
  mh_->Strings().ReleaseString(b);  // between two free neighbours
  EXPECT_EQ(mh_->Strings().Slots().GetFreeSlots(),
            (std::vector<std::pair<int32_t, int32_t>>{{0, 16000}}));
}

TEST_F(StringHeapTest, LongTextsAreStoredIntact) {
  // 10000 units take 20000 + 2 + 4 bytes, rounded up to 20008. That is more than a block, so the
  // value gets a run of two blocks with 11992 bytes left over.
  std::u16string text(10000, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(u'A' + i % 26);
  text[5000] = u'\0';  // embedded zero units survive too
  const int32_t small = mh_->Strings().AddString(u"before");
  const int32_t id = mh_->Strings().AddString(text);
  EXPECT_EQ(mh_->Strings().ReadString(id), text);
  EXPECT_EQ(mh_->Strings().AddString(text), id);
  EXPECT_EQ(mh_->Strings().ReadString(small), u"before");
  const int32_t after = mh_->Strings().AddString(u"after");
  EXPECT_EQ(mh_->Strings().ReadString(after), u"after");
  // Two Adds took two references. The freed 20008 bytes then join the 11992 behind them into one
  // slot of 32000, since the run is one block object.
  mh_->Strings().ReleaseString(id);
  mh_->Strings().ReleaseString(id);
  EXPECT_EQ(mh_->Strings().FindStringId(text), -1);
  // The long slot is free again and can be cut up for later values.
  for (int i = 0; i < 100; ++i)
    mh_->Strings().AddString(u"v" + std::u16string(1, u'0' + i % 10) + u"x" +
                             std::u16string(static_cast<size_t>(i), u'z'));
  EXPECT_EQ(mh_->Strings().ReadString(small), u"before");
}

TEST_F(StringHeapTest, RandomInternAndReleaseMatchesModel) {
  std::mt19937 rng(9);
  std::map<std::u16string, std::pair<int32_t, int>> live;  // text -> id, references
  for (int step = 0; step < 20000; ++step) {
    const int len = std::uniform_int_distribution<int>(0, 300)(rng);
    // Multiples of 40 are stretched to as much as 11200 units, past one block, while other lengths
    // stay short. The last digit has ten values, so texts also repeat.
    std::u16string text(static_cast<size_t>(len % 40 == 0 ? len * 40 : len), u'a');
    text += static_cast<char16_t>(u'0' + std::uniform_int_distribution<int>(0, 9)(rng));
    if (std::uniform_int_distribution<int>(0, 2)(rng) != 0 || live.empty()) {
      const int32_t id = mh_->Strings().AddString(text);
      auto [it, inserted] = live.try_emplace(text, id, 0);
      ASSERT_EQ(it->second.first, id);
      ++it->second.second;
    } else {
      auto it =
          std::next(live.begin(), std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng));
      mh_->Strings().ReleaseString(it->second.first);
      // At zero references the heap has freed the string, and a later Add of the same text may get
      // another id.
      if (--it->second.second == 0) live.erase(it);
    }
  }
  std::set<int32_t> ids;
  for (const auto& [text, entry] : live) {
    ASSERT_EQ(mh_->Strings().ReadString(entry.first), text);
    ASSERT_TRUE(ids.insert(entry.first).second);
  }
  // Free slots never overlap live strings.
  for (const auto& [pos, size] : mh_->Strings().Slots().GetFreeSlots())
    for (int32_t id : ids) {
      const auto s = mh_->Strings().GetString(id);
      ASSERT_TRUE(pos + size <= s->Position() || s->Position() + s->SlotSize() <= pos);
    }
}

// Two handlers run the same edits: one finds free slots by walking the free-slot list, the other
// through its index. Every slot chosen, the list after every step and every stored byte must be
// the same. Texts mix short repeats (exact fits and shared strings), splits, near-block and
// multi-block values; the run goes through writer passes, save and load, and a reset.
TEST(FreeSlotChoiceTest, IndexChoosesWhatTheWalkChooses) {
  CountingHeap heap;
  struct Side {
    RefPtr<CMemoryBackingStorage> storage = base::MakeRef<CMemoryBackingStorage>();
    RefPtr<CMemoryHandler> mh;
  };
  std::array<Side, 2> sides;  // [0]: the walk
  // Each call replaces the handlers but keeps the storages, which carry the content across a
  // reopening. The walk switch belongs to the handler's slots, so it is set again, before the
  // load.
  const auto open = [&](bool fromStorage) {
    for (size_t i = 0; i < sides.size(); ++i) {
      sides[i].mh = base::MakeRef<CMemoryHandler>();
      sides[i].mh->Init(&heap, &heap);
      sides[i].mh->Storage().SetStorage(sides[i].storage);
      sides[i].mh->Strings().Slots().SetFreeSlotWalk(i == 0);
      if (fromStorage) {
        ASSERT_EQ(sides[i].mh->Storage().InitFromStorage(), base::NoError);
      }
    }
  };
  const auto save = [&] {
    for (Side& side : sides) {
      side.mh->Storage().WriteContent();
      ASSERT_TRUE(side.storage->Commit());
      side.mh->Storage().Save(true);
    }
  };

  // One generator serves both sides: each edit is drawn once and then applied to both.
  std::mt19937 rng(27);
  const auto pick = [&](int low, int high) {
    return std::uniform_int_distribution(low, high)(rng);
  };
  const auto randomText = [&] {
    // 7997 units fill a 16000-byte block exactly (15994 + 2 + 4), while 7998 need 16008 and so a
    // run of two. 7985 units leave a remainder of 24 bytes.
    const int kind = pick(0, 99);
    const int length = kind < 50   ? pick(0, 10)
                       : kind < 85 ? pick(11, 600)
                       : kind < 96 ? pick(7985, 7997)
                                   : pick(7998, 17000);
    std::u16string text(static_cast<size_t>(length), u'a');
    // Short texts from three letters repeat; long ones rarely do.
    for (char16_t& c : text) c = static_cast<char16_t>(u'a' + pick(0, length <= 10 ? 2 : 25));
    return text;
  };

  open(false);
  for (int step = 0; step < 6000; ++step) {
    // There are 400 possible cells for 6000 steps, so edits keep overwriting earlier values.
    const CellAddress cell{0, pick(0, 3), pick(0, 99)};
    // 16 to 19 set an empty text, 15 turns a non-empty text into a formula, and the rest set plain
    // text.
    const int op = pick(0, 19);
    std::u16string text = op < 16 ? randomText() : u"";
    if (!text.empty() && op == 15) text.insert(0, u"=");
    for (Side& side : sides) {
      if (!text.empty() && text[0] == u'=')
        side.mh->SetFormula(cell, text);
      else
        side.mh->SetText(cell, text, false, true);
    }
    if (!text.empty() && text[0] != u'=') {
      const auto walked =
          sides[0].mh->Strings().GetString(sides[0].mh->Values().ReadRecord(cell).StringId());
      const auto indexed =
          sides[1].mh->Strings().GetString(sides[1].mh->Values().ReadRecord(cell).StringId());
      ASSERT_TRUE(walked && indexed);
      ASSERT_EQ(indexed->Position(), walked->Position()) << "step " << step;
    }
    // Compared in list order, because that order decides which of several equal slots is taken
    // next.
    ASSERT_EQ(sides[1].mh->Strings().Slots().GetFreeSlots(),
              sides[0].mh->Strings().Slots().GetFreeSlots())
        << "step " << step;

    if (step % 700 == 699) {
      const bool walkedPass = sides[0].mh->Storage().WriterPass();
      ASSERT_EQ(sides[1].mh->Storage().WriterPass(), walkedPass);
    }
    if (step % 2000 == 1999) {
      save();
      open(true);  // continue on the loaded heap
      ASSERT_EQ(sides[1].mh->Strings().Slots().GetFreeSlots(),
                sides[0].mh->Strings().Slots().GetFreeSlots());
    }
    // The reset follows the load at step 3999, so a loaded heap is emptied and filled again before
    // the save at 5999.
    if (step == 4500)
      for (Side& side : sides) side.mh->ResetStores();
  }
  // With a nearly empty list the two ways of choosing would hardly be put to the test.
  ASSERT_GT(sides[1].mh->Strings().Slots().GetFreeSlots().size(), 10u);
  save();
  for (int32_t stream = 0; stream < kStorageStreamCount; ++stream)
    EXPECT_EQ(sides[1].storage->Committed(static_cast<EStorageStream>(stream)),
              sides[0].storage->Committed(static_cast<EStorageStream>(stream)))
        << "stream " << stream;
}

}  // namespace
}  // namespace sheet::storage
