// The page bridge's argument readers (app/args.h) for every command that takes arguments, in the
// order each command reads them. The input is the JSON of the arguments, optionally after a first
// line naming the command (otherwise every command reads it). Properties: a reader never throws;
// the first refusal is an argument error naming that command and a key it reads; the values of a
// call that is accepted, written back as JSON arguments, are read again equal.

#include "fuzz_common.h"

#include "app/args.h"
#include "config/config.h"
#include "notifications_config/notifications_config.h"
#include "settings/settings.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

using namespace belvarro;
using nlohmann::json;

namespace {

// Each kind selects one reader call in read() and one alternative of Value. A new kind also needs
// a case in run() if its value can be compared directly with what was sent.
enum class Kind { String, OptionalString, Boolean, F32, F64, I32, U32, Config, Settings, Profile };

struct Arg {
    const char* key;
    Kind kind;
};

// The order of args is the order of reading, and so decides which of several bad arguments is
// reported.
struct Command {
    const char* name;
    std::vector<Arg> args;
};

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"send_trigger", {{"trigger", Kind::String}}},
        {"confirm_action", {{"action", Kind::String}}},
        {"cancel_action", {{"action", Kind::String}}},
        {"show_notification",
         {{"title", Kind::String}, {"message", Kind::String}, {"soundPath", Kind::OptionalString},
          {"imagePath", Kind::OptionalString}, {"volume", Kind::F32}, {"muted", Kind::Boolean}}},
        {"update_config", {{"config", Kind::Config}}},
        {"update_app_settings", {{"settings", Kind::Settings}}},
        {"save_window_state", {{"x", Kind::I32}, {"y", Kind::I32}, {"width", Kind::U32}, {"height", Kind::U32}}},
        {"create_notification_profile", {{"profile", Kind::Profile}}},
        {"update_notification_profile", {{"profile", Kind::Profile}}},
        {"delete_notification_profile", {{"name", Kind::String}}},
        {"show_toast", {{"title", Kind::String}, {"message", Kind::String}, {"imagePath", Kind::OptionalString}}},
        {"report_toast_size", {{"windowLabel", Kind::String}, {"width", Kind::F64}, {"height", Kind::F64}}},
        {"show_countdown_window", {{"action", Kind::String}, {"duration", Kind::U32}}},
    };
    return table;
}

using Value = std::variant<std::string, std::optional<std::string>, bool, float, double, int32_t, uint32_t,
                           config::Config, settings::AppSettings, notifications_config::NotificationProfile>;

// One argument through its reader: the value, or the error.
Result<Value> read(const app::ArgReader& a, const Arg& arg) {
    // Turns a reader's Result<T> into a Result<Value>, passing an error on unchanged. The variant
    // keeps the exact type, so a float and a double stay distinct for written() and same().
    auto wrap = [](auto r) -> Result<Value> {
        if (!r) return r.error();
        return Value(std::move(r).value());
    };
    switch (arg.kind) {
        case Kind::String: return wrap(a.string(arg.key));
        case Kind::OptionalString: return wrap(a.optional_string(arg.key));
        case Kind::Boolean: return wrap(a.boolean(arg.key));
        case Kind::F32: return wrap(a.f32(arg.key));
        case Kind::F64: return wrap(a.f64(arg.key));
        case Kind::I32: return wrap(a.i32(arg.key));
        case Kind::U32: return wrap(a.u32(arg.key));
        case Kind::Config:
            return wrap(a.record<config::Config>(arg.key, [](const json& v) { return config::config_from_json(v); }));
        case Kind::Settings:
            return wrap(a.record<settings::AppSettings>(
                arg.key, [](const json& v) { return settings::app_settings_from_json(v); }));
        case Kind::Profile:
            return wrap(a.record<notifications_config::NotificationProfile>(
                arg.key, [](const json& v) { return notifications_config::profile_from_json(v); }));
    }
    // The switch returns for every Kind, so this line only gives the function an end.
    return Error("unreachable");
}

// The JSON a page would send for a value that was read.
json written(const Value& v) {
    return std::visit(
        [](const auto& x) -> json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                // An empty optional is written as null rather than left out, so the second pass in
                // run() also checks that null reads back as empty.
                return x ? json(*x) : json(nullptr);
            } else if constexpr (std::is_same_v<T, config::Config>) {
                return config::config_to_json_value(x);
            } else if constexpr (std::is_same_v<T, settings::AppSettings>) {
                return settings::app_settings_to_json_value(x);
            } else if constexpr (std::is_same_v<T, notifications_config::NotificationProfile>) {
                return notifications_config::profile_to_json(x);
            } else if constexpr (std::is_same_v<T, float>) {
                // Widening a float to double is exact, so narrowing it again on the second read
                // gives the same float.
                return static_cast<double>(x);
            } else {
                return json(x);
            }
        },
        v);
}

