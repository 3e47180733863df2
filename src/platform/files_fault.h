// Shared by the file code of every system: the fault a test has set for a step, if any.
#pragma once

#include <filesystem>

#include "platform/files.h"

namespace dovan::files::detail {

// The error code (a std::errc value) the test's fault gives this step, or 0 to let it run.
int injected_fault(IoStep step, const std::filesystem::path& path);

}  // namespace dovan::files::detail
