// CDocumentHolders: the objects outside the memory handler's tables that hold references and
// pins into its document (data backups, selection backups), so that a load can cut them loose.
//
// A load replaces the document: before the old one's stores go, every registered holder is
// detached (DetachFromDocument gives back all it holds while the objects are still alive and
// leaves it holding nothing of the memory handler), and the generation counts up. Whoever keeps
// something of a document compares the generation it saw with the current one to know whether
// its document is still the loaded one.
//
// Threads: Register, Unregister and DetachAll take the registry's own mutex (taken before any
// store lock). A holder is detached on the thread that loads, while the worker is held off.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace sheet::storage {

class IDocumentHolder {
 public:
  // Gives back every reference and pin into the document; afterwards the holder touches nothing
  // of its memory handler, its release included. Called once, under the registry's mutex.
  virtual void DetachFromDocument() = 0;

 protected:
  ~IDocumentHolder() = default;
};

class CDocumentHolders {
 public:
  void Register(IDocumentHolder* holder) {
    std::lock_guard lock(mutex_);
    holders_.insert(holder);
  }
  // False when the holder was detached already (then it holds nothing to give back).
  bool Unregister(IDocumentHolder* holder) {
    std::lock_guard lock(mutex_);
    return holders_.erase(holder) != 0;
  }
  // Detaches every holder and starts a new generation.
  void DetachAll() {
    std::lock_guard lock(mutex_);
    for (IDocumentHolder* holder : holders_) holder->DetachFromDocument();
    holders_.clear();
    ++generation_;
  }
  uint64_t Generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<IDocumentHolder*> holders_;
  uint64_t generation_ = 0;
};

}  // namespace sheet::storage
