#include "platform/autostart.h"

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "common/text.h"
#include "platform/files.h"

namespace dovan {

namespace {

std::string_view trim_chars(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

// The reverse of the entry's string escapes (\s \n \t \r \\).
std::string unescape_value(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        const char n = v[++i];
        out += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    }
    return out;
}

}  // namespace

std::optional<std::filesystem::path> xdg_autostart_entry_path(const char* xdg_config_home, const char* home) {
    std::filesystem::path base;
    if (xdg_config_home != nullptr && xdg_config_home[0] == '/') {
        base = xdg_config_home;
    } else if (home != nullptr && home[0] == '/') {
        base = std::filesystem::path(home) / ".config";
    } else {
        return std::nullopt;
    }
    return base / "autostart" / "dovan.desktop";
}

std::optional<std::filesystem::path> default_autostart_slot() {
    return xdg_autostart_entry_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

// Characters that an Exec line would have to escape, or that no UTF-8 text holds.
bool autostart_path_storable(std::string_view path) {
    if (!utf8_valid(path)) return false;
    for (char c : path)
        if (c == '"' || c == '\\' || c == '`' || c == '$' || c == '%' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

std::string xdg_autostart_entry(std::string_view exec) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Dovan\n"
           "Comment=手机与电脑互联\n"
           "Exec=" + std::string(exec) + "\n"
           "Icon=dovan\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> xdg_autostart_exec_of(std::string_view text) {
    bool in_entry = false;
    std::optional<std::string> exec;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string_view l = trim_chars(line, " \t");
        if (l.empty() || l.front() == '#') continue;
        if (l.front() == '[') {
            in_entry = l == "[Desktop Entry]";
            continue;
        }
        if (!in_entry) continue;
        const auto eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim_chars(l.substr(0, eq), " \t");
        const std::string value = unescape_value(trim_chars(l.substr(eq + 1), " \t"));
        // A hidden entry is how the desktop records a deleted or switched-off one.
        if (key == "Hidden" && value == "true") return std::nullopt;
        if (key == "Exec" && !exec) exec = value;
    }
    return exec;
}

Status write_autostart_command(const std::filesystem::path& slot, std::string_view command) {
    std::error_code ec;
    std::filesystem::create_directories(slot.parent_path(), ec);
    if (ec) return fail_text(ec.message(), ec.value());
    const std::string body = xdg_autostart_entry(command);
    const std::filesystem::path tmp = slot.string() + ".tmp";
    auto file = files::create(tmp, files::Create::Truncate, files::Access::Shared);
    if (!file) return fail(std::move(file).error());
    Status written = file->write(as_bytes(body));
    if (written) written = file->sync();
    *file = {};
    if (written) written = files::replace(tmp, slot);
    if (!written) {
        (void)files::remove(tmp);
        return written;
    }
    return {};
}

Status remove_autostart_command(const std::filesystem::path& slot) { return files::remove(slot); }

Result<std::optional<std::string>> read_autostart_command(const std::filesystem::path& slot) {
    auto file = files::open_read(slot, {files::Links::Follow, true});
    if (!file) {
        if (files::failed_with(file.error(), std::errc::no_such_file_or_directory))
            return std::optional<std::string>{};
        return fail(std::move(file).error());
    }
    std::string text;
    std::uint8_t buf[4096];
    // An entry is a few lines; a huge file is nobody's entry and is not read whole.
    while (text.size() < std::size_t{64} * 1024) {
        auto n = file->read(buf);
        if (!n) return fail(std::move(n).error());
        if (*n == 0) break;
        text.append(reinterpret_cast<const char*>(buf), *n);
    }
    return xdg_autostart_exec_of(text);
}

}  // namespace dovan
