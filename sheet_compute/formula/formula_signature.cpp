#include "formula/formula_signature.h"

#include <cstdint>
#include <vector>

#include "formula/formula_error.h"
#include "formula/formula_range_set.h"
#include "formula/formula_scanner.h"
#include "formula/number_text.h"

namespace sheet::formula {

namespace {

// Item kinds, each followed by its fields; texts carry their length, so no two different item
// lists write the same signature.
enum ItemKind : char16_t {
  kValue = u'v',      // an operand that is no reference: its kind, length and text
  kReference = u'r',  // a reference operand: its count and the CellReference fields
  kOperator = u'o',   // class, subtype, length, text
  kOpen = u'(',       // the function id
  kSeparator = u',',
  kClose = u')',
};

class CSignatureSink {
 public:
  CSignatureSink(const CellAddress& base, const storage::SheetIndexLookup& sheetIndex,
                 std::u16string& out, std::vector<storage::CellReference>& references)
      : base_(base), sheetIndex_(sheetIndex), out_(out), references_(references) {}

  bool Failed() const { return failed_; }

  void Operand(std::u16string_view text, TokenSubtype subtype) {
    // The order CreateFormulaToken decides in: a number, a logical value, else a reference.
    if (subtype == TokenSubtype::None) {
      double number = 0;
      if (!ParseNumber(text, number) && text != u"TRUE" && text != u"FALSE") {
        Reference(text);
        return;
      }
    }
    out_.push_back(kValue);
    Number(static_cast<uint32_t>(subtype));
    Text(text);
  }
  void Operator(std::u16string_view text, TokenClass tokenClass, TokenSubtype subtype) {
    out_.push_back(kOperator);
    Number(static_cast<uint32_t>(tokenClass));
    Number(static_cast<uint32_t>(subtype));
    Text(text);
  }
  void Open(CAFId id) {
    out_.push_back(kOpen);
    Number(id);
  }
  void Separator() { out_.push_back(kSeparator); }
  void Close() { out_.push_back(kClose); }

 private:
  void Number(uint32_t value) {
    out_.push_back(static_cast<char16_t>(value & 0xFFFF));
    out_.push_back(static_cast<char16_t>(value >> 16));
  }
  void Text(std::u16string_view text) {
    Number(static_cast<uint32_t>(text.size()));
    out_.append(text);
  }
  void Span(const storage::ReferenceSpan& span) {
    Number(static_cast<uint32_t>(span.first));
    Number(static_cast<uint32_t>(span.last));
    out_.push_back(span.absolute ? u'$' : u'~');
  }
  void Reference(std::u16string_view text) {
    // As the store's context reads it for a compile (stored form off).
    if (!ParseReferenceText(text, base_, false, sheetIndex_, references_)) {
      failed_ = true;
      return;
    }
    out_.push_back(kReference);
    Number(static_cast<uint32_t>(references_.size()));
    for (const storage::CellReference& reference : references_) {
      Number(static_cast<uint32_t>(reference.sheet));
      out_.push_back(reference.sheetAbsolute ? u'$' : u'~');
      Span(reference.columns);
      Span(reference.rows);
    }
  }

  const CellAddress& base_;
  const storage::SheetIndexLookup& sheetIndex_;
  std::u16string& out_;
  std::vector<storage::CellReference>& references_;
  bool failed_ = false;
};

}  // namespace

bool FormulaSignature(CCalculationEngine& engine, std::u16string_view text, const CellAddress& base,
                      const storage::SheetIndexLookup& sheetIndex, std::u16string& signature,
                      std::u16string& scratch) {
  signature.clear();
  if (text.size() < 2 || text[0] != u'=') return false;
  // Kept from call to call, so that signing a formula allocates nothing once warmed up.
  thread_local std::vector<storage::CellReference> references;
  CSignatureSink sink(base, sheetIndex, signature, references);
  try {
    if (ScanFormulaText(engine, text, sink, scratch) != EErrorValue::NoError) return false;
  } catch (const FormulaException&) {
    return false;
  }
  return !sink.Failed();
}

}  // namespace sheet::formula
