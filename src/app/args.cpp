/*
 * Turns the members of a command's JSON arguments into typed values, or into an error that names
 * the key and the command. Each typed reader looks its key up with find, then checks the JSON type
 * before converting, and hands any cause to invalid for the common wording. ArgReader holds the
 * JSON by reference, so that object must outlive the reader.
 */
#include "app/args.h"

#include "common/text.h"

#include <cmath>
#include <limits>

namespace belvarro::app {

namespace {

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

// An integer of type T from a JSON number; floating-point values are not integers here.
template <typename T>
Result<T> read_integer(const nlohmann::json& value, std::string_view type_name) {
    // Unsigned goes first because is_number_integer is also true for unsigned values, and one
    // above the int64_t maximum would come out wrong through the signed branch. With 3000000000,
    // u32 accepts it, while i32 refuses it as greater than 2147483647.
    if (value.is_number_unsigned()) {
        auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            return Error("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type_name));
        }
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<int64_t>();
        // Negative numbers from parsed text arrive here; for uint32_t the minimum is 0, so -1 is
        // refused. Both limits of T must fit in int64_t: with uint64_t the maximum would turn into
        // -1 and the test would refuse everything.
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
            return Error("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type_name));
        }
        return static_cast<T>(v);
    }
    // Reached by floating-point numbers too, so 5.0 is refused although its value is whole.
    return Error(invalid_type(value, type_name));
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<int64_t>()) + "`";
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + text::shortest_with_point(value.get<double>()) + "`";
        case nlohmann::json::value_t::string:
            return "string " + value.dump();
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

const nlohmann::json* ArgReader::find(std::string_view key) const {
    // Arguments that are not an object count as having no keys: required readers then report a
    // missing key, and optional_string gives none. A member holding null is still found, and the
    // returned pointer refers into the caller's JSON.
    if (!m_args.is_object()) return nullptr;
    auto it = m_args.find(std::string(key));
    return it == m_args.end() ? nullptr : &*it;
}

Error ArgReader::invalid(std::string_view key, const std::string& cause) const {
    return Error("invalid args `" + std::string(key) + "` for command `" + m_command + "`: " + cause);
}

Error ArgReader::missing(std::string_view key) const {
    return invalid(key, "command " + m_command + " missing required key " + std::string(key));
}

Result<std::string> ArgReader::string(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return missing(key);
    if (!value->is_string()) return invalid(key, invalid_type(*value, "a string"));
    return value->get<std::string>();
}

Result<std::optional<std::string>> ArgReader::optional_string(std::string_view key) const {
    const nlohmann::json* value = find(key);
    // Null has to be accepted before the type check, which would otherwise refuse it as not a
    // string.
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return invalid(key, invalid_type(*value, "a string"));
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> ArgReader::boolean(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return missing(key);
    if (!value->is_boolean()) return invalid(key, invalid_type(*value, "a boolean"));
    return value->get<bool>();
}

Result<double> ArgReader::f64(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return missing(key);
    // Integers pass as well, so 5 reads as 5.0.
    if (!value->is_number()) return invalid(key, invalid_type(*value, "f64"));
    return value->get<double>();
}

Result<float> ArgReader::f32(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return missing(key);
    if (!value->is_number()) return invalid(key, invalid_type(*value, "f32"));
    return static_cast<float>(value->get<double>());
}

Result<int32_t> ArgReader::i32(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return missing(key);
    auto read = read_integer<int32_t>(*value, "i32");
    if (!read) return invalid(key, read.error().message());
    return read;
}

Result<uint32_t> ArgReader::u32(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return missing(key);
    auto read = read_integer<uint32_t>(*value, "u32");
    // The message from read_integer knows neither key nor command, so it is wrapped here: -1 ends
    // in "invalid value: integer `-1`, expected u32" after the usual prefix.
    if (!read) return invalid(key, read.error().message());
    return read;
}

}  // namespace belvarro::app