// Both values must come from the same Arg: std::get throws if b holds another alternative than a.
// NaN counts as equal to NaN here, since plain == would report a faithful round trip as a
// difference.
bool same(const Value& a, const Value& b) {
    if (const auto* x = std::get_if<float>(&a)) {
        const float y = std::get<float>(b);
        return (std::isnan(*x) && std::isnan(y)) || *x == y;
    }
    if (const auto* x = std::get_if<double>(&a)) {
        const double y = std::get<double>(b);
        return (std::isnan(*x) && std::isnan(y)) || *x == y;
    }
    return a == b;
}

// Reads the arguments twice: first from the input, then from JSON rebuilt out of the values just
// read. A refusal is a legal result in the first pass but a failure in the second, because the
// command has already accepted those values.
void run(const Command& command, const json& args) {
    const app::ArgReader reader(command.name, args);
    std::vector<Value> values;
    for (const Arg& arg : command.args) {
        auto value = read(reader, arg);
        if (!value) {
            // For a bad volume this is "invalid args `volume` for command `show_notification`: ".
            // The checks below want the message to start with it and to say something more after
            // it.
            const std::string prefix =
                std::string("invalid args `") + arg.key + "` for command `" + command.name + "`: ";
            FUZZ_CHECK(value.error().message().rfind(prefix, 0) == 0);
            FUZZ_CHECK(value.error().message().size() > prefix.size());
            // Its message goes to the page as JSON text.
            (void)json(value.error().message()).dump();
            // The first refusal ends the call, so the later arguments are not read and there is no
            // second pass.
            return;
        }
        // What was read is what the page sent: the same text, truth value or number.
        const json* sent = reader.find(arg.key);
        switch (arg.kind) {
            case Kind::OptionalString:
                // An absent key must read as empty. A key that is present must match what was
                // sent, with null standing for empty.
                FUZZ_CHECK(sent ? written(*value) == *sent : !std::get<std::optional<std::string>>(*value));
                break;
            case Kind::String:
            case Kind::Boolean:
            case Kind::I32:
            case Kind::U32:
            case Kind::F64:
                // These kinds may not be absent. JSON numbers compare by value across integer and
                // floating types, so a 5 read as the double 5.0 still equals the 5 that was sent.
                FUZZ_CHECK(sent && written(*value) == *sent);
                break;
            case Kind::F32:
                // The sent number is narrowed before comparing: 0.1 is read as the nearest float,
                // which is no longer equal to the double 0.1.
                FUZZ_CHECK(sent && std::get<float>(*value) == static_cast<float>(sent->get<double>()));
                break;
            // The record kinds are not compared with the input; only the second pass checks them.
            default:
                break;
        }
        values.push_back(std::move(value).value());
    }
    // Reached only when every argument was accepted, so values[i] belongs to command.args[i].
    json again = json::object();
    for (std::size_t i = 0; i < values.size(); ++i) again[command.args[i].key] = written(values[i]);
    const app::ArgReader second(command.name, again);
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto value = read(second, command.args[i]);
        FUZZ_CHECK(value.ok());
        FUZZ_CHECK(same(*value, values[i]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view only;
    // The first line counts as a command name only if it holds no brace. "send_trigger" followed
    // by a line of JSON selects that command, while JSON spread over lines and starting with a
    // brace stays whole. An empty first line selects every command, and an unknown name selects
    // none.
    if (const auto line = text.find('\n'); line != std::string_view::npos && text.substr(0, line).find('{') == std::string_view::npos) {
        only = text.substr(0, line);
        text.remove_prefix(line + 1);
    }
    // With exceptions turned off, malformed text gives a discarded value instead of a throw, and
    // such input is skipped.
    const json args = json::parse(text.begin(), text.end(), nullptr, false);
    if (args.is_discarded()) return 0;
    // The descriptions are thrown away: this only checks that describing the input, null and an
    // array around the input does not fail.
    for (const auto& value : {args, json(nullptr), json::array({args})}) (void)app::describe_json_value(value);
    for (const Command& command : commands()) {
        // args may be any JSON value here, not just an object, so the readers also meet arrays,
        // numbers and null.
        if (only.empty() || only == command.name) run(command, args);
    }
    return 0;
}
