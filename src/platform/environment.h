// The process's arguments and environment as UTF-8 text. Windows hands narrow strings over in
// the ANSI code page, which cannot hold a Chinese file name or folder; its wide forms are read
// instead there.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dovan {

// The arguments after the program's name.
std::vector<std::string> program_arguments(int argc, char** argv);

// A variable's value; none when it is not set.
std::optional<std::string> env_text(const char* name);
// Sets (or with none, removes) a variable for this process and the programs it starts.
// Not safe while other threads read the environment.
void set_env_text(const char* name, const std::optional<std::string>& value);

// Console output and input carry UTF-8 (the code page a console uses for them otherwise).
void console_speaks_utf8();

}  // namespace dovan
