#include "server/message_pool.h"

#include <mutex>
#include <new>

namespace tavo::server {
namespace {

// What the messages of every pool hand back; lives until the process ends,
// since a message may outlive its pool and its server.
struct Shelf {
  std::mutex mutex;
  std::vector<std::string*> texts;
  std::vector<void*> blocks;  // of `block_size` bytes
  std::size_t block_size = 0;
};

Shelf& shelf() {
  static Shelf* const instance = new Shelf;
  return *instance;
}

void put_text(Shelf& s, std::string* text) {
  if (text->capacity() <= MessagePool::kKeptCapacity) {
    text->clear();
    std::lock_guard lock(s.mutex);
    if (s.texts.size() < MessagePool::kKeptTexts) {
      s.texts.push_back(text);
      return;
    }
  }
  delete text;
}

struct GiveBack {
  void operator()(std::string* text) const { put_text(shelf(), text); }
};

// Allocates the holder count blocks of the messages from the shelf.
template <typename T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <typename U>
  BlockAllocator(const BlockAllocator<U>&) {}

  T* allocate(std::size_t n) {
    const std::size_t size = n * sizeof(T);
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    Shelf& s = shelf();
    {
      std::lock_guard lock(s.mutex);
      if (s.block_size == size && !s.blocks.empty()) {
        void* block = s.blocks.back();
        s.blocks.pop_back();
        return static_cast<T*>(block);
      }
    }
    return static_cast<T*>(::operator new(size));
  }

  void deallocate(T* p, std::size_t n) {
    const std::size_t size = n * sizeof(T);
    Shelf& s = shelf();
    {
      std::lock_guard lock(s.mutex);
      if (s.block_size == 0) s.block_size = size;
      if (s.block_size == size && s.blocks.size() < MessagePool::kKeptTexts) {
        s.blocks.push_back(p);
        return;
      }
    }
    ::operator delete(p);
  }

  template <typename U>
  bool operator==(const BlockAllocator<U>&) const {
    return true;
  }
};

}  // namespace

MessagePool::~MessagePool() {
  for (std::string* text : texts_) put_text(shelf(), text);
}

std::string* MessagePool::take_text() {
  if (texts_.empty()) {
    Shelf& s = shelf();
    std::lock_guard lock(s.mutex);
    texts_.swap(s.texts);
  }
  if (texts_.empty()) return new std::string;
  std::string* text = texts_.back();
  texts_.pop_back();
  return text;
}

void MessagePool::give_back(std::string* text) {
  text->clear();
  texts_.push_back(text);
}

OutgoingMessage MessagePool::share(std::string* text) {
  // Should the count block fail to allocate, the deleter gives the text back.
  return OutgoingMessage(text, GiveBack{}, BlockAllocator<std::string>{});
}

}  // namespace tavo::server
