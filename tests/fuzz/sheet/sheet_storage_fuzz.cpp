// Fuzz target: loading a memory handler from the committed bytes of a backing storage (the
// control stream with its records, the journal, and the cell, row-property and string data).
//
// Input: the five streams in their order (control, journal, cells, row properties, strings),
// each as a 32-bit little-endian length and that many bytes; a length beyond the input takes
// what is left, and streams after the input's end are empty.
//
// A load either succeeds or is refused with XOVM, leaving the memory handler empty. A document
// that loads is read back through the memory handler, saved to another storage (refused with
// XOVM when a stored block cannot be read), and must load again as the same
// document (the journal records stay in the storage they came from); every block of the spreadsheet
// heap is freed once the handlers are gone.
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/xovm.h"
#include "fuzz_driver.h"
#include "storage/backing/memory_backing_storage.h"
#include "storage/common/counting_heap.h"
#include "storage/memory_handler.h"

namespace {

namespace storage = sheet::storage;
using sheet::base::MakeRef;
using sheet::base::RefPtr;
using storage::CellAddress;
using storage::EStorageStream;

// The part of each sheet that is read back: documents may be as large as the loader accepts.
constexpr int32_t kReadSheets = 8;
constexpr int32_t kReadColumns = 32;
constexpr int32_t kReadRows = 256;
constexpr int32_t kReadIds = 256;

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (const char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

void DescribeRanges(std::ostringstream& out, const storage::RangeList& ranges) {
  std::vector<storage::CellRange> sorted(ranges.begin(), ranges.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::tie(a.sheet, a.column, a.row, a.columnCount, a.rowCount) <
           std::tie(b.sheet, b.column, b.row, b.columnCount, b.rowCount);
  });
  for (const storage::CellRange& r : sorted)
    out << '{' << r.sheet << ',' << r.column << ',' << r.row << ',' << r.columnCount << ','
        << r.rowCount << '}';
}

// What a reader of the memory handler sees of the document's first cells and ids.
std::string Describe(storage::CMemoryHandler& mh) {
  std::ostringstream out;
  out.precision(17);
  out << "flags " << mh.TestDocumentFlag(0x1) << mh.TestDocumentFlag(0x4) << '\n';
  // Room for the largest row property; its first bytes are compared.
  static std::vector<unsigned char> property(std::size_t{1} << 17);
  constexpr std::ptrdiff_t kPropertyBytesCompared = 16;
  for (int32_t s = 0; s < std::min(mh.GetSheetCount(), kReadSheets); ++s) {
    const storage::SheetSize size = mh.GetSheetSize(s);
    out << "sheet " << s << ' ' << Narrow(mh.GetSheetName(s)) << ' ' << size.columns << 'x'
        << size.rows << '\n';
    for (int32_t row = 0; row < std::min(size.rows, kReadRows); ++row) {
      for (int32_t column = 0; column < std::min(size.columns, kReadColumns); ++column) {
        const CellAddress a{s, column, row};
        const storage::CellRecord r = mh.Values().ReadRecord(a);
        if (r.IsEmpty()) continue;
        out << column << ',' << row << " kind " << r.Kind() << " flags " << r.Flags();
        if (r.Kind() == storage::KindText) out << " text " << Narrow(mh.GetText(a));
        if (r.Kind() == storage::KindInteger) out << " int " << mh.GetInteger(a);
        if (r.Kind() >= storage::KindNumber) out << " num " << mh.GetNumber(a);
        if (mh.IsError(a)) out << " error " << static_cast<uint32_t>(mh.GetErrorCode(a));
        if (RefPtr<storage::IFormula> f = mh.GetFormula(a)) {
          out << " formula " << Narrow(f->GetText());
          if (RefPtr<storage::IAreaSet> cells = f->GetCells()) {
            out << " cells ";
            DescribeRanges(out, cells->GetRanges());
          }
        }
        if (RefPtr<storage::IRangeSet> set = mh.GetAttributes(a))
          out << " refs " << Narrow(set->GetText());
        out << '\n';
      }
      for (int32_t kind = 0; kind < 2; ++kind) {
        std::fill_n(property.begin(), kPropertyBytesCompared, 0);
        if (mh.GetRowProperty(0, {s, kind, row}, property.data()) != sheet::base::NoError ||
            std::all_of(property.begin(), property.begin() + kPropertyBytesCompared,
                        [](unsigned char b) { return b == 0; }))
          continue;
        out << "rowprop " << kind << ',' << row;
        for (std::ptrdiff_t k = 0; k < kPropertyBytesCompared; ++k) out << ' ' << int{property[k]};
        out << '\n';
      }
    }
  }
  for (int32_t i = 0; i < std::min(mh.Sets().Attributes().GetAttributeCount(), kReadIds); ++i) {
    RefPtr<storage::CAttributeData> a = mh.Sets().Attributes().GetAttributeRecord(i);
    if (!a) continue;
    RefPtr<storage::CAttributeValue> value = a->GetValue();
    out << "attribute " << Narrow(a->GetName()) << ' '
        << (value->IsText() ? Narrow(value->GetText())
                            : std::string(reinterpret_cast<const char*>(value->GetData()),
                                          static_cast<size_t>(value->GetDataSize())));
    if (RefPtr<storage::IAreaSet> area = a->GetAreaSet()) DescribeRanges(out, area->GetRanges());
    out << '\n';
  }
  for (int32_t id = 1; id <= std::min(mh.GetSelectionCount(), kReadIds); ++id) {
    RefPtr<storage::ISelectionData> selection = mh.GetSelection(id);
    if (!selection) continue;
    out << "selection " << id << " flags " << selection->GetFlags() << ' ';
    DescribeRanges(out, selection->GetRanges());
    out << '\n';
  }
  return out.str();
}

void FillStreams(const uint8_t* data, size_t size, storage::CMemoryBackingStorage& backing) {
  size_t at = 0;
  for (int32_t stream = 0; stream < storage::kStorageStreamCount && at < size; ++stream) {
    uint32_t length = 0;
    for (int k = 0; k < 4 && at < size; ++k) length |= uint32_t{data[at++]} << (8 * k);
    const size_t take = std::min<size_t>(length, size - at);
    backing.MutableCommitted(static_cast<EStorageStream>(stream))
        .assign(data + at, data + at + take);
    at += take;
  }
}

// Loads the committed state into a fresh handler: its description, or nothing when refused.
bool Load(storage::CountingHeap& heap, const RefPtr<storage::CMemoryBackingStorage>& backing,
          RefPtr<storage::CMemoryHandler>& mh) {
  mh = MakeRef<storage::CMemoryHandler>();
  mh->Init(&heap, &heap);
  mh->Storage().SetStorage(backing);
  bool contentLoaded = false;
  try {
    mh->Storage().InitFromStorage();
    contentLoaded = true;
    mh->Storage().ResetContent();
    std::vector<unsigned char> bytes;
    for (int32_t i = 0; i < mh->GetActionDataCount(); ++i) {
      RefPtr<storage::IActionData> record = mh->GetActionData(i);
      bytes.resize(static_cast<size_t>(record->GetSize()));
      record->CopyTo(bytes.data());
    }
    return true;
  } catch (const sheet::base::XOVM&) {
    FUZZ_CHECK(contentLoaded || mh->GetSheetCount() == 0, "a refused load left sheets behind");
    FUZZ_CHECK(mh->GetActionDataCount() == 0, "a refused load left journal records behind");
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  storage::CountingHeap heap;
  {
    auto backing = MakeRef<storage::CMemoryBackingStorage>();
    FillStreams(data, size, *backing);
    RefPtr<storage::CMemoryHandler> mh;
    if (Load(heap, backing, mh)) {
      // Blocks are read on first use: one that cannot be read fails its readers.
      std::string loaded;
      bool damaged = false;
      try {
        loaded = Describe(*mh);
      } catch (const sheet::base::XOVM&) {
        damaged = true;
      }
      // Saved again, the document loads as it was; a block that cannot be read goes along
      // damaged, so only a document that had one may hold one again.
      auto saved = MakeRef<storage::CMemoryBackingStorage>();
      mh->Storage().SetStorage(saved);
      bool written = true;
      try {
        mh->Storage().WriteContent();
      } catch (const sheet::base::XOVM&) {
        written = false;
      }
      FUZZ_CHECK(written, "a loaded document does not save to another storage");
      if (written) {
        FUZZ_CHECK(saved->Commit(), "saving a loaded document failed");
        mh->Storage().Save(true);
        RefPtr<storage::CMemoryHandler> again;
        FUZZ_CHECK(Load(heap, saved, again), "a saved document does not load");
        std::string reloaded;
        try {
          reloaded = Describe(*again);
        } catch (const sheet::base::XOVM&) {
          FUZZ_CHECK(damaged, "a saved document of readable blocks holds one that cannot be read");
        }
        FUZZ_CHECK(damaged || reloaded == loaded,
                   "a saved document loads as another:\n%s\nagain:\n%s", loaded.c_str(),
                   reloaded.c_str());
      }
    }
  }
  FUZZ_CHECK(heap.LiveBlocks() == 0, "the handlers left %zu heap blocks behind", heap.LiveBlocks());
  return 0;
}
