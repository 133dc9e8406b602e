// The shared reader/writer pieces that the record files do not reach on their own.

#include "common/record.h"
#include "common/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace belvarro::record {
namespace {

// A plain nlohmann parse keeps one of two equal keys without a word, so the strict reader has to
// notice them itself. Keys clash only within one object, at whatever depth that object lies.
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
            // For accepted text the strict reader must build the same value as the library's own
            // parser.
            EXPECT_EQ(*parsed, nlohmann::json::parse(c.text));
        } else {
            ASSERT_FALSE(parsed.ok());
            EXPECT_NE(parsed.error().message().find(c.error_part), std::string::npos)
                << parsed.error().message();
            // The library opens its messages with a tag of this form, which must not reach the
            // reader's error text.
            EXPECT_EQ(parsed.error().message().find("[json.exception"), std::string::npos);
        }
    }
}

TEST(ScalarReaders, CommandArgumentsUseTheSameRules) {
    // 4294967295 is 2^32 - 1, the largest value the type holds. Below, -1 is an integer out of
    // range and so an "invalid value", while 1.5 is the wrong kind of number and so an "invalid
    // type".
    EXPECT_EQ(*from_json<std::uint32_t>(nlohmann::json(4294967295u)), 4294967295u);
    EXPECT_EQ(from_json<std::uint32_t>(nlohmann::json(-1)).error().message(),
              "invalid value: integer -1, expected an unsigned 32-bit integer");
    EXPECT_EQ(from_json<std::int32_t>(nlohmann::json(1.5)).error().message(),
              "invalid type: floating point `1.5`, expected a signed 32-bit integer");
    EXPECT_EQ(from_json<std::string>(nlohmann::json(nullptr)).error().message(),
              "invalid type: null, expected a string");
    // Null is an error for a plain string but a valid empty result for an optional one. The arrow
    // goes through the successful read to the optional inside it.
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
    // The accepted sequences are two, three and four bytes long. Of the refused ones, ED A0 80
    // would be U+D800, the first surrogate, and F4 90 80 80 would be U+110000, one past the last
    // code point.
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
    // Cleared between calls so that each expectation sees the text of one call alone.
    out.clear();
    // TOML has no empty bare key, so the quotes are needed even with nothing between them.
    ASSERT_TRUE(text::toml_key("", out));
    EXPECT_EQ(out, "\"\"");
    out.clear();
    // Left bare, a.b would be a dotted key: b inside a table a.
    ASSERT_TRUE(text::toml_key("a.b", out));
    EXPECT_EQ(out, "\"a.b\"");
    out.clear();
    // A TOML document must be UTF-8, so a lone FF byte has no quoted form and the call reports
    // failure.
    EXPECT_FALSE(text::toml_quote("\xff", out));

    EXPECT_EQ(text::debug_quote("a\"\\\n\x01"), "\"a\\\"\\\\\\n\\u{1}\"");
}

