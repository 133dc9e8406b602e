// The permission tables the program is built with (the shell's commands and the program's own),
// and the rule applied to them.

#include "app-config/permissions.h"
#include "app/dispatcher.h"
#include "shell/acl.h"
#include "shell/context.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace belvarro::shell::acl {
namespace {

// Resolved on the first call and kept for the rest of the process, so every test here reads the
// same table. It is const; a test that needs a different table copies it first, as DenialWins
// does.
const Resolved& table() {
    static const Resolved t = app_config::build_app_context().acl;
    return t;
}

// Asks as a local page, with the same label in both name fields of the Caller, and drops the
// reason for a refusal. Tests that check the text call check() themselves.
bool allowed(const std::string& window, const std::string& key) {
    return check(table(), key, Caller{window, window, ExecutionContext::Local}).ok();
}

// Walks the keys of the table and puts each through check(), so a key counts only if the rule as a
// whole lets this window use it, not merely because it is listed. Keys that pass without an entry,
// such as the program's own commands, are not counted.
std::set<std::string> granted_to(const std::string& window) {
    std::set<std::string> out;
    for (const auto& [key, grants] : table().allowed)
        if (allowed(window, key)) out.insert(key);
    return out;
}

// The 95 keys add up from the per-window counts: 88 from the default set, five more for main
// (dialog open, process restart, window minimize, toggle_maximize and close), and two more for the
// toasts (set_position and set_size). The close that the countdown and the toasts also hold is
// already counted under main.
TEST(GrantTable, HoldsTheNinetyFiveKeysAndNoDenials) {
    EXPECT_EQ(table().allowed.size(), 95u);
    EXPECT_TRUE(table().denied.empty());
    EXPECT_FALSE(table().has_app_manifest);
    for (const auto& [key, grants] : table().allowed) {
        EXPECT_TRUE(key.starts_with("plugin:")) << key;
        for (const auto& g : grants) {
            // With every grant in the local context, a remote caller has nothing to match, which
            // RemotePagesGetNothing relies on.
            EXPECT_EQ(g.context, ExecutionContext::Local) << key;
            EXPECT_TRUE(g.webviews.empty()) << key;
            EXPECT_FALSE(g.scope.has_value()) << key;
        }
    }
}

// Adding or removing a permission in a window's list changes its number here, and may change the
// key total above. From the 88 defaults: the countdown adds close for 89, the toasts add close,
// set_position and set_size for 91, and main adds five for 93. The splash window is in no list, so
// it gets none, not even the defaults.
TEST(GrantTable, CountsPerWindow) {
    EXPECT_EQ(granted_to("main").size(), 93u);
    EXPECT_EQ(granted_to("countdown").size(), 89u);
    EXPECT_EQ(granted_to("toast_0").size(), 91u);
    EXPECT_EQ(granted_to("toast_17").size(), 91u);
    EXPECT_EQ(granted_to("toasts").size(), 91u);
    EXPECT_EQ(granted_to("splash").size(), 0u);
}

// The 15 keys are a sample across the plugins, each tried for four labels; the size of the set is
// pinned by the count at the end.
TEST(GrantTable, DefaultSetGrantsItsCommandsToEveryListedWindow) {
    const std::vector<std::string> defaults = {
        "plugin:path|resolve_directory", "plugin:path|is_absolute",  "plugin:event|listen",
        "plugin:event|unlisten",         "plugin:event|emit_to",     "plugin:window|outer_position",
        "plugin:window|inner_size",      "plugin:window|internal_toggle_maximize",
        "plugin:webview|internal_toggle_devtools", "plugin:app|version", "plugin:app|remove_listener",
        "plugin:image|size",             "plugin:resources|close",   "plugin:menu|set_as_help_menu_for_nsapp",
        "plugin:tray|set_show_menu_on_left_click"};
    for (const auto& key : defaults)
        for (const char* w : {"main", "countdown", "toast_0", "toasts"})
            EXPECT_TRUE(allowed(w, key)) << w << " " << key;
    // The 88 of the default set are exactly what the countdown window gets besides close.
    auto countdown = granted_to("countdown");
    // Erasing an absent key changes nothing, so if the countdown lost close but gained another
    // command, its 89 would stay 89 and the count below would fail.
    countdown.erase("plugin:window|close");
    EXPECT_EQ(countdown.size(), 88u);
}

struct Case {
    const char* window;
    const char* key;
    bool allowed;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.window << " " << c.key << (c.allowed ? " allowed" : " refused");
}

class AclRule : public ::testing::TestWithParam<Case> {};

TEST_P(AclRule, AllowsOrRefuses) {
    const Case& c = GetParam();
    Status s = check(table(), c.key, Caller{c.window, c.window, ExecutionContext::Local});
    EXPECT_EQ(s.ok(), c.allowed) << c.window << " " << c.key;
    // EXPECT_EQ above does not end the test, so s.ok() is tested again before error() is read. The
    // refusal repeats the key exactly as it was asked for, including its case.
    if (!c.allowed && !s.ok()) {
        EXPECT_EQ(s.error().message(), std::string("Command ") + c.key + " not allowed by ACL");
    }
}

// Toast labels need a digit after the underscore: toast_0 and toast_41 pass, while toast_ and
// toast do not; toasts is accepted as a label of its own, but toasts2 is not. The last two cases
// show how keys are told apart. plugin:APP|version still has the plugin: prefix, finds no entry
// under that spelling and is refused. Plugin:app|version lacks the exact prefix, so it is treated
// like one of the program's own commands, which this table lets through without a grant.
INSTANTIATE_TEST_SUITE_P(
    Windows, AclRule,
    ::testing::Values(
        // main
        Case{"main", "plugin:dialog|open", true}, Case{"main", "plugin:process|restart", true},
        Case{"main", "plugin:window|minimize", true}, Case{"main", "plugin:window|toggle_maximize", true},
        Case{"main", "plugin:window|close", true}, Case{"main", "plugin:app|version", true},
        Case{"main", "plugin:window|set_position", false}, Case{"main", "plugin:window|show", false},
        Case{"main", "plugin:window|set_size", false}, Case{"main", "plugin:process|exit", false},
        Case{"main", "plugin:dialog|save", false}, Case{"main", "plugin:dialog|ask", false},
        Case{"main", "plugin:dialog|confirm", false}, Case{"main", "plugin:dialog|message", false},
        Case{"main", "plugin:window|hide", false}, Case{"main", "plugin:window|set_focus", false},
        Case{"main", "plugin:window|start_dragging", false},
        Case{"main", "plugin:webview|webview_close", false},
        // countdown
        Case{"countdown", "plugin:window|close", true}, Case{"countdown", "plugin:app|version", true},
        Case{"countdown", "plugin:event|listen", true},
        Case{"countdown", "plugin:window|minimize", false},
        Case{"countdown", "plugin:dialog|open", false},
        Case{"countdown", "plugin:process|restart", false},
        // toast windows, the first and a later one
        Case{"toast_0", "plugin:window|close", true}, Case{"toast_41", "plugin:window|close", true},
        Case{"toast_0", "plugin:window|set_position", true}, Case{"toast_0", "plugin:window|set_size", true},
        Case{"toast_5", "plugin:window|outer_size", true}, Case{"toast_5", "plugin:event|listen", true},
        Case{"toast_5", "plugin:app|version", true},
        Case{"toast_0", "plugin:window|minimize", false}, Case{"toast_0", "plugin:dialog|open", false},
        Case{"toasts", "plugin:window|set_size", true},
        // no window may log or update through the shell
        Case{"main", "plugin:log|log", false}, Case{"toast_0", "plugin:log|log", false},
        Case{"main", "plugin:updater|check", false}, Case{"main", "plugin:updater|download", false},
        Case{"main", "plugin:updater|install", false},
        Case{"main", "plugin:updater|download_and_install", false},
        // the splash window gets nothing
        Case{"splash", "plugin:app|version", false}, Case{"splash", "plugin:window|close", false},
        // whole-label, case-sensitive matching
        Case{"Main", "plugin:app|version", false}, Case{"main2", "plugin:app|version", false},
        Case{"mai", "plugin:app|version", false}, Case{"countdown ", "plugin:window|close", false},
        Case{"Countdown", "plugin:window|close", false}, Case{"toast_", "plugin:window|close", false},
        Case{"toast", "plugin:window|close", false}, Case{"Toast_1", "plugin:window|close", false},
        Case{"toasts2", "plugin:window|close", false},
        // an unknown shell command and a key that only differs in case
        Case{"main", "plugin:window|no_such_command", false},
        Case{"main", "plugin:APP|version", false}, Case{"main", "Plugin:app|version", true}));

// This table has no app manifest, so a key without the plugin: prefix passes for any local window,
// even a made-up label or a command that does not exist. The table from own_table() has the
// manifest and refuses such names.
TEST(AclRule, OwnCommandsNeedNoGrant) {
    for (const char* w : {"main", "splash", "countdown", "toast_3", "anything"})
        for (const char* key : {"get_logs", "report_toast_size", "get_system_accent_color", "no_such"})
            EXPECT_TRUE(check(table(), key, Caller{w, w, ExecutionContext::Local}).ok()) << w << key;
}

// Main holds this same key as a local caller, so the context alone causes the refusal.
TEST(AclRule, RemotePagesGetNothing) {
    EXPECT_FALSE(check(table(), "plugin:app|version", Caller{"main", "main", ExecutionContext::Remote}).ok());
}

// Works on a copy, because the shared table must keep its empty denied list for the other tests.
// Main still has its grant for the key, so its refusal comes from the denial; the countdown does
// not match the denial's pattern and keeps its access.
TEST(AclRule, DenialWins) {
    Resolved t = table();
    auto main_glob = Glob::parse("main");
    ASSERT_TRUE(main_glob.ok());
    t.denied["plugin:app|version"].push_back(Grant{ExecutionContext::Local, {*main_glob}, {}, {}});
    EXPECT_FALSE(check(t, "plugin:app|version", Caller{"main", "main", ExecutionContext::Local}).ok());
    EXPECT_TRUE(check(t, "plugin:app|version", Caller{"countdown", "countdown", ExecutionContext::Local}).ok());
}

TEST(Resolve, ToastListGrantsOuterPositionTwice) {
    // Named both by the default set and on its own: two equal grants, never merged.
    const auto& grants = table().allowed.at("plugin:window|outer_position");
    // The size is asserted because the lines below index up to grants[3]. A change in the order in
    // which the lists are resolved also breaks these expectations.
    ASSERT_EQ(grants.size(), 4u);  // countdown, main, toast, toast
    EXPECT_EQ(grants[2], grants[3]);
    EXPECT_EQ(grants[0].windows.front().text(), "countdown");
    EXPECT_EQ(grants[1].windows.front().text(), "main");
}

// Each list has one fault: a permission its manifest does not define, a manifest that does not
// exist, and a bracket left open. The last asks for core:default, which resolves elsewhere, so
// only the pattern can make it fail.
TEST(Resolve, RejectsUnknownPermissionsAndBadPatterns) {
    Capability bad_permission{"x", true, {"main"}, {}, {"core:window:allow-fly"}};
    auto r1 = resolve(shell_manifests(), {bad_permission});
    ASSERT_FALSE(r1.ok());
    EXPECT_NE(r1.error().message().find("core:window:allow-fly"), std::string::npos);

    Capability bad_manifest{"x", true, {"main"}, {}, {"nothing:allow-x"}};
    EXPECT_FALSE(resolve(shell_manifests(), {bad_manifest}).ok());

    Capability bad_pattern{"x", true, {"toast_[0-9"}, {}, {"core:default"}};
    EXPECT_FALSE(resolve(shell_manifests(), {bad_pattern}).ok());
}

// Close is not part of the default set, so the entry in the denied table is what shows that the
// deny permission was taken up.
TEST(Resolve, DenyPermissionsFillTheDeniedTable) {
    Capability list{"x", true, {"main"}, {}, {"core:default", "core:window:deny-close"}};
    auto r = resolve(shell_manifests(), {list});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->denied.count("plugin:window|close"), 1u);
    EXPECT_FALSE(check(*r, "plugin:window|close", Caller{"main", "main", ExecutionContext::Local}).ok());
}

