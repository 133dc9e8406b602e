#include "common/record.h"

#include <algorithm>
#include <iterator>

namespace belvarro::record {

std::string ReadError::text() const {
    std::string out = problem;
    if (!path.empty()) {
        out += " for `";
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (i) out += '.';
            out += path[i];
        }
        out += '`';
    }
    if (line) out += " at line " + std::to_string(line) + ", column " + std::to_string(column);
    return out;
}

namespace detail {

namespace {

// Texts are named by their kind only: a wrongly placed value may be a password.
template <typename J>
std::string found(const J& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return j.template get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_integer:
            return "integer `" + std::to_string(j.template get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(j.template get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + text::shortest(j.template get<double>()) + "`";
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::array:
            return "array";
        case nlohmann::json::value_t::object:
            return "object";
        default:
            return "binary data";
    }
}

}  // namespace

std::string json_found(const nlohmann::json& j) {
    return found(j);
}
std::string json_found(const nlohmann::ordered_json& j) {
    return found(j);
}

std::string toml_found(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer `" + std::to_string(*n.value_exact<std::int64_t>()) + "`";
        case toml::node_type::floating_point:
            return "floating point `" + text::shortest(*n.value_exact<double>()) + "`";
        case toml::node_type::boolean:
            return *n.value_exact<bool>() ? "boolean `true`" : "boolean `false`";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "date-time";
        case toml::node_type::array:
            return "array";
        case toml::node_type::table:
            return "table";
        default:
            return "nothing";
    }
}

ReadError at(const toml::node& n, std::string problem) {
    const auto& src = n.source();
    return ReadError{std::move(problem), {}, src.begin.line, src.begin.column};
}

ReadError json_type_error(std::string found_kind, std::string_view expected) {
    return ReadError{
        "invalid type: " + found_kind + ", expected " + std::string(expected), {}, 0, 0};
}

}  // namespace detail

namespace {

// Far above any file of ours (a few kilobytes), low enough that the parser's recursion and the
// tables it builds stay small.
constexpr std::size_t k_max_toml_size = 4 * 1024 * 1024;
constexpr std::size_t k_max_toml_depth = 100;

ReadError toml_error_at(std::string_view text, std::size_t offset, std::string problem) {
    ReadError err{std::move(problem), {}, 1, 1};
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++err.line;
            line_start = i + 1;
        }
    }
    err.column = static_cast<std::uint32_t>(offset - line_start + 1);
    return err;
}

