/*
 * Keeps fold outcomes in one flat table, where a hash of the key picks a single slot and no other
 * is tried. On a miss the fold has to be run and its outcome handed to Keep under the same key. A
 * write clock of zero means an empty slot throughout, so Find, Keep and Clear need no separate
 * flag.
 */
#include "data_handler/recalculation/range_result_cache.h"

namespace sheet::data_handler {

namespace {

// A power of two; a few columns of distinct running ranges per sheet pass through between two
// reads of a fixed block, so that block's entry mostly keeps its slot.
constexpr size_t kSlots = 4096;

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// Relies on the number kinds lying contiguously from Integer to DateTime in the enum.
bool IsPlainNumber(const formula::FormulaValue& v) {
  const auto type = static_cast<int32_t>(v.Type());
  return type >= static_cast<int32_t>(formula::FormulaValueType::Integer) &&
         type <= static_cast<int32_t>(formula::FormulaValueType::DateTime) && !v.rangeSet &&
         v.context == nullptr && v.textValue.empty();
}

}  // namespace

CRangeResultCache::CRangeResultCache() : slots_(kSlots) {}

CRangeResultCache::Entry& CRangeResultCache::SlotOf(const Key& key) {
  uint64_t h = Mix(key.store, static_cast<uint32_t>(key.function));
  h = Mix(h, static_cast<uint32_t>(key.range.sheet));
  h = Mix(h, static_cast<uint32_t>(key.range.column));
  h = Mix(h, static_cast<uint32_t>(key.range.row));
  h = Mix(h, static_cast<uint32_t>(key.range.columnCount));
  h = Mix(h, static_cast<uint32_t>(key.range.rowCount));
  h ^= h >> 29;
  return slots_[(h * 0xbf58476d1ce4e5b9ULL >> 32) & (kSlots - 1)];
}

bool CRangeResultCache::Find(const Key& key, const storage::CMemoryHandlerCellStore& store,
                             base::EErrorValue& code, formula::FormulaValue& result) {
  Entry& entry = SlotOf(key);
  // Unequal keys can share a slot, so the whole key is compared.
  if (entry.clock == 0 || !(entry.key == key)) return false;
  if (!store.Stamps().UnwrittenSince(key.range, entry.clock)) {
    // Emptied here, the stale entry makes the next lookup miss without asking the store again.
    entry.clock = 0;
    return false;
  }
  code = entry.code;
  if (code == base::NoError) result = entry.result;
  ++hits_;
  return true;
}

void CRangeResultCache::Keep(const Key& key, uint64_t clock, base::EErrorValue code,
                             const formula::FormulaValue& result) {
  // Zero would read back as an empty slot.
  if (clock == 0 || code == base::InProgress) return;
  if (code == base::NoError && !IsPlainNumber(result)) return;
  Entry& entry = SlotOf(key);
  entry.key = key;
  entry.clock = clock;
  entry.code = code;
  // Error statuses are kept too, with a blank value replacing the previous occupant's result.
  entry.result = code == base::NoError ? result : formula::FormulaValue();
}

void CRangeResultCache::Clear() {
  for (Entry& entry : slots_) entry.clock = 0;
}

}  // namespace sheet::data_handler