// ---- own commands -------------------------------------------------------------------------------

const Resolved& own_table() {
    // EXPECT is used because ASSERT returns without a value, which a lambda returning a table
    // cannot do. If resolving fails, the failure is recorded in whichever test called first, and
    // the later ones see an empty table.
    static const Resolved t = [] {
        auto r = app_config::own_command_table(app::k_command_names);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
        return r.ok() ? std::move(r).value() : Resolved{};
    }();
    return t;
}

// Goes through the program's command names rather than the table's keys, so a command that no list
// grants is also asked about and simply left out of the result.
std::set<std::string> own_commands_of(const std::string& window) {
    std::set<std::string> out;
    for (auto name : app::k_command_names) {
        const std::string key(name);
        if (check(own_table(), key, Caller{window, window, ExecutionContext::Local}).ok()) out.insert(key);
    }
    return out;
}

// Each window is granted exactly the own commands its page calls.
TEST(OwnCommandTable, EachWindowGetsTheCommandsItsPageCallsAndNoOthers) {
    // The sets are compared for equality, so a new command granted to a window must be added here,
    // and one granted by mistake fails the test. Only get_system_accent_color is in all three.
    const std::set<std::string> main = {
        "get_system_accent_color", "get_logs", "get_connection_status", "send_trigger",
        "show_notification", "get_config", "update_config", "get_app_settings",
        "update_app_settings", "show_window", "minimize_window", "show_splash_window",
        "save_window_state", "get_notification_profiles", "create_notification_profile",
        "update_notification_profile", "delete_notification_profile", "check_for_updates",
        "install_update", "show_countdown_window", "show_toast"};
    const std::set<std::string> countdown = {"get_system_accent_color", "confirm_action",
                                             "cancel_action"};
    const std::set<std::string> toast = {"get_system_accent_color", "report_toast_size"};
    EXPECT_EQ(own_commands_of("main"), main);
    EXPECT_EQ(own_commands_of("countdown"), countdown);
    // Labels are compared as text, so a ten-digit number after the underscore is matched like a
    // single digit.
    for (const char* w : {"toast_0", "toast_4294967295"}) EXPECT_EQ(own_commands_of(w), toast) << w;
    for (const char* w : {"splash", "Main", "main ", "countdown2", "toast_", "Toast_1", ""})
        EXPECT_TRUE(own_commands_of(w).empty()) << "'" << w << "'";
    EXPECT_TRUE(own_table().has_app_manifest);
    EXPECT_TRUE(own_table().denied.empty());
}

