#include <cstdio>
#include <cstdlib>

#include "support/report.h"

namespace dovan::test {

void report_failure(std::string_view what) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace dovan::test
