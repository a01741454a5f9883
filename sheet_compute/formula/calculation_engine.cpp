#include "formula/calculation_engine.h"

#include <algorithm>
#include <cmath>

#include "formula/formula_error.h"
#include "formula/function_plugins.h"
#include "formula/function_table.h"
#include "formula/number_text.h"

namespace sheet::formula {

CCalculationEngine::CCalculationEngine()
    : argumentSeparator_(MakeRef<CArgumentToken>()),
      callMarker_(MakeRef<CFunctionToken>(kNoFunctionId, TokenSubtype::Close)) {
  byId_.assign(FunctionTable().size() + 1, nullptr);
  for (CAFId id : RegistrationOrder()) RegisterFunction(CreateFunctionPlugin(id), false);
}

CCalculationEngine::~CCalculationEngine() = default;

void CCalculationEngine::Update(IFormulaContext* context) { context_ = context; }

EErrorValue CCalculationEngine::RegisterFunction(Ptr<IFunctionPlugin> plugin,
                                                 bool refuseDuplicate) {
  if (!plugin) return EErrorValue::InvalidArgument;
  std::u16string name(plugin->GetName());
  const bool known = byName_.contains(name);
  if (refuseDuplicate && known) return EErrorValue::DuplicateFunction;
  if (!known) byName_.emplace(std::move(name), plugin.get());
  const CAFId id = plugin->GetId();
  if (id >= kNoFunctionId && id - kNoFunctionId < byId_.size()) {
    IFunctionPlugin*& slot = byId_[id - kNoFunctionId];
    if (slot == nullptr) slot = plugin.get();
  } else {
    otherIds_.emplace(id, plugin.get());
  }
  functions_.push_back(std::move(plugin));
  return EErrorValue::NoError;
}

namespace {
// Whether the stored text of a list may read back as another formula. The text carries no
// parentheses, which is unambiguous for the binary operators; but a prefix minus and a percent
// sign take their operands by rules of their own (=1+2%*3 computes ((1+2)*3)% and renders as
// =1+2*3%, which reads back as (1+2*3)%), and a number literal below zero (made only from an
// unclosed quote) renders with a leading "-" that reads back as an operator.
bool MayReadBackDifferently(const CFormulaRep& formula) {
  for (const TokenPtr& token : formula.Tokens()) {
    if (token->IsOperator()) {
      const OperatorCode code = static_cast<const COperatorToken&>(*token).Code();
      if (code == OperatorCode::Negate || code == OperatorCode::Percent) return true;
    } else if (token->GetClass() == TokenClass::Operand &&
               token->GetSubtype() == TokenSubtype::Number &&
               std::signbit(static_cast<const CNumberToken&>(*token).Number())) {
      return true;
    }
  }
  return false;
}

// The stored text of one token, or of a call or marker its function id.
std::u16string TokenText(const CFormulaToken& token) {
  if (token.IsRange()) return static_cast<const CRangeToken&>(token).RangeSet()->GetText();
  if (token.GetClass() == TokenClass::Function) {
    return AsciiToU16(std::to_string(static_cast<const CFunctionToken&>(token).FunctionId()));
  }
  if (token.GetSubtype() == TokenSubtype::Number && token.GetClass() == TokenClass::Operand) {
    return FormatExactNumber(static_cast<const CNumberToken&>(token).Number());
  }
  return token.Value();
}

// The same postfix list: token by token the same class, subtype and text.
bool SameTokens(const CFormulaRep& a, const CFormulaRep& b) {
  if (a.Tokens().size() != b.Tokens().size()) return false;
  for (size_t i = 0; i < a.Tokens().size(); ++i) {
    const CFormulaToken& x = *a.Tokens()[i];
    const CFormulaToken& y = *b.Tokens()[i];
    if (x.GetClass() != y.GetClass() || x.GetSubtype() != y.GetSubtype() ||
        TokenText(x) != TokenText(y)) {
      return false;
    }
  }
  return true;
}

// "FUNC[" digits "]" as the whole name: the identifier ("%u": 0 when nothing can be read).
bool ReadStoredFunctionName(std::u16string_view name, CAFId& id) {
  constexpr std::u16string_view kPrefix = u"FUNC[";
  if (!name.starts_with(kPrefix) || name.back() != u']') return false;
  if (name.find(u']') != name.size() - 1) return false;
  std::u16string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 1);
  size_t i = 0;
  while (i < digits.size() && (digits[i] == u' ' || digits[i] == u'\t')) ++i;
  bool negative = false;
  if (i < digits.size() && (digits[i] == u'+' || digits[i] == u'-')) negative = digits[i++] == u'-';
  uint64_t value = 0;
  bool any = false;
  for (; i < digits.size() && digits[i] >= u'0' && digits[i] <= u'9'; ++i) {
    any = true;
    if (value <= UINT32_MAX) value = value * 10 + static_cast<uint64_t>(digits[i] - u'0');
  }
  if (!any) {
    id = 0;
  } else if (value > UINT32_MAX) {
    id = UINT32_MAX;  // out of range: matches no function
  } else {
    id = negative ? static_cast<CAFId>(0u - static_cast<uint32_t>(value))
                  : static_cast<CAFId>(value);
  }
  return true;
}
}  // namespace

