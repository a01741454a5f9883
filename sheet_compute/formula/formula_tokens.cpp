/*
 * Gives the tokens of a compiled formula their two behaviours: Evaluate works on a stack of
 * values, Render on a stack of text nodes. Operands push one item, operators and calls take theirs
 * off and push the result, so a token has to run after its operands. For a call, the Close token
 * runs first and leaves a marker, the arguments follow, and the Open token gathers everything
 * above that marker. Rendering links nodes into a tree over one shared text buffer, which Write
 * then turns into the final string. CreateFormulaToken builds the tokens from classified texts.
 */
#include "formula/formula_tokens.h"

#include <charconv>
#include <iterator>

#include "formula/calculation_engine.h"
#include "formula/formula_error.h"
#include "formula/formula_operators.h"
#include "formula/formula_render.h"
#include "formula/number_text.h"

namespace sheet::formula {

// The leaf is whatever was appended to texts_ since textStart_, so no other text may be added
// between the begin and the end of a leaf.
void RenderState::EndText() { PushNode(static_cast<uint32_t>(textStart_), {}, {}, {}); }

// The children are only linked here; the caller has already popped them from the stack. The prefix
// goes into texts_ first because PushNode measures it from there.
void RenderState::PushCombined(std::u16string_view prefix, std::span<const uint32_t> children,
                               std::u16string_view separator, std::u16string_view suffix) {
  const auto start = static_cast<uint32_t>(texts_.size());
  texts_.append(prefix);
  PushNode(start, children, separator, suffix);
}

// The prefix runs from prefixStart to the end of texts_, so it must be the last text appended. The
// child indices are copied into one contiguous run of children_, and the span must not point into
// children_ itself, since the insert may move that storage.
void RenderState::PushNode(uint32_t prefixStart, std::span<const uint32_t> children,
                           std::u16string_view separator, std::u16string_view suffix) {
  const auto first = static_cast<uint32_t>(children_.size());
  children_.insert(children_.end(), children.begin(), children.end());
  nodes_.push_back(Node{prefixStart, static_cast<uint32_t>(texts_.size() - prefixStart), separator,
                        suffix, first, static_cast<uint32_t>(children.size())});
  stack.push_back({RenderItem::Kind::Text, static_cast<uint32_t>(nodes_.size() - 1)});
}

// `first` is the stack index of the first argument and the marker sits at first - 1, so `first`
// must be at least 1. With [x, marker, "A1", ",", "B1"] and first = 2, three children are linked
// and the stack shrinks to [x] before the call's node is pushed. A call without arguments gives a
// node with no children.
void RenderState::EndCall(size_t first, std::u16string_view suffix) {
  const auto firstChild = static_cast<uint32_t>(children_.size());
  for (size_t i = first; i < stack.size(); ++i) children_.push_back(stack[i].node);
  const auto childCount = static_cast<uint32_t>(children_.size() - firstChild);
  stack.resize(first - 1);
  nodes_.push_back(Node{static_cast<uint32_t>(textStart_),
                        static_cast<uint32_t>(texts_.size() - textStart_),
                        {},
                        suffix,
                        firstChild,
                        childCount});
  stack.push_back({RenderItem::Kind::Text, static_cast<uint32_t>(nodes_.size() - 1)});
}

// An empty stack answers with an Error item, so an operator that lacks an operand sees a kind
// other than Text and renders as an error.
RenderItem RenderState::Pop() {
  if (stack.empty()) return {RenderItem::Kind::Error, 0};
  RenderItem item = stack.back();
  stack.pop_back();
  return item;
}

// Walks the tree with its own list of frames instead of recursion, so deep nesting does not use up
// the call stack. For A1+B1 the root has an empty prefix, the separator "+" and two leaves: the
// walk writes "A1", then "+" because next is 1, then "B1".
void RenderState::Write(uint32_t root, std::u16string& out) const {
  // Every leaf text is written once, plus a separator or suffix per node: the texts buffer
  // with room for the symbols is close to the final length.
  out.reserve(out.size() + texts_.size() + nodes_.size() * 2);
  const std::u16string_view texts = texts_;
  auto prefixOf = [&](const Node& node) {
    return texts.substr(node.prefixStart, node.prefixLength);
  };
  std::vector<WriteFrame>& frames = writeFrames_;
  frames.clear();
  frames.reserve(nodes_.size());
  frames.push_back({root, 0});
  out += prefixOf(nodes_[root]);
  while (!frames.empty()) {
    WriteFrame& frame = frames.back();
    const Node& node = nodes_[frame.node];
    // A leaf has no children, so it is finished on its first visit; its prefix was written when
    // its frame was pushed.
    if (frame.next == node.childCount) {
      out += node.suffix;
      frames.pop_back();
      continue;
    }
    if (frame.next > 0) out += node.separator;
    // The index moves on before the child's frame is pushed, so the parent resumes at the
    // following child once this one is done.
    const uint32_t child = children_[node.firstChild + frame.next++];
    out += prefixOf(nodes_[child]);
    frames.push_back({child, 0});
  }
}

// ---------------------------------------------------------------- operands

namespace {
// Doubles each inner quote, the form the scanner reads back as one: a"b is written as "a""b". The
// reserve covers the two outer quotes; inner ones may still make the string grow.
void AppendQuoted(std::u16string& out, std::u16string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back(u'"');
  for (char16_t c : text) {
    out.push_back(c);
    if (c == u'"') out.push_back(u'"');
  }
  out.push_back(u'"');
}
}  // namespace

std::u16string CTextToken::Value() const {
  std::u16string quoted;
  AppendQuoted(quoted, text_);
  return quoted;
}

EErrorValue CTextToken::Evaluate(ValueStack& stack, CCalculationEngine&, IFormulaContext*,
                                 const CellAddress&) {
  stack.push_back(FormulaValue::MakeText(text_));
  return EErrorValue::NoError;
}

void CTextToken::Render(RenderState& state) const {
  AppendQuoted(state.BeginText(), text_);
  state.EndText();
}

std::u16string CNumberToken::Value() const { return FormatClassicNumber(number_); }

EErrorValue CNumberToken::Evaluate(ValueStack& stack, CCalculationEngine&, IFormulaContext*,
                                   const CellAddress&) {
  FormulaValue& value = stack.emplace_back();
  value.valueType = FormulaValueType::Real;
  value.realValue = number_;
  return EErrorValue::NoError;
}

void CNumberToken::Render(RenderState& state) const {
  std::u16string& text = state.BeginText();
  // Only Display uses the classic number format; the other modes write the exact one.
  if (state.mode == RenderMode::Display) {
    AppendClassicNumber(text, number_);
  } else {
    AppendExactNumber(text, number_);
  }
  state.EndText();
}

EErrorValue CLogicalToken::Evaluate(ValueStack& stack, CCalculationEngine&, IFormulaContext*,
                                    const CellAddress&) {
  stack.push_back(FormulaValue::MakeLogical(value_));
  return EErrorValue::NoError;
}

void CLogicalToken::Render(RenderState& state) const {
  state.PushText(value_ ? u"TRUE" : u"FALSE");
}

std::u16string CErrorToken::Value() const { return std::u16string(ErrorTextFromCode(code_)); }

// The error is pushed as an ordinary value and the return code stays NoError, so evaluation goes
// on and whatever consumes the value decides what to do with it.
EErrorValue CErrorToken::Evaluate(ValueStack& stack, CCalculationEngine&, IFormulaContext*,
                                  const CellAddress&) {
  stack.push_back(FormulaValue::MakeError(code_));
  return EErrorValue::NoError;
}

void CErrorToken::Render(RenderState& state) const { state.PushText(ErrorTextFromCode(code_)); }

std::u16string CRangeToken::Value() const {
  ThrowFormulaError(u"Cannot return Value() for range token");
}

// Pushes the reference itself; no cell is read at this point.
EErrorValue CRangeToken::Evaluate(ValueStack& stack, CCalculationEngine&, IFormulaContext*,
                                  const CellAddress&) {
  FormulaValue& value = stack.emplace_back();
  value.valueType = FormulaValueType::Range;
  value.rangeSet = rangeSet_;
  return EErrorValue::NoError;
}

void CRangeToken::RenderRangeDisplay(RenderState& state) const {
  state.PushText(rangeSet_->GetDisplayText(state.base));
}

void CRangeToken::Render(RenderState& state) const {
  switch (state.mode) {
    case RenderMode::Display:
      RenderRangeDisplay(state);
      return;
    case RenderMode::Adjusted:
      // Each range token rendered in this mode takes the next entry, so `references` must be in
      // the order in which the range tokens render. Once the entries run out, the remaining tokens
      // fall back to their stored text.
      if (state.nextReference < state.references.size()) {
        state.PushText(state.references[state.nextReference++].ToText());
        return;
      }
      break;
    case RenderMode::Stored:
      break;
  }
  state.PushText(rangeSet_->GetText());
}

// Drops a single leading "=", so "=A1+" is kept as "A1+" and a text without the sign is kept
// whole.
CParseErrorToken::CParseErrorToken(std::u16string_view formulaText, EErrorValue code)
    : text_(formulaText.starts_with(u'=') ? formulaText.substr(1) : formulaText), code_(code) {}

void CParseErrorToken::Render(RenderState& state) const { state.PushText(text_); }

// The comma is a stack item of its own and becomes a child of the call's node, which is why
// EndCall sets no separator.
void CArgumentToken::Render(RenderState& state) const { state.PushText(u","); }

// ---------------------------------------------------------------- function calls

CFunctionToken::CFunctionToken(CAFId functionId, TokenSubtype subtype)
    : functionId_(functionId), subtype_(subtype) {
  if (subtype != TokenSubtype::Open && subtype != TokenSubtype::Close) {
    ThrowFormulaError(u"Function token subtype out of range");
  }
}

// A token destroyed while its call is still in progress resets the plug-in and hands back the call
// state.
CFunctionToken::~CFunctionToken() { EndEvaluation(); }

std::u16string CFunctionToken::Value() const {
  ThrowFormulaError(u"Cannot return Value() for function token");
}

namespace {
[[noreturn]] void ThrowMissingPlugin(CAFId id) {
  ThrowFormulaError(u"Could not find function plugin with CAFId '" +
                    AsciiToU16(std::to_string(id)) + u"'");
}
}  // namespace

// A call may take several Evaluate calls. The first moves the arguments off the stack into call_;
// while the plug-in answers InProgress, later ones go straight to it with the same arguments and
// leave the stack alone.
EErrorValue CFunctionToken::Evaluate(ValueStack& stack, CCalculationEngine& engine,
                                     IFormulaContext* context, const CellAddress& base) {
  if (subtype_ == TokenSubtype::Close) {
    stack.emplace_back().valueType = FormulaValueType::ArgumentMarker;
    return EErrorValue::NoError;
  }
  if (!call_) {
    std::unique_ptr<CallState> call = TakeCallState();
    // Arguments sit above the marker; collect them back to it in left-to-right order.
    size_t marker = stack.size();
    while (marker > 0 && !stack[marker - 1].Is(FormulaValueType::ArgumentMarker)) --marker;
    // Without a marker the token list is unbalanced, so the whole stack is dropped and the formula
    // fails with ErrorForm.
    if (marker == 0) {
      stack.clear();
      ReturnCallState(std::move(call));
      return EErrorValue::ErrorForm;
    }
    call->arguments.reserve(stack.size() - marker);
    for (size_t i = marker; i < stack.size(); ++i) {
      // Done before the move, so each argument carries the context and base cell of this formula
      // into the plug-in.
      stack[i].SetReferenceContext(context, base);
      call->arguments.push_back(std::move(stack[i]));
    }
    // Removes the marker along with the moved-out arguments: for [x, marker, a, b] marker is 2, a
    // and b are taken, and only x stays.
    stack.resize(marker - 1);
    call->plugin = engine.FindFunctionById(functionId_);
    if (!call->plugin) {
      ReturnCallState(std::move(call));
      ThrowMissingPlugin(functionId_);
    }
    call_ = std::move(call);
  }
  FormulaValue result;
  const EErrorValue code = call_->plugin->Evaluate(context, base, result, call_->arguments);
  // call_ is kept here, and that is what lets the next Evaluate resume.
  if (code == EErrorValue::InProgress) return code;
  // Past this point the call is over whether it succeeded or not, so the plug-in is reset before
  // the code is examined. A failing code leaves no result on the stack.
  EndEvaluation();
  if (code != EErrorValue::NoError) return code;
  stack.push_back(std::move(result));
  return EErrorValue::NoError;
}

// One spare call state per thread: a formula's calls run one after the other, so one spares
// nearly every call its allocations.
std::unique_ptr<CFunctionToken::CallState>& CFunctionToken::SpareCallState() {
  thread_local std::unique_ptr<CallState> spare;
  return spare;
}

// Moving the spare out leaves it null, so a second call that starts before the first has returned
// its state gets a new one.
std::unique_ptr<CFunctionToken::CallState> CFunctionToken::TakeCallState() {
  std::unique_ptr<CallState>& spare = SpareCallState();
  return spare ? std::move(spare) : std::make_unique<CallState>();
}

// Clearing the arguments keeps the vector's capacity for the next call, and resetting the plug-in
// drops the reference to it. If a spare is already held, this state is simply freed.
void CFunctionToken::ReturnCallState(std::unique_ptr<CallState> call) {
  call->arguments.clear();
  call->plugin.reset();
  std::unique_ptr<CallState>& spare = SpareCallState();
  if (!spare) spare = std::move(call);
}

// call_ is emptied before the plug-in is reset, so a repeated call finds nothing to do.
void CFunctionToken::EndEvaluation() {
  if (!call_) return;
  std::unique_ptr<CallState> call = std::move(call_);
  if (call->plugin) call->plugin->ResetState();
  ReturnCallState(std::move(call));
}

void CFunctionToken::Render(RenderState& state) const {
  if (subtype_ == TokenSubtype::Close) {
    state.PushMarker();
    return;
  }
  // Arguments (with their separators) sit above the marker.
  size_t marker = state.stack.size();
  // Searches down for the marker as Evaluate does, but an Error item among the arguments turns the
  // whole result into an error.
  while (marker > 0 && state.stack[marker - 1].kind != RenderItem::Kind::Marker) {
    if (state.stack[marker - 1].kind == RenderItem::Kind::Error) {
      state.ReplaceByError();
      return;
    }
    --marker;
  }
  if (marker == 0) {
    state.ReplaceByError();
    return;
  }
  // The prefix is begun only after the checks, and nothing else may start a text before EndCall,
  // which measures it from textStart_.
  std::u16string& prefix = state.BeginText();
  if (state.mode == RenderMode::Display) {
    RenderFunctionDisplay(state, prefix);
  } else {
    RenderFunctionStored(prefix);
  }
  prefix += u'(';
  state.EndCall(marker, u")");
}

void CFunctionToken::RenderFunctionDisplay(const RenderState& state, std::u16string& prefix) const {
  IFunctionPlugin* plugin = state.engine->FunctionById(functionId_);
  if (plugin == nullptr) ThrowMissingPlugin(functionId_);
  prefix += plugin->GetDisplayName();
}

// Writes the id instead of a name, so id 12 gives "FUNC[12]" and the text does not depend on the
// plug-in's display name.
void CFunctionToken::RenderFunctionStored(std::u16string& prefix) const {
  char digits[16];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), functionId_);
  prefix += u"FUNC[";
  for (const char* c = digits; c != written.ptr; ++c) prefix.push_back(static_cast<char16_t>(*c));
  prefix += u']';
}

