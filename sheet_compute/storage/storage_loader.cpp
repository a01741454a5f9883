// CStorageLoader: a load of the content or of the journal from a backing storage.
//
// Every record is read and checked (ids, counts, lengths and positions against what the store
// holds) and the content is rebuilt through the memory handler's own operations: ids are
// renumbered and every reference count comes from the holders actually loaded.
#include <algorithm>
#include <cstring>

#include "storage/content_io.h"

namespace sheet::storage {
namespace {

// Reads the entry at `position` when its length passes `lengthOk`.
template <class LengthOk>
bool ReadEntry(IBackingStorage& storage, EStorageStream stream, int64_t position,
               LengthOk&& lengthOk, std::vector<unsigned char>& out) {
  // An entry is a four-byte length followed by that many bytes. Comparing with total - 4 rather
  // than adding to position avoids overflow and also refuses a stream shorter than four bytes.
  // With a total of 20 and a position of 8, lengths up to 8 pass.
  const int64_t total = storage.GetSize(stream);
  if (position < 0 || position > total - 4) return false;
  int32_t length = 0;
  if (storage.Read(stream, position, &length, 4) != 4) return false;
  // The length is checked before the buffer is sized, so a damaged length cannot cause a huge
  // allocation.
  if (length < 0 || length > total - position - 4 || !lengthOk(length)) return false;
  out.assign(static_cast<size_t>(length), 0);
  // An empty entry succeeds without a second read. After a short read the result is false although
  // out has already been resized, so callers must test the result before using the bytes.
  return length == 0 || storage.Read(stream, position + 4, out.data(), length) == length;
}
template <class Map, class Record>
void PutUnique(Map& map, int32_t id, Record record) {
  // Ids must be positive because references elsewhere in the load use 0 for "none". A failed
  // emplace means the id is already taken, and a second record under it is refused rather than
  // replacing the first.
  if (id <= 0 || !map.emplace(id, std::move(record)).second)
    Refuse(u"Stored record id invalid or repeated");
}

bool RangeValid(const CellRange& r) {
  const auto countOk = [](int32_t first, int32_t count, int32_t limit) {
    // A count of -1 passes as a special value; any other count must stay inside the limit. With a
    // limit of 100 and a first index of 90, counts 1 to 10 pass. Testing first beforehand keeps
    // limit - first positive.
    return first >= 0 && first < limit && (count == -1 || (count >= 1 && count <= limit - first));
  };
  return r.sheet >= 0 && r.sheet < kMaxSheets && countOk(r.column, r.columnCount, kColumnLimit) &&
         countOk(r.row, r.rowCount, kRowLimit);
}

}  // namespace

// Sorts the records by type into the member lists and maps, so the later steps can run in the
// order they need, whatever order the stream had. Both the content and the journal load use it,
// and each then refuses the types that do not belong to it. The casts rely on GetType naming the
// record's concrete class.
void CStorageLoader::Classify(const RecordStream& stream) {
  using T = EStorageDataType;
  for (const RefPtr<IStorageData>& record : stream.records) {
    IStorageData* r = record.get();
    switch (r->GetType()) {
      case T::CellBlock:
        cellBlocks_.emplace_back(static_cast<CCellBlockLoader*>(r));
        break;
      case T::RowPropBlock:
        rowPropBlocks_.emplace_back(static_cast<CRowPropBlockLoader*>(r));
        break;
      case T::Sheet:
        sheets_.emplace_back(static_cast<CSheetDataLoader*>(r));
        break;
      case T::StringBlock:
        stringBlockRecords_.emplace_back(static_cast<CStringBlockLoader*>(r));
        break;
      case T::Formula: {
        RefPtr<CFormulaRecord> f(static_cast<CFormulaRecord*>(r));
        PutUnique(formulas_, f->id, f);
        break;
      }
      case T::RangeSet: {
        RefPtr<CRangeSetRecord> s(static_cast<CRangeSetRecord*>(r));
        PutUnique(rangeSets_, s->id, s);
        break;
      }
      case T::AreaSet: {
        RefPtr<CAreaSetRecord> s(static_cast<CAreaSetRecord*>(r));
        // Ranges are checked here once, which is why ApplyAttributes and ApplySelections can pass
        // them on without checking again.
        for (const CellRange& range : s->ranges)
          if (!RangeValid(range)) Refuse(u"Stored area set out of bounds");
        PutUnique(areaSets_, s->id, s);
        break;
      }
      case T::String: {
        RefPtr<CStringRecord> s(static_cast<CStringRecord*>(r));
        PutUnique(stringRecords_, s->id, s);
        break;
      }
      case T::Selection: {
        RefPtr<CSelectionRecord> s(static_cast<CSelectionRecord*>(r));
        // ApplySelections creates every id from 1 up to the highest stored one, so this limit also
        // bounds that loop.
        if (s->id > kMaxSelectionId) Refuse(u"Stored selection id out of bounds");
        PutUnique(selections_, s->id, s);
        break;
      }
      case T::Attribute:
        attributes_.emplace_back(static_cast<CAttributeRecord*>(r));
        break;
      case T::StringDataMap:
        stringMaps_.emplace_back(static_cast<CStringDataMapLoader*>(r));
        break;
      case T::Action:
        actions_.emplace_back(static_cast<CActionRecord*>(r));
        break;
      case T::StringFreeList:
        break;  // the heap is rebuilt, with its own free list
    }
  }
}

// Reads the bytes of one string block record. The number names the first block covered and the
// entry may span several, so the room is counted from that number to the end of the permitted
// numbers: a record two below the maximum may hold at most two blocks.
std::vector<unsigned char> CStorageLoader::ReadStringBlock(const CStringBlockLoader& record) {
  const int32_t number = record.number;
  if (number < 0 || number >= kMaxStringBlocks) Refuse(u"Failed to load string block");
  const int64_t room = int64_t{kMaxStringBlocks - number} * kStringBlockSize;
  std::vector<unsigned char> bytes;
  const bool read = ReadEntry(
      storage_, EStorageStream::Strings, record.position,
      [&](int32_t n) { return n > 0 && n % kStringBlockSize == 0 && n <= room; }, bytes);
  if (!read) Refuse(u"Failed to load string block");
  return bytes;
}

void CStorageLoader::ReadStringBlocks() {
  for (const RefPtr<CStringBlockLoader>& record : stringBlockRecords_) {
    const int32_t number = record->number;
    std::vector<unsigned char> bytes = ReadStringBlock(*record);
    const int32_t count = static_cast<int32_t>(bytes.size() / kStringBlockSize);
    // No two blocks may cover the same number.
    auto next = stringBlocks_.lower_bound(number);
    // lower_bound finds the first loaded entry at or after this number, so it catches an equal
    // number too. A new entry at 4 with three blocks covers 4 to 6 and collides with one starting
    // at 6, since 6 < 7. The sum cannot overflow because ReadStringBlock has bounded the count.
    if (next != stringBlocks_.end() && next->first < number + count)
      Refuse(u"Failed to load string block");
    if (next != stringBlocks_.begin()) {
      const auto& [first, prior] = *std::prev(next);
      // The entry before may reach into this one. If it starts at 2 with three blocks it ends
      // before 5, so a new entry at 4 is refused and one at 5 is accepted.
      if (first + static_cast<int64_t>(prior.size() / kStringBlockSize) > number)
        Refuse(u"Failed to load string block");
    }
    stringBlocks_.emplace(number, std::move(bytes));
  }
}

// Copies each stored string out of the blocks into strings_ under its stored id. ReadStringBlocks
// must have run first, and nothing is added to the memory handler yet.
void CStorageLoader::ReadStrings() {
  for (const auto& [id, record] : stringRecords_) {
    const int32_t position = record->position;
    const int32_t slot = record->slotSize;
    // A slot of at least 8 bytes guarantees that the four-byte header read below lies inside it
    // once the slot is known to be inside the block.
    if (position < 0 || position % 8 != 0 || slot < 8 || slot % 8 != 0)
      Refuse(u"Stored string slot invalid");
    const int32_t number = position / kStringBlockSize;
    // upper_bound followed by one step back gives the last entry starting at or before the number.
    // With entries at 0 and 4, number 5 resolves to 4. The step back is valid because the begin
    // case is refused first.
    auto found = stringBlocks_.upper_bound(number);
    if (found == stringBlocks_.begin()) Refuse(u"Stored string outside the string blocks");
    --found;
    const std::vector<unsigned char>& block = found->second;
    const int64_t offset = int64_t{position} - int64_t{found->first} * kStringBlockSize;
    // The found entry may end before this position, as when the string lies in a gap between
    // entries, so the whole slot must fit in it.
    if (offset < 0 || offset + slot > static_cast<int64_t>(block.size()))
      Refuse(u"Stored string outside the string blocks");
    const unsigned char* p = block.data() + offset;
    int32_t header = 0;
    std::memcpy(&header, p, 4);
    StoredValue value;
    // The sign of the header tells the kind. A positive header is a text whose byte length is the
    // header less 2; zero or a negative header is raw bytes with the length negated. Header 8
    // gives 6 bytes, or three characters, and header -5 gives five raw bytes. Working in 64 bits
    // keeps the negation of the smallest int32 from overflowing.
    value.isText = header > 0;
    const int64_t length = value.isText ? int64_t{header} - 2 : -int64_t{header};
    // Header 1 yields length -1 and header 9 an odd length of 7, and both are refused. The slot
    // must hold the header, the data and, for a text, the two extra bytes its header counts:
    // header 8 needs 4 + 6 + 2 = 12 bytes, so a slot of 16 passes and one of 8 does not.
    if (length < 0 || (value.isText && length % 2 != 0) ||
        4 + length + (value.isText ? 2 : 0) > slot)
      Refuse(u"Stored string slot invalid");
    if (value.isText) {
      value.text.resize(static_cast<size_t>(length / 2));
      if (length > 0) std::memcpy(value.text.data(), p + 4, static_cast<size_t>(length));
    } else {
      value.bytes.assign(p + 4, p + 4 + length);
    }
    strings_.emplace(id, std::move(value));
  }
}

const StoredValue& CStorageLoader::Value(int32_t id) const {
  auto found = strings_.find(id);
  // The dereference after this line relies on Refuse not returning. The other lookups in this
  // class depend on the same thing.
  if (found == strings_.end()) Refuse(u"Stored string id not found");
  return found->second;
}

// Used for formula texts and attribute names, which must be text; a byte value under such an id is
// refused instead of being reinterpreted.
const std::u16string& CStorageLoader::Text(int32_t id) const {
  const StoredValue& value = Value(id);
  if (!value.isText) Refuse(u"Stored string is not a text");
  return value.text;
}

// Adds the value to the memory handler's own string heap and returns the id given there. Stored
// ids are valid only for lookups in the loader's maps and must not be written into cells.
int32_t CStorageLoader::Intern(const StoredValue& value) {
  return value.isText
             ? mh_.Strings().AddString(value.text)
             : mh_.Strings().AddBytes(static_cast<int32_t>(value.bytes.size()), value.bytes.data());
}

// Callers deal with id 0 themselves before calling, because 0 has no entry in the map and would be
// refused.
const RangeList& CStorageLoader::AreaSetRanges(int32_t id) const {
  auto found = areaSets_.find(id);
  if (found == areaSets_.end()) Refuse(u"Stored area set id not found");
  return found->second->ranges;
}

// Must run before the blocks are applied: ApplyCellBlock checks against the sheet count and
// ApplyRowPropBlock against the property sizes that are set up here.
void CStorageLoader::ApplySheets() {
  for (const RefPtr<CSheetDataLoader>& sheet : sheets_) {
    if (sheet->ignored) continue;
    if (sheet->index < 0 || sheet->index >= kMaxSheets) Refuse(u"Stored sheet index out of bounds");
    mh_.CellStore().EnsureSheet(sheet->index);
    mh_.SetSheetName(sheet->index, sheet->name);
    // Without valid sizes the sheet still exists and has its name, but no row property is defined
    // for it from this record.
    if (!sheet->sizesValid) continue;
    for (size_t kind = 0; kind < sheet->rowPropertySizes.size(); ++kind) {
      const int32_t size = sheet->rowPropertySizes[kind];
      // The kind is its index in the list and later travels in the column field of an address,
      // hence the column limit. A size of 0 leaves that kind undefined while the kinds after it
      // keep their numbers.
      if (size < 0 || size > kMaxRowPropertySize || kind >= static_cast<size_t>(kColumnLimit))
        Refuse(u"Stored row-property size out of bounds");
      if (size > 0) mh_.DefineRowProperty(0, sheet->index, static_cast<int32_t>(kind), size);
    }
  }
}

void CStorageLoader::ApplyCellBlock(const CCellBlockLoader& record) {
  const CellAddress& at = record.address;
  // The lower bounds come first so that the subtractions from the limits cannot overflow. The
  // product is taken in 64 bits and caps the memory one block can ask for.
  if (at.sheet < 0 || at.sheet >= mh_.CellStore().GetSheetCount() || at.column < 0 || at.row < 0 ||
      record.columns < 1 || record.rows < 1 || record.columns > kColumnLimit - at.column ||
      record.rows > kRowLimit - at.row || int64_t{record.columns} * record.rows > kMaxBlockCells)
    Refuse(u"Stored cell block out of bounds");
  const int64_t size = int64_t{record.columns} * record.rows * 16;
  std::vector<unsigned char> bytes;
  // The entry must have exactly the computed size, since the cell offsets below are not checked
  // one by one.
  if (!ReadEntry(
          storage_, EStorageStream::Cells, record.position, [size](int32_t n) { return n == size; },
          bytes))
    Refuse(u"Failed to load cell block into memory");
  for (int32_t r = 0; r < record.rows; ++r) {
    for (int32_t c = 0; c < record.columns; ++c) {
      // Cells are stored row by row, 16 bytes each. With three columns, row 2 and column 1 is cell
      // 2 * 3 + 1 = 7, at byte 112.
      const CellRecord stored = LoadRecord(bytes.data() + (int64_t{r} * record.columns + c) * 16);
      if (stored.IsEmpty()) continue;
      if (stored.Kind() > KindDate7) Refuse(u"Stored cell has an unknown value kind");
      const CellAddress address{at.sheet, at.column + c, at.row + r};
      // Ids are looked up through stored and replaced in the copy, so a new id is not mistaken for
      // a stored one.
      CellRecord cell = stored;
      // A text cell with payload 0 refers to no string and keeps that payload.
      if (stored.Kind() == KindText && stored.payload != 0) {
        if (stored.payload > INT32_MAX) Refuse(u"Stored string id not found");
        cell.SetStringId(static_cast<uint32_t>(Intern(Value(stored.StringId()))));
      }
      if (const uint32_t formula = stored.FormulaId(); formula != 0) {
        auto found = formulas_.find(static_cast<int32_t>(formula));
        if (found == formulas_.end()) Refuse(u"Stored formula id not found");
        // The formula is found again by its text, so cells with the same text share one entry. The
        // address is added to that entry here because the stored formula record does not list its
        // cells.
        const int32_t textId = mh_.Strings().AddString(Text(found->second->textId));
        const int32_t entryId = mh_.Formulas().FindOrCreateFormula(textId);
        mh_.Formulas().GetFormulaEntry(entryId)->Cells().Add(address);
        cell.SetFormulaId(static_cast<uint32_t>(entryId));
      }
      if (const uint32_t set = stored.AttributeSetId(); set != 0) {
        auto found = rangeSets_.find(static_cast<int32_t>(set));
        if (found == rangeSets_.end()) Refuse(u"Stored range set id not found");
        cell.SetAttributeSetId(
            static_cast<uint32_t>(mh_.Sets().RegisterRangeSet(found->second->references)));
      }
      // The store mutex is taken for this one write and released before the next cell; the string,
      // formula and range-set work above is done before taking it.
      QueuingMutex::scoped_lock lock(mh_.Shared().storeMutex);
      mh_.CellStore().WriteCellRecord(address, cell);
    }
  }
}

// The column of the address holds the property kind, not a column. The record carries no width, so
// it is taken from the definition made by ApplySheets; an unknown sheet or an undefined kind gives
// 0 and is refused.
void CStorageLoader::ApplyRowPropBlock(const CRowPropBlockLoader& record) {
  const CellAddress& at = record.address;
  const int32_t kindSize = at.sheet >= 0 && at.sheet < mh_.CellStore().GetSheetCount()
                               ? mh_.CellStore().GetRowPropertySize(at.sheet, at.column)
                               : 0;
  if (kindSize <= 0 || at.row < 0 || record.rows < 1 || record.rows > kRowLimit - at.row ||
      int64_t{record.rows} * kindSize > kMaxBlockCells * 16)
    Refuse(u"Stored row-property block out of bounds");
  const int64_t size = int64_t{record.rows} * kindSize;
  std::vector<unsigned char> bytes;
  if (!ReadEntry(
          storage_, EStorageStream::RowProperties, record.position,
          [size](int32_t n) { return n == size; }, bytes))
    Refuse(u"Failed to load cell block into memory");
  const std::vector<unsigned char> empty(static_cast<size_t>(kindSize), 0);
  for (int32_t r = 0; r < record.rows; ++r) {
    const unsigned char* row = bytes.data() + int64_t{r} * kindSize;
    // A row of zero bytes is not set, so stored zeros and a row without a value load alike.
    if (std::memcmp(row, empty.data(), empty.size()) == 0) continue;
    mh_.SetRowProperty(0, {at.sheet, at.column, at.row + r}, row);
  }
}

void CStorageLoader::ApplyAttributes() {
  for (const RefPtr<CAttributeRecord>& attribute : attributes_) {
    const std::u16string& name = Text(attribute->nameId);
    const StoredValue& value = Value(attribute->valueId);
    static const RangeList kDocument;
    // Area set id 0 means no ranges, and the attribute is then added with an empty list. The list
    // is static so that the reference has a lasting object to bind to.
    const RangeList& ranges =
        attribute->areaSetId == 0 ? kDocument : AreaSetRanges(attribute->areaSetId);
    // Texts and bytes go through separate calls so that the value keeps its kind.
    if (value.isText)
      mh_.AddAttributeToRanges(ranges, name, value.text);
    else
      mh_.AddAttributeDataToRanges(ranges, name, static_cast<int32_t>(value.bytes.size()),
                                   value.bytes.data());
  }
}

// Selections keep their stored ids, unlike strings and formulas. Ids are created in sequence from
// 1 and the unused ones given back: with 2 and 5 stored, 1 to 5 are created and 1, 3 and 4
// released. This needs a handler whose next selection id is 1, which the check in the loop
// enforces.
void CStorageLoader::ApplySelections() {
  if (selections_.empty()) return;
  const int32_t last = selections_.rbegin()->first;
  std::vector<int32_t> holes;
  for (int32_t id = 1; id <= last; ++id) {
    if (mh_.Sets().CreateSelection() != id) Refuse(u"Stored selection id not found");
    auto found = selections_.find(id);
    if (found == selections_.end()) {
      holes.push_back(id);
      continue;
    }
    RefPtr<CSelectionData> selection = mh_.Sets().GetSelectionData(id);
    if (found->second->areaSetId != 0)
      selection->AddRanges(AreaSetRanges(found->second->areaSetId));
    selection->SetFlags(found->second->flags);
  }
  // Released after the loop, because an id freed earlier could be handed out again by
  // CreateSelection and break the sequence.
  for (int32_t id : holes) mh_.Sets().ReleaseSelection(id);
}

void CStorageLoader::LoadContent() {
  RecordStream stream =
      ReadRecordStream(storage_, EStorageStream::Control, kControlMagic, kControlHeaderWords);
  if (!stream.error.empty()) Refuse(stream.error.c_str());
  // The words after the magic are version, document flags, band width, band height and string
  // block size. The block size must match because string positions are divided by it. A stream
  // without a header skips these checks.
  if (!stream.header.empty() && (stream.header[1] != kVersion || stream.header[3] < 1 ||
                                 stream.header[4] < 1 || stream.header[5] != kStringBlockSize))
    Refuse(u"Stored records have no valid header");
  Classify(stream);
  if (!actions_.empty()) Refuse(u"Action storage found in Load buffer");
  ReadStringBlocks();
  ReadStrings();
  // The stored hash index is only checked for ids without a string; it is not copied, since
  // interning the strings builds the handler's own.
  for (const RefPtr<CStringDataMapLoader>& map : stringMaps_)
    for (const auto& [hash, ids] : map->entries)
      for (int32_t id : ids)
        if (id != 0 && !strings_.contains(id)) Refuse(u"Stored string id not found");
  // Up to here the load has only read and checked, so a refusal leaves the memory handler as it
  // was. From this point on, changes go into it directly.
  if (!stream.header.empty()) {
    mh_.SetDocumentFlags(stream.header[2]);
    content_.storedColumnBandWidth_ = stream.header[3];
    content_.storedRowBandHeight_ = stream.header[4];
  }
  ApplySheets();
  for (const RefPtr<CCellBlockLoader>& block : cellBlocks_) ApplyCellBlock(*block);
  for (const RefPtr<CRowPropBlockLoader>& block : rowPropBlocks_) ApplyRowPropBlock(*block);
  ApplyAttributes();
  ApplySelections();
}

// Reads and checks the journal without touching the memory handler, and returns its action records
// in stream order for LoadJournal to install.
std::vector<RefPtr<IActionData>> CStorageLoader::ReadJournal() {
  RecordStream stream =
      ReadRecordStream(storage_, EStorageStream::Journal, kJournalMagic, kJournalHeaderWords);
  if (!stream.error.empty()) Refuse(stream.error.c_str());
  if (!stream.header.empty() && stream.header[1] != kVersion)
    Refuse(u"Stored records have no valid header");
  Classify(stream);
  // Classify accepts content records as well, so they have to be ruled out here.
  if (!cellBlocks_.empty() || !rowPropBlocks_.empty() || !sheets_.empty() || !formulas_.empty() ||
      !rangeSets_.empty() || !areaSets_.empty() || !stringRecords_.empty() ||
      !selections_.empty() || !attributes_.empty() || !stringMaps_.empty())
    Refuse(u"Stored journal holds content records");
  // Checked only: the content load rebuilds the heap from its own blocks. A block changed again
  // after a pass is written again by a later one, so one number may have several records.
  for (const RefPtr<CStringBlockLoader>& record : stringBlockRecords_) ReadStringBlock(*record);
  std::vector<RefPtr<IActionData>> loaded;
  for (const RefPtr<CActionRecord>& action : actions_) {
    RefPtr<IActionData> record = base::MakeRef<CActionData>();
    record->Append(static_cast<int32_t>(action->bytes.size()), action->bytes.data());
    loaded.push_back(std::move(record));
  }
  return loaded;
}

void CStorageLoader::LoadJournal() {
  // Reading happens before the lock is taken: a refused journal leaves the current list unchanged,
  // and the store mutex is not held during storage reads.
  const std::vector<RefPtr<IActionData>> loaded = ReadJournal();
  QueuingMutex::scoped_lock lock(mh_.Shared().storeMutex);
  // A second load replaces what the first listed; records queued since stay behind them.
  CActionJournal& journal = mh_.Journal();
  std::vector<RefPtr<IActionData>>& records = journal.Records();
  // If 3 of 5 records were loaded earlier and 4 are read now, the first 3 go and the 4 take their
  // place, leaving 6 with the 2 queued ones last. The minimum guards against a count larger than
  // the list.
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                       journal.LoadedCount(), records.size())));
  records.insert(records.begin(), loaded.begin(), loaded.end());
  // WriterPass starts after this many records, so the loaded ones are not written to the journal a
  // second time.
  journal.SetLoadedCount(loaded.size());
}

}  // namespace sheet::storage
