#include <windows.h>
#include <dpapi.h>

#include <climits>

#include "common/text.h"
#include "platform/protect.h"
#include "platform/win/wide.h"

namespace dovan {

namespace {

constexpr const wchar_t* kDescription = L"Dovan identity";

DATA_BLOB blob_of(ByteView bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

// The system's buffer, copied out and handed back with LocalFree; the copy of a secret is
// wiped in the system's buffer before it goes.
Bytes take(DATA_BLOB& out) {
    Bytes bytes(out.pbData, out.pbData + out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return bytes;
}

}  // namespace

Result<Bytes> protect_secret(ByteView plain) {
    if (plain.size() > static_cast<std::size_t>(INT_MAX)) return fail_text("DPAPI 加密失败: 内容过长");
    DATA_BLOB in = blob_of(plain);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, kDescription, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        const DWORD err = GetLastError();
        return fail_text(format_text("DPAPI 加密失败: {}", win::win_error_text(err)), static_cast<int>(err));
    }
    if (out.pbData == nullptr || out.cbData == 0) {
        if (out.pbData != nullptr) LocalFree(out.pbData);
        return fail_text("DPAPI 加密返回了空缓冲");
    }
    return take(out);
}

Result<Bytes> unprotect_secret(ByteView blob) {
    if (blob.empty()) return fail_text("身份文件为空");
    if (blob.size() > static_cast<std::size_t>(INT_MAX)) return fail_text("身份文件过长");
    DATA_BLOB in = blob_of(blob);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        const DWORD err = GetLastError();
        return fail_text(format_text("DPAPI 解密失败: {}", win::win_error_text(err)), static_cast<int>(err));
    }
    if (out.pbData == nullptr || out.cbData == 0) {
        if (out.pbData != nullptr) LocalFree(out.pbData);
        return fail_text("身份文件解密后为空");
    }
    return take(out);
}

}  // namespace dovan
