#include <gtest/gtest.h>

#include "support/report.h"

namespace dovan::test {

void report_failure(std::string_view what) { ADD_FAILURE() << what; }

}  // namespace dovan::test
