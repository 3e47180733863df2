// The Qt application that widgets, fonts and image plugins need, on the offscreen platform so
// no display is needed. A test file that includes this has it: it is made before the first
// test of the run and goes after the last.
#pragma once

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>

namespace dovan::test {

class OffscreenApp : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "test_desktop";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

// One for the whole run, however many files include this.
inline ::testing::Environment* const kOffscreenApp = ::testing::AddGlobalTestEnvironment(new OffscreenApp);

}  // namespace dovan::test
