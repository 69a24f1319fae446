// The JSON module: what the reader accepts, what it records, and the text the writer produces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "fixtures.hpp"
#include "tavelin/json.hpp"

namespace tavelin {
namespace {

// Each value must print the same through both Ordered and Sorted. The cases show plain notation
// for decimal exponents from -5 to 15 (1e-5 and 1234567890123456.0 print plain; 1e-6 and 1e16 use
// an exponent). Whole values keep ".0", and the exponent has no "+" and no leading zeros. NaN and
// the infinities print as null.
TEST(JsonWrite, DoublesTakeTheShortestTextThatReadsBack) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        // Values a Grisu printer writes one digit longer than needed.
        {6998599.557076097, "6998599.557076097"},
        {4.1752050594835e78, "4.1752050594835e78"},
        {-3.15723672252789e-156, "-3.15723672252789e-156"},
        {3.0, "3.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1e-7, "1e-7"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e16, "1e16"},
        {1.5e20, "1.5e20"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json::compact(json::Ordered(c.value)), c.text);
        EXPECT_EQ(json::compact(json::Sorted(c.value)), c.text);
    }
}

// Significant digits of a number text ("-1.25e-3" -> 3).
int significant_digits(const std::string& text) {
    std::string digits;
    // When there is no 'e', find returns npos and substr keeps the whole text. Only mantissa
    // digits are counted, with leading zeros dropped, so "0.0012" gives 2, and an all-zero
    // mantissa counts as 1.
    for (const char c : text.substr(0, text.find('e'))) {
        if (c >= '0' && c <= '9') digits += c;
    }
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 1;
    digits.erase(0, first);
    // "100.0" has one significant digit.
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return static_cast<int>(digits.size());
}

// Odd iterations draw a mantissa times a power of ten; even ones reinterpret random 64-bit
// patterns, skipping NaN and infinity, which print as null. Each text must read back exactly.
// "%.*e" with digits - 2 decimals prints one significant digit fewer, and that text must not read
// back as the same value. Example: "1.25" has 3 digits and is compared with "%.1e".
TEST(JsonWrite, RandomDoublesReadBackAndNoShorterTextWould) {
    std::mt19937_64 rng(20261217);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    for (int i = 0; i < 40000; ++i) {
        double v;
        if (i % 2) {
            v = mantissa(rng) * std::pow(10.0, exponent(rng));
        } else {
            const std::uint64_t bits = rng();
            std::memcpy(&v, &bits, sizeof v);
            if (!std::isfinite(v)) continue;
        }
        const std::string text = json::compact(json::Sorted(v));
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
        const int digits = significant_digits(text);
        // A one-digit text has no shorter form to try.
        if (digits > 1) {
            char shorter[64];
            std::snprintf(shorter, sizeof shorter, "%.*e", digits - 2, v);
            EXPECT_NE(std::strtod(shorter, nullptr), v) << text << " is longer than " << shorter;
        }
    }
}

TEST(JsonWrite, CompactAndPrettyLayout) {
    const auto value = json::Sorted::parse(R"({"b":[1,{"x":null},[]],"a":{},"c":"q\"\\\n\u0001é"})");
    EXPECT_EQ(json::compact(value), R"({"a":{},"b":[1,{"x":null},[]],"c":"q\"\\\n\u0001é"})");
    EXPECT_EQ(json::pretty(value),
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"x\": null\n"
              "    },\n"
              "    []\n"
              "  ],\n"
              "  \"c\": \"q\\\"\\\\\\n\\u0001é\"\n"
              "}");
    json::Ordered record;
    record["z"] = 1;
    record["a"] = json::Ordered::array();
    EXPECT_EQ(json::compact(record), R"({"z":1,"a":[]})");
    EXPECT_EQ(json::compact(json::Ordered("a\xff"
                                          "b")),
              "\"a\xef\xbf\xbd"
              "b\"");
}

// repeats gets one entry for each occurrence of a key after its first, in text order, so three "k"
// members give two entries. The object is named by a JSON Pointer: "" for the root, "/1" for an
// array index, "~1" for "/". Repeats inside an object that is later replaced are still recorded,
// and the same key in sibling objects is not a repeat.
TEST(JsonRead, EveryRepeatedMemberIsRecordedWhereverItIs) {
    const struct {
        const char* text;
        std::vector<std::pair<std::string, std::string>> repeats;  // (object, key) in text order
    } cases[] = {
        {R"({"a":1,"b":2})", {}},
        {R"({"x":1,"x":2,"dehum":true,"dehum":false})", {{"", "x"}, {"", "dehum"}}},
        {R"({"dehum":true,"x":1,"dehum":false,"x":2})", {{"", "dehum"}, {"", "x"}}},
        {R"({"k":1,"k":2,"k":3})", {{"", "k"}, {"", "k"}}},
        {R"({"recipe":{"x":0,"x":1,"studio":true,"studio":false},"recipe":{}})",
         {{"/recipe", "x"}, {"/recipe", "studio"}, {"", "recipe"}}},
        {R"([{"k":1},{"k":1,"k":2}])", {{"/1", "k"}}},
        {R"({"a/b":[0,{"~":1,"~":2}]})", {{"/a~1b/1", "~"}}},
        {R"({"a":{"k":1},"b":{"k":1}})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = json::parse<json::Ordered>(c.text);
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& r : parsed->repeats) got.emplace_back(r.object, r.key);
        EXPECT_EQ(got, c.repeats);
    }
    // repeated_keys lists each repeated name once, in the order it first repeats.
    const auto twice = json::parse<json::Ordered>(R"({"dehum":true,"x":1,"dehum":false,"x":2,"y":3})");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->repeated_keys(""), (std::vector<std::string>{"dehum", "x"}));
    EXPECT_EQ(json::compact(twice->value), R"({"dehum":false,"x":2,"y":3})") << "last value, first place";
}

