#pragma once

// The generic record reader/writer. A record is a plain struct; one field table per record
// (`Describe<R>`) names each field's key, its debug name, its member and whether it is required,
// defaulted or optional. From that table alone come: reading TOML (toml++) and JSON (nlohmann),
// writing TOML (our own writer, for the exact file layouts) and JSON (ordered, declaration order),
// keys that a record does not have being skipped, positional arrays, integer ranges, the error
// texts, and the debug text of log lines.
//
// Describing a record (in the module's .cpp):
//
//   template <> struct belvarro::record::Describe<WindowState> {
//       static constexpr std::string_view name = "WindowState";
//       static constexpr auto fields = std::tuple{
//           field("x", &WindowState::x, Presence::Required), ...};
//   };
//
// A value type is read and written by its `Codec<T>`; records, maps of records, booleans, the
// integer widths, float, std::string and std::optional<std::string> have one here. A field can
// name another codec (`field<MyCodec>(...)`) for a special rule such as rounding.

#include "common/result.h"
#include "common/text.h"

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace belvarro::record {

// How a missing key is treated. Optional fields (std::optional texts) are absent when the key is
// missing or, in JSON, null; in a positional array they must still be given.
enum class Presence { Required, Defaulted, Optional };

// A reading failure: the problem, where it is (keys and positions from the outside in) and, for
// TOML, the line and column.
struct ReadError {
    std::string problem;
    std::vector<std::string> path;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    // "invalid type: string, expected an unsigned 16-bit integer for `mqtt.port` at line 3,
    // column 8"
    std::string text() const;
    ReadError& within(std::string segment) {
        path.insert(path.begin(), std::move(segment));
        return *this;
    }
};
using ReadStatus = std::optional<ReadError>;

template <typename T>
struct Codec;

template <typename R>
struct Describe;

template <typename R>
concept Described = requires {
    Describe<R>::fields;
    Describe<R>::name;
};

template <typename R, typename M, typename C>
struct Field {
    std::string_view key;   // in TOML and JSON
    std::string_view name;  // in the debug text
    M R::*member;
    Presence presence;
    using codec = C;
};

template <typename C = void, typename R, typename M>
constexpr auto field(std::string_view key, std::string_view name, M R::*member, Presence presence) {
    using Cd = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
    return Field<R, M, Cd>{key, name, member, presence};
}
template <typename C = void, typename R, typename M>
constexpr auto field(std::string_view key, M R::*member, Presence presence) {
    return field<C>(key, key, member, presence);
}

namespace detail {

std::string json_found(const nlohmann::json& j);
std::string json_found(const nlohmann::ordered_json& j);
std::string toml_found(const toml::node& n);
ReadError at(const toml::node& n, std::string problem);
ReadError json_type_error(std::string found, std::string_view expected);

template <typename J>
ReadError json_invalid_type(const J& j, std::string_view expected) {
    return json_type_error(json_found(j), expected);
}

inline ReadError toml_invalid_type(const toml::node& n, std::string_view expected) {
    return at(n, "invalid type: " + toml_found(n) + ", expected " + std::string(expected));
}

// A codec may say that a value is left out of the TOML output (an absent optional text).
template <typename C, typename T>
bool omitted(const T& v) {
    if constexpr (requires { C::omitted(v); }) {
        return C::omitted(v);
    } else {
        return false;
    }
}

template <typename C>
constexpr bool is_table() {
    if constexpr (requires { C::is_table; }) {
        return C::is_table;
    } else {
        return false;
    }
}

}  // namespace detail

// ---- scalar codecs ----

template <>
struct Codec<bool> {
    static constexpr std::string_view expected = "a boolean";
    template <typename J>
    static ReadStatus from_json(const J& j, bool& out) {
        if (!j.is_boolean()) return detail::json_invalid_type(j, expected);
        out = j.template get<bool>();
        return std::nullopt;
    }
    static ReadStatus from_toml(const toml::node& n, bool& out) {
        auto v = n.value_exact<bool>();
        if (!v) return detail::toml_invalid_type(n, expected);
        out = *v;
        return std::nullopt;
    }
    template <typename J>
    static J to_json(const bool& v) {
        return J(v);
    }
    static bool to_toml(std::string& out, const bool& v) {
        out += v ? "true" : "false";
        return true;
    }
    static void debug(std::string& out, const bool& v) { out += v ? "true" : "false"; }
};

// Integers narrower than 64 bits, range-checked against their type.
template <typename I>
requires(sizeof(I) < 8) struct IntegerCodec {
    static constexpr std::string_view expected = [] {
        if constexpr (std::is_same_v<I, std::uint16_t>)
            return "an unsigned 16-bit integer";
        else if constexpr (std::is_same_v<I, std::uint32_t>)
            return "an unsigned 32-bit integer";
        else
            return "a signed 32-bit integer";
    }();

    static bool fits(std::int64_t v) {
        if constexpr (std::is_signed_v<I>) {
            return v >= std::numeric_limits<I>::min() && v <= std::numeric_limits<I>::max();
        } else {
            return v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<I>::max();
        }
    }
    static bool fits(std::uint64_t v) {
        return v <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
    }
    static std::string out_of_range(std::string_view number) {
        return "invalid value: integer " + std::string(number) + ", expected " +
               std::string(expected);
    }

    // Whole numbers only: a fraction or an exponent (a JSON float) is the wrong type.
    template <typename J>
    static ReadStatus from_json(const J& j, I& out) {
        if (j.is_number_unsigned()) {
            auto v = j.template get<std::uint64_t>();
            if (!fits(v)) return ReadError{out_of_range(std::to_string(v)), {}, 0, 0};
            out = static_cast<I>(v);
            return std::nullopt;
        }
        if (j.is_number_integer()) {
            auto v = j.template get<std::int64_t>();
            if (!fits(v)) return ReadError{out_of_range(std::to_string(v)), {}, 0, 0};
            out = static_cast<I>(v);
            return std::nullopt;
        }
        return detail::json_invalid_type(j, expected);
    }
    static ReadStatus from_toml(const toml::node& n, I& out) {
        auto v = n.value_exact<std::int64_t>();
        if (!v) return detail::toml_invalid_type(n, expected);
        if (!fits(*v)) return detail::at(n, out_of_range(std::to_string(*v)));
        out = static_cast<I>(*v);
        return std::nullopt;
    }
    template <typename J>
    static J to_json(const I& v) {
        return J(v);
    }
    static bool to_toml(std::string& out, const I& v) {
        out += std::to_string(v);
        return true;
    }
    static void debug(std::string& out, const I& v) { out += std::to_string(v); }
};

template <>
struct Codec<std::uint16_t> : IntegerCodec<std::uint16_t> {};
template <>
struct Codec<std::uint32_t> : IntegerCodec<std::uint32_t> {};
template <>
struct Codec<std::int32_t> : IntegerCodec<std::int32_t> {};

// A single-precision number: any JSON number or TOML integer/float, converted to the nearest
// float. Written in its shortest form; JSON has no non-finite numbers, so those become null.
template <>
struct Codec<float> {
    static constexpr std::string_view expected = "a number";
    template <typename J>
    static ReadStatus from_json(const J& j, float& out) {
        if (j.is_number_unsigned())
            out = static_cast<float>(j.template get<std::uint64_t>());
        else if (j.is_number_integer())
            out = static_cast<float>(j.template get<std::int64_t>());
        else if (j.is_number_float())
            out = static_cast<float>(j.template get<double>());
        else
            return detail::json_invalid_type(j, expected);
        return std::nullopt;
    }
    static ReadStatus from_toml(const toml::node& n, float& out) {
        if (auto i = n.value_exact<std::int64_t>())
            out = static_cast<float>(*i);
        else if (auto d = n.value_exact<double>())
            out = static_cast<float>(*d);
        else
            return detail::toml_invalid_type(n, expected);
        return std::nullopt;
    }
    template <typename J>
    static J to_json(const float& v) {
        return double_to_json<J>(static_cast<double>(v));
    }
    static bool to_toml(std::string& out, const float& v) {
        return double_to_toml(out, static_cast<double>(v));
    }
    static void debug(std::string& out, const float& v) { out += text::shortest_with_point(v); }

    template <typename J>
    static J double_to_json(double d) {
        if (!std::isfinite(d)) return J(nullptr);
        return J(d);
    }
    static bool double_to_toml(std::string& out, double d) {
        if (std::isnan(d))
            out += "nan";
        else if (std::isinf(d))
            out += d > 0 ? "inf" : "-inf";
        else
            out += text::shortest_with_point(d);
        return true;
    }
};

template <>
struct Codec<std::string> {
    static constexpr std::string_view expected = "a string";
    template <typename J>
    static ReadStatus from_json(const J& j, std::string& out) {
        if (!j.is_string()) return detail::json_invalid_type(j, expected);
        out = j.template get<std::string>();
        return std::nullopt;
    }
    static ReadStatus from_toml(const toml::node& n, std::string& out) {
        auto* s = n.as_string();
        if (!s) return detail::toml_invalid_type(n, expected);
        out = s->get();
        return std::nullopt;
    }
    template <typename J>
    static J to_json(const std::string& v) {
        return J(v);
    }
    static bool to_toml(std::string& out, const std::string& v) { return text::toml_quote(v, out); }
    static void debug(std::string& out, const std::string& v) { out += text::debug_quote(v); }
};

// An optional text: null in JSON, left out of TOML, None / Some("...") in the debug text.
template <>
struct Codec<std::optional<std::string>> {
    static constexpr std::string_view expected = "a string or null";
    template <typename J>
    static ReadStatus from_json(const J& j, std::optional<std::string>& out) {
        if (j.is_null()) {
            out.reset();
            return std::nullopt;
        }
        if (!j.is_string()) return detail::json_invalid_type(j, expected);
        out = j.template get<std::string>();
        return std::nullopt;
    }
    // TOML has no null: a present value must be a string.
    static ReadStatus from_toml(const toml::node& n, std::optional<std::string>& out) {
        auto* s = n.as_string();
        if (!s) return detail::toml_invalid_type(n, "a string");
        out = s->get();
        return std::nullopt;
    }
    template <typename J>
    static J to_json(const std::optional<std::string>& v) {
        return v ? J(*v) : J(nullptr);
    }
    static bool omitted(const std::optional<std::string>& v) { return !v.has_value(); }
    static bool to_toml(std::string& out, const std::optional<std::string>& v) {
        return v && text::toml_quote(*v, out);
    }
    static void debug(std::string& out, const std::optional<std::string>& v) {
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        out += text::debug_quote(*v);
        out += ')';
    }
};

namespace detail {
// Writes a record or map field as TOML tables under `path` (defined below, with the map codec).
template <typename C, typename M>
bool toml_table_field(std::string& out, const std::string& path, const M& value);
}  // namespace detail

// ---- records ----

template <typename R>
requires Described<R>
struct Codec<R> {
    static constexpr bool is_table = true;
    static constexpr std::size_t k_count =
        std::tuple_size_v<std::decay_t<decltype(Describe<R>::fields)>>;

    static std::string expected() { return "struct " + std::string(Describe<R>::name); }
    static std::string expected_length() {
        return expected() + " with " + std::to_string(k_count) +
               (k_count == 1 ? " element" : " elements");
    }

    template <typename F>
    static void each(F&& f) {
        std::apply([&](const auto&... fd) { (f(fd), ...); }, Describe<R>::fields);
    }

    // Fields are filled from a default record: a defaulted field simply keeps its value.
    // A type error is reported before a missing key, as a streaming reader would meet them.
    template <typename J>
    static ReadStatus from_json(const J& j, R& out) {
        out = R{};
        ReadStatus err;
        if (j.is_object()) {
            ReadStatus missing;
            each([&](const auto& fd) {
                using C = typename std::decay_t<decltype(fd)>::codec;
                if (err) return;
                auto it = j.find(std::string(fd.key));
                bool absent = it == j.end() || (fd.presence == Presence::Optional && it->is_null());
                if (absent) {
                    if (fd.presence == Presence::Required && !missing) {
                        missing =
                            ReadError{"missing field `" + std::string(fd.key) + "`", {}, 0, 0};
                    }
                    return;
                }
                if (auto e = C::from_json(*it, out.*(fd.member))) {
                    err = std::move(e->within(std::string(fd.key)));
                }
            });
            if (err) return err;
            return missing;
        }
        if (j.is_array()) {
            std::size_t i = 0;
            each([&](const auto& fd) {
                using C = typename std::decay_t<decltype(fd)>::codec;
                if (err) return;
                std::size_t pos = i++;
                if (pos >= j.size()) {
                    if (fd.presence != Presence::Defaulted) {
                        err = ReadError{"invalid length " + std::to_string(pos) + ", expected " +
                                            expected_length(),
                                        {},
                                        0,
                                        0};
                    }
                    return;
                }
                if (auto e = C::from_json(j[pos], out.*(fd.member))) {
                    err = std::move(e->within(std::to_string(pos)));
                }
            });
            if (err) return err;
            if (j.size() > k_count) {
                return ReadError{"invalid length " + std::to_string(j.size()) + ", expected " +
                                     expected_length(),
                                 {},
                                 0,
                                 0};
            }
            return std::nullopt;
        }
        return detail::json_invalid_type(j, expected());
    }

    // As from_json; in TOML values after the last field of a positional array are ignored.
    static ReadStatus from_toml(const toml::node& n, R& out) {
        out = R{};
        ReadStatus err;
        if (auto* t = n.as_table()) {
            ReadStatus missing;
            each([&](const auto& fd) {
                using C = typename std::decay_t<decltype(fd)>::codec;
                if (err) return;
                const toml::node* v = t->get(fd.key);
                if (!v) {
                    if (fd.presence == Presence::Required && !missing) {
                        missing = detail::at(n, "missing field `" + std::string(fd.key) + "`");
                    }
                    return;
                }
                if (auto e = C::from_toml(*v, out.*(fd.member))) {
                    err = std::move(e->within(std::string(fd.key)));
                }
            });
            if (err) return err;
            return missing;
        }
        if (auto* a = n.as_array()) {
            std::size_t i = 0;
            each([&](const auto& fd) {
                using C = typename std::decay_t<decltype(fd)>::codec;
                if (err) return;
                std::size_t pos = i++;
                if (pos >= a->size()) {
                    if (fd.presence != Presence::Defaulted) {
                        err = detail::at(n, "invalid length " + std::to_string(pos) +
                                                ", expected " + expected_length());
                    }
                    return;
                }
                if (auto e = C::from_toml(*a->get(pos), out.*(fd.member))) {
                    err = std::move(e->within(std::to_string(pos)));
                }
            });
            return err;
        }
        return detail::toml_invalid_type(n, expected());
    }

    template <typename J>
    static J to_json(const R& r) {
        J obj = J::object();
        each([&](const auto& fd) {
            using C = typename std::decay_t<decltype(fd)>::codec;
            obj[std::string(fd.key)] = C::template to_json<J>(r.*(fd.member));
        });
        return obj;
    }

    static void debug(std::string& out, const R& r) {
        out += Describe<R>::name;
        out += " {";
        bool first = true;
        each([&](const auto& fd) {
            using C = typename std::decay_t<decltype(fd)>::codec;
            out += first ? " " : ", ";
            first = false;
            out += fd.name;
            out += ": ";
            C::debug(out, r.*(fd.member));
        });
        out += first ? "}" : " }";
    }

    // The TOML body of a table whose header (if any) is already written: the keys with values,
    // then the tables of record and map fields, each with its header.
    static bool to_toml_table(std::string& out, const std::string& header_path, const R& r) {
        bool ok = true;
        each([&](const auto& fd) {
            using C = typename std::decay_t<decltype(fd)>::codec;
            if constexpr (!detail::is_table<C>()) {
                const auto& v = r.*(fd.member);
                if (!ok || detail::omitted<C>(v)) return;
                ok = text::toml_key(fd.key, out);
                out += " = ";
                ok = ok && C::to_toml(out, v);
                out += '\n';
            }
        });
        each([&](const auto& fd) {
            using C = typename std::decay_t<decltype(fd)>::codec;
            if constexpr (detail::is_table<C>()) {
                if (!ok) return;
                std::string path = header_path;
                if (!path.empty()) path += '.';
                if (!text::toml_key(fd.key, path)) {
                    ok = false;
                    return;
                }
                ok = detail::toml_table_field<C>(out, path, r.*(fd.member));
            }
        });
        return ok;
    }
};

// A map from text to records: a TOML table of tables, a JSON object, in key order.
template <typename V>
struct Codec<std::map<std::string, V>> {
    using Map = std::map<std::string, V>;
    static constexpr bool is_table = true;
    static constexpr std::string_view expected = "a map";

    template <typename J>
    static ReadStatus from_json(const J& j, Map& out) {
        out.clear();
        if (!j.is_object()) return detail::json_invalid_type(j, expected);
        for (auto it = j.begin(); it != j.end(); ++it) {
            V v{};
            if (auto e = Codec<V>::from_json(it.value(), v)) return std::move(e->within(it.key()));
            out.insert_or_assign(it.key(), std::move(v));
        }
        return std::nullopt;
    }
    static ReadStatus from_toml(const toml::node& n, Map& out) {
        out.clear();
        auto* t = n.as_table();
        if (!t) return detail::toml_invalid_type(n, expected);
        for (const auto& [k, v] : *t) {
            V value{};
            std::string key(k.str());
            if (auto e = Codec<V>::from_toml(v, value)) return std::move(e->within(key));
            out.insert_or_assign(std::move(key), std::move(value));
        }
        return std::nullopt;
    }
    template <typename J>
    static J to_json(const Map& m) {
        J obj = J::object();
        for (const auto& [k, v] : m) obj[k] = Codec<V>::template to_json<J>(v);
        return obj;
    }
    static void debug(std::string& out, const Map& m) {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : m) {
            if (!first) out += ", ";
            first = false;
            out += text::debug_quote(k);
            out += ": ";
            Codec<V>::debug(out, v);
        }
        out += '}';
    }
};

