// The ways a machine can lack a usable Bluetooth stack that the bluetoothd stand-in shows,
// each with the reason the user is given. The backend and the program must agree on them.
#pragma once

namespace dovan::test {

struct StackAbsence {
    const char* what;
    bool standin;  // something owns org.bluez at all
    bool adapter;
    bool powered;
    const char* reason;
};

inline constexpr StackAbsence kStackAbsences[] = {
    {"nobody owns org.bluez", false, true, true, "bluetoothd not running"},
    {"bluetoothd without an adapter", true, false, true, "no Bluetooth adapter"},
    {"an adapter switched off", true, true, false, "adapter powered off"},
};

}  // namespace dovan::test
