/*
 * Collects wide characters in a small array and moves them, converted to UTF-16, into an OVMString
 * when the array fills or the text is needed. Syncing, reading and both ways of getting the text
 * flush first, so none of them misses pending characters. Reading decodes the text back into a
 * separate wide copy. After Finish, overflow and xsputn refuse further characters.
 */
#include "base/string_stream.h"

#include "base/locale_info.h"

namespace sheet::base {

StringStreamBuf::StringStreamBuf(OVMString text, int mode) : text_(std::move(text)), mode_(mode) {
  // Without write mode the put area stays null, which FlushPending takes as nothing to do.
  if (mode_ & kWrite) setp(pending_, pending_ + kPending);
}

void StringStreamBuf::Append(wchar_t c) {
  const auto cp = static_cast<std::uint32_t>(c);
  // U+1F600 leaves v = 0xF600, which gives the pair 0xD83D, 0xDE00.
  if (cp > 0xFFFF && cp <= 0x10FFFF) {
    const std::uint32_t v = cp - 0x10000;
    text_.AppendChar(static_cast<char16_t>(0xD800 + (v >> 10)));
    text_.AppendChar(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
  } else {
    text_.AppendChar(cp > 0x10FFFF ? char16_t{0xFFFD} : static_cast<char16_t>(cp));
  }
}

void StringStreamBuf::FlushPending() {
  if (pbase() == nullptr) return;
  const std::ptrdiff_t n = pptr() - pbase();
  if (n > 0) {
    // Grow by twice what was written so far, at least 8 units, so appends stay amortised.
    const std::uint64_t wanted = std::uint64_t{text_.Rep()->length} + static_cast<std::uint64_t>(n);
    // The stored length counts the terminator, so 64 pending characters on an empty text want 65
    // units and reserve 130.
    if (wanted > text_.Capacity()) {
      text_.Reserve(static_cast<std::uint32_t>(std::max<std::uint64_t>(wanted * 2, 8)));
    }
    for (const wchar_t* p = pbase(); p != pptr(); ++p) Append(*p);
  }
  setp(pending_, pending_ + kPending);
}

StringStreamBuf::int_type StringStreamBuf::overflow(int_type c) {
  if (!(mode_ & kWrite)) return traits_type::eof();
  FlushPending();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize StringStreamBuf::xsputn(const wchar_t* s, std::streamsize n) {
  if (!(mode_ & kWrite)) return 0;
  for (std::streamsize i = 0; i < n; ++i) {
    if (pptr() == epptr()) FlushPending();
    *pptr() = s[i];
    pbump(1);
  }
  return n;
}

int StringStreamBuf::sync() {
  FlushPending();
  return 0;
}

StringStreamBuf::int_type StringStreamBuf::underflow() {
  if (!(mode_ & kRead)) return traits_type::eof();
  FlushPending();
  if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // The position is kept as a count, because rebuilding readCopy_ may move its storage. Text
  // written since the last read then follows on from there.
  const std::size_t consumed = gptr() == nullptr ? 0 : static_cast<std::size_t>(gptr() - eback());
  readCopy_.clear();
  const std::u16string_view units = text_.View();
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    readCopy_.push_back(static_cast<wchar_t>(cp));
  }
  if (consumed >= readCopy_.size()) return traits_type::eof();
  setg(readCopy_.data(), readCopy_.data() + consumed, readCopy_.data() + readCopy_.size());
  return traits_type::to_int_type(*gptr());
}

OVMString StringStreamBuf::Finish() {
  FlushPending();
  mode_ = kRead;
  setp(nullptr, nullptr);
  // A written zero at the end serves as the terminator.
  if (!text_.IsEmpty() && text_[text_.Length() - 1] == 0) {
    text_ = OVMString::FromWString(text_.View().substr(0, text_.Length() - 1));
  }
  return text_;
}

const OVMString& StringStreamBuf::Text() {
  FlushPending();
  return text_;
}

OStringStream::OStringStream() : std::wostream(nullptr) {
  // The base is constructed before buffer_, so it starts with no buffer and gets it here, which
  // also clears the stream's bad state. Imbuing afterwards passes the locale to the buffer too.
  std::wostream::rdbuf(&buffer_);
  imbue(LocaleInfo::Instance().Locale());
}

}  // namespace sheet::base
