// How the support code says a fixture went wrong: a test failure under GoogleTest, an abort
// where there is no test to fail (fuzz targets, benchmarks).
#pragma once

#include <string_view>

namespace dovan::test {

void report_failure(std::string_view what);

}  // namespace dovan::test
