// The Windows names behind platform/instance.h, for tests that play a client by hand.
#pragma once

#include <filesystem>
#include <string>

namespace dovan {

// The named pipe ("\\.\pipe\Dovan-<id>") that serves `endpoint` for this user.
std::wstring local_pipe_name(const std::filesystem::path& endpoint);

}  // namespace dovan