namespace detail {

inline void toml_header(std::string& out, const std::string& path) {
    if (!out.empty()) out += '\n';
    out += '[';
    out += path;
    out += "]\n";
}

template <typename C, typename M>
bool toml_table_field(std::string& out, const std::string& path, const M& value) {
    if constexpr (requires(const M& m) {
                      m.begin();
                      typename M::mapped_type;
                  }) {
        // An empty map still gets its header, so the written file reads back with the key.
        if (value.empty()) {
            toml_header(out, path);
            return true;
        }
        for (const auto& [k, v] : value) {
            std::string sub = path + '.';
            if (!text::toml_key(k, sub)) return false;
            toml_header(out, sub);
            if (!Codec<typename M::mapped_type>::to_toml_table(out, sub, v)) return false;
        }
        return true;
    } else {
        toml_header(out, path);
        return C::to_toml_table(out, path, value);
    }
}

}  // namespace detail

// ---- entry points ----

// Parses a TOML document; the error names the line, the column and the problem.
Result<toml::table> parse_toml(std::string_view text);

// A JSON document parsed strictly (nothing but white space after the value; a key given twice in
// one object is refused; at most 128 levels of nesting) that keeps its text, so a reading error
// found later can name its line and column.
struct JsonDocument {
    nlohmann::json value;

