// The update check against a real local service, the version comparison, and opening the download page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>

#include "commands/dispatcher.hpp"
#include "headless_host.hpp"
#include "http_servers.hpp"
#include "updates/semver.hpp"
#include "updates/update_check.hpp"

namespace tavelin::test {
namespace {

using desktop::update::semver;
using desktop::update::Version;

// Each case pairs an input with the Version semver must return, or nullopt for a rejection. The
// cases accept surrounding white space, one leading plus per part and leading zeros. They require
// exactly three dot-separated parts of ASCII digits, with no prefix, pre-release or build suffix.
// 18446744073709551615 is the largest unsigned 64-bit value, so the first part accepts it and
// rejects one more.
TEST(Semver, ReadsThreeNumbersAndNothingElse) {
    const struct {
        const char* text;
        std::optional<Version> expected;
    } cases[] = {
        {"1.2.3", Version{1, 2, 3}},
        {" 2.0.10 ", Version{2, 0, 10}},
        {"\t1.0.0\n", Version{1, 0, 0}},
        {"\u00A01.0.0\u3000", Version{1, 0, 0}},  // Unicode white space is trimmed too
        {"+1.2.3", Version{1, 2, 3}},
        {"1.+2.+3", Version{1, 2, 3}},
        {"01.002.0003", Version{1, 2, 3}},
        {"18446744073709551615.0.0", Version{18446744073709551615u, 0, 0}},
        {"18446744073709551616.0.0", std::nullopt},
        {"1.4", std::nullopt},
        {"1.4.0.1", std::nullopt},
        {"v1.4.0", std::nullopt},
        {"1.4.0-beta.1", std::nullopt},
        {"1.4.0+build", std::nullopt},
        {"1..0", std::nullopt},
        {"1.-4.0", std::nullopt},
        {"++1.2.3", std::nullopt},
        {"+.2.3", std::nullopt},
        {"1. 2.3", std::nullopt},
        {"", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"\u0661.2.3", std::nullopt},  // digits other than ASCII
    };
    // The text is printed in quotes so that leading or trailing white space in a failing case
    // stays visible.
    for (const auto& c : cases) {
        EXPECT_EQ(semver(c.text), c.expected) << '"' << c.text << '"';
    }
}

// As text "1.10.0" would sort before "1.9.3", but the parts compare as numbers, so 10 > 9 wins.
// The last check shows a plus sign and leading zeros do not change equality.
TEST(Semver, ComparesNumbersNotText) {
    EXPECT_GT(*semver("1.10.0"), *semver("1.9.3"));
    EXPECT_GT(*semver("2.0.0"), *semver("1.99.99"));
    EXPECT_EQ(*semver("1.2.3"), *semver("+01.2.3"));
}

// A local stand-in for the maker's service that answers the update manifest.
class UpdateService {
public:
    // The route answers with a fixed status, body and content type. The lambda captures by value,
    // so it keeps its own copies of body and content_type after the constructor returns. The
    // server is started before construction ends, so base() can be used at once.
    UpdateService(int status, std::string body, std::string content_type = "application/json") {
        server.routes().Get("/api/updates/tavelin", [=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, content_type.c_str());
        });
        server.start();
    }
    // The address passed to check_updates as the service base; a later test shows the request
    // arrives at /api/updates/tavelin under it.
    std::string base() const { return server.url(); }
    LocalHttpServer server;
};

// Runs one check against a fresh service that answers the manifest with status 200. The outcome
// becomes a single string, the error text prefixed with "error: " or the compact JSON of the
// result, so one table can hold both kinds. On success exactly one request must have reached the
// service.
std::string check_json(const std::string& manifest, const std::string& running) {
    UpdateService service(200, manifest);
    auto info = desktop::update::check_updates(service.base(), running, "hollowick.com");
    if (!info) return "error: " + info.error().to_string();
    EXPECT_EQ(service.server.requests().size(), 1u);
    return desktop::to_compact(desktop::update::to_json(*info));
}

// Each row holds the manifest body, the running version and the expected JSON. updateAvailable is
// true only when latest parses and is above the running version; equal versions give false. A
// valid minSupported above the running version sets updateRequired. A running "1.2.0-beta.1",
// which semver rejects, gives false for both flags. An unparsable latest such as "next" is echoed
// back but still sets updateRequired from minSupported. Nulls and unknown fields are ignored, and
// white space around the body is accepted.
TEST(UpdateCheck, ManifestVersionsAgainstTheRunningOne) {
    const struct {
        const char* manifest;
        const char* running;
        const char* expected;
    } cases[] = {
        {R"({"latest":"1.3.0","minSupported":"1.0.0"})", "1.2.9",
         R"({"latest":"1.3.0","url":null,"notes":null,"updateAvailable":true,"updateRequired":false})"},
        {R"({"latest":"1.2.9","url":"https://hollowick.com/tavelin","notes":"Fixes"})", "1.2.9",
         R"({"latest":"1.2.9","url":"https://hollowick.com/tavelin","notes":"Fixes","updateAvailable":false,"updateRequired":false})"},
        {R"({"latest":"1.10.0"})", "1.9.3",
         R"({"latest":"1.10.0","url":null,"notes":null,"updateAvailable":true,"updateRequired":false})"},
        {R"({"latest":"1.3.0","minSupported":"1.3.0"})", "1.2.0-beta.1",
         R"({"latest":"1.3.0","url":null,"notes":null,"updateAvailable":false,"updateRequired":false})"},
        {R"({"latest":"2.0.0","minSupported":"2.0.0"})", "1.5.0",
         R"({"latest":"2.0.0","url":null,"notes":null,"updateAvailable":true,"updateRequired":true})"},
        {R"({"latest":"next","minSupported":"1.6.0"})", "1.5.0",
         R"({"latest":"next","url":null,"notes":null,"updateAvailable":false,"updateRequired":true})"},
        {R"({"latest":null,"minSupported":null,"url":null,"notes":null,"extra":[1,2]})", "1.5.0",
         R"({"latest":null,"url":null,"notes":null,"updateAvailable":false,"updateRequired":false})"},
        {"{}", "1.5.0", R"({"latest":null,"url":null,"notes":null,"updateAvailable":false,"updateRequired":false})"},
        {"  {\"latest\":\"1.0.1\"}\n", "1.0.0",
         R"({"latest":"1.0.1","url":null,"notes":null,"updateAvailable":true,"updateRequired":false})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_json(c.manifest, c.running), c.expected) << c.manifest << " vs " << c.running;
    }
}

// A non-success status fails with its code and standard reason phrase whatever the body says. 204
// counts as success, so its empty body fails later in decoding; only that prefix is checked.
TEST(UpdateCheck, ServiceErrorsNameTheStatusWithItsReason) {
    const struct {
        int status;
        const char* expected;
    } cases[] = {
        {404, "update check failed (404 Not Found)"},
        {503, "update check failed (503 Service Unavailable)"},
        {500, "update check failed (500 Internal Server Error)"},
        {204, nullptr},  // a success status with an empty body fails as a bad manifest
    };
    for (const auto& c : cases) {
        // The body for the other statuses is a valid manifest, so their failure can only come from
        // the status.
        UpdateService service(c.status, c.status == 204 ? "" : "{\"latest\":\"9.9.9\"}");
        const auto info = desktop::update::check_updates(service.base(), "1.0.0", "hollowick.com");
        ASSERT_FALSE(info) << c.status;
        if (c.expected) {
            EXPECT_EQ(info.error().to_string(), c.expected);
        } else {
            EXPECT_TRUE(info.error().to_string().starts_with("unexpected response from hollowick.com: "));
        }
    }
}

// Each fragment must appear in the error text after a fixed prefix that names the host passed as
// the third argument. The cases cover text that is not JSON, a wrong top-level type, a wrong field
// type, a repeated field and text after the object.
TEST(UpdateCheck, BodiesThatAreNotAManifestNameTheServiceHostAndTheDecodingError) {
    const struct {
        const char* body;
        const char* fragment;
    } cases[] = {
        {"<!doctype html><html><body>Welcome</body></html>", "parse error at line 1, column 1"},
        {R"(["1.3.0"])", "invalid type: sequence, expected struct UpdateManifest"},
        {R"("1.3.0")", "invalid type: string \"1.3.0\", expected struct UpdateManifest"},
        {"null", "invalid type: null, expected struct UpdateManifest"},
        {R"({"latest":130})", "invalid type: integer `130`, expected a string"},
        {R"({"url":true})", "invalid type: boolean `true`, expected a string"},
        {R"({"latest":"1.3.0","latest":"1.4.0"})", "duplicate field `latest`"},
        {R"({"latest":"1.3.0"} trailing)", "parse error"},
    };
    for (const auto& c : cases) {
        // All the expected texts are decoding errors about the body itself, so the text/html
        // content type given here plays no part in them.
        UpdateService service(200, c.body, "text/html");
        const auto info = desktop::update::check_updates(service.base(), "1.0.0", "hollowick.com");
        ASSERT_FALSE(info) << c.body;
        const std::string text = info.error().to_string();
        EXPECT_TRUE(text.starts_with("unexpected response from hollowick.com: error decoding response body: ")) << text;
        EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
    }
}

// A manifest padded with notes to exactly `length` bytes; it decodes when read whole.
std::string manifest_of_length(std::size_t length) {
    // head is 27 bytes and tail 2, so the notes string gets length - 29 'x' characters; 1048576
    // gives 1048547. length must be at least 29 or the unsigned subtraction wraps around.
    const std::string head = R"({"latest":"9.9.9","notes":")";
    const std::string tail = R"("})";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

// The manifest is a few hundred bytes: a body over 1 MiB is not one, and is not read further, however
// long the server would go on.
TEST(UpdateCheck, BodyOverOneMebibyteIsNotAManifest) {
    // The cap is 1048576 bytes; one byte more fails, while the last check in this test shows
    // exactly this size is accepted.
    constexpr std::size_t kMiB = 1024 * 1024;
    constexpr std::size_t kEndless = 128 * kMiB;  // bounded so that a failing run still ends
    const struct {
        const char* name;
        // Fills in the reply the raw server sends for the one request of a case.
        std::function<void(RawReply&)> shape;
    } cases[] = {
        {"a manifest one byte over", [&](RawReply& r) { r.body = manifest_of_length(kMiB + 1); }},
        {"a manifest of 8 MiB", [&](RawReply& r) { r.body = manifest_of_length(8 * kMiB); }},
        {"an endless stream without a length",
         [&](RawReply& r) {
             // With no length sent, the size is unknown until read, so the limit has to be
             // enforced while the body streams in.
             r.send_length = false;
             // The opening of a manifest whose notes string has not been closed; stream_until sets
             // how far the server goes on.
             r.body = R"({"latest":"9.9.9","notes":")" + std::string(64 * 1024, 'x');
             r.stream_until = kEndless;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new raw server per case, answering with the reply shaped by that case.
        RawHttpServer server([&](const RawRequest&) {
            RawReply reply;
            c.shape(reply);
            return reply;
        });
        const auto info = desktop::update::check_updates(server.url(), "1.0.0", "hollowick.com");
        ASSERT_FALSE(info);
        EXPECT_EQ(
            info.error().to_string(),
            "unexpected response from hollowick.com: error decoding response body: the body is larger than 1 MiB");
        // The fixed bodies are at most 8 MiB, so only the stream can cross 64 MiB. Staying below
        // it, far under the 128 MiB the stream would send, shows the client stopped soon after the
        // cap.
        EXPECT_LT(server.body_bytes_sent(), 64 * kMiB) << "the client hung up instead of reading on";
    }

    // A manifest of exactly 1 MiB still decodes, so the limit rejects only bodies strictly larger;
    // latest 9.9.9 against running 1.0.0 makes an update available.
    RawHttpServer at_the_cap([&](const RawRequest&) {
        RawReply reply;
        reply.body = manifest_of_length(kMiB);
        return reply;
    });
    const auto info = desktop::update::check_updates(at_the_cap.url(), "1.0.0", "hollowick.com");
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_TRUE(info->update_available);
}

// Three failures before any reply: an address where nothing listens any more, a plain http address
// and a text that is not a URL. Each names the host passed as the third argument, not the address
// used.
TEST(UpdateCheck, UnreachableOrRefusedServiceNamesTheBuiltInHost) {
    std::string dead_base;
    {
        // The server exists only inside this block, so its address stays well formed but nothing
        // answers there after the block.
        LocalHttpServer gone;
        gone.start();
        dead_base = gone.url();
    }
    for (const std::string& base : {dead_base, std::string("http://example.com"), std::string("not a url")}) {
        const auto info = desktop::update::check_updates(base, "1.0.0", "hollowick.com");
        ASSERT_FALSE(info) << base;
        EXPECT_TRUE(info.error().to_string().starts_with("could not reach hollowick.com: "))
            << info.error().to_string();
    }
    // The plain http address fails because https is required, and that reason is in the error
    // text.
    const auto refused = desktop::update::check_updates("http://example.com", "1.0.0", "hollowick.com");
    EXPECT_NE(refused.error().to_string().find("https required"), std::string::npos);
}

// The host must be a bare name, non-empty and with no slash, so it carries no scheme or path.
TEST(UpdateCheck, BuiltInHostComesFromTheServiceAddress) {
    EXPECT_FALSE(desktop::update::builtin_service_host().empty());
    EXPECT_EQ(desktop::update::builtin_service_host().find('/'), std::string_view::npos);
}

// A host whose browser cannot be opened.
class NoBrowserHost : public HeadlessHost {
public:
    // open_url always fails, which drives the error path of open_update_url.
    Result<void> open_url(const std::string&) override { return Error("no browser is configured"); }
};

class UpdateCommands : public ::testing::Test {
protected:
    void SetUp() override {
        state->status = desktop::new_shared_status();
        backend = desktop::make_backend(host, state);
    }

    // Dispatches and waits for the answer, which may come from another thread.
    desktop::CommandReply call_async(std::string_view name, std::string_view args = "{}") {
        // The promise is shared with the callback, so the callback still has a live promise even
        // if it runs after this function returns.
        auto answer = std::make_shared<std::promise<desktop::CommandReply>>();
        auto future = answer->get_future();
        backend->dispatch_command(name, args, [answer](desktop::CommandReply r) { answer->set_value(std::move(r)); });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        return future.get();
    }

    HeadlessHost host;
    std::shared_ptr<desktop::AppState> state = std::make_shared<desktop::AppState>();
    std::unique_ptr<desktop::Backend> backend;
};

// The command reads the service base from the environment variable set here, so its request
// reaches the local service. The callback records its thread to show the answer comes from a
// thread other than the caller.
TEST_F(UpdateCommands, CheckUpdatesAnswersFromTheBackgroundWithTheServiceOfTheEnvironment) {
    UpdateService service(200, R"({"latest":"999.0.0","minSupported":"0.0.1","notes":"Big","url":"https://x.test/"})");
    ::setenv("HOLLOWICK_API_BASE", service.base().c_str(), 1);

    std::promise<desktop::CommandReply> answer;
    const auto caller = std::this_thread::get_id();
    std::thread::id answering_thread;
    backend->dispatch_command("check_updates", "{}", [&](desktop::CommandReply r) {
        answering_thread = std::this_thread::get_id();
        answer.set_value(std::move(r));
    });
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const auto reply = future.get();
    // The reply must come from a background thread, not from the one that dispatched the command.
    EXPECT_NE(answering_thread, caller);
    EXPECT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(
        reply.text,
        R"({"latest":"999.0.0","url":"https://x.test/","notes":"Big","updateAvailable":true,"updateRequired":false})");
    // Exactly one request was made, to the manifest path under the base.
    ASSERT_EQ(service.server.requests().size(), 1u);
    EXPECT_EQ(service.server.requests()[0].path, "/api/updates/tavelin");
}

// A failed check becomes a reply with ok false whose text is the check's error text unchanged.
TEST_F(UpdateCommands, CheckUpdatesFailureIsTheRejectionText) {
    UpdateService service(404, "gone");
    ::setenv("HOLLOWICK_API_BASE", service.base().c_str(), 1);
    const auto reply = call_async("check_updates");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "update check failed (404 Not Found)");
}

TEST_F(UpdateCommands, OpenUpdateUrlOpensOnlyHttpsAddresses) {
    const struct {
        const char* url;
        bool opens;
    } cases[] = {
        {"https://hollowick.com/tavelin/download", true},
        {"http://hollowick.com/tavelin/download", false},
        {"HTTPS://hollowick.com/", false},
        {"Https://hollowick.com/", false},
        {" https://hollowick.com/", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const std::string args = desktop::to_compact(desktop::Json{{"url", c.url}});
        const auto reply = call(*backend, "open_update_url", args);
        if (c.opens) {
            EXPECT_TRUE(reply.ok) << c.url << ": " << reply.text;
            // A successful open replies with the JSON text null.
            EXPECT_EQ(reply.text, "null");
        } else {
            EXPECT_FALSE(reply.ok) << c.url;
            EXPECT_EQ(reply.text, "refusing to open a non-https url");
        }
    }
    // Only the one accepted address reached the host, so refused addresses never got to open_url.
    EXPECT_EQ(host.opened, std::vector<std::string>{"https://hollowick.com/tavelin/download"});
}

// A second backend shares the state but opens through NoBrowserHost. The host's error text follows
// a fixed prefix in the reply.
TEST_F(UpdateCommands, OpenUpdateUrlReportsTheOpenersError) {
    NoBrowserHost no_browser;
    auto other = desktop::make_backend(no_browser, state);
    const auto reply = call(*other, "open_update_url", R"({"url":"https://hollowick.com/"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "could not open the browser: no browser is configured");
}

// A missing url and a non-string url are both rejected with a message that mentions url, and
// nothing is opened.
TEST_F(UpdateCommands, OpenUpdateUrlNeedsItsTextArgument) {
    for (const char* args : {"{}", R"({"url":5})"}) {
        const auto reply = call(*backend, "open_update_url", args);
        EXPECT_FALSE(reply.ok);
        EXPECT_NE(reply.text.find("url"), std::string::npos) << reply.text;
    }
    EXPECT_TRUE(host.opened.empty());
}

}  // namespace
}  // namespace tavelin::test
