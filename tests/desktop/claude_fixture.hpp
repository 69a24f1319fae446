// A back end with its own APPDATA, for the Claude Desktop registration commands.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "commands/dispatcher.hpp"
#include "fixtures.hpp"
#include "headless_host.hpp"

namespace tavelin::test {

// Each test gets a headless host, a back end over shared state and an APPDATA inside its own
// temporary directory; SetUp points the variable there only after the back end is made, and no
// folder is created.
class ClaudeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        state->status = desktop::new_shared_status();
        backend = desktop::make_backend(host, state);
        ::setenv("APPDATA", appdata.string().c_str(), 1);
    }
    HeadlessHost host;
    std::shared_ptr<desktop::AppState> state = std::make_shared<desktop::AppState>();
    std::unique_ptr<desktop::Backend> backend;
    TempDir tmp;
    // appdata and config are built from tmp, which is declared before them, so member
    // initialization order has tmp ready here.
    std::filesystem::path appdata = tmp.path() / "Roaming";
    std::filesystem::path config = appdata / "Claude" / "claude_desktop_config.json";
};

}  // namespace tavelin::test
