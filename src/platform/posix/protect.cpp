#include "platform/protect.h"

namespace dovan {

Result<Bytes> protect_secret(ByteView plain) {
    if (plain.empty()) return fail_text("加密返回了空缓冲");
    return Bytes(plain.begin(), plain.end());
}

Result<Bytes> unprotect_secret(ByteView blob) {
    if (blob.empty()) return fail_text("身份文件为空");
    return Bytes(blob.begin(), blob.end());
}

}  // namespace dovan
