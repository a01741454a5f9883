// ResetScratch: empties a container that a search keeps from call to call for its next use. One
// that an unusually large search grew is dropped, so that it neither holds on to that memory nor
// costs every later clear its capacity.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstddef>
#include <vector>

namespace sheet::data_handler {

inline constexpr size_t kKeptScratchCapacity = 4096;

template <class T>
void ResetScratch(std::vector<T>& list) {
  if (list.capacity() > kKeptScratchCapacity) {
    list = std::vector<T>();
  } else {
    list.clear();
  }
}

template <class T, class Hash>
void ResetScratch(boost::unordered_flat_set<T, Hash>& set) {
  if (set.bucket_count() > kKeptScratchCapacity) {
    set = boost::unordered_flat_set<T, Hash>();
  } else {
    set.clear();
  }
}

template <class K, class V, class Hash>
void ResetScratch(boost::unordered_flat_map<K, V, Hash>& map) {
  if (map.bucket_count() > kKeptScratchCapacity) {
    map = boost::unordered_flat_map<K, V, Hash>();
  } else {
    map.clear();
  }
}

}  // namespace sheet::data_handler