// ---------------------------------------------------------------- operators

std::u16string_view OperatorSymbol(OperatorCode code) {
  switch (code) {
    case OperatorCode::Add:
      return u"+";
    // Both codes share one symbol, so the symbol alone cannot give the code back; SetOperatorCode
    // needs the token class as well.
    case OperatorCode::Negate:
    case OperatorCode::Subtract:
      return u"-";
    case OperatorCode::Multiply:
      return u"*";
    case OperatorCode::Divide:
      return u"/";
    case OperatorCode::Power:
      return u"^";
    case OperatorCode::Concatenate:
      return u"&";
    case OperatorCode::Equal:
      return u"=";
    case OperatorCode::Greater:
      return u">";
    case OperatorCode::Less:
      return u"<";
    case OperatorCode::Percent:
      return u"%";
    case OperatorCode::GreaterEqual:
      return u">=";
    case OperatorCode::LessEqual:
      return u"<=";
    case OperatorCode::NotEqual:
      return u"<>";
  }
  return u"";
}

COperatorToken::COperatorToken(std::u16string_view text, TokenClass tokenClass,
                               TokenSubtype subtype)
    : class_(tokenClass), subtype_(subtype) {
  // With no subtype given, the text decides: a first character of <, > or = means Comparison, "&"
  // means Concatenation, and the rest, "%" included, is Arithmetic.
  if (subtype == TokenSubtype::None) {
    if (!text.empty() && (text[0] == u'<' || text[0] == u'>' || text[0] == u'=')) {
      subtype_ = TokenSubtype::Comparison;
    } else if (text == u"&") {
      subtype_ = TokenSubtype::Concatenation;
    } else {
      subtype_ = TokenSubtype::Arithmetic;
    }
  } else if (subtype != TokenSubtype::Comparison && subtype != TokenSubtype::Arithmetic &&
             subtype != TokenSubtype::Concatenation) {
    ThrowFormulaError(u"Operator token subtype out of range");
  }
  // Has to come after subtype_ is settled, because a Concatenation subtype fixes the code whatever
  // the text is.
  SetOperatorCode(text);
}

