#include <cstdlib>

#include "common/utf8_path.h"
#include "platform/files.h"
#include "support/child_process.h"

namespace dovan::test {

std::filesystem::path build_folder() {
    static const std::filesystem::path folder = [] {
        auto self = files::program_path();
        if (!self) std::abort();
        return utf8_path(*self).parent_path();
    }();
    return folder;
}

}  // namespace dovan::test
