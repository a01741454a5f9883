// OVMString: the calculator's text type. UTF-16 (char16_t) with a terminating zero unit, shared
// between copies by an atomic reference count and copied only when a holder changes a shared
// text (copy on write). Never null: an empty text points at one shared empty representation.
//
// Copies may be made and dropped on any thread; one OVMString variable belongs to one thread at
// a time. Capacity rules: a text of n units (terminator included) gets capacity max(8, n); an
// append that runs out of room re-makes the text with capacity 1.5 x the new length (at least 8).
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/string_rep.h"
#include "base/xmsg.h"

namespace sheet::platform {
class StringTableModule;
}

namespace sheet::base {

class OVMString {
 public:
  OVMString() noexcept;
  // Null or empty text gives the shared empty representation.
  OVMString(const char16_t* text);  // NOLINT(google-explicit-constructor)
  OVMString(const OVMString& other) noexcept;
  // Leaves `other` empty.
  OVMString(OVMString&& other) noexcept;
  OVMString& operator=(const OVMString& other) noexcept;
  OVMString& operator=(OVMString&& other) noexcept;
  ~OVMString();

  // Copies up to `count` units, stopping at a zero unit. A negative count raises xmsg
  // ("OVM::String size too big").
  static OVMString FromChars(const char16_t* text, std::int32_t count);
  // All units of `text` and a terminator.
  static OVMString FromWString(std::u16string_view text);
  // Malformed UTF-8 sequences become U+FFFD.
  static OVMString FromUtf8(std::string_view utf8);
  // Zero-terminated text in the ANSI code page (Windows-1252); null gives the empty text.
  static OVMString FromAnsi(const char* text);
  // Entry `id` of the module's string table; id 0, no module or a missing or empty entry: empty.
  static OVMString LoadResource(const platform::StringTableModule* module, std::uint32_t id);

  // Characters [start, start + count) clamped to the text; start beyond the end gives empty.
  OVMString Mid(std::uint32_t start, std::uint32_t count) const;
  std::string ToUtf8() const;
  std::u16string ToWString() const;
  bool Equals(const OVMString& other) const;

  void AppendString(const OVMString& other);
  void AppendChars(const char16_t* text);
  void AppendChar(char16_t unit);
  // Room for n units (terminator included); never shrinks below the text.
  void Reserve(std::uint32_t n);
  // Empties the text and returns room for n units plus a terminator; call SyncLength after
  // writing.
  char16_t* GetBuffer(std::uint32_t n);
  // Replaces the text by a new empty one with capacity max(8, n) and returns its units.
  char16_t* AllocBuffer(std::uint32_t n);
  // After direct writes: the length becomes the units before the first zero (within capacity).
  void SyncLength();
  // Always copies the text into a representation of its own.
  void Unshare();

  const char16_t* c_str() const { return rep_->Chars(); }
  const char16_t* Data() const { return rep_->Chars(); }
  // Characters without the terminator.
  std::uint32_t Length() const { return rep_->length - 1; }
  bool IsEmpty() const { return rep_->length < 2; }
  std::u16string_view View() const { return {rep_->Chars(), rep_->length - 1}; }
  char16_t operator[](std::uint32_t i) const { return rep_->Chars()[i]; }
  // Room in units, the terminator included.
  std::uint32_t Capacity() const { return rep_->capacity; }
  StringRep* Rep() const { return rep_; }

  // Makes the text unique and returns its UTF-8 form, cached in the representation until the
  // next change.
  const char* Utf8Cached();

  friend bool operator==(const OVMString& a, const OVMString& b) { return a.Equals(b); }
  friend std::strong_ordering operator<=>(const OVMString& a, const OVMString& b) {
    return a.View() <=> b.View();
  }

 private:
  explicit OVMString(StringRep* rep) noexcept : rep_(rep) {}
  // A representation holding n units and a terminator, with one reference for the caller.
  static StringRep* NewRep(const char16_t* text, std::size_t n);
  static OVMString FromUnits(const char16_t* text, std::size_t n);
  void AppendUnits(const char16_t* text, std::uint32_t n);

  StringRep* rep_;
};

}  // namespace sheet::base

template <>
struct std::hash<sheet::base::OVMString> {
  std::size_t operator()(const sheet::base::OVMString& s) const noexcept {
    return std::hash<std::u16string_view>{}(s.View());
  }
};
