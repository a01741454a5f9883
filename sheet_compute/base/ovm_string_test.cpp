/*
 * Pins down the sharing, capacity and conversion rules of OVMString, and the COM-style interface
 * of its representation. Many checks compare Rep() pointers and reference counts, because sharing
 * does not show in the text itself. Expected capacities follow from lengths that include the
 * terminator, so a change to the minimum size or the growth factor has to be carried over to the
 * numbers here.
 */
#include "base/ovm_string.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/string_table.h"

namespace sheet::base {
namespace {

// Stands for an interface the representation does not implement; an id differing from those
// QueryInterface accepts is enough.
constexpr platform::IID kOtherIid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

TEST(OVMStringTest, EmptyConstructionsShareOneRepresentation) {
  const OVMString a;
  // The static empty representation has its own reference and perhaps other holders, so the test
  // compares with a starting count instead of a fixed one.
  const std::uint32_t before = a.Rep()->RefCount();
  const OVMString b(static_cast<const char16_t*>(nullptr));
  const OVMString c(u"");
  const OVMString d = OVMString::FromWString(u"");
  const OVMString e = OVMString::FromUtf8("");
  const OVMString f = OVMString::FromChars(u"abc", 0);
  for (const OVMString* s : {&b, &c, &d, &e, &f}) {
    EXPECT_EQ(s->Rep(), a.Rep());
    EXPECT_TRUE(s->IsEmpty());
  }
  EXPECT_EQ(a.Rep()->RefCount(), before + 5);
  // The shared empty representation is created with 9 units, not with the minimum of 8.
  EXPECT_EQ(a.Capacity(), 9u);
}

TEST(OVMStringTest, CapacityRules) {
  const OVMString three(u"abc");
  EXPECT_EQ(three.Capacity(), 8u);
  EXPECT_EQ(three.Rep()->length, 4u);
  const OVMString ten(u"0123456789");
  EXPECT_EQ(ten.Capacity(), 11u);

  OVMString seven(u"1234567");  // length 8, capacity 8
  ASSERT_EQ(seven.Capacity(), 8u);
  // 8 + 5 = 13 units exceed the capacity of 8, so the new capacity is 13 * 3 / 2 = 19.
  seven.AppendChars(u"abcde");
  EXPECT_EQ(seven.Rep()->length, 13u);
  EXPECT_EQ(seven.Capacity(), 19u);
  EXPECT_EQ(seven.View(), u"1234567abcde");
}

TEST(OVMStringTest, CopyOnWriteLeavesOtherHolderUnchanged) {
  OVMString a(u"shared");
  OVMString b = a;
  EXPECT_EQ(a.Rep(), b.Rep());
  EXPECT_EQ(a.Rep()->RefCount(), 2u);
  // The count of 2 forces a copy although the eight units would fit; releasing the old
  // representation brings its count back to 1.
  b.AppendChar(u'!');
  EXPECT_NE(a.Rep(), b.Rep());
  EXPECT_EQ(a.View(), u"shared");
  EXPECT_EQ(b.View(), u"shared!");
  EXPECT_EQ(a.Rep()->RefCount(), 1u);
}

TEST(OVMStringTest, AppendToItselfAndGrowthKeepsText) {
  OVMString s(u"ab");
  s.AppendString(s);
  EXPECT_EQ(s.View(), u"abab");
  // The source pointer lies in the text's own buffer. 5 + 4 = 9 units exceed capacity 8, so the
  // buffer is replaced during the call and the old one must outlive the copy.
  s.AppendChars(s.c_str());
  EXPECT_EQ(s.View(), u"abababab");
  // One unit at a time crosses several growth steps: the capacity goes 13, 21, 33, 51, 78, 118.
  for (int i = 0; i < 100; ++i) s.AppendChar(u'x');
  EXPECT_EQ(s.Length(), 108u);
  EXPECT_GE(s.Capacity(), s.Rep()->length);
}

TEST(OVMStringTest, FromCharsRules) {
  EXPECT_THROW(OVMString::FromChars(u"abc", -1), xmsg);
  try {
    OVMString::FromChars(u"abc", -1);
  } catch (const xmsg& e) {
    EXPECT_STREQ(e.what(), "OVM::String size too big");
  }
  const char16_t embedded[] = {u'a', u'b', 0, u'c'};
  // The count would allow all four units, but the zero at index 2 ends the text.
  EXPECT_EQ(OVMString::FromChars(embedded, 4).View(), u"ab");
  EXPECT_TRUE(OVMString::FromChars(nullptr, 3).IsEmpty());
}

TEST(OVMStringTest, MidTable) {
  const OVMString s(u"hello");
  struct Case {
    std::uint32_t start, count;
    std::u16string_view want;
  };
  // Covers a plain range, a count past the end, a start exactly at the end, a start beyond it and
  // a zero count.
  for (const Case& c : {Case{0, 2, u"he"}, Case{3, 100, u"lo"}, Case{5, 1, u""}, Case{9, 1, u""},
                        Case{1, 0, u""}}) {
    EXPECT_EQ(s.Mid(c.start, c.count).View(), c.want) << c.start << "," << c.count;
  }
}

TEST(OVMStringTest, Utf8RoundTripWithSurrogatePairs) {
  const std::string utf8 = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, e-acute, U+1F600, z
  const OVMString s = OVMString::FromUtf8(utf8);
  // One unit each for a, e-acute and z, and two for the emoji.
  EXPECT_EQ(s.Length(), 5u);  // the emoji takes two UTF-16 units
  EXPECT_EQ(s[2], 0xD83D);
  EXPECT_EQ(s[3], 0xDE00);
  EXPECT_EQ(s.ToUtf8(), utf8);
  const char16_t lone[] = {u'x', 0xDC00, 0};
  // A low surrogate without its partner is written as three bytes of its own, while a high
  // surrogate at the very end, tested next, produces nothing.
  EXPECT_EQ(OVMString(lone).ToUtf8(), "x\xED\xB0\x80");
  const char16_t trailing_high[] = {u'x', 0xD83D, 0};
  EXPECT_EQ(OVMString(trailing_high).ToUtf8(), "x");
  // Long texts go through the heap buffer.
  const std::u16string wide(86, 0x20AC);
  // U+20AC takes three bytes in UTF-8, so 86 units become 258 bytes.
  EXPECT_EQ(OVMString::FromWString(wide).ToUtf8().size(), 86u * 3);
}

TEST(OVMStringTest, AnsiUsesWindows1252) {
  EXPECT_EQ(OVMString::FromAnsi("\x80 \xE9").View(), u"\u20AC \u00E9");
}

TEST(OVMStringTest, BufferOperations) {
  OVMString s(u"old text");
  // The text is unshared and has room, so the same buffer is reused. GetBuffer puts a zero at
  // index 3, which is where SyncLength stops after the three writes.
  char16_t* buf = s.GetBuffer(3);
  buf[0] = u'n';
  buf[1] = u'e';
  buf[2] = u'w';
  s.SyncLength();
  EXPECT_EQ(s.View(), u"new");

  OVMString shared(u"abc");
  OVMString other = shared;
  // The representation is shared and its capacity of 8 is below the 21 needed, so `shared` gets a
  // new one and `other` keeps the old.
  char16_t* fresh = shared.GetBuffer(20);
  EXPECT_GE(shared.Capacity(), 21u);
  fresh[0] = u'z';
  shared.SyncLength();
  EXPECT_EQ(shared.View(), u"z");
  EXPECT_EQ(other.View(), u"abc");

  OVMString full;
  char16_t* all = full.AllocBuffer(8);
  for (int i = 0; i < 8; ++i) all[i] = u'q';
  full.SyncLength();  // no zero within capacity: the last unit becomes the terminator
  EXPECT_EQ(full.View(), u"qqqqqqq");

  OVMString r(u"abc");
  r.Reserve(40);
  // Reserve takes the size exactly, without the growth by half that an append adds.
  EXPECT_EQ(r.Capacity(), 40u);
  EXPECT_EQ(r.View(), u"abc");
}

TEST(OVMStringTest, LoadResource) {
  platform::StringTableModule module;
  module.Add(57346, u"Module text");
  module.Add(7, u"");
  EXPECT_EQ(OVMString::LoadResource(&module, 57346).View(), u"Module text");
  EXPECT_TRUE(OVMString::LoadResource(&module, 0).IsEmpty());
  EXPECT_TRUE(OVMString::LoadResource(&module, 7).IsEmpty());
  EXPECT_TRUE(OVMString::LoadResource(&module, 8).IsEmpty());
  EXPECT_TRUE(OVMString::LoadResource(nullptr, 57346).IsEmpty());
}

TEST(OVMStringTest, ComInterfaceOfTheRepresentation) {
  const OVMString empty;
  // Must start as null, because GetBSTR frees whatever the variable holds before it stores the new
  // string.
  platform::BSTR b = nullptr;
  EXPECT_EQ(empty.Rep()->GetBSTR(&b), platform::S_OK);
  EXPECT_EQ(b, nullptr);
  platform::ScopedVariant v;
  empty.Rep()->ToVariant(v.get());
  EXPECT_EQ(v->vt, platform::VT_BSTR);
  EXPECT_EQ(v->bstrVal, nullptr);

  const OVMString s(u"text");
  s.Rep()->GetBSTR(&b);
  EXPECT_EQ(platform::BstrView(b), u"text");
  // GetBSTR hands out a copy that belongs to the caller.
  platform::SysFreeString(b);

  platform::VARIANT_BOOL equal = 0;
  s.Rep()->IsEqual(s.Rep(), &equal);
  EXPECT_EQ(equal, platform::VARIANT_TRUE);
  const OVMString same(u"text");
  // `same` has a representation of its own, so this compares units, while the call above succeeds
  // on the pointer alone.
  s.Rep()->IsEqual(same.Rep(), &equal);
  EXPECT_EQ(equal, platform::VARIANT_TRUE);

  void* out = nullptr;
  EXPECT_EQ(s.Rep()->QueryInterface(IID_IOVMString, &out), platform::S_OK);
  EXPECT_EQ(s.Rep()->RefCount(), 2u);
  // Returns the reference taken by QueryInterface; without this the representation would never be
  // freed.
  static_cast<IOVMString*>(out)->Release();
  EXPECT_EQ(s.Rep()->QueryInterface(kOtherIid, &out), platform::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  OVMString mine(u"abc");
  mine.Reserve(16);
  // A null BSTR has length 0, so it empties the text. This works in place because `mine` is the
  // only holder; the copy made below raises the count to 2 and the same call is refused.
  EXPECT_EQ(mine.Rep()->SetFromBSTR(nullptr), platform::S_OK);
  EXPECT_TRUE(mine.IsEmpty());
  OVMString copy = mine;
  EXPECT_EQ(mine.Rep()->SetFromBSTR(nullptr), platform::E_FAIL);  // shared
}

TEST(OVMStringTest, CopiesOnManyThreads) {
  const OVMString text(u"shared between threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&text] {
      for (int i = 0; i < 10000; ++i) {
        OVMString copy = text;
        // Every hundredth copy is also changed, so copying on write runs while other threads take
        // and drop references.
        if (i % 100 == 0) copy.AppendChar(u'x');
      }
    });
  }
  for (auto& t : threads) t.join();
  // The count returns to 1 only if no increment or decrement was lost.
  EXPECT_EQ(text.Rep()->RefCount(), 1u);
}

}  // namespace
}  // namespace sheet::base
