/*
 * Round-trips stored records through in-memory buffers, then feeds them bodies whose counts claim
 * more than is there. Body turns a record into bytes and LoadInto reads bytes into a record, so a
 * test compares either the bytes with a body built by Ints or a second record's fields with the
 * first's. A load passes only when it answers 0, leaves the reader good and uses up the whole
 * body, so a wrong length fails like a wrong field.
 */
#include "storage/backing/storage_records.h"

#include <gtest/gtest.h>

#include <spanstream>
#include <sstream>
#include <string>

#include "storage/backing/record_stream.h"

namespace sheet::storage {
namespace {

std::string Body(const IStorageData& record) {
  std::stringbuf buffer;
  base::BinaryWriter writer(&buffer);
  EXPECT_EQ(record.Save(writer), 0);
  EXPECT_TRUE(writer.Good());
  return buffer.str();
}

// Loads `bytes` into a new record of `kind`; false when the body is refused.
bool LoadInto(IStorageData& record, std::string bytes) {
  std::spanbuf buffer(std::span<char>(bytes.data(), bytes.size()), std::ios_base::in);
  base::BinaryReader reader(&buffer);
  return record.Load(reader, static_cast<int32_t>(bytes.size())) == 0 && reader.Good() &&
         buffer.in_avail() == 0;
}

std::string Ints(std::initializer_list<int32_t> values) {
  std::stringbuf buffer;
  base::BinaryWriter writer(&buffer);
  for (int32_t v : values) writer.WriteInt32(v);
  return buffer.str();
}

TEST(StorageRecordsTest, FactoryMakesEveryKindAndNothingElse) {
  for (int32_t kind = 0; kind <= 12; ++kind) {
    base::RefPtr<IStorageData> record = CLoadHelper::Create(kind);
    ASSERT_TRUE(record) << kind;
    EXPECT_EQ(record->GetType(), kind);
    EXPECT_EQ(record->GetRefCount(), 1);
  }
  EXPECT_FALSE(CLoadHelper::Create(13));
  EXPECT_FALSE(CLoadHelper::Create(-1));
}

TEST(StorageRecordsTest, BodySizesAndRoundTrips) {
  CAreaSetRecord area;
  area.refCount = 3;
  area.id = 7;
  area.ranges = {{0, 1, 2, 3, 4}, {1, 0, 0, -1, 1}};
  // Three int32 fields (reference count, id, number of ranges) take 12 bytes and two ranges of
  // five int32 each take 40.
  EXPECT_EQ(Body(area).size(), 52u);
  CAreaSetRecord areaBack;
  ASSERT_TRUE(LoadInto(areaBack, Body(area)));
  EXPECT_EQ(areaBack.ranges, area.ranges);
  EXPECT_EQ(areaBack.refCount, 3);

  CActionRecord action;
  action.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // A 4-byte count and the nine bytes themselves, with no padding after them.
  EXPECT_EQ(Body(action).size(), 13u);
  CActionRecord actionBack;
  ASSERT_TRUE(LoadInto(actionBack, Body(action)));
  EXPECT_EQ(actionBack.bytes, action.bytes);

  CCellBlockLoader block({2, 16, 1000}, 4, 1000, int64_t{0x123456789});
  // Five int32 fields make 20 bytes and the 64-bit position 8. The position needs more than 32
  // bits, so a truncated one would not come back equal.
  EXPECT_EQ(Body(block).size(), 28u);
  CCellBlockLoader blockBack;
  ASSERT_TRUE(LoadInto(blockBack, Body(block)));
  EXPECT_EQ(blockBack.address, block.address);
  EXPECT_EQ(blockBack.position, block.position);

  CStringDataMapLoader map;
  map.entries = {{11, {}}, {12, {3, 4}}};
  // Entry 11 has no ids and is dropped, so the leading count is 1; then come hash 12, its id count
  // 2, and the ids.
  EXPECT_EQ(Body(map), Ints({1, 12, 2, 3, 4}));
}

TEST(StorageRecordsTest, RangeSetSpansAreOrderedOnLoad) {
  CRangeSetRecord set;
  set.id = 1;
  set.references = {CellReference({5, 2, true}, {0, 0, false}, 1, true)};
  const std::string body = Body(set);
  EXPECT_EQ(body.size(), 12u + 23u);
  CRangeSetRecord back;
  ASSERT_TRUE(LoadInto(back, body));
  ASSERT_EQ(back.references.size(), 1u);
  EXPECT_EQ(back.references[0].columns, (ReferenceSpan{2, 5, true}));
  EXPECT_TRUE(back.references[0].sheetAbsolute);
}

TEST(StorageRecordsTest, SheetRecordNameAndSizeCheck) {
  CSheetDataLoader sheet;
  sheet.index = 3;
  sheet.name = u"Q";
  sheet.rowPropertySizes = {4, 8};
  const std::string body = Body(sheet);
  // The name's length counts characters: one character takes two bytes and is padded to four. The
  // size count 2 is followed by its check value -2.
  EXPECT_EQ(body, Ints({0, 3, 1}) + std::string("Q\0\0\0", 4) + Ints({2, -2, 4, 8}));
  CSheetDataLoader back;
  ASSERT_TRUE(LoadInto(back, body));
  EXPECT_EQ(back.name, u"Q");
  EXPECT_EQ(back.rowPropertySizes, (std::vector<int32_t>{4, 8}));

  // A count whose check value does not match applies the name but no sizes.
  CSheetDataLoader bad;
  std::string damaged = Ints({0, 3, 1}) + std::string("Q\0\0\0", 4) + Ints({2, -3});
  // Loaded without LoadInto because the answer is not the point here: the test looks at the fields
  // the refused body leaves behind.
  std::spanbuf buffer(std::span<char>(damaged.data(), damaged.size()), std::ios_base::in);
  base::BinaryReader reader(&buffer);
  bad.Load(reader, static_cast<int32_t>(damaged.size()));
  EXPECT_EQ(bad.name, u"Q");
  EXPECT_FALSE(bad.sizesValid);
  EXPECT_TRUE(bad.rowPropertySizes.empty());

  CSheetDataLoader ignored;
  ASSERT_TRUE(LoadInto(ignored, Ints({-1})));
  EXPECT_TRUE(ignored.ignored);
}

TEST(StorageRecordsTest, CountsBeyondTheBodyAreRefusedWithoutAllocating) {
  struct Case {
    const char* what;
    int32_t kind;
    std::string body;
  };
  // The range set claims two references, 46 bytes, but brings 23; the action claims 1000 bytes and
  // brings 4; the formula stops after two of four fields. In the string map, 0x40000000 ids of 4
  // bytes make 2^32, which would wrap to 0 in a 32-bit size check.
  const Case cases[] = {
      {"area set", EStorageDataType::AreaSet, Ints({1, 1, 0x7FFFFFFF})},
      {"negative area count", EStorageDataType::AreaSet, Ints({1, 1, -1})},
      {"range set", EStorageDataType::RangeSet, Ints({1, 1, 2}) + std::string(23, '\0')},
      {"action", EStorageDataType::Action, Ints({1000, 1})},
      {"string map", EStorageDataType::StringDataMap, Ints({1, 5, 0x40000000})},
      {"sheet name", EStorageDataType::Sheet, Ints({0, 0, 0x7FFFFFFF})},
      {"short formula", EStorageDataType::Formula, Ints({1, 2})},
  };
  for (const Case& c : cases) {
    base::RefPtr<IStorageData> record = CLoadHelper::Create(c.kind);
    EXPECT_FALSE(LoadInto(*record, c.body)) << c.what;
  }
}

}  // namespace
}  // namespace sheet::storage