TEST(TextForms, NumbersInShortestPlainDecimal) {
    struct Case {
        float v;
        const char* shortest;
        const char* with_point;
    };
    // The digits are the fewest that read back to the same float, never with an exponent. Floats
    // near 123456789 lie 8 apart, so it is stored as 123456792, and 123456790 is enough to find it
    // again. The second form adds ".0" where a finite number has no point; inf and NaN stay as
    // they are.
    const std::vector<Case> cases = {
        {1.0f, "1", "1.0"},
        {0.76f, "0.76", "0.76"},
        {-0.5f, "-0.5", "-0.5"},
        {0.0f, "0", "0.0"},
        {1e-5f, "0.00001", "0.00001"},
        {1.5e-7f, "0.00000015", "0.00000015"},
        {1e20f, "100000000000000000000", "100000000000000000000.0"},
        {123456789.0f, "123456790", "123456790.0"},
        {1e-45f, "0.000000000000000000000000000000000000000000001",
         "0.000000000000000000000000000000000000000000001"},
        {std::numeric_limits<float>::infinity(), "inf", "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf", "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN", "NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shortest);
        EXPECT_EQ(text::shortest(c.v), c.shortest);
        EXPECT_EQ(text::shortest_with_point(c.v), c.with_point);
        // Checks the table's own strings by reading them back. NaN is left out because it equals
        // nothing, itself included.
        if (std::isfinite(c.v)) {
            EXPECT_EQ(std::strtof(c.shortest, nullptr), c.v) << "does not read back";
        }
    }
    // A double must be shortened at its own precision: 0.1 passed through a float would need many
    // more digits.
    EXPECT_EQ(text::shortest(0.1), "0.1");
    EXPECT_EQ(text::shortest(1e-5), "0.00001");
    EXPECT_EQ(text::shortest(2.5e15), "2500000000000000");
    // The readers' errors name a number the same way.
    EXPECT_EQ(from_json<std::int32_t>(nlohmann::json(1e-5)).error().message(),
              "invalid type: floating point `0.00001`, expected a signed 32-bit integer");
    // Exponents are avoided in the written text only; the TOML reader still takes them.
    EXPECT_EQ(parse_toml("x = 1e-5\n").ok(), true);
}

// The shape of a TOML document is checked before the parser sees it: a dotted key of 40 000
// parts used to overflow the parser's stack.
TEST(TomlShape, DeepDocumentsAreRefusedWithAParseErrorBeforeTheParserRuns) {
    // The separator goes between parts only: three parts "a" with "." give "a.a.a".
    auto repeat = [](const std::string& part, std::size_t n, const std::string& sep) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += (i ? sep : "") + part;
        return out;
    };
    struct Case {
        std::string name;
        std::string text;
        const char* error_part;  // nullptr = accepted
    };
    // Levels of a header and of the key below it add up: 60 + 41 = 101 is refused, 99 + 1 = 100 is
    // accepted. Dots and brackets inside strings, numbers and comments add nothing. In the
    // ideographic space case the literal is split before "a = 1" because a hex escape takes every
    // hex digit that follows, and the "a" would become part of it.
    const std::vector<Case> cases = {
        {"40 000-part dotted key", repeat("a", 40000, ".") + " = 1\n", "nested deeper than 100 levels"},
        {"40 000-part table header", "[" + repeat("a", 40000, ".") + "]\n", "nested deeper than 100"},
        {"dotted key under a deep header", "[" + repeat("a", 60, ".") + "]\n" + repeat("b", 41, ".") + " = 1\n",
         "nested deeper than 100"},
        {"quoted parts", repeat("\"a\"", 200, ".") + " = 1\n", "nested deeper than 100"},
        {"nested arrays", "x = " + std::string(5000, '[') + std::string(5000, ']') + "\n", "nested deeper than 100"},
        {"nested inline tables", "x = " + repeat("{a = ", 150, "") + "1" + std::string(150, '}') + "\n",
         "nested deeper than 100"},
        {"dotted keys inside inline tables", "x = {" + repeat("a", 120, ".") + " = 1}\n", "nested deeper than 100"},
        {"100 levels", repeat("a", 100, ".") + " = 1\n", nullptr},
        {"99-level header and one key", "[" + repeat("a", 99, ".") + "]\nb = 1\n", nullptr},
        // Dots and brackets that are no part of the tree's shape.
        {"dots in texts, numbers and comments",
         "a = \"" + std::string(5000, '.') + "\"\nb = '" + std::string(5000, '[') + "'\nc = 1.5\n"
         "d = \"\"\"\n" + repeat("x", 500, ".") + "\n\"\"\"\n# " + std::string(5000, '.') + "\n"
         "e = [1.5, 2.5, {f.g = \"h.i\"}]\n[t]\ntime = 07:32:00.999\n",
         nullptr},
        {"escaped quote in a key", "\"a\\\".b\".c = 1\n", nullptr},
        // Beyond ASCII only in strings and comments: elsewhere the parser's white-space test
        // reached undefined behaviour.
        {"letter beyond ASCII in a bare key", "a\xD0\x9E = 1\n", "beyond ASCII outside a string or comment"},
        {"ideographic space before a key", "\xE3\x80\x80" "a = 1\n", "beyond ASCII"},
        {"beyond ASCII in a header", "[profiles.\xC3\x84]\n", "beyond ASCII"},
        // A bare value is read ahead to its end, over quotes: what it runs into counts as outside.
        {"bare value running into a text beyond ASCII", "mqtt = 0[\"b\xCA\x92\"]\n", "beyond ASCII"},
        {"bare value running into a quoted word", "a = true'\xC3\x84'\n", "beyond ASCII"},
        // In a multi-line string the parser tests the character after a backslash for white
        // space, and after a line-ending backslash the first one past the white space (U+FDDF
        // there, though valid UTF-8, reached undefined behaviour).
        {"beyond ASCII past a line-ending backslash",
         "m = \"\"\"\\\\\\\n\n\n\xEF\xB7\xBF\n\"\"\"\n", "after a backslash in a multi-line string"},
        {"beyond ASCII past a line-ending backslash and blanks", "m = \"\"\"x\\  \n  \xC3\x84pfel\"\"\"\n",
         "after a backslash in a multi-line string"},
        {"beyond ASCII right after a backslash", "m = \"\"\"\\\xC3\x84\"\"\"\n", "after a backslash"},
        {"beyond ASCII after an escaped backslash and later in a continued line",
         "m = \"\"\"\\\\\xC3\x84 \\\n  Apfel \xC3\x84\"\"\"\nn = \"\\\\\xC3\x84\"\n", nullptr},
        {"texts beyond ASCII after ended bare values",
         "a = [1, \"\xCA\x92\"]\nb = {c = 2, d = '\xC3\x84'}\ne = 1 # \xC3\x84\nf = [2\t,\"\xC3\x84\"]\n", nullptr},
        {"beyond ASCII in texts, quoted keys and comments",
         "\xEF\xBB\xBF# \xC3\x84rger\n[profiles.\"\xC3\x84RGER-PC\"]\nname = \"\xC3\x84\"\nt = '\xE2\x9C\x93'\n", nullptr},
    };
    for (const auto& c : cases) {
        // Traced by name, since some of the texts run to about 80 KB.
        SCOPED_TRACE(c.name);
        auto parsed = parse_toml(c.text);
        if (!c.error_part) {
            EXPECT_TRUE(parsed.ok()) << parsed.error().message();
            continue;
        }
        ASSERT_FALSE(parsed.ok());
        const std::string message = parsed.error().message();
        EXPECT_NE(message.find(c.error_part), std::string::npos) << message;
        // The form of every parse error: the problem, then where it is.
        EXPECT_NE(message.find(" at line "), std::string::npos) << message;
        EXPECT_NE(message.find(", column "), std::string::npos) << message;
    }
    EXPECT_EQ(parse_toml("x = 1\n" + repeat("a", 101, ".") + " = 1\n").error().message(),
              "keys or values nested deeper than 100 levels at line 2, column 200");
}

