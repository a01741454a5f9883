/*
 * Implements the copy-on-write text on top of StringRep. Constructors and factories end in NewRep
 * or the shared empty representation, so the pointer is never null and can be released without a
 * check. Changing methods write in place only when the reference count is 1 and the capacity
 * suffices; otherwise they build a new representation, switch to it and release the old one. The
 * stored length counts the terminator, so an empty text has length 1. Code that writes through
 * GetBuffer or AllocBuffer must call SyncLength before the text is used again.
 */
#include "base/ovm_string.h"

#include <algorithm>
#include <cstring>

#include "platform/code_pages.h"
#include "platform/string_table.h"

namespace sheet::base {

namespace {

constexpr std::uint32_t kMin = StringRep::kMinCapacity;

[[noreturn]] void TooBig() { throw xmsg("OVM::String size too big"); }

// Callers add in 64 bits, so a sum that is too large arrives here whole and raises xmsg instead of
// wrapping to a small size.
std::uint32_t Checked(std::uint64_t n) {
  if (n > UINT32_MAX) TooBig();
  return static_cast<std::uint32_t>(n);
}

// For 13 units this gives 39 / 2 = 19. The check covers the grown size, so it can raise even when
// `needed` itself fits in 32 bits.
std::uint32_t GrownCapacity(std::uint32_t needed) {
  return std::max(kMin, Checked(std::uint64_t{needed} * 3 / 2));
}

// Needs capacity >= from->length. The terminator is copied with the text, and the caller receives
// the one reference to the copy.
StringRep* CopyRep(const StringRep* from, std::uint32_t capacity) {
  StringRep* fresh = StringRep::Create(capacity);
  std::memcpy(fresh->Chars(), from->Chars(), std::size_t{from->length} * sizeof(char16_t));
  fresh->length = from->length;
  return fresh;
}

}  // namespace

OVMString::OVMString() noexcept : rep_(StringRep::AcquireEmpty()) {}

OVMString::OVMString(const char16_t* text)
    : rep_(text == nullptr ? StringRep::AcquireEmpty()
                           : NewRep(text, std::char_traits<char16_t>::length(text))) {}

OVMString::OVMString(const OVMString& other) noexcept : rep_(other.rep_) { rep_->AddRef(); }

OVMString::OVMString(OVMString&& other) noexcept : rep_(other.rep_) {
  other.rep_ = StringRep::AcquireEmpty();
}

OVMString& OVMString::operator=(const OVMString& other) noexcept {
  // Also covers self-assignment, and saves two atomic operations when both already share a
  // representation.
  if (rep_ != other.rep_) {
    other.rep_->AddRef();
    rep_->Release();
    rep_ = other.rep_;
  }
  return *this;
}

OVMString& OVMString::operator=(OVMString&& other) noexcept {
  // The previous text moves into `other` and is released when that object goes away, so here the
  // source is not left empty.
  std::swap(rep_, other.rep_);
  return *this;
}

OVMString::~OVMString() { rep_->Release(); }

StringRep* OVMString::NewRep(const char16_t* text, std::size_t n) {
  if (n == 0) return StringRep::AcquireEmpty();
  // Three characters give length 4 and capacity 8; ten give 11 and 11. Only n units are copied
  // below, as Create has already zeroed the unit that becomes the terminator.
  const std::uint32_t length = Checked(std::uint64_t{n} + 1);
  StringRep* rep = StringRep::Create(std::max(kMin, length));
  std::memcpy(rep->Chars(), text, n * sizeof(char16_t));
  rep->length = length;
  return rep;
}

OVMString OVMString::FromUnits(const char16_t* text, std::size_t n) {
  return OVMString(NewRep(text, n));
}

OVMString OVMString::FromChars(const char16_t* text, std::int32_t count) {
  // Tested before the null check, so a negative count raises even for null text.
  if (count < 0) TooBig();
  if (text == nullptr) return OVMString();
  // The count is tested before the unit is read, so `text` needs no terminator if it holds `count`
  // units.
  std::size_t n = 0;
  while (n < static_cast<std::size_t>(count) && text[n] != 0) ++n;
  return FromUnits(text, n);
}

OVMString OVMString::FromWString(std::u16string_view text) {
  // Zero units inside the view are kept, unlike in FromChars.
  return FromUnits(text.data(), text.size());
}

OVMString OVMString::FromUtf8(std::string_view utf8) {
  const std::u16string wide = platform::Utf8ToUtf16(utf8);
  return FromUnits(wide.data(), wide.size());
}

OVMString OVMString::FromAnsi(const char* text) {
  if (text == nullptr) return OVMString();
  const std::u16string wide = platform::AnsiToUtf16(text);
  return FromUnits(wide.data(), wide.size());
}

OVMString OVMString::LoadResource(const platform::StringTableModule* module, std::uint32_t id) {
  if (id == 0 || module == nullptr) return OVMString();
  const std::u16string* entry = module->Find(id);
  if (entry == nullptr) return OVMString();
  return FromUnits(entry->data(), entry->size());
}

OVMString OVMString::Mid(std::uint32_t start, std::uint32_t count) const {
  const std::uint32_t chars = Length();
  if (start >= chars) return OVMString();
  // The test above keeps chars - start from wrapping, and start + count is never formed, so a huge
  // count is harmless. For "hello", start 3 and count 100 take min(100, 2) = 2 units. A zero unit
  // inside the range ends the result early.
  const std::uint32_t take = std::min(count, chars - start);
  const char16_t* from = Data() + start;
  std::size_t n = 0;
  while (n < take && from[n] != 0) ++n;
  return FromUnits(from, n);
}

std::string OVMString::ToUtf8() const { return platform::Utf16ToUtf8(View()); }

std::u16string OVMString::ToWString() const { return std::u16string(View()); }

bool OVMString::Equals(const OVMString& other) const {
  return rep_ == other.rep_ || View() == other.View();
}

// Both lengths include one terminator: "1234567" has length 8, and five more units make 13. The
// size check and the allocation come before any change, so an exception leaves the text as it was.
// Appending zero units to a shared text still gives this holder its own copy.
void OVMString::AppendUnits(const char16_t* text, std::uint32_t n) {
  const std::uint32_t newLength = Checked(std::uint64_t{rep_->length} + n);
  StringRep* old = nullptr;
  if (rep_->RefCount() == 1 && rep_->capacity >= newLength) {
    rep_->cacheState = 0;
  } else {
    // A shared text that has room keeps its capacity; only a real lack of room grows it by half.
    const std::uint32_t capacity =
        newLength > rep_->capacity ? GrownCapacity(newLength) : std::max(kMin, rep_->capacity);
    old = rep_;
    rep_ = CopyRep(old, capacity);
  }
  // `text` may point into the old representation, which stays alive until after the copy.
  char16_t* chars = rep_->Chars();
  // Writing starts on the old terminator. `n` was measured earlier, so a source that ends at that
  // same terminator is still copied correctly.
  std::memmove(chars + rep_->length - 1, text, std::size_t{n} * sizeof(char16_t));
  chars[newLength - 1] = 0;
  rep_->length = newLength;
  if (old != nullptr) old->Release();
}

void OVMString::AppendString(const OVMString& other) {
  // When `other` is this object, the extra reference raises the count to 2, so the append works on
  // a copy and its source stays unchanged.
  const OVMString keep(other);
  AppendUnits(keep.Data(), keep.Length());
}

void OVMString::AppendChars(const char16_t* text) {
  if (text == nullptr) text = u"";
  AppendUnits(text, Checked(std::char_traits<char16_t>::length(text)));
}

void OVMString::AppendChar(char16_t unit) { AppendUnits(&unit, 1); }

void OVMString::Reserve(std::uint32_t n) {
  // Any other capacity leads to a new copy, even a smaller one: "abc" with capacity 40 and n = 10
  // ends with capacity 10.
  if (rep_->RefCount() == 1 && rep_->capacity == n) {
    rep_->cacheState = 0;
    return;
  }
  StringRep* old = rep_;
  rep_ = CopyRep(old, std::max({kMin, n, old->length}));
  old->Release();
}

char16_t* OVMString::GetBuffer(std::uint32_t n) {
  const std::uint32_t needed = Checked(std::uint64_t{n} + 1);
  if (rep_->RefCount() == 1 && rep_->capacity >= needed) {
    rep_->DropCache();
    rep_->length = 1;
    rep_->Chars()[0] = 0;
    // The zero at n bounds a later SyncLength. Units between 1 and n - 1 may still hold old text,
    // so a caller that writes fewer than n units must add its own zero.
    rep_->Chars()[n] = 0;
    return rep_->Chars();
  }
  // Created before the old one is released, so a failed allocation leaves the text intact.
  StringRep* fresh = StringRep::Create(std::max(kMin, needed));
  rep_->Release();
  rep_ = fresh;
  return rep_->Chars();
}

// Here n counts the terminator, unlike in GetBuffer.
char16_t* OVMString::AllocBuffer(std::uint32_t n) {
  StringRep* fresh = StringRep::Create(std::max(kMin, n));
  rep_->Release();
  rep_ = fresh;
  return rep_->Chars();
}

void OVMString::SyncLength() {
  if (rep_->RefCount() != 1) Unshare();
  char16_t* chars = rep_->Chars();
  std::uint32_t i = 0;
  while (i < rep_->capacity && chars[i] != 0) ++i;
  // No zero was found, so the last unit is given up: eight written units at capacity 8 leave a
  // text of seven.
  if (i == rep_->capacity) {
    i = rep_->capacity - 1;
    chars[i] = 0;
  }
  rep_->length = i + 1;
  rep_->cacheState = 0;
}

void OVMString::Unshare() {
  StringRep* old = rep_;
  rep_ = CopyRep(old, std::max(kMin, old->capacity));
  old->Release();
}

const char* OVMString::Utf8Cached() {
  // Building the cache writes to the representation, which other holders may be reading on other
  // threads. The shared empty text is copied for the same reason.
  if (rep_->RefCount() != 1) Unshare();
  return rep_->Utf8();
}

}  // namespace sheet::base