// What the parser must not be given. It recurses once per part of a dotted key and per level of
// nesting, so a long dotted key (40 000 parts fit in 80 KB) overflows the stack: this pass measures
// how deep the document's tree would become, from table headers, dotted keys, inline tables and
// arrays, without building it. And a character beyond ASCII outside a string or a comment (where
// TOML allows none) reaches undefined behaviour in the parser's white-space test, so it is refused
// here. Strings and comments are skipped; every other judgement is left to the parser.
std::optional<ReadError> toml_shape_error(std::string_view text) {
    struct Open {
        bool table;
        std::size_t depth;  // of the inline table or array itself
    };
    std::vector<Open> open;
    std::size_t base = 0;         // depth of the table the last header opened
    std::size_t key_dots = 0;     // dots met in the key being read
    std::size_t value_depth = 0;  // depth of the value being read
    bool in_key = true;
    bool line_start = true;
    std::size_t bare_checked = 0;  // end of the last bare value looked over
    const auto level = [&] { return open.empty() ? base : open.back().depth; };
    const auto not_ascii = [&](std::size_t at) {
        return toml_error_at(text, at,
                             "a character beyond ASCII outside a string or comment");
    };
    const auto too_deep = [&](std::size_t at) {
        return toml_error_at(text, at,
                             "keys or values nested deeper than " +
                                 std::to_string(k_max_toml_depth) + " levels");
    };
    // Skips the string that starts at `i`; false when it does not end (the parser says why) or
    // when `refused` says what in it the parser must not meet.
    std::optional<ReadError> refused;
    const auto skip_string = [&](std::size_t& i) {
        const char quote = text[i];
        const bool basic = quote == '"';
        const bool multi = text.substr(i, 3) == std::string(3, quote);
        i += multi ? 3 : 1;
        while (i < text.size()) {
            const char c = text[i];
            if (basic && c == '\\') {
                // In a multi-line string the parser tests the character after a backslash for
                // white space, and after a line-ending backslash the first one past the white
                // space and line breaks: the same test as above, so nothing beyond ASCII there.
                const auto blank = [&](std::size_t at) {
                    return at < text.size() && std::string_view(" \t\r\n").find(text[at]) != std::string_view::npos;
                };
                std::size_t j = i + 1;
                if (multi && blank(j)) {
                    while (blank(j)) ++j;
                }
                if (multi && j < text.size() && static_cast<unsigned char>(text[j]) >= 0x80) {
                    refused = toml_error_at(text, j,
                                            "a character beyond ASCII after a backslash in a multi-line string");
                    return false;
                }
                i += 2;
                continue;
            }
            if (c == quote && (!multi || text.substr(i, 3) == std::string(3, quote))) {
                i += multi ? 3 : 1;
                // A closing run may hold one or two more quotes that belong to the string.
                while (multi && i < text.size() && text[i] == quote) ++i;
                return true;
            }
            if (c == '\n' && !multi) return false;
            ++i;
        }
        return false;
    };

    // A byte-order mark may open the file (editors on Windows write one).
    for (std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0; i < text.size();) {
        const char c = text[i];
        if (c == '\n') {
            if (open.empty()) {
                in_key = true;
                key_dots = 0;
                line_start = true;
            }
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            if (!skip_string(i)) return refused;
            line_start = false;
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80) return not_ascii(i);
        if (line_start && open.empty() && c == '[') {
            // A table header; an array of tables adds the array's level.
            std::size_t depth = text.substr(i, 2) == "[[" ? 2 : 1;
            i += depth;
            while (i < text.size() && text[i] != ']' && text[i] != '\n') {
                if (text[i] == '"' || text[i] == '\'') {
                    if (!skip_string(i)) return refused;
                    continue;
                }
                if (static_cast<unsigned char>(text[i]) >= 0x80) return not_ascii(i);
                if (text[i] == '.' && ++depth > k_max_toml_depth) return too_deep(i);
                ++i;
            }
            if (depth > k_max_toml_depth) return too_deep(i);
            base = depth;
            in_key = false;
            line_start = false;
            continue;
        }
        line_start = false;
        if (in_key) {
            if (c == '.') {
                ++key_dots;
                if (level() + key_dots + 1 > k_max_toml_depth) return too_deep(i);
            } else if (c == '=') {
                in_key = false;
                value_depth = level() + key_dots + 1;
                key_dots = 0;
            } else if (c == '}' && !open.empty()) {
                open.pop_back();
                in_key = false;
            }
            ++i;
            continue;
        }
        if (i >= bare_checked && std::string_view("{[,]}=").find(c) == std::string_view::npos) {
            // The parser reads a bare value (a number, date or word) ahead up to the next white
            // space, comma, closing bracket or comment, over quotes and brackets, and tests each
            // character it meets there as white space: nothing beyond ASCII may lie in that span.
            std::size_t j = i;
            for (; j < text.size() && std::string_view(" \t\r\n\v\f,]}#").find(text[j]) == std::string_view::npos; ++j) {
                if (static_cast<unsigned char>(text[j]) >= 0x80) return not_ascii(j);
            }
            bare_checked = j;
        }
        if (c == '{' || c == '[') {
            const bool table = c == '{';
            if (value_depth > k_max_toml_depth) return too_deep(i);
            open.push_back({table, value_depth});
            if (table) {
                in_key = true;
                key_dots = 0;
            } else {
                value_depth = open.back().depth + 1;
            }
        } else if (c == ',' && !open.empty()) {
            if (open.back().table) {
                in_key = true;
                key_dots = 0;
            } else {
                value_depth = open.back().depth + 1;
            }
        } else if ((c == ']' || c == '}') && !open.empty()) {
            open.pop_back();
        }
        ++i;
    }
    return std::nullopt;
}

}  // namespace

Result<toml::table> parse_toml(std::string_view text) {
    if (text.size() > k_max_toml_size) {
        return Error(toml_error_at(text, k_max_toml_size,
                                   "the document is larger than " +
                                       std::to_string(k_max_toml_size) + " bytes")
                         .text());
    }
    // The parser's character tests assume UTF-8 (other bytes reach undefined behaviour in them), so
    // no text gets there unchecked.
    if (const auto valid = text::valid_utf8_prefix(text); valid != text.size()) {
        return Error(toml_error_at(text, valid, "the document is not valid UTF-8").text());
    }
    if (auto refused = toml_shape_error(text)) return Error(refused->text());
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        ReadError err{
            std::string(e.description()), {}, e.source().begin.line, e.source().begin.column};
        return Error(err.text());
    }
}

namespace {

// Counts the characters the parser has taken, so that reading errors found after parsing can still
// name a line and column.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* p, std::size_t* taken) : m_p(p), m_taken(taken) {}
    reference operator*() const { return *m_p; }
    CountingIterator& operator++() {
        ++m_p;
        ++*m_taken;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return m_p == o.m_p; }
    bool operator!=(const CountingIterator& o) const { return m_p != o.m_p; }

private:
    const char* m_p;
    std::size_t* m_taken;
};

// Deeper documents are refused before they are built: no record of ours nests more than a few
// levels, and a bound keeps every later walk over the value (writing, comparing) shallow.
constexpr std::size_t k_max_json_depth = 128;

std::string depth_problem() {
    return "nesting deeper than " + std::to_string(k_max_json_depth) + " levels";
}

