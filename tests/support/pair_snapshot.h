// A copy of the process's bound pair for one fuzz input, so no input pays for a handshake.
#pragma once

#include <memory>

#include "support/engine_pair.h"

namespace dovan::test {

// A snapshot of bound_pair_once() for one input, on the input's clock. Its link may stay
// busy: that is the input's doing.
struct PairSnapshot {
    explicit PairSnapshot(FakeClock& clock) : link(pc, phone, clock) { link.expect_quiet = false; }

    std::unique_ptr<Engine> pc_owned = bound_pair_once().pc.snapshot();
    std::unique_ptr<Engine> phone_owned = bound_pair_once().phone.snapshot();
    Engine& pc = *pc_owned;
    Engine& phone = *phone_owned;
    EngineLink link;
};

}  // namespace dovan::test