// Each text must fail for both Sorted and Ordered. whole is Error::to_string; fault_description
// puts the position last. A byte order mark at the start is refused, and a number beyond double
// range fails instead of becoming infinity. Each "[{" pair adds two levels, so 65 pairs make 130,
// past the limit of 128.
TEST(JsonRead, TextsThatAreNotJson) {
    const struct {
        std::string text;
        const char* whole;  // the error on one line
        const char* fault;  // fault_description
    } cases[] = {
        {"\xEF\xBB\xBF{}", "parse error at line 1, column 1: unexpected byte order mark",
         "unexpected byte order mark at line 1, column 1"},
        {"\xEF\xBB\xBF", "parse error at line 1, column 1: unexpected byte order mark",
         "unexpected byte order mark at line 1, column 1"},
        {"{",
         "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
         "expected string literal",
         "syntax error while parsing object key - unexpected end of input; expected string literal at line 1, "
         "column 2"},
        {"{} x",
         "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: "
         "'{} x'; expected end of input",
         "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input at line 1, "
         "column 4"},
        {"[1e400]", "parse error: number overflow parsing '1e400'", "number overflow parsing '1e400'"},
        {test::nested("[", "]", 129), "parse error: arrays and objects nested deeper than 128 levels",
         "arrays and objects nested deeper than 128 levels"},
        {test::nested("{\"a\":", "}", 129, "1"), "parse error: arrays and objects nested deeper than 128 levels",
         "arrays and objects nested deeper than 128 levels"},
        {test::nested("[{\"a\":", "}]", 65), "parse error: arrays and objects nested deeper than 128 levels",
         "arrays and objects nested deeper than 128 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        const auto sorted = json::parse<json::Sorted>(c.text);
        ASSERT_FALSE(sorted);
        EXPECT_EQ(sorted.error().to_string(), c.whole);
        EXPECT_EQ(json::fault_description(sorted.error()), c.fault);
        EXPECT_FALSE(json::parse<json::Ordered>(c.text));
    }
}

// Exactly 128 levels is accepted, including 64 "[{" pairs. Brackets inside a string do not count
// toward nesting, byte order mark bytes inside a string are fine, and leading space, tab, CR and
// LF are skipped.
TEST(JsonRead, NestingUpToTheLimitAndByteOrderMarksInsideStringsAreJson) {
    for (const std::string& text :
         {test::nested("[", "]", 128), test::nested("{\"a\":", "}", 128, "1"), test::nested("[{\"a\":", "}]", 64, "1"),
          std::string("[\"" + test::nested("[", "]", 200) + "\"]"), std::string("\"\xEF\xBB\xBF\""),
          std::string(" \t\r\n{}")}) {
        SCOPED_TRACE(text.substr(0, 20));
        const auto parsed = json::parse<json::Sorted>(text);
        EXPECT_TRUE(parsed) << parsed.error().to_string();
    }
}

// With keep_number_text, number_text returns the exact source text, and the writer reproduces it
// even where a double or 64-bit integer could not ("-0", "1E+2", "0.10", values past 64 bits).
// Without the option, the member is an ordinary number and number_text gives nothing.
TEST(JsonRead, NumbersKeptAsTextAreWrittenDigitForDigit) {
    const char* numbers[] = {"123456789012345678901234567890",
                             "-0",
                             "0",
                             "-12",
                             "18446744073709551616",
                             "1E+2",
                             "0.10",
                             "1.5e-300",
                             "6998599.5570760965",
                             "-9223372036854775809"};
    for (const char* n : numbers) {
        SCOPED_TRACE(n);
        // Each number appears once as a member and twice in an array; the string member checks
        // that digits inside strings are left alone.
        const std::string text = std::string(R"({"s":"1 -2 3e4","n":)") + n + R"(,"a":[)" + n + "," + n + "]}";
        const auto kept = json::parse<json::Sorted>(text, {.keep_number_text = true});
        ASSERT_TRUE(kept) << kept.error().to_string();
        EXPECT_EQ(json::number_text(kept->value.at("n")), std::optional<std::string_view>(n));
        EXPECT_EQ(json::compact(kept->value),
                  std::string(R"({"a":[)") + n + "," + n + R"(],"n":)" + n + R"(,"s":"1 -2 3e4"})");
        const auto read = json::parse<json::Sorted>(text);
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->value.at("n").is_number());
        EXPECT_FALSE(json::number_text(read->value.at("n")));
    }
}

}  // namespace
}  // namespace tavelin
