// The queue file's line form: what is written and what is accepted when read back.
#include <gtest/gtest.h>

#include <limits>

#include "event_forms.hpp"

namespace tavelin::test {
namespace {

using telemetry::Event;

// Members are written in the order e then d, and d is left out when absent. A non-finite d becomes
// null, a whole number keeps its ".0", and quotes and newlines in the name are escaped.
TEST(QueueLine, WrittenForm) {
    EXPECT_EQ(telemetry::queue_line({"app_open", std::nullopt}), R"({"e":"app_open"})");
    EXPECT_EQ(telemetry::queue_line({"batch_run", 3.0}), R"({"e":"batch_run","d":3.0})");
    EXPECT_EQ(telemetry::queue_line({"x", 0.1}), R"({"e":"x","d":0.1})");
    EXPECT_EQ(telemetry::queue_line({"x", std::numeric_limits<double>::infinity()}), R"({"e":"x","d":null})");
    EXPECT_EQ(telemetry::queue_line({"a\"b\n", std::nullopt}), R"({"e":"a\"b\n"})");
}

// Reading accepts an object with members in any order, surrounding spaces and unknown members
// (even duplicated ones), or a one- or two-element array. It rejects a duplicated e or d, a
// leading byte order mark, wrong member types, trailing text and empty input.
TEST(QueueLine, AcceptedAndRejectedForms) {
    struct Case {
        const char* line;
        std::optional<Event> want;
    };
    const std::vector<Case> cases = {
        {R"({"e":"x"})", Event{"x", std::nullopt}},
        {R"(  {"d":2.5,"e":"x"}  )", Event{"x", 2.5}},
        {R"({"e":"x","d":null,"extra":1})", Event{"x", std::nullopt}},
        {R"(["x",2])", Event{"x", 2.0}},
        {R"(["x"])", Event{"x", std::nullopt}},
        {R"(["x",null])", Event{"x", std::nullopt}},
        {R"({"e":"x","e":"y"})", std::nullopt},
        {R"({"e":"x","d":1,"d":2})", std::nullopt},
        {R"({"x":1,"x":2,"e":"a","e":"b"})", std::nullopt},
        {R"({"x":1,"e":"a","x":2,"d":1,"d":2})", std::nullopt},
        {R"({"e":"a","x":1,"x":2})", Event{"a", std::nullopt}},
        {"\xEF\xBB\xBF{\"e\":\"x\"}", std::nullopt},
        {R"({"d":1})", std::nullopt},
        {R"({"e":1})", std::nullopt},
        {R"({"e":"x","d":"1"})", std::nullopt},
        {R"(["x",2,3])", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"e":"x"} trailing)", std::nullopt},
        {"", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto got = telemetry::parse_queue_line(c.line);
        // An ASSERT, so a mismatch stops before want is dereferenced.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->e, c.want->e);
            EXPECT_EQ(got->d, c.want->d);
        }
    }
}

// Both the queue line and the batch body must use the shortest digits that read back to the same
// value. The batch body sorts its members, so each event puts d before e.
TEST(EventForms, NumbersInTheirShortestForm) {
    // Values a Grisu printer writes one digit longer than needed.
    EXPECT_EQ(telemetry::queue_line({"x", 6998599.557076097}), R"({"e":"x","d":6998599.557076097})");
    EXPECT_EQ(telemetry::batch_body("tavelin", {{"x", 4.1752050594835e78}, {"y", 1e-7}}, "id", "linux", "1"),
              R"({"app":"tavelin","events":[{"d":4.1752050594835e78,"e":"x"},{"d":1e-7,"e":"y"}],)"
              R"("installId":"id","os":"linux","version":"1"})");
}

// A negative infinity is written as null, so it reads back as an event with no d.
TEST(QueueLine, InfiniteNumberReadsBackWithoutOne) {
    const auto back =
        telemetry::parse_queue_line(telemetry::queue_line({"x", -std::numeric_limits<double>::infinity()}));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->d.has_value());
}

}  // namespace
}  // namespace tavelin::test