void COperatorToken::SetOperatorCode(std::u16string_view text) {
  if (subtype_ == TokenSubtype::Concatenation) {
    code_ = OperatorCode::Concatenate;
    return;
  }
  static constexpr struct {
    std::u16string_view symbol;
    OperatorCode code;
  } kCodes[] = {
      {u"+", OperatorCode::Add},         {u"*", OperatorCode::Multiply},
      {u"/", OperatorCode::Divide},      {u"^", OperatorCode::Power},
      {u"&", OperatorCode::Concatenate}, {u"=", OperatorCode::Equal},
      {u">", OperatorCode::Greater},     {u"<", OperatorCode::Less},
      {u"%", OperatorCode::Percent},     {u">=", OperatorCode::GreaterEqual},
      {u"<=", OperatorCode::LessEqual},  {u"<>", OperatorCode::NotEqual},
  };
  if (text == u"-") {
    code_ = class_ == TokenClass::PrefixOperator ? OperatorCode::Negate : OperatorCode::Subtract;
    return;
  }
  // Whole texts are compared, so ">=" cannot match the entry for ">". A symbol not in the table
  // throws.
  for (const auto& entry : kCodes) {
    if (entry.symbol == text) {
      code_ = entry.code;
      return;
    }
  }
  ThrowFormulaError(u"Operator token subtype out of range");
}

