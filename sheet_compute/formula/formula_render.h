// The render stack with which a token list is turned back into text: each token pushes its
// text, operators combine the texts below them and a call gathers its arguments back to its
// marker.
//
// Combining never copies text: the stack holds nodes of a tree (a leaf text, or a node that
// writes a prefix, its children joined by a separator, and a suffix), and the whole text is
// written once at the end, so rendering stays linear in the formula's length however deeply it
// nests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formula/formula_range_set.h"

namespace sheet::formula {

class CCalculationEngine;

enum class RenderMode {
  Stored,    // functions as FUNC[id], references in bracket form, exact numbers
  Display,   // function names, A1 references relative to the base cell, six-digit numbers
  Adjusted,  // stored form with the range tokens written as the given references in turn
};

struct RenderItem {
  enum class Kind { Text, Marker, Error };
  Kind kind = Kind::Text;
  uint32_t node = 0;  // Text items: the node that writes the text
};

struct RenderState {
  RenderMode mode = RenderMode::Stored;
  CCalculationEngine* engine = nullptr;
  CellAddress base{0, 0, 0};
  std::span<const CellReference> references;  // Adjusted mode
  size_t nextReference = 0;
  std::vector<RenderItem> stack;

  // A text item of its own.
  void PushText(std::u16string_view text) {
    BeginText().append(text);
    EndText();
  }
  // A text item written in place: the caller appends its text to the buffer BeginText hands
  // out, then calls EndText. Leaf texts share that one buffer, so rendering a token costs no
  // string of its own.
  std::u16string& BeginText() {
    textStart_ = texts_.size();
    return texts_;
  }
  void EndText();
  // Ends a call item begun with BeginText (its prefix, the name and "("): its children are the
  // stack items from first on, which it replaces together with the marker at first - 1.
  void EndCall(size_t first, std::u16string_view suffix);
  // A text item writing prefix, the children's texts joined by separator, then suffix. The
  // separator and suffix must be static texts (operator symbols, ")").
  void PushCombined(std::u16string_view prefix, std::span<const uint32_t> children,
                    std::u16string_view separator, std::u16string_view suffix);
  // Ready for the next formula: every item and text dropped, the buffers kept.
  void Clear() {
    nextReference = 0;
    stack.clear();
    nodes_.clear();
    children_.clear();
    texts_.clear();
    textStart_ = 0;
  }
  // Room for the nodes of a list of that many tokens.
  void Reserve(size_t tokens) {
    nodes_.reserve(tokens);
    children_.reserve(tokens * 2);
    stack.reserve(tokens);
    texts_.reserve(tokens * 8);
  }
  void PushMarker() { stack.push_back({RenderItem::Kind::Marker, 0}); }
  // The whole stack gives way to one failure.
  void ReplaceByError() {
    stack.clear();
    stack.push_back({RenderItem::Kind::Error, 0});
  }
  // The top item; an Error item when the stack is empty.
  RenderItem Pop();
  // Appends the text of a node to out.
  void Write(uint32_t node, std::u16string& out) const;

 private:
  struct Node {
    uint32_t prefixStart = 0;  // into texts_
    uint32_t prefixLength = 0;
    std::u16string_view separator;
    std::u16string_view suffix;
    uint32_t firstChild = 0;  // into children_
    uint32_t childCount = 0;
  };
  void PushNode(uint32_t prefixStart, std::span<const uint32_t> children,
                std::u16string_view separator, std::u16string_view suffix);

  std::vector<Node> nodes_;
  std::vector<uint32_t> children_;
  std::u16string texts_;  // the prefixes of all nodes, back to back
  size_t textStart_ = 0;
  // Write's walk, kept so that a state used for many formulas allocates it once.
  struct WriteFrame {
    uint32_t node;
    uint32_t next;  // next child to write
  };
  mutable std::vector<WriteFrame> writeFrames_;
};

}  // namespace sheet::formula