struct OwnCase {
    const char* window;
    const char* command;
};

// The commands that would let a toast or the countdown read the login, rewrite the files, act on
// the PC without a countdown or open windows, refused with the shell's text.
TEST(OwnCommandTable, RefusesWithTheShellsText) {
    // Every command here is granted to some other window, so each refusal is due to the caller and
    // not to an unknown name. Main, for instance, may show the countdown but not confirm or cancel
    // its action.
    const OwnCase refused[] = {
        {"toast_0", "get_config"},          {"toast_0", "update_config"},
        {"toast_0", "update_app_settings"}, {"toast_0", "confirm_action"},
        {"toast_0", "create_notification_profile"}, {"toast_0", "show_countdown_window"},
        {"toast_0", "show_toast"},          {"countdown", "get_config"},
        {"countdown", "update_config"},     {"countdown", "send_trigger"},
        {"countdown", "report_toast_size"}, {"countdown", "show_splash_window"},
        {"main", "confirm_action"},         {"main", "cancel_action"},
        {"main", "report_toast_size"},      {"splash", "get_logs"},
        {"splash", "get_system_accent_color"},
    };
    for (const auto& c : refused) {
        Status s = check(own_table(), c.command, Caller{c.window, c.window, ExecutionContext::Local});
        ASSERT_FALSE(s.ok()) << c.window << " " << c.command;
        EXPECT_EQ(s.error().message(), std::string("Command ") + c.command + " not allowed by ACL");
    }
    // Main may call get_logs from a local page, so this refusal comes from the remote context. The
    // next line shows that an unknown name is refused here, where the shell's table would let it
    // through.
    EXPECT_FALSE(check(own_table(), "get_logs", Caller{"main", "main", ExecutionContext::Remote}).ok());
    EXPECT_FALSE(check(own_table(), "no_such_command", Caller{"main", "main", ExecutionContext::Local}).ok());
}