Ptr<IFunctionPlugin> CCalculationEngine::FindFunction(std::u16string_view name) const {
  return Ptr<IFunctionPlugin>(FunctionNamed(name));
}

Ptr<IFunctionPlugin> CCalculationEngine::FindFunctionById(CAFId id) const {
  return Ptr<IFunctionPlugin>(FunctionById(id));
}

IFunctionPlugin* CCalculationEngine::FunctionNamed(std::u16string_view name) const {
  CAFId id = 0;
  if (ReadStoredFunctionName(name, id)) return FunctionById(id);
  auto found = byName_.find(name);
  return found == byName_.end() ? nullptr : found->second;
}

IFunctionPlugin* CCalculationEngine::FunctionById(CAFId id) const {
  if (id >= kNoFunctionId && id - kNoFunctionId < byId_.size()) return byId_[id - kNoFunctionId];
  auto found = otherIds_.find(id);
  return found == otherIds_.end() ? nullptr : found->second;
}

std::u16string CCalculationEngine::GetFunctionCatalogueXml() const {
  std::u16string xml = u"<?xml version=\"1.0\"?>\n<node name=\"items\">\n";
  for (const Ptr<IFunctionPlugin>& plugin : functions_) {
    if (plugin->GetCategory() == static_cast<int32_t>(FunctionCategory::Internal)) continue;
    xml += u"<node id=\"";
    xml += AsciiToU16(std::to_string(plugin->GetId() - kNoFunctionId));
    xml += u"\" categoryid=\"";
    xml += AsciiToU16(std::to_string(plugin->GetCategory()));
    xml += u"\" name=\"";
    xml += plugin->GetName();
    xml += u"( ";
    xml += plugin->GetArgumentHint();
    xml += u" )\" hint=\"\" />\n";
  }
  xml += u"</node>\n";
  return xml;
}

EErrorValue CCalculationEngine::CompileFormula(std::u16string_view text, const CellAddress& cell,
                                               Ptr<CFormulaRep>& out, bool storedForm,
                                               IFormulaContext* references) {
  out = MakeRef<CFormulaRep>(*this);
  EErrorValue status = out->Parse(text, cell, storedForm, references);
  if (status == EErrorValue::NoError) {
    bool rendered = false;
    try {
      // A malformed list can render as a text that reads back as another formula, so the
      // stored text would change the value on its next compile: it counts as unrendered.
      if (!out->IsMalformed()) {
        // Kept in the formula: the caller stores this text next, and renders it no more.
        const std::u16string& stored = out->KeepStoredText();
        rendered = !stored.empty();
        if (rendered && MayReadBackDifferently(*out)) {
          // Kept only when the stored text reads back as the same formula: the stored text is
          // what every later compile reads, so a formula must not change its meaning there.
          auto again = MakeRef<CFormulaRep>(*this);
          rendered = again->Parse(stored, cell, true, references) == EErrorValue::NoError &&
                     !again->IsMalformed() && SameTokens(*again, *out);
        }
      }
    } catch (const FormulaException&) {
      rendered = false;
    }
    if (!rendered) {
      out->SetParseError(text, EErrorValue::ErrorForm);
      status = EErrorValue::ErrorForm;
    }
  }
  return status;
}

