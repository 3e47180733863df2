// Who owns a file and who may change it, in the terms the file interface reports: the
// process's user, an owner-only access list for what is private, and a reading of a list.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace dovan::win {

// The security attributes that give a new file or folder to this user alone: a protected
// list (nothing inherited) with one entry, the user with full access, and the user as owner.
class PrivateSecurity {
public:
    // Null when the user could not be found (GetLastError says why). A folder's entry is
    // inherited by what is created inside it.
    SECURITY_ATTRIBUTES* attributes(bool folder = false);

private:
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// Replaces the list of an open handle (opened with WRITE_DAC) with the owner-only one.
DWORD make_private(HANDLE handle, bool folder);

struct OwnerInfo {
    bool mine = false;              // this user, or the administrators when this user is one
    bool others_may_write = false;  // an entry lets someone else change it
    std::string name;               // "DOMAIN\user (S-1-5-...)"
    std::string access;             // the list in the system's own notation (SDDL)
};
// Reads an open handle's (opened with READ_CONTROL) owner and list.
Result<OwnerInfo> owner_of(HANDLE handle);

// The user this process runs as, as a SID text; empty when the token cannot be read.
std::string current_user_sid_text();

}  // namespace dovan::win
