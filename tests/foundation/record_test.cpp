// The shared reader/writer pieces that the record files do not reach on their own.

#include "common/record.h"
#include "common/text.h"

#include <gtest/gtest.h>

namespace belvarro::record {
namespace {

TEST(StrictJson, RefusesDuplicatesAndTrailingValuesKeepsTheRest) {
    struct Case {
        const char* text;
        const char* error_part;  // nullptr = accepted
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"b":{"c":[1,{"d":null}]}})", nullptr},
        {R"({"a":1,"b":{"a":2}})", nullptr},  // same key in different objects
        {R"([{"a":1},{"a":2}])", nullptr},
        {"  {\"a\":1}  \n", nullptr},
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"o":{"k":1,"k":1}})", "duplicate field `k`"},
        {R"({"a":1} 2)", "line 1, column"},
        {"{\n\"a\":\n}", "line 3, column 1"},
        {"", "line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_json_strict(c.text);
        if (!c.error_part) {
            ASSERT_TRUE(parsed.ok()) << parsed.error().message();
            EXPECT_EQ(*parsed, nlohmann::json::parse(c.text));
        } else {
            ASSERT_FALSE(parsed.ok());
            EXPECT_NE(parsed.error().message().find(c.error_part), std::string::npos)
                << parsed.error().message();
            EXPECT_EQ(parsed.error().message().find("[json.exception"), std::string::npos);
        }
    }
}

TEST(ScalarReaders, CommandArgumentsUseTheSameRules) {
    EXPECT_EQ(*from_json<std::uint32_t>(nlohmann::json(4294967295u)), 4294967295u);
    EXPECT_EQ(from_json<std::uint32_t>(nlohmann::json(-1)).error().message(),
              "invalid value: integer -1, expected an unsigned 32-bit integer");
    EXPECT_EQ(from_json<std::int32_t>(nlohmann::json(1.5)).error().message(),
              "invalid type: floating point `1.5`, expected a signed 32-bit integer");
    EXPECT_EQ(from_json<std::string>(nlohmann::json(nullptr)).error().message(),
              "invalid type: null, expected a string");
    EXPECT_FALSE(from_json<std::optional<std::string>>(nlohmann::json(nullptr))->has_value());
    EXPECT_EQ(*from_json<float>(nlohmann::json(2)), 2.0f);
    // A wrongly typed text is named by kind only, never quoted (it may be a password).
    EXPECT_EQ(from_json<bool>(nlohmann::json("hunter2")).error().message(),
              "invalid type: string, expected a boolean");
}

TEST(Utf8, WellFormedOnly) {
    struct Case {
        std::string s;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80", true},
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
        {"a\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(text::is_valid_utf8(c.s), c.valid);
    }
}

TEST(TextForms, KeysQuotesAndNumbers) {
    std::string out;
    ASSERT_TRUE(text::toml_key("a-b_C9", out));
    EXPECT_EQ(out, "a-b_C9");
    out.clear();
    ASSERT_TRUE(text::toml_key("", out));
    EXPECT_EQ(out, "\"\"");
    out.clear();
    ASSERT_TRUE(text::toml_key("a.b", out));
    EXPECT_EQ(out, "\"a.b\"");
    out.clear();
    EXPECT_FALSE(text::toml_quote("\xff", out));

    EXPECT_EQ(text::shortest(1.0f), "1");
    EXPECT_EQ(text::shortest(0.76f), "0.76");
    EXPECT_EQ(text::shortest_with_point(1.0f), "1.0");
    EXPECT_EQ(text::shortest_with_point(0.76f), "0.76");
    EXPECT_EQ(text::shortest_with_point(1e20f), "1.0e+20");
    EXPECT_EQ(text::debug_quote("a\"\\\n\x01"), "\"a\\\"\\\\\\n\\u{1}\"");
}

}  // namespace
}  // namespace belvarro::record
