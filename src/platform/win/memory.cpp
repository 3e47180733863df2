#include "platform/memory.h"

#include <windows.h>
#include <psapi.h>

#include <malloc.h>

namespace dovan {

// The Windows heap serves quarter-megabyte blocks from its own segments and keeps them
// between uses; only far larger ones are mapped per allocation. Nothing to set.
void keep_stream_buffers() {}

void release_free_memory() {
    (void)_heapmin();
    (void)HeapCompact(GetProcessHeap(), 0);
}

std::optional<std::uint64_t> resident_bytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return std::nullopt;
    return static_cast<std::uint64_t>(counters.WorkingSetSize);
}

}  // namespace dovan