// The parser's character tests assume UTF-8: a multi-line string of backslashes and stray bytes
// reached undefined behaviour in toml++. The reader itself refuses such text, whoever calls it.
TEST(TomlShape, TextThatIsNotUtf8IsRefusedWhereItsFirstFaultIs) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr = accepted
    };
    const std::vector<Case> cases = {
        {"stray bytes in a multi-line string after backslashes",
         "# $G \"\"\nmqusage = \"\"\"\\\\\\\n\n\n\xEF\xB7\xBF\n\\\\\\\\\xA2\\\\\\\xA2\"\"\"\n",
         "the document is not valid UTF-8 at line 6, column 5"},
        {"lone continuation byte in a basic string", "a = \"x\x80\"\n",
         "the document is not valid UTF-8 at line 1, column 7"},
        {"sequence cut short at the end", "# \xC3", "the document is not valid UTF-8 at line 1, column 3"},
        {"encoded surrogate in a comment", "a = 1\n# \xED\xA0\x80\n",
         "the document is not valid UTF-8 at line 2, column 3"},
        {"overlong slash in a literal string", "a = '\xC0\xAF'\n",
         "the document is not valid UTF-8 at line 1, column 6"},
        {"UTF-8 in texts and comments", "\xEF\xBB\xBF# \xC3\x84\na = \"\xF0\x9F\x94\x94\"\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_toml(c.text);
        if (!c.error) {
            EXPECT_TRUE(parsed.ok()) << parsed.error().message();
            continue;
        }
        ASSERT_FALSE(parsed.ok());
        // The whole message is compared, so a change of wording or of the way columns are counted
        // fails here.
        EXPECT_EQ(parsed.error().message(), c.error);
    }
}

