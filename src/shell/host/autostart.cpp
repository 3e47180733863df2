#include "shell/host/autostart.h"

#include <cstdlib>

#include "common/text.h"
#include "platform/autostart.h"
#include "platform/files.h"

namespace dovan {

namespace {

constexpr const char* kUnstorablePath = "当前程序路径含无法写入注册表的字符";

std::string step_error(std::string_view step, int code) {
    return format_text("{}失败（系统错误 {}）", step, code);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_chars(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

std::string_view normalize_path(std::string_view p) {
    p = trim_chars(p, " \t\n\r\v\f\"");
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    return p;
}

}  // namespace

std::string_view autostart_description(AutostartState s) {
    if (!s.present) return kAutostartOff;
    return s.ours ? kAutostartOn : kAutostartForeign;
}

#ifndef _WIN32
std::optional<std::filesystem::path> autostart_entry_path(const char* xdg_config_home, const char* home) {
    return xdg_autostart_entry_path(xdg_config_home, home);
}

std::string autostart_entry(std::string_view program_path) {
    return xdg_autostart_entry(autostart_exec(program_path));
}

std::optional<std::string> autostart_exec_of(std::string_view text) { return xdg_autostart_exec_of(text); }
#endif

std::optional<std::filesystem::path> autostart_entry_path_from_env() { return default_autostart_slot(); }

std::string autostart_exec(std::string_view program_path) {
    return format_text("\"{}\" {}", program_path, "--minimized");
}

AutostartState classify_autostart_exec(std::string_view exec, std::string_view program_path) {
    const std::string_view data = trim_chars(exec, " \t\n\r\v\f");
    if (data.empty()) return {false, false};
    std::string_view command;
    std::string_view rest;
    if (data.front() == '"') {
        const auto close = data.find('"', 1);
        command = close == std::string_view::npos ? data.substr(1) : data.substr(1, close - 1);
        rest = close == std::string_view::npos ? std::string_view{} : data.substr(close + 1);
    } else {
        std::size_t end = 0;
        while (end < data.size() && !is_space(data[end])) ++end;
        command = data.substr(0, end);
        rest = data.substr(end);
    }
    if (!ascii_iequal(normalize_path(command), normalize_path(program_path))) return {true, false};
    while (!rest.empty()) {
        while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && !is_space(rest[end])) ++end;
        if (end > 0 && ascii_iequal(rest.substr(0, end), "--minimized")) return {true, true};
        rest.remove_prefix(end);
    }
    return {true, false};
}

Result<std::string> current_program_path() {
    if (const char* launcher = std::getenv(kProgramPathVariable); launcher != nullptr && launcher[0] == '/') {
        std::string path(launcher);
        if (!autostart_path_storable(path)) return fail_text(kUnstorablePath);
        return path;
    }
    auto path = files::program_path();
    if (!path) return fail_text(format_text("取当前程序路径失败: {}", path.error().text));
    if (!autostart_path_storable(*path)) return fail_text(kUnstorablePath);
    return std::move(*path);
}

Status write_autostart(const AutostartPlace& place, bool enable) {
    if (!enable) {
        if (auto removed = remove_autostart_command(place.entry); !removed)
            return fail_text(step_error("清除开机启动项", removed.error().code));
        return {};
    }
    auto program = place.program_path();
    if (!program) return fail(program.error());
    if (!autostart_path_storable(*program)) return fail_text(kUnstorablePath);
    if (auto written = write_autostart_command(place.entry, autostart_exec(*program)); !written)
        return fail_text(step_error("写入开机启动项", written.error().code));
    return {};
}

Result<AutostartState> read_autostart(const AutostartPlace& place) {
    auto program = place.program_path();
    if (!program) return fail(program.error());
    auto command = read_autostart_command(place.entry);
    if (!command) return fail_text(step_error("读取开机启动项", command.error().code));
    if (!*command) return AutostartState{};
    return classify_autostart_exec(**command, *program);
}

void refresh_autostart(const AutostartPlace& place, SharedUi& ui,
                       const std::function<void(bool present)>& save_present) {
    const auto state = read_autostart(place);
    bool changed = false;
    {
        auto g = ui.lock();
        if (!state) {
            g->add_notice(format_text("读不到开机自启动的状态：{}", state.error().text));
        } else if (g->settings.autostart_present != state->present || g->settings.autostart_ours != state->ours) {
            g->settings.autostart_present = state->present;
            g->settings.autostart_ours = state->ours;
            g->bump();
            changed = true;
        }
    }
    if (changed && save_present) save_present(state->present);
    ui.post_repaint();
}

void set_autostart(const AutostartPlace& place, bool enable, SharedUi& ui,
                   const std::function<void(bool present)>& save_present) {
    if (auto done = write_autostart(place, enable); !done) {
        {
            auto g = ui.lock();
            g->add_notice(format_text("开机自启动没能{}：{}", enable ? "开启" : "关闭", done.error().text));
        }
        ui.post_repaint();
    }
    refresh_autostart(place, ui, save_present);
}

void toggle_autostart(const AutostartPlace& place, SharedUi& ui,
                      const std::function<void(bool present)>& save_present) {
    bool present = false;
    {
        auto g = ui.lock();
        present = g->settings.autostart_present;
    }
    set_autostart(place, !present, ui, save_present);
}

}  // namespace dovan
