// ForEachStrongSet: Tarjan's search for the strongly connected sets of a graph whose links a
// walker gives one at a time; iterative, so no path is too long for it.
//
// Nodes are numbers. The searches start at nodes 0 .. starts-1; the walker may bring in further
// nodes as it meets them (NodeCount() grows). A walker offers:
//   Frame                              its state for one node on the search path (kept at a
//                                      stable address: it may point into itself);
//   uint32_t NodeCount() const;
//   void Begin(uint32_t node, Frame&)  before the node's links are walked;
//   bool Next(Frame&, uint32_t& to)    the node's next link; false when none is left;
//   void End(Frame&)                   after its last.
// emit(members, linksItself) is called for every set (its nodes in the search's stack order),
// each after every set that its nodes link to; linksItself: a one-node set whose node links to
// itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace sheet::data_handler {

template <class Walker, class Emit>
void ForEachStrongSet(Walker& walker, uint32_t starts, Emit&& emit) {
  // A set is complete when the search leaves its first node, and by then every set it links to
  // has been given.
  struct Frame {
    uint32_t node = 0;
    typename Walker::Frame walk;
  };
  constexpr uint32_t kUnseen = UINT32_MAX;
  std::vector<uint32_t> index;
  std::vector<uint32_t> lowLink;
  std::vector<bool> onStack;
  std::vector<bool> linksItself;
  auto grow = [&] {
    const size_t count = walker.NodeCount();
    if (index.size() == count) return;
    index.resize(count, kUnseen);
    lowLink.resize(count, kUnseen);
    onStack.resize(count, false);
    linksItself.resize(count, false);
  };
  grow();
  std::deque<Frame> frames;
  std::vector<uint32_t> stack;
  std::vector<uint32_t> set;
  uint32_t counter = 0;
  auto visit = [&](uint32_t node) {
    index[node] = lowLink[node] = counter++;
    stack.push_back(node);
    onStack[node] = true;
    frames.emplace_back();
    frames.back().node = node;
    walker.Begin(node, frames.back().walk);
  };
  for (uint32_t start = 0; start < starts; ++start) {
    if (index[start] != kUnseen) continue;
    visit(start);
    while (!frames.empty()) {
      Frame& top = frames.back();
      const uint32_t from = top.node;
      uint32_t to = 0;
      if (!walker.Next(top.walk, to)) {
        walker.End(top.walk);
        frames.pop_back();
        if (lowLink[from] == index[from]) {
          set.clear();
          uint32_t member;
          do {
            member = stack.back();
            stack.pop_back();
            onStack[member] = false;
            set.push_back(member);
          } while (member != from);
          emit(std::span<const uint32_t>(set), set.size() == 1 && linksItself[from]);
        }
        if (!frames.empty()) {
          uint32_t& parent = lowLink[frames.back().node];
          parent = std::min(parent, lowLink[from]);
        }
        continue;
      }
      grow();
      if (to == from) {
        linksItself[from] = true;
        continue;
      }
      if (index[to] == kUnseen) {
        visit(to);
        continue;
      }
      if (onStack[to]) lowLink[from] = std::min(lowLink[from], index[to]);
    }
  }
}

}  // namespace sheet::data_handler