    // Sets the error's line and column: the end of the value it names, or for a missing field the
    // end of the object that lacks it. Walks the text once more, in linear time.
    void locate(ReadError& error) const;

private:
    friend Result<JsonDocument> parse_json_document(std::string_view text);
    std::string m_text;
};

// Errors name the line and column. Linear in the length of the text.
Result<JsonDocument> parse_json_document(std::string_view text);
Result<nlohmann::json> parse_json_strict(std::string_view text);

// Reads a record from a parsed document; errors name the line and column.
template <typename R>
Result<R> from_json_document(const JsonDocument& doc) {
    R out{};
    if (auto e = Codec<R>::from_json(doc.value, out)) {
        doc.locate(*e);
        return Error(e->text());
    }
    return out;
}

// Reads any codec type from JSON; the error text is the reader's message.
template <typename T, typename J>
Result<T> from_json(const J& j) {
    T out{};
    if (auto e = Codec<T>::from_json(j, out)) return Error(e->text());
    return out;
}

template <typename R>
Result<R> from_toml(const toml::table& doc) {
    R out{};
    if (auto e = Codec<R>::from_toml(doc, out)) return Error(e->text());
    return out;
}

template <typename R>
Result<R> from_toml_text(std::string_view text) {
    auto doc = parse_toml(text);
    if (!doc) return doc.error();
    return from_toml<R>(*doc);
}

template <typename R>
nlohmann::ordered_json to_json(const R& r) {
    return Codec<R>::template to_json<nlohmann::ordered_json>(r);
}

// Compact JSON text. Fails only on a text that is not UTF-8.
template <typename R>
Result<std::string> to_json_text(const R& r) {
    try {
        return to_json(r).dump();
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
}

// The document as TOML text in the layout of the program's files. Fails on a text that is not
// UTF-8 (TOML cannot hold it) and on a value its codec would not read back.
template <typename R>
Result<std::string> to_toml_text(const R& r) {
    std::string out;
    if (!Codec<R>::to_toml_table(out, "", r)) {
        return Error("a value cannot be written: a text that is not valid UTF-8, or a number that "
                     "would not read back");
    }
    return out;
}

template <typename R>
std::string debug_text(const R& r) {
    std::string out;
    Codec<R>::debug(out, r);
    return out;
}

}  // namespace belvarro::record
