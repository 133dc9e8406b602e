/*
 * Turns a page's command call into one reply. A call enters at invoke_handler, and dispatch looks
 * its name up in k_table, checks the calling window against the grant table, then spawns
 * run_command, which awaits the handler found there. A handler reads its JSON arguments, awaits
 * the body with typed values and hands back a Reply that send_reply passes to the responder. The
 * grant table is the state the calls share: set_command_permissions swaps it under a mutex, and it
 * has to run before the first call if that call is to be granted.
 */
#include "app/dispatcher.h"

#include "app/app_state.h"
#include "app/args.h"
#include "app/commands.h"
#include "common/log.h"
#include "platform/accent.h"
#include "toast/toast.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace belvarro::app {

namespace {

using nlohmann::json;
using Handler = runtime::Task<Reply> (*)(shell::AppHandle& app, const AppState& state, const std::string& command,
                                         json args);

// Gives commands that only succeed or fail a Reply: success becomes JSON null, so the page's call
// resolves without a value, and a failure keeps its error and is rejected with that text.
Reply null_reply(const Status& status) {
    if (!status) return status.error();
    return nlohmann::ordered_json(nullptr);
}

// ---- argument readers and bodies, one per command ----------------------------------------------
// Arguments are read in the order of the command table; the first that fails ends the call.

// A command whose one string argument goes, with the state, to its body.
template <auto Body, const char* Argument>
runtime::Task<Reply> h_one_string(shell::AppHandle&, const AppState& state, const std::string& command, json args) {
    // args is a by-value parameter, so it lives in this coroutine's frame and can still be read
    // after a suspension.
    ArgReader a(command, args);
    auto value = a.string(Argument);
    if (!value) co_return value.error();
    co_return co_await Body(state, std::move(value).value());
}
// Named arrays with static storage, because a string literal cannot be the argument of a const
// char* template parameter.
constexpr char k_trigger_arg[] = "trigger";
constexpr char k_action_arg[] = "action";
constexpr char k_name_arg[] = "name";

// The argument object is left unnamed and unread here, as in the other handlers without arguments,
// so surplus arguments do not make the call fail.
runtime::Task<Reply> h_get_logs(shell::AppHandle&, const AppState& state, const std::string&, json) {
    co_return co_await get_logs(state);
}

runtime::Task<Reply> h_get_connection_status(shell::AppHandle&, const AppState& state, const std::string&, json) {
    co_return co_await get_connection_status(state);
}

runtime::Task<Reply> h_show_notification(shell::AppHandle&, const AppState& state,
                                         const std::string& command, json args) {
    ArgReader a(command, args);
    auto title = a.string("title");
    if (!title) co_return title.error();
    auto message = a.string("message");
    if (!message) co_return message.error();
    // Two levels: a false Result means the read failed and ends the call, while a successful one
    // holds an optional that may itself be empty and is passed on to the body like that.
    auto sound_path = a.optional_string("soundPath");
    if (!sound_path) co_return sound_path.error();
    auto image_path = a.optional_string("imagePath");
    if (!image_path) co_return image_path.error();
    auto volume = a.f32("volume");
    if (!volume) co_return volume.error();
    auto muted = a.boolean("muted");
    if (!muted) co_return muted.error();
    co_return co_await show_notification(state, std::move(title).value(), std::move(message).value(),
                                         std::move(sound_path).value(), std::move(image_path).value(), *volume,
                                         *muted);
}

runtime::Task<Reply> h_get_config(shell::AppHandle&, const AppState&,
                                  const std::string&, json) {
    co_return co_await get_config();
}

runtime::Task<Reply> h_update_config(shell::AppHandle& app, const AppState&,
                                     const std::string& command, json args) {
    ArgReader a(command, args);
    // The reader is given the conversion to run on the value under "config"; an error from it
    // comes back through cfg, so update_config sees only a completely converted Config.
    auto cfg = a.record<config::Config>("config", [](const json& v) { return config::config_from_json(v); });
    if (!cfg) co_return cfg.error();
    co_return co_await update_config(app, std::move(cfg).value());
}

runtime::Task<Reply> h_get_app_settings(shell::AppHandle&, const AppState&, const std::string&, json) {
    co_return co_await get_app_settings();
}

runtime::Task<Reply> h_update_app_settings(shell::AppHandle&, const AppState&,
                                           const std::string& command, json args) {
    ArgReader a(command, args);
    auto s = a.record<settings::AppSettings>("settings",
                                             [](const json& v) { return settings::app_settings_from_json(v); });
    if (!s) co_return s.error();
    co_return co_await update_app_settings(std::move(s).value());
}

runtime::Task<Reply> h_show_window(shell::AppHandle& app, const AppState& state, const std::string&, json) {
    co_return co_await show_window(app, state);
}

runtime::Task<Reply> h_minimize_window(shell::AppHandle& app, const AppState&, const std::string&, json) {
    co_return co_await minimize_window(app);
}

runtime::Task<Reply> h_show_splash_window(shell::AppHandle& app, const AppState&, const std::string&, json) {
    co_return co_await show_splash_window(app);
}

// x and y are signed, since a window may lie left of or above the origin, while the sizes are
// unsigned. With x = -8, y = 0 and no usable width, the first two reads pass, the third returns
// its error, height is not looked at and nothing is saved.
runtime::Task<Reply> h_save_window_state(shell::AppHandle&, const AppState&,
                                         const std::string& command, json args) {
    ArgReader a(command, args);
    auto x = a.i32("x");
    if (!x) co_return x.error();
    auto y = a.i32("y");
    if (!y) co_return y.error();
    auto width = a.u32("width");
    if (!width) co_return width.error();
    auto height = a.u32("height");
    if (!height) co_return height.error();
    co_return co_await save_window_state(*x, *y, *width, *height);
}

runtime::Task<Reply> h_get_notification_profiles(shell::AppHandle&, const AppState&, const std::string&, json) {
    co_return co_await get_notification_profiles();
}

// Shared by the create and update handlers, so both accept the same form of profile.
Result<notifications_config::NotificationProfile> read_profile(const json& v) {
    return notifications_config::profile_from_json(v);
}

runtime::Task<Reply> h_create_notification_profile(shell::AppHandle&, const AppState& state,
                                                   const std::string& command, json args) {
    ArgReader a(command, args);
    auto profile = a.record<notifications_config::NotificationProfile>("profile", read_profile);
    if (!profile) co_return profile.error();
    co_return co_await create_notification_profile(state, std::move(profile).value());
}

runtime::Task<Reply> h_update_notification_profile(shell::AppHandle&, const AppState& state,
                                                   const std::string& command, json args) {
    ArgReader a(command, args);
    auto profile = a.record<notifications_config::NotificationProfile>("profile", read_profile);
    if (!profile) co_return profile.error();
    co_return co_await update_notification_profile(state, std::move(profile).value());
}

runtime::Task<Reply> h_check_for_updates(shell::AppHandle& app, const AppState&, const std::string&, json) {
    co_return co_await check_for_updates(app);
}

// A successful install restarts the program and the awaited body does not complete, so run_command
// gets to send a reply only when the install fails.
runtime::Task<Reply> h_install_update(shell::AppHandle& app, const AppState&, const std::string&, json) {
    co_return co_await install_update(app);
}

runtime::Task<Reply> h_show_toast(shell::AppHandle& app, const AppState& state,
                                  const std::string& command, json args) {
    ArgReader a(command, args);
    auto title = a.string("title");
    if (!title) co_return title.error();
    auto message = a.string("message");
    if (!message) co_return message.error();
    auto image_path = a.optional_string("imagePath");
    if (!image_path) co_return image_path.error();
    // Built from the AppState's own counter and toast list; h_report_toast_size passes that same
    // active_toasts member, which is how a size reported later can be matched to a toast shown
    // here.
    toast::ToastState toasts;
    toasts.toast_counter = state.toast_counter;
    toasts.active_toasts = state.active_toasts;
    Status shown = co_await toast::show_toast(app, std::move(toasts), std::move(title).value(),
                                              std::move(message).value(), std::move(image_path).value());
    co_return null_reply(shown);
}

runtime::Task<Reply> h_report_toast_size(shell::AppHandle& app, const AppState& state,
                                         const std::string& command, json args) {
    ArgReader a(command, args);
    auto label = a.string("windowLabel");
    if (!label) co_return label.error();
    auto width = a.f64("width");
    if (!width) co_return width.error();
    auto height = a.f64("height");
    if (!height) co_return height.error();
    Status sized = co_await toast::report_toast_size(app, state.active_toasts, std::move(label).value(), *width,
                                                     *height);
    co_return null_reply(sized);
}

runtime::Task<Reply> h_show_countdown_window(shell::AppHandle& app, const AppState&,
                                             const std::string& command, json args) {
    ArgReader a(command, args);
    auto action = a.string("action");
    if (!action) co_return action.error();
    auto duration = a.u32("duration");
    if (!duration) co_return duration.error();
    Status shown = co_await toast::show_countdown_window(app, std::move(action).value(), *duration);
    co_return null_reply(shown);
}

// One row of the command table. The name is a view, so it must refer to text that lives as long as
// the program, as the literals in k_table do.
struct Entry {
    std::string_view name;
    Handler handler;  // nullptr: answered on the calling thread (the accent colour)
};

// The size must equal the number of rows. Too large a size would compile and pad the table with
// rows of empty name and null handler, which dispatch would match for an empty command name and
// answer with the accent colour. Names must be unique, since the search stops at the first match.
const std::array<Entry, 24> k_table{{
    {"get_logs", h_get_logs},
    {"get_connection_status", h_get_connection_status},
    {"send_trigger", h_one_string<send_trigger, k_trigger_arg>},
    {"confirm_action", h_one_string<confirm_action, k_action_arg>},
    {"cancel_action", h_one_string<cancel_action, k_action_arg>},
    {"show_notification", h_show_notification},
    {"get_config", h_get_config},
    {"update_config", h_update_config},
    {"get_app_settings", h_get_app_settings},
    {"update_app_settings", h_update_app_settings},
    {"show_window", h_show_window},
    {"minimize_window", h_minimize_window},
    {"show_splash_window", h_show_splash_window},
    {"save_window_state", h_save_window_state},
    {"get_notification_profiles", h_get_notification_profiles},
    {"create_notification_profile", h_create_notification_profile},
    {"update_notification_profile", h_update_notification_profile},
    {"delete_notification_profile", h_one_string<delete_notification_profile, k_name_arg>},
    {"check_for_updates", h_check_for_updates},
    {"install_update", h_install_update},
    {"show_toast", h_show_toast},
    {"report_toast_size", h_report_toast_size},
    {"show_countdown_window", h_show_countdown_window},
    {"get_system_accent_color", nullptr},
}};

// The mutex guards only the pointer. The table behind it is const and is replaced as a whole, so a
// reader that has copied the pointer needs no lock to use it.
struct Permissions {
    std::mutex mutex;
    std::shared_ptr<const shell::acl::Resolved> table;
};

// A function-local static is built on first use, and by one thread only, so the order in which
// static objects of different files are initialised does not matter.
Permissions& permissions() {
    static Permissions p;
    return p;
}

// Own commands come from the program's pages only; the shell refuses every other page earlier.
Status check_caller(const std::string& command, const std::string& window_label) {
    std::shared_ptr<const shell::acl::Resolved> table;
    {
        // The lock is held just long enough to copy the pointer. The copy keeps this table alive
        // through the check even if set_command_permissions installs another one meanwhile.
        auto& p = permissions();
        std::lock_guard guard(p.mutex);
        table = p.table;
    }
    const std::string refusal = "Command " + command + " not allowed by ACL";
    // No table means refusal, so a call that arrives before the grants are set cannot slip
    // through.
    if (!table) return Error(refusal);
    return shell::acl::check(*table, command,
                             shell::acl::Caller{window_label, window_label, shell::acl::ExecutionContext::Local});
}

// Consumes the reply: a value is moved into resolve, and an error is reduced to its message text
// for reject.
void send_reply(shell::Responder& responder, Reply reply) {
    if (reply) {
        responder.resolve(std::move(reply).value());
    } else {
        responder.reject(reply.error().message());
    }
}

// Everything but app is taken by value, because dispatch has usually returned by the time this
// runs. The handler gets references to state and command; they stay valid across its suspensions
// since this frame waits for it. app is a bare pointer, so the AppHandle must outlive the task.
runtime::Task<void> run_command(Handler handler, shell::AppHandle* app, AppState state, std::string command,
                                json args, std::shared_ptr<shell::Responder> responder) {
    // Stays empty only if the handler threw. A command that fails in the ordinary way still fills
    // it, with a Reply holding an error, and so the two kinds of failure can be told apart below.
    std::optional<Reply> reply;
    std::string failure;
    // An exception from the body comes out of the co_await. Caught here, it still becomes an
    // answer; otherwise the page would be left without one.
    try {
        reply.emplace(co_await handler(*app, state, command, std::move(args)));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // For a get_logs that threw "x", the page receives "Command get_logs failed: x". Ordinary
    // errors skip this branch and reach the page in their own words.
    if (!reply) {
        log::error(log::k_app, "Command {} failed: {}", command, failure);
        responder->reject("Command " + command + " failed: " + failure);
        co_return;
    }
    send_reply(*responder, std::move(*reply));
}

}  // namespace

// Derived from k_table so that the two lists cannot drift apart: names[0] is "get_logs" and
// names[23] "get_system_accent_color". k_table has to stay defined above this, and the two sizes
// must match, because the loop runs to k_table's size and writes names by the same index.
const std::array<std::string_view, 24> k_command_names = [] {
    std::array<std::string_view, 24> names{};
    for (std::size_t i = 0; i < k_table.size(); ++i) names[i] = k_table[i].name;
    return names;
}();

Reply get_system_accent_color() {
    auto color = platform::read_accent_color();
    if (!color) return color.error();
    return nlohmann::ordered_json(platform::accent_color_hex(*color));
}

// The new table is allocated before the lock is taken, so callers are held up only for the pointer
// swap. A check already under way finishes with the table it copied.
void set_command_permissions(shell::acl::Resolved table) {
    auto shared = std::make_shared<const shell::acl::Resolved>(std::move(table));
    auto& p = permissions();
    std::lock_guard guard(p.mutex);
    p.table = std::move(shared);
}

bool dispatch(shell::AppHandle& app, const AppState& state, shell::Invocation& invocation,
              const runtime::Executor& executor) {
    const Entry* entry = nullptr;
    for (const auto& e : k_table) {
        if (e.name == invocation.command) {
            entry = &e;
            break;
        }
    }
    // Nothing has been moved out of the invocation yet, which lets invoke_handler still use its
    // responder to reject the unknown name.
    if (!entry) return false;

    // From here the responder belongs to this call, and each path below has to answer through it
    // or hand it on. It is used without a null check, so an invocation that names a known command
    // must carry one.
    auto responder = std::move(invocation.responder);
    // The check comes before the null-handler branch, so the accent colour needs a grant too. A
    // refusal returns true because the call has been answered; false would make invoke_handler
    // treat the name as unknown.
    if (Status allowed = check_caller(invocation.command, invocation.window_label); !allowed) {
        log::warn(log::k_app, "Refused {} from window '{}': not granted to that window", invocation.command,
                  invocation.window_label);
        responder->reject(allowed.error().message());
        return true;
    }
    if (!entry->handler) {
        send_reply(*responder, get_system_accent_color());
        return true;
    }
    // The command is copied rather than moved because spawn receives it as well, and the order in
    // which arguments are evaluated is not fixed. args and the responder are used once and can be
    // moved.
    runtime::spawn(executor,
                   run_command(entry->handler, &app, state, invocation.command, std::move(invocation.args),
                               std::move(responder)),
                   invocation.command);
    return true;
}

void invoke_handler(shell::AppHandle& app, const AppState& state, shell::Invocation invocation) {
    if (dispatch(app, state, invocation, runtime::global().executor())) return;
    if (invocation.responder) invocation.responder->reject("Command " + invocation.command + " not found");
}

}  // namespace belvarro::app
