/*
 * Checks the transport rule of check_url_transport: https is allowed to any host, plain http only
 * to loopback hosts, and a refusal quotes the URL it refused.
 */
#include <gtest/gtest.h>

#include "tavelin/url_policy.hpp"

namespace tavelin {
namespace {

// The cases show that scheme and host compare case-insensitively, that any 127.x.y.z address
// counts, and that userinfo before "@" is skipped so the real host decides. Hosts that only begin
// with a loopback name are refused, as are other schemes, text with no scheme, and the empty
// string.
TEST(UrlPolicy, HttpsAnywhereHttpOnlyToLoopback) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com/models/tavelin", true},
        {"HTTPS://Example.com", true},
        {"http://127.0.0.1:8080/api", true},
        {"http://127.8.9.10/", true},
        {"http://localhost:1234", true},
        {"http://LOCALHOST/x", true},
        {"http://[::1]:9000/x", true},
        {"http://user:pw@127.0.0.1/x", true},
        {"http://example.com/", false},
        {"http://128.0.0.1/", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://localhost.example.com/", false},
        {"http://[::2]/", false},
        {"http://127.0.0.1@example.com/", false},
        {"ftp://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"127.0.0.1:80", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_url_transport(c.url).ok(), c.allowed) << c.url;
}

// The error text must contain the whole refused URL.
TEST(UrlPolicy, RefusalNamesTheAddress) {
    const auto r = check_url_transport("http://example.com/api");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("http://example.com/api"), std::string::npos);
}

}  // namespace
}  // namespace tavelin
