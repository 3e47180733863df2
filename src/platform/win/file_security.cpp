#include "platform/win/file_security.h"

#include <aclapi.h>
#include <sddl.h>

#include "platform/win/wide.h"

namespace dovan::win {

namespace {

// The user's SID, read once from the process token; empty when it cannot be read.
const std::vector<unsigned char>& user_sid() {
    static const std::vector<unsigned char> sid = [] {
        std::vector<unsigned char> out;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
        DWORD need = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &need);
        std::vector<unsigned char> buf(need);
        if (need > 0 && GetTokenInformation(token, TokenUser, buf.data(), need, &need)) {
            const PSID s = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
            const auto* bytes = static_cast<const unsigned char*>(s);
            out.assign(bytes, bytes + GetLengthSid(s));
        }
        CloseHandle(token);
        return out;
    }();
    return sid;
}

PSID user_psid() {
    const auto& sid = user_sid();
    return sid.empty() ? nullptr : const_cast<unsigned char*>(sid.data());
}

// One entry: the user, full access; inherited by children when it is a folder's.
bool build_private_acl(std::vector<unsigned char>& acl, bool folder) {
    const PSID sid = user_psid();
    if (sid == nullptr) return false;
    acl.assign(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid), 0);
    auto* list = reinterpret_cast<ACL*>(acl.data());
    if (!InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION)) return false;
    const DWORD inherit = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    return AddAccessAllowedAceEx(list, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) != 0;
}

std::string sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return {};
    std::string out = narrow(text);
    LocalFree(text);
    return out;
}

std::string account_name(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_len = 256;
    DWORD domain_len = 256;
    SID_NAME_USE use;
    std::string sid_str = sid_text(sid);
    if (!LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use)) return sid_str;
    std::string out = narrow(std::wstring_view(domain, domain_len));
    if (!out.empty()) out += '\\';
    out += narrow(std::wstring_view(name, name_len));
    return out + " (" + sid_str + ")";
}

bool trusted(PSID sid, PSID owner) {
    if (owner != nullptr && EqualSid(sid, owner)) return true;
    if (const PSID me = user_psid(); me != nullptr && EqualSid(sid, me)) return true;
    // The system and the machine's administrators may change any file anyway.
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           IsWellKnownSid(sid, WinCreatorOwnerSid);
}

bool others_may_write(ACL* dacl, PSID owner) {
    // No list at all lets everyone do anything.
    if (dacl == nullptr) return true;
    constexpr DWORD kChanges = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD | DELETE |
                               WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & kChanges) == 0) continue;
        if (!trusted(reinterpret_cast<PSID>(&allowed->SidStart), owner)) return true;
    }
    return false;
}

}  // namespace

SECURITY_ATTRIBUTES* PrivateSecurity::attributes(bool folder) {
    if (!build_private_acl(acl_, folder)) return nullptr;
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION)) return nullptr;
    if (!SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<ACL*>(acl_.data()), FALSE)) return nullptr;
    if (!SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return nullptr;
    // Owned by the user even where new files would go to the administrators by default.
    if (!SetSecurityDescriptorOwner(&descriptor_, user_psid(), FALSE)) return nullptr;
    attributes_ = {sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
    return &attributes_;
}

DWORD make_private(HANDLE handle, bool folder) {
    std::vector<unsigned char> acl;
    if (!build_private_acl(acl, folder)) return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_SID;
    return SetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, reinterpret_cast<ACL*>(acl.data()), nullptr);
}

Result<OwnerInfo> owner_of(HANDLE handle) {
    PSID owner = nullptr;
    ACL* dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD err = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &sd);
    if (err != ERROR_SUCCESS) return fail_text(win_error_text(err), win_errc(err));
    OwnerInfo info;
    if (owner != nullptr) {
        const PSID me = user_psid();
        BOOL member = FALSE;
        info.mine = (me != nullptr && EqualSid(owner, me)) ||
                    (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) && CheckTokenMembership(nullptr, owner, &member) &&
                     member);
        info.name = account_name(owner);
    }
    info.others_may_write = others_may_write(dacl, owner);
    wchar_t* sddl = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl,
                                                             nullptr)) {
        info.access = narrow(sddl);
        LocalFree(sddl);
    }
    LocalFree(sd);
    return info;
}

std::string current_user_sid_text() {
    const PSID sid = user_psid();
    return sid == nullptr ? std::string() : sid_text(sid);
}

}  // namespace dovan::win
