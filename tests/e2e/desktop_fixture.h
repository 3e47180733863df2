// The fixture of the suites that drive `dovan --headless` and the phone simulator as
// processes, each test on its own sim-radio folder, data directory and LAN port.
#pragma once

#include "support/e2e_rig.h"

namespace dovan::e2e {

class Desktop : public ::testing::Test, protected PhoneAndProgram {
protected:
    void TearDown() override {
        end_both("console");
    }

    void start_pc() {
        start_program({"--headless"}, {"DOVAN_SIM_RADIO=" + radio, "APPDATA=" + appdata, "HOME=" + home,
                                       "TMPDIR=" + tmpdir});
    }

    // A first pairing with both sides confirming the six digits, remembered by name.
    void pair() { pair_remembered(); }
};

}  // namespace dovan::e2e
