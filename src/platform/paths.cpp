#include "platform/paths.h"

#include <string_view>

#include "common/text.h"
#include "common/utf8_path.h"
#include "platform/environment.h"

namespace dovan {

std::string env_base_folder(const char* name) {
    const auto raw = env_text(name);
    if (!raw || !utf8_valid(*raw)) return {};
    const std::string_view t = trim_white(*raw);
    if (t.empty() || !utf8_path(t).is_absolute()) return {};
    return std::string(t);
}

std::string inbox_under(const char* userprofile, const char* home) {
    if (userprofile != nullptr && !trim_white(userprofile).empty()) {
        std::string_view base = userprofile;
        while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.remove_suffix(1);
        return format_text("{}\\Downloads\\Dovan", base);
    }
    if (home != nullptr && !trim_white(home).empty()) {
        std::string_view base = trim_white(home);
        while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
        if (base == "/") base = "";
        return format_text("{}/Downloads/Dovan", base);
    }
    return "Dovan";
}

}  // namespace dovan
