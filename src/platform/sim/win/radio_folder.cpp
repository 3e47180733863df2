#include "common/utf8_path.h"
#include "platform/files.h"
#include "platform/sim/sim_wire.h"

namespace dovan::sim {

// The same rules as elsewhere, in the terms the file layer gives: this user's folder, which
// nobody else may write to.
Status prepare_radio_folder(const std::string& folder) {
    const auto dir = utf8_path(folder);
    if (auto made = files::ensure_dir(dir); !made)
        return fail_text(format_text("模拟射频目录 {} 创建失败: {}", folder, made.error().text));
    auto entry = files::inspect(dir, files::Links::Follow);
    if (!entry || entry->kind != files::Kind::Directory)
        return fail_text(format_text("模拟射频目录 {} 不是文件夹", folder));
    if (!entry->mine)
        return fail_text(format_text("模拟射频目录 {} 属于其他用户（{}），拒绝使用", folder, entry->owner));
    if (entry->others_may_write)
        return fail_text(format_text("模拟射频目录 {} 可被其他用户写入（权限 {}），拒绝使用", folder, entry->access));
    return {};
}

}  // namespace dovan::sim
