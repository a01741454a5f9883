// Handing the allocator's free memory back to the system after a rare large
// allocation was freed. The program's allocator set-up installs how; without
// one (the C library's allocator, which returns large blocks by itself, and
// the sanitizer builds) the release does nothing.
#pragma once

namespace tavo::util {

using MemoryReleaser = void (*)();

// Installs `releaser` (null: none). Meant for start-up.
void set_memory_releaser(MemoryReleaser releaser);

// Runs the installed releaser, if any. It may take a few milliseconds: call it
// only after freeing something large.
void release_free_memory();

}  // namespace tavo::util