std::u16string COperatorToken::Value() const { return std::u16string(OperatorSymbol(code_)); }

// The class is stored first, then the code is derived again from the current symbol. A "-" created
// as binary has the code Subtract; made a prefix operator it becomes Negate. Evaluate passes on
// only the code, so the two must stay in step.
void COperatorToken::SetClass(TokenClass tokenClass) {
  class_ = tokenClass;
  SetOperatorCode(Value());
}

EErrorValue COperatorToken::Evaluate(ValueStack& stack, CCalculationEngine&,
                                     IFormulaContext* context, const CellAddress& base) {
  return EvaluateOperator(code_, stack, context, base);
}

// Adds no parentheses of its own: the scanner opens a bare parenthesis as a call, so grouping
// appears in the text through that call's node.
void COperatorToken::Render(RenderState& state) const {
  const std::u16string_view symbol = OperatorSymbol(code_);
  if (class_ == TokenClass::BinaryOperator) {
    // The right operand was pushed last and therefore comes off first; the array below restores
    // left-to-right order.
    RenderItem right = state.Pop();
    RenderItem left = state.Pop();
    // A call's marker is no operand: the list is unbalanced and can only render as a failure.
    if (left.kind != RenderItem::Kind::Text || right.kind != RenderItem::Kind::Text) {
      state.ReplaceByError();
      return;
    }
    const uint32_t operands[] = {left.node, right.node};
    state.PushCombined({}, operands, symbol, {});
    return;
  }
  RenderItem operand = state.Pop();
  if (operand.kind != RenderItem::Kind::Text) {
    state.ReplaceByError();
    return;
  }
  const uint32_t operands[] = {operand.node};
  if (class_ == TokenClass::PrefixOperator) {
    state.PushCombined(symbol, operands, {}, {});
  } else {
    state.PushCombined({}, operands, {}, symbol);
  }
}

