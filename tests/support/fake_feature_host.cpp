#include "support/fake_feature_host.h"

namespace dovan::test {

FakeFeatureHost::FakeFeatureHost(Clock& clock, Engine* engine, std::shared_ptr<SharedUi> ui, LoadedModules modules)
    : loaded(modules), clock_(clock), engine_(engine), ui_(std::move(ui)) {}

void FakeFeatureHost::push_notice(std::string_view text) {
    notices.emplace_back(text);
    ui_->lock()->add_notice(text);
}

std::shared_ptr<SharedUi> ui_receiving_into(const std::filesystem::path& inbox) {
    UiState state = initial_ui_state();
    state.settings.inbox = inbox.string();
    return std::make_shared<SharedUi>(std::move(state), LoadedModules{0xFF});
}

}  // namespace dovan::test
