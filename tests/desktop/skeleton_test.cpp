/*
 * Checks that command names are matched exactly: a differently cased name is rejected with an
 * error that names it, while get_status on a fresh state with no worker answers loading with a
 * null message.
 */
#include <gtest/gtest.h>

#include "dispatcher.hpp"
#include "headless_host.hpp"

namespace tavelin::test {
namespace {

TEST(CommandLayer, UnknownCommandIsRejectedByName) {
    HeadlessHost host;
    auto state = std::make_shared<desktop::AppState>();
    state->status = desktop::new_shared_status();
    auto backend = desktop::make_backend(host, state);
    const auto r = call(*backend, "Get_Status");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.text.find("Get_Status"), std::string::npos);
    const auto s = call(*backend, "get_status");
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.text, R"({"state":"loading","message":null})");
}

}  // namespace
}  // namespace tavelin::test
