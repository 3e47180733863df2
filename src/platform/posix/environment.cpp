#include "platform/environment.h"

#include <cstdlib>

namespace dovan {

std::vector<std::string> program_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): writers are start-up code
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

void set_env_text(const char* name, const std::optional<std::string>& value) {
    // NOLINTBEGIN(concurrency-mt-unsafe): callers set it before threads start
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
    // NOLINTEND(concurrency-mt-unsafe)
}

// Terminals here take the bytes as they are.
void console_speaks_utf8() {}

}  // namespace dovan