// ---------------------------------------------------------------- factory

TokenPtr CreateFormulaToken(CCalculationEngine& engine, std::u16string_view text,
                            const CellAddress& base, TokenClass tokenClass, TokenSubtype subtype,
                            bool storedForm, IFormulaContext* references) {
  switch (tokenClass) {
    case TokenClass::Operand: {
      if (subtype == TokenSubtype::Text) return MakeRef<CTextToken>(std::u16string(text));
      if (subtype == TokenSubtype::Error) return MakeRef<CErrorToken>(ErrorCodeFromText(text));
      double number = 0;
      // CSignatureSink::Operand tests in this same order, number, then logical, then reference.
      // Changing it here alone could give equal signatures to texts that compile differently. The
      // logical names match in upper case only, as the scanner delivers unquoted text.
      if (ParseNumber(text, number)) return MakeRef<CNumberToken>(number);
      if (text == u"TRUE") return MakeRef<CLogicalToken>(true);
      if (text == u"FALSE") return MakeRef<CLogicalToken>(false);
      Ptr<IFormulaRangeSet> rangeSet;
      // A context passed by the caller takes precedence over the engine's own. With neither,
      // rangeSet stays null and the token is refused with an exception.
      if (IFormulaContext* context = references ? references : engine.GetContext()) {
        rangeSet = context->ParseRangeSet(text, base, storedForm);
      }
      if (!rangeSet) {
        ThrowFormulaError(u"Range set '" + std::u16string(text) + u"' failed to parse");
      }
      return MakeRef<CRangeToken>(std::move(rangeSet));
    }
    case TokenClass::Function: {
      // An empty name skips the lookup and gets kNoFunctionId; a name that no plug-in answers to
      // throws.
      if (text.empty()) return MakeRef<CFunctionToken>(kNoFunctionId, subtype);
      Ptr<IFunctionPlugin> plugin = engine.FindFunction(text);
      if (!plugin) {
        ThrowFormulaError(u"No function plugin found for named '" + std::u16string(text) + u"'");
      }
      return MakeRef<CFunctionToken>(plugin->GetId(), subtype);
    }
    case TokenClass::ArgumentSeparator:
      return MakeRef<CArgumentToken>();
    case TokenClass::PrefixOperator:
    case TokenClass::BinaryOperator:
    case TokenClass::PostfixOperator:
      return MakeRef<COperatorToken>(text, tokenClass, subtype);
  }
  // Reached only for a class that none of the cases handles, so the caller gets a null token.
  return nullptr;
}

}  // namespace sheet::formula
