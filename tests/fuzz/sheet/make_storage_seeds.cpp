// make_storage_seeds: writes the seed corpus of sheet_storage_fuzz in the stored format of this
// build (the *_without_formula_sets seeds keep the earlier form, whose formula entries name no
// area set, and are not written here). Run it again whenever that format changes:
//
//   make_storage_seeds tests/fuzz/corpus/sheet_storage_fuzz
//
// Each document is built through a memory handler on a CMemoryBackingStorage and saved as the
// host saves (a full write, the storage's commit, the memory handler's save); the richer one then
// has journal records appended by a writer pass. The committed streams are written in the fuzz
// target's input form: per stream, in order, a 32-bit little-endian length and the bytes.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "storage/common/counting_heap.h"
#include "storage/backing/memory_backing_storage.h"
#include "storage/memory_handler.h"

namespace {

namespace storage = sheet::storage;
using sheet::base::MakeRef;
using sheet::base::RefPtr;
using storage::CellReference;
using storage::CMemoryHandler;

void FillSmall(CMemoryHandler& mh) {
  mh.InsertSheets(0, 1);
  mh.SetSheetName(0, u"Sheet1");
  mh.SetInteger({0, 0, 0}, 12, true);
  mh.SetNumber({0, 0, 1}, 2.5, storage::KindNumber, true);
  mh.SetNumber({0, 0, 2}, 45000.25, storage::KindDate4, true);
  mh.SetText({0, 1, 0}, u"price", true, true);
  mh.SetText({0, 1, 1}, u"price", true, true);  // shares the string
  mh.SetText({0, 1, 2}, u"total", true, true);
  mh.SetFormula({0, 0, 3}, u"=A1*A2");
  mh.SetNumber({0, 0, 3}, 30, storage::KindNumber, false);
  mh.AddAttributeToRanges({{0, 0, 0, 1, 3}}, u"CellFormat", u"0.00");
  const int32_t selection = mh.CreateSelection();
  mh.GetSelection(selection)->AddRange({0, 0, 0, 2, 4});
  mh.DefineRowProperty(0, 0, 0, 8);
  const int64_t height = 24;
  mh.SetRowProperty(0, {0, 0, 3}, &height);
}

void FillRich(CMemoryHandler& mh) {
  mh.InsertSheets(0, 3);
  mh.SetSheetName(0, u"Data");
  mh.SetSheetName(1, u"Summary");
  mh.SetSheetName(2, u"Notes");
  mh.SetDocumentFlag(0x4, true);
  // One cell block per column of a row band: several blocks.
  for (int32_t column = 0; column < 2; ++column)
    for (int32_t row = 0; row < 40; ++row)
      mh.SetNumber({0, column, row}, column * 100 + row + 0.5, storage::KindNumber, true);
  mh.SetInteger({0, 0, 40}, -1234567890123, true);
  for (uint32_t kind = storage::KindDate4; kind <= storage::KindDate7; ++kind)
    mh.SetNumber({0, 1, 40 + static_cast<int32_t>(kind)}, 45000.25 + kind, kind, true);
  mh.SetError({0, 0, 41}, sheet::base::ErrorDivZero);
  // Strings, some long enough to fill more than one string block, and holes after deletes.
  const char16_t* words[] = {u"north", u"south", u"east", u"west", u"centre", u"north"};
  for (int32_t i = 0; i < 6; ++i) mh.SetText({1, 0, i}, words[i], true, true);
  for (int32_t i = 0; i < 5; ++i)
    mh.SetText({2, 0, i}, std::u16string(1700, static_cast<char16_t>(u'a' + i)), true, true);
  mh.ClearValue({1, 0, 1}, true, nullptr);
  mh.ClearValue({1, 0, 3}, true, nullptr);
  mh.ClearValue({2, 0, 2}, true, nullptr);
  // Formulas, shared and with a cell set.
  mh.SetFormula({1, 1, 0}, u"=SUM([$0;$0:$3,$0])");
  mh.SetNumber({1, 1, 0}, 7, storage::KindNumber, false);
  mh.SetFormula({1, 1, 1}, u"=A1&\"x\"");
  mh.SetFormula({1, 1, 2}, u"=A1&\"x\"");
  // References, attributes with and without areas, binary attribute data.
  mh.AddAttribute({1, 1, 0}, CellReference({0, 0, false}, {3, 3, false}, 0, false));
  mh.AddAttribute({1, 1, 0}, CellReference({1, 1, false}, {3, 3, false}, 0, false));
  mh.AddAttributeToRanges({{0, 0, 0, 2, 2}, {0, 1, 10, 1, 30}}, u"CellFormat", u"0.00");
  mh.AddAttributeToRanges({{1, 0, 0, 1, 6}}, u"Font", u"bold");
  mh.AddAttributeToRanges({}, u"Title", u"Budget");
  mh.AddAttributeDataToRanges({{2, 0, 0, 1, 1}}, u"Blob", 3, "abc");
  // Selections with a hole at id 2.
  const int32_t first = mh.CreateSelection();
  const int32_t second = mh.CreateSelection();
  const int32_t third = mh.CreateSelection();
  mh.GetSelection(first)->AddRange({0, 1, 1, 2, 2});
  mh.GetSelection(first)->AddRange({0, 0, 20, 2, 5});
  mh.GetSelection(third)->AddRange({1, 0, 0, 1, 3});
  mh.GetSelection(third)->SetFlags(5);
  mh.Sets().Selections().ReleaseSelection(second);
  // Row properties, and a second kind (declared after the first) on sheet 1.
  mh.DefineRowProperty(0, 0, 0, 8);
  mh.DefineRowProperty(0, 1, 0, 8);
  mh.DefineRowProperty(0, 1, 1, 16);
  for (int32_t row : {0, 3, 39}) {
    const int64_t height = 20 + row;
    mh.SetRowProperty(0, {0, 0, row}, &height);
  }
  const int64_t wide[2] = {1, 2};
  mh.SetRowProperty(0, {1, 1, 2}, wide);
}

// Formulas whose cells spread over many blocks and sheets: each formula entry is stored with
// the area set of its cells, one of them scattered enough to be kept indexed.
void FillFormulaBlocks(CMemoryHandler& mh) {
  mh.InsertSheets(0, 2);
  mh.SetSheetName(0, u"Cells");
  mh.SetSheetName(1, u"More");
  for (int32_t column = 0; column < 12; ++column) {
    mh.SetNumber({0, column, 0}, column + 0.25, storage::KindNumber, true);
    mh.SetFormula({0, column, 1}, u"=A1*2");
    mh.SetText({0, column, 2}, column % 2 == 0 ? u"even" : u"odd", true, true);
  }
  for (int32_t i = 0; i < 40; ++i) mh.SetFormula({1, i % 5, i * 7}, u"=SUM([$0;$0:$3,$0])");
  mh.SetFormula({1, 9, 1200}, u"=A1*2");  // a second row band, another sheet
  mh.ClearValue({0, 4, 1}, true, nullptr);  // a hole in the first formula's cells
}

// Journal records appended after the save, as the background writer stores edits.
void AppendJournal(CMemoryHandler& mh) {
  for (int32_t type : {7, 9}) {
    RefPtr<storage::IActionData> record = mh.AddActionData(type);
    record->Append(5, "bytes");
    mh.KeepActionData(record);
  }
  mh.Storage().WriterPass();
}

bool WriteSeed(const std::string& path, const std::function<void(CMemoryHandler&)>& fill,
               const std::function<void(CMemoryHandler&)>& after) {
  storage::CountingHeap heap;
  auto backing = MakeRef<storage::CMemoryBackingStorage>();
  {
    auto mh = MakeRef<CMemoryHandler>();
    mh->Init(&heap, &heap);
    mh->Storage().SetStorage(backing);
    fill(*mh);
    mh->WriteContent(0);
    if (!backing->Commit()) return false;
    mh->Save(true);
    if (after) after(*mh);
  }
  std::ofstream out(path, std::ios::binary);
  for (int32_t stream = 0; stream < storage::kStorageStreamCount; ++stream) {
    const auto& bytes = backing->Committed(static_cast<storage::EStorageStream>(stream));
    const auto length = static_cast<uint32_t>(bytes.size());
    for (int k = 0; k < 4; ++k) out.put(static_cast<char>((length >> (8 * k)) & 0xFF));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(length));
  }
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-folder\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const bool written = WriteSeed(
                           folder + "/empty_document", [](CMemoryHandler&) {}, nullptr) &&
                       WriteSeed(folder + "/small", FillSmall, nullptr) &&
                       WriteSeed(folder + "/document", FillRich, AppendJournal) &&
                       WriteSeed(folder + "/formula_blocks", FillFormulaBlocks, nullptr);
  if (!written) std::fprintf(stderr, "make_storage_seeds: a seed could not be written\n");
  return written ? 0 : 1;
}
