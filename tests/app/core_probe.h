// The core's state for tests that check what its steps leave behind.
#pragma once

#include "app/core.h"

namespace dovan {

class CoreProbe {
public:
    static CoreState& state(Core& core) { return core.st_; }
    // The instant the core's pause ends at the latest.
    static std::optional<Instant> next_deadline(const Core& core) { return core.next_deadline(); }
};

}  // namespace dovan