TEST(OwnCommandTable, AListNamingACommandThatDoesNotExistDoesNotResolve) {
    // The manifest is built from get_logs alone, so it has no permission for get_config.
    // Permission names spell the command with hyphens: get_config becomes app:allow-get-config.
    const std::array<std::string_view, 1> names{"get_logs"};
    Capability list{"x", true, {"main"}, {}, {"app:allow-get-config"}};
    auto r = resolve({own_commands_manifest(names)}, {list});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Unknown permission `app:allow-get-config`");
    // Every name the program's lists use is one of its commands.
    EXPECT_TRUE(app_config::own_command_table(app::k_command_names).ok());
}

struct GlobCase {
    const char* pattern;
    const char* text;
    bool matches;
};

// The text is quoted so that the empty label tried against * stays visible in a failure.
void PrintTo(const GlobCase& c, std::ostream* os) {
    *os << c.pattern << " ~ '" << c.text << "'" << (c.matches ? " matches" : " does not match");
}

class GlobMatch : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatch, WholeLabelCaseSensitive) {
    auto g = Glob::parse(GetParam().pattern);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->matches(GetParam().text), GetParam().matches)
        << GetParam().pattern << " ~ " << GetParam().text;
}

// A star may match nothing, so toast_* accepts toast_, while toast_[0-9]* needs one digit first:
// in toast_12 the bracket takes the 1 and the star the 2. A question mark takes exactly one
// character, so t?ast refuses tast. The C++ literal with two backslashes is the pattern a\*, where
// the star stands for itself. In a*b*c the stars take X and Y from aXbYc; aXbY fails because no c
// is left to end it.
INSTANTIATE_TEST_SUITE_P(
    Patterns, GlobMatch,
    ::testing::Values(GlobCase{"main", "main", true}, GlobCase{"main", "Main", false},
                      GlobCase{"main", "mainx", false}, GlobCase{"main", "xmain", false},
                      GlobCase{"toast_*", "toast_", true}, GlobCase{"toast_*", "toast_12", true},
                      GlobCase{"toast_[0-9]*", "toast_12", true}, GlobCase{"toast_[0-9]*", "toast_", false},
                      GlobCase{"toast_[0-9]*", "toast_x", false}, GlobCase{"t?ast", "toast", true},
                      GlobCase{"t?ast", "tast", false}, GlobCase{"[!a]b", "ab", false},
                      GlobCase{"[!a]b", "cb", true}, GlobCase{"a\\*", "a*", true},
                      GlobCase{"a\\*", "ab", false}, GlobCase{"*", "", true},
                      GlobCase{"a*b*c", "aXbYc", true}, GlobCase{"a*b*c", "aXbY", false}));

}  // namespace
}  // namespace belvarro::shell::acl