TEST(TomlShape, DocumentsAboveTheSizeLimitAreRefused) {
    std::string big = "a = \"" + std::string(4 * 1024 * 1024, 'x') + "\"\n";
    auto parsed = parse_toml(big);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(),
              "the document is larger than 4194304 bytes at line 1, column 4194305");
    std::string fits = "a = \"" + std::string(1024 * 1024, 'x') + "\"\n";
    EXPECT_TRUE(parse_toml(fits).ok());
}

TEST(StrictJson, NestingIsBoundedAndLargeDocumentsAreReadWhole) {
    // Builds n arrays one inside the other: 2 gives "[[]]". The limit is inclusive, so 128 passes
    // and 129 does not.
    auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse_json_strict(nested(128)).ok());
    auto deep = parse_json_strict(nested(129));
    ASSERT_FALSE(deep.ok());
    EXPECT_NE(deep.error().message().find("nesting deeper than 128 levels at line 1, column"),
              std::string::npos)
        << deep.error().message();
    // 10 KB of "[" once held the reader for many seconds; now it stops at the bound.
    auto opened = parse_json_strict(std::string(10000, '['));
    // None of these brackets is closed, yet the error must be about depth and not about the
    // missing end, which shows that reading stopped at the bound.
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().message().find("nesting deeper than 128 levels"), std::string::npos);

    // A wide document: every value is kept, and an error deep inside is still located.
    std::string wide = "{\"list\":[";
    // The line break comes before each number but the first, so number i stands at the start of
    // line i + 1.
    for (int i = 0; i < 200000; ++i) wide += (i ? ",\n" : "") + std::to_string(i);
    wide += "],\"rec\":{\"x\":1,\"y\":2,\"width\":true,\"height\":4}}";
    auto doc = parse_json_document(wide);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    EXPECT_EQ(doc->value["list"].size(), 200000u);
    EXPECT_EQ(doc->value["list"][199999], 199999);
    ReadError in_list{"bad", {"list", "150000"}, 0, 0};
    doc->locate(in_list);
    EXPECT_EQ(in_list.line, 150001u);
    EXPECT_EQ(in_list.column, 7u);  // a number ends where the reader meets the comma after it
    ReadError in_rec{"bad", {"rec", "width"}, 0, 0};
    doc->locate(in_rec);
    EXPECT_EQ(in_rec.line, 200000u);
    ReadError whole{"bad", {}, 0, 0};
    doc->locate(whole);
    // An empty path stands for the whole document, which is placed at its last character. The
    // expression counts the bytes after the final line break, 52 here, the column of the closing
    // brace.
    EXPECT_EQ(whole.column, static_cast<std::uint32_t>(wide.size() - wide.rfind('\n') - 1));
    // Index 200000 is one past the last element. A path that leads nowhere must leave the line at
    // 0 instead of pointing at some neighbour.
    ReadError nowhere{"bad", {"list", "200000"}, 0, 0};
    doc->locate(nowhere);
    EXPECT_EQ(nowhere.line, 0u);
}

}  // namespace
}  // namespace belvarro::record