void CCalculationEngine::SetFormulaRep(int32_t formulaId, Ptr<CFormulaRep> formula) {
  // A formula copied down a column shares its entry and its compiled form with the cells above
  // it: the slot already holds it and nothing changes. This thread is the table's only writer,
  // so it reads the slot without the lock (as GetFormulaRepOnWriter does).
  if (formula) {
    const auto found = store_.formulas.find(formulaId);
    if (found != store_.formulas.end() && found->second == formula) return;
  }
  Ptr<CFormulaRep> replaced;
  {
    std::lock_guard lock(store_.mutex);
    Ptr<CFormulaRep>& slot = store_.formulas[formulaId];
    replaced = std::move(slot);
    slot = std::move(formula);
  }
  // Nobody can take a new reference to a formula that left the store, so a count of one stays
  // one. An evaluation under way ends in the destructor, which belongs on this thread.
  if (!replaced || replaced->GetRefCount() != 1 || replaced->IsEvaluating()) return;
  std::vector<Ptr<CFormulaRep>> batch;
  std::lock_guard lock(retiredMutex_);
  if (retired_.size() >= kMaxRetired) return;  // released here, after the lock
  retired_.push_back(std::move(replaced));
  const size_t size = retired_.size();
  if (releaser_ && size >= kRetiredBatch) {
    batch.swap(retired_);
    retiredCount_.store(0, std::memory_order_relaxed);
    releaser_->Release(batch);
  } else if (size == 1 || size % kRetiredCountStep == 0) {
    retiredCount_.store(size, std::memory_order_relaxed);
  }
}

void CCalculationEngine::ReleaseRetiredInBackground() {
  std::lock_guard lock(retiredMutex_);
  if (!releaser_) releaser_ = std::make_unique<CFormulaReleaser>();
}

void CCalculationEngine::WaitForBackgroundRelease() {
  CFormulaReleaser* releaser = nullptr;
  {
    std::lock_guard lock(retiredMutex_);
    releaser = releaser_.get();
  }
  if (releaser != nullptr) releaser->WaitUntilIdle();
}

void CCalculationEngine::ReleaseRetiredFormulas(size_t atLeast) {
  if (retiredCount_.load(std::memory_order_relaxed) < std::max<size_t>(atLeast, 1)) return;
  std::vector<Ptr<CFormulaRep>> released;
  {
    std::lock_guard lock(retiredMutex_);
    released.swap(retired_);
    retiredCount_.store(0, std::memory_order_relaxed);
  }
}

size_t CCalculationEngine::RetiredFormulaCount() const {
  std::lock_guard lock(retiredMutex_);
  return retired_.size();
}

Ptr<CFormulaRep> CCalculationEngine::GetFormulaRep(int32_t formulaId) const {
  std::shared_lock lock(store_.mutex);
  auto found = store_.formulas.find(formulaId);
  return found == store_.formulas.end() ? nullptr : found->second;
}

Ptr<CFormulaRep> CCalculationEngine::GetFormulaRepOnWriter(int32_t formulaId) const {
  auto found = store_.formulas.find(formulaId);
  return found == store_.formulas.end() ? nullptr : found->second;
}

CFormulaRep* CCalculationEngine::FormulaRepWhileStill(int32_t formulaId) const {
  auto found = store_.formulas.find(formulaId);
  return found == store_.formulas.end() ? nullptr : found->second.get();
}

std::u16string CCalculationEngine::TFormulaRepStore::GetFormulaText(const CellAddress& cell,
                                                                    int32_t formulaId) {
  Ptr<CFormulaRep> formula;
  {
    std::shared_lock lock(mutex);
    auto found = formulas.find(formulaId);
    if (found == formulas.end()) return {};
    formula = found->second;
  }
  return formula->GetFormulaText(cell);
}

}  // namespace sheet::formula
