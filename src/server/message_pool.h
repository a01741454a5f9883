// Buffers for the encoded events that the event pump queues to the clients.
// A message's text and the block that counts its holders go back to a
// process-wide shelf when the last client lets go of the message, and the
// pump encodes later events into them: a burst then neither allocates two
// blocks per event on the pump's thread nor frees them on the clients'
// threads (which made the allocator's arenas grow and shrink). The shelf keeps
// at most `kKeptTexts` texts of at most `kKeptCapacity` bytes; larger or
// further ones are freed.
//
// Threads: a MessagePool is used by one thread (its pump); its messages may be
// let go on any thread, also after the pool is gone.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "server/server_state.h"

namespace tavo::server {

class MessagePool {
 public:
  static constexpr std::size_t kKeptTexts = 8192;
  static constexpr std::size_t kKeptCapacity = 4096;

  MessagePool() = default;
  ~MessagePool();
  MessagePool(const MessagePool&) = delete;
  MessagePool& operator=(const MessagePool&) = delete;

  // A message whose text `fill` writes into an empty string. When `fill`
  // throws, the text goes back to the pool and the exception on.
  template <typename Fill>
  OutgoingMessage make(Fill&& fill) {
    std::string* text = take_text();
    try {
      fill(*text);
    } catch (...) {
      give_back(text);
      throw;
    }
    return share(text);
  }

 private:
  std::string* take_text();
  void give_back(std::string* text);
  OutgoingMessage share(std::string* text);

  // Texts taken from the shelf in one go, so that the pump locks it seldom.
  std::vector<std::string*> texts_;
};

}  // namespace tavo::server
