// A feature host for modules under test: the clock and engine the test gives, a UI state of
// its own unless the test shares one, and a record of what the modules asked of the core.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "features/feature.h"

namespace dovan::test {

class FakeFeatureHost final : public FeatureHost {
public:
    explicit FakeFeatureHost(Clock& clock, Engine* engine = nullptr,
                             std::shared_ptr<SharedUi> ui = std::make_shared<SharedUi>(),
                             LoadedModules modules = LoadedModules{0xFF});

    Clock& clock() override { return clock_; }
    Engine* engine() override { return engine_on ? engine_ : nullptr; }
    SharedUi& ui() override { return *ui_; }
    LoadedModules modules() const override { return loaded; }
    // Kept in `notices` and shown in the UI state, as the core shows it.
    void push_notice(std::string_view text) override;
    void request_repaint() override { ++repaints; }
    void save_settings() override { ++saves; }
    const std::filesystem::path& data_dir() const override { return dir; }
    Clipboard* clipboard() override { return &local_clipboard; }

    // The session comes and goes with this switch.
    bool engine_on = true;
    LoadedModules loaded;
    std::vector<std::string> notices;
    int repaints = 0;
    int saves = 0;
    // Stands for the PC's clipboard.
    ProcessClipboard local_clipboard;
    std::filesystem::path dir;

private:
    Clock& clock_;
    Engine* engine_;
    std::shared_ptr<SharedUi> ui_;
};

// A UI state whose received files go to `inbox`, every module switched on.
std::shared_ptr<SharedUi> ui_receiving_into(const std::filesystem::path& inbox);

}  // namespace dovan::test
