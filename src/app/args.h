#pragma once

// Reading a command's arguments from the page's JSON object. Every failure is the argument error
// the page sees: "invalid args `<key>` for command `<command>`: <cause>", where a missing key's
// cause is "command <command> missing required key <key>" and a value of the wrong form gives the
// JSON reader's message ("invalid type: string \"x\", expected u32").

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace belvarro::app {

class ArgReader {
public:
    ArgReader(std::string command, const nlohmann::json& args) : m_command(std::move(command)), m_args(args) {}

    Result<std::string> string(std::string_view key) const;
    // Missing and null both mean none.
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<float> f32(std::string_view key) const;
    Result<double> f64(std::string_view key) const;
    Result<int32_t> i32(std::string_view key) const;
    Result<uint32_t> u32(std::string_view key) const;

    // A record read by `reader`, whose error text becomes the cause.
    template <typename T>
    Result<T> record(std::string_view key, const std::function<Result<T>(const nlohmann::json&)>& reader) const {
        const nlohmann::json* value = find(key);
        if (!value) return missing(key);
        Result<T> read = reader(*value);
        if (!read) return invalid(key, read.error().message());
        return read;
    }

    // The argument error for `key` with `cause`.
    Error invalid(std::string_view key, const std::string& cause) const;
    Error missing(std::string_view key) const;

    const nlohmann::json* find(std::string_view key) const;

private:
    std::string m_command;
    const nlohmann::json& m_args;
};

// How the JSON reader names a value in its messages: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace belvarro::app