// Builds the document like nlohmann's own DOM parser, but refuses a key given twice in one object
// (the plain parser silently keeps the last one) and documents nested too deep. Every event costs
// constant work, so reading is linear in the input.
class StrictBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit StrictBuilder(nlohmann::json& root) : m_root(root) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t&) override { return fail("unexpected binary value"); }
    bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
    bool key(string_t& k) override {
        nlohmann::json& obj = *m_stack.back();
        if (obj.contains(k)) return fail("duplicate field `" + k + "`");
        m_key = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> from "parse".
        auto pos = what.find("] ");
        m_error = pos == std::string::npos ? what : what.substr(pos + 2);
        m_error_is_located = true;
        return false;
    }

    const std::string& error() const { return m_error; }
    bool error_is_located() const { return m_error_is_located; }

private:
    template <typename V>
    bool put(V&& v) {
        place(nlohmann::json(std::forward<V>(v)));
        return true;
    }
    bool open(nlohmann::json v) {
        if (m_stack.size() >= k_max_json_depth) return fail(depth_problem());
        m_stack.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        m_stack.pop_back();
        return true;
    }
    // Pointers to the open containers stay valid: a parent only grows once its open child closed.
    nlohmann::json* place(nlohmann::json v) {
        if (m_stack.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        nlohmann::json& parent = *m_stack.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        nlohmann::json& slot = parent[m_key];
        slot = std::move(v);
        return &slot;
    }
    bool fail(std::string message) {
        m_error = std::move(message);
        return false;
    }

    nlohmann::json& m_root;
    std::vector<nlohmann::json*> m_stack;
    std::string m_key;
    std::string m_error;
    bool m_error_is_located = false;
};

// Walks a document that parsed once already and notes where the value at `target` ends. Only the
// containers on the way to the target compare their keys, so the walk is linear as well.
class EndFinder : public nlohmann::json_sax<nlohmann::json> {
public:
    EndFinder(const std::vector<std::string>& target, const std::size_t& taken)
        : m_target(target), m_taken(taken) {}

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(false); }
    bool key(string_t& k) override {
        if (on_target_path()) m_key = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    std::optional<std::size_t> end() const { return m_end; }

private:
    struct Open {
        bool is_array;
        std::size_t next_index = 0;
    };

    // Whether every open container lies on the way to the target.
    bool on_target_path() const { return m_matched == m_stack.size(); }

    // Whether the value that starts now is the next step towards the target.
    bool steps_on() {
        if (m_stack.empty()) return true;  // the root lies on every way
        Open& parent = m_stack.back();
        const std::size_t index = parent.is_array ? parent.next_index++ : 0;
        const std::size_t depth = m_stack.size() - 1;  // path length of the parent
        if (!on_target_path() || depth >= m_target.size()) return false;
        const std::string& want = m_target[depth];
        return parent.is_array ? want == std::to_string(index) : want == m_key;
    }
    bool scalar() {
        if (steps_on() && m_stack.size() == m_target.size()) {
            m_end = m_taken;
            return false;  // found: nothing further is needed
        }
        return true;
    }
    bool open(bool is_array) {
        const bool on = steps_on();
        m_stack.push_back({is_array});
        if (on) m_matched = m_stack.size();
        return true;
    }
    bool close() {
        if (on_target_path()) {
            if (m_stack.size() - 1 == m_target.size()) {
                m_end = m_taken;
                return false;
            }
            --m_matched;
        }
        m_stack.pop_back();
        return true;
    }

    const std::vector<std::string>& m_target;
    const std::size_t& m_taken;
    std::vector<Open> m_stack;
    std::size_t m_matched = 0;  // open containers, from the root, that lie on the target's way
    std::string m_key;
    std::optional<std::size_t> m_end;
};

void set_position(std::string_view text, std::size_t offset, std::uint32_t& line,
                  std::uint32_t& column) {
    offset = std::min(offset, text.size());
    line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    column = static_cast<std::uint32_t>(offset - line_start);
}

}  // namespace

void JsonDocument::locate(ReadError& error) const {
    std::size_t taken = 0;
    EndFinder finder(error.path, taken);
    const char* begin = m_text.data();
    nlohmann::json::sax_parse(CountingIterator(begin, &taken),
                              CountingIterator(begin + m_text.size(), &taken), &finder,
                              nlohmann::json::input_format_t::json, true);
    if (auto end = finder.end()) set_position(m_text, *end, error.line, error.column);
}

Result<JsonDocument> parse_json_document(std::string_view text) {
    JsonDocument doc;
    doc.m_text = std::string(text);
    std::size_t taken = 0;
    StrictBuilder builder(doc.value);
    const char* begin = doc.m_text.data();
    bool ok = nlohmann::json::sax_parse(CountingIterator(begin, &taken),
                                        CountingIterator(begin + doc.m_text.size(), &taken),
                                        &builder, nlohmann::json::input_format_t::json, true);
    if (!ok) {
        std::string message = builder.error().empty() ? "invalid JSON" : builder.error();
        if (!builder.error_is_located()) {
            ReadError err{message, {}, 0, 0};
            set_position(doc.m_text, taken, err.line, err.column);
            message = err.text();
        }
        return Error(message);
    }
    return doc;
}

Result<nlohmann::json> parse_json_strict(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return doc.error();
    return std::move(doc->value);
}

}  // namespace belvarro::record
