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

Result<toml::table> parse_toml(std::string_view text) {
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

std::string path_key(const std::vector<std::string>& path) {
    std::string key;
    for (const auto& segment : path) {
        key += segment;
        key += '\x1f';
    }
    return key;
}

// Builds the document like nlohmann's own DOM parser, but refuses a key given twice in one object
// (the plain parser silently keeps the last one) and notes where each value ends.
class StrictBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    StrictBuilder(nlohmann::json& root, const std::size_t& taken,
                  std::map<std::string, std::size_t>& ends)
        : m_root(root), m_taken(taken), m_ends(ends) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(v); }
    bool binary(binary_t&) override { return fail("unexpected binary value"); }
    bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
    bool key(string_t& k) override {
        nlohmann::json& obj = *m_stack.back().value;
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
    struct Open {
        nlohmann::json* value;
        std::vector<std::string> path;
    };

    template <typename V>
    bool put(V&& v) {
        auto path = place(nlohmann::json(std::forward<V>(v))).second;
        m_ends[path_key(path)] = m_taken;
        return true;
    }
    bool open(nlohmann::json v) {
        auto [value, path] = place(std::move(v));
        m_stack.push_back({value, std::move(path)});
        return true;
    }
    bool close() {
        m_ends[path_key(m_stack.back().path)] = m_taken;
        m_stack.pop_back();
        return true;
    }
    std::pair<nlohmann::json*, std::vector<std::string>> place(nlohmann::json v) {
        if (m_stack.empty()) {
            m_root = std::move(v);
            return {&m_root, {}};
        }
        Open& parent = m_stack.back();
        std::vector<std::string> path = parent.path;
        if (parent.value->is_array()) {
            path.push_back(std::to_string(parent.value->size()));
            parent.value->push_back(std::move(v));
            return {&parent.value->back(), std::move(path)};
        }
        path.push_back(m_key);
        nlohmann::json& slot = (*parent.value)[m_key];
        slot = std::move(v);
        return {&slot, std::move(path)};
    }
    bool fail(std::string message) {
        m_error = std::move(message);
        return false;
    }

    nlohmann::json& m_root;
    const std::size_t& m_taken;
    std::map<std::string, std::size_t>& m_ends;
    std::vector<Open> m_stack;
    std::string m_key;
    std::string m_error;
    bool m_error_is_located = false;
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
    auto it = m_ends.find(path_key(error.path));
    if (it == m_ends.end()) return;
    set_position(m_text, it->second, error.line, error.column);
}

Result<JsonDocument> parse_json_document(std::string_view text) {
    JsonDocument doc;
    doc.m_text = std::string(text);
    std::size_t taken = 0;
    StrictBuilder builder(doc.value, taken, doc.m_ends);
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
