// Handing the allocator's free memory back to the system after a rare large
// allocation was freed. The program's allocator set-up installs how; without
// one (the C library's allocator, which returns large blocks by itself, and
// the sanitizer builds) the release does nothing.
#pragma once

namespace tavo::util {

using MemoryReleaser = void (*)();

// Installs `releaser` (null: none). Meant for start-up.
void set_memory_releaser(MemoryReleaser releaser);
// Installs how a thread hands back what the allocator keeps for it alone
// (null: nothing). Meant for start-up.
void set_thread_cache_releaser(MemoryReleaser releaser);

// Runs the installed releaser, if any. It may take a few milliseconds: call it
// only after freeing something large.
void release_free_memory();

// Runs the installed thread cache releaser, if any, for the calling thread:
// for a thread about to wait long after allocating, among many such threads.
void release_thread_cache();

}  // namespace tavo::util
