/*
 * Decides whether a window or webview may call a command. Manifests name permissions and sets of
 * them; resolve() expands the permissions each capability list refers to into two tables, allowed
 * and denied, keyed by command prefix plus command name. Each entry holds a grant with the context
 * and label patterns it applies to. check() then only looks up a key and compares the caller with
 * the grants, so the manifests must be complete before resolve() runs. Label patterns go through
 * Glob::parse(), and the matcher relies on the syntax it has verified.
 */
#include "shell/acl.h"

#include <algorithm>
#include <functional>
#include <set>

namespace belvarro::shell::acl {

namespace {

// Matches pattern[pi..] against text[ti..]; the pattern has been validated by parse().
bool glob_match(std::string_view p, std::string_view t) {
    // Walks both strings once and, on a mismatch, goes back to the latest star only. For pattern
    // "a*c" and text "abcc", the star first takes nothing, then "b"; "c" matches but text is left
    // over, so the star takes "bc" and the last "c" completes the match.
    size_t pi = 0, ti = 0;
    // star_p is the pattern position just after the latest star, npos until one is seen; star_t is
    // where the text after that star's share begins.
    size_t star_p = std::string_view::npos, star_t = 0;
    // Works on single bytes, so a character encoded in several bytes needs as many elements to
    // match it.
    auto match_one = [&](size_t& i, char c) -> bool {
        // Returns whether the element at p[i] matches c, and moves i past it.
        if (p[i] == '?') {
            ++i;
            return true;
        }
        // Moving past both characters keeps an escaped star from being seen as a wildcard by the
        // main loop: "\*" matches only a literal star.
        if (p[i] == '\\' && i + 1 < p.size()) {
            bool ok = p[i + 1] == c;
            i += 2;
            return ok;
        }
        if (p[i] == '[') {
            size_t j = i + 1;
            bool negate = false;
            if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
                negate = true;
                ++j;
            }
            bool found = false;
            // A ']' directly after '[' or '[!' is a member and does not close the class, so "[]a]"
            // matches ']' or 'a'. parse() applies the same rule.
            bool first = true;
            while (j < p.size() && (first || p[j] != ']')) {
                first = false;
                char lo = p[j];
                if (lo == '\\' && j + 1 < p.size()) lo = p[++j];
                char hi = lo;
                // A '-' makes a range only with an end after it, so "[a-]" matches 'a' or '-'. In
                // "[a-c]" j goes from 1 to 3, the increment below moves it to 4, and the ']' there
                // ends the loop.
                if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
                    hi = p[j + 2];
                    // An escaped upper end takes one more step: in "[a-\]]" j becomes 2, hi is
                    // read from index 4, and j then lands on 4, the last character used.
                    if (hi == '\\' && j + 3 < p.size()) hi = p[(j += 1) + 2];
                    j += 2;
                }
                if (c >= lo && c <= hi) found = true;
                ++j;
            }
            i = j + 1;  // past ']'
            // For a negated class the result flips: "[!a]" gives found == false for 'b', which
            // differs from negate and so matches.
            return found != negate;
        }
        bool ok = p[i] == c;
        ++i;
        return ok;
    };
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '*') {
            // The star starts out matching nothing; no text is consumed here.
            star_p = ++pi;
            star_t = ti;
            continue;
        }
        if (pi < p.size()) {
            // match_one moves its index even when it fails, so it works on a copy and pi changes
            // only on a match.
            size_t next = pi;
            if (match_one(next, t[ti])) {
                pi = next;
                ++ti;
                continue;
            }
        }
        // With no star behind, there is no other way to split the text, so the first mismatch is
        // final.
        if (star_p == std::string_view::npos) return false;
        pi = star_p;
        // Lets the star take one more character and retries the rest of the pattern from there.
        // star_t grows each time, so the loop ends.
        ti = ++star_t;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The text is used up, so what remained of the pattern may only have been stars; "ab*" matches
    // "ab", "ab?" does not.
    return pi == p.size();
}

// Collects one manifest through chained calls. These return a reference to the builder, so with a
// temporary builder m has to be copied out within the same expression, as build_manifests() does.
struct ManifestBuilder {
    Manifest m;
    ManifestBuilder(std::string key, std::string prefix) {
        m.key = std::move(key);
        m.command_prefix = std::move(prefix);
    }
    // allow-<cmd> and deny-<cmd> for every command, hyphens for underscores.
    ManifestBuilder& commands(std::initializer_list<const char*> names) {
        for (const char* n : names) command(n);
        return *this;
    }
    // Only the identifier gets hyphens; the command keeps its underscores because resolve() joins
    // it to the prefix to form the lookup key. "emit_to" gives "allow-emit-to" and "deny-emit-to",
    // both about the command "emit_to".
    void command(const std::string& name) {
        std::string id = name;
        std::replace(id.begin(), id.end(), '_', '-');
        m.permissions.push_back({"allow-" + id, {name}, {}});
        m.permissions.push_back({"deny-" + id, {}, {name}});
    }
    // The default set: allow-<cmd> of the commands named.
    ManifestBuilder& defaults(std::initializer_list<const char*> names) {
        // The members are plain names that are not checked here. One that was not also passed to
        // commands() makes resolve() fail with an unknown permission as soon as the set is
        // expanded.
        PermissionSet set{"default", {}};
        for (const char* n : names) {
            std::string id = n;
            std::replace(id.begin(), id.end(), '_', '-');
            set.members.push_back("allow-" + id);
        }
        m.sets.push_back(std::move(set));
        return *this;
    }
};

std::vector<Manifest> build_manifests() {
    std::vector<Manifest> out;

    // Has no commands of its own, only a set that refers to the default sets of the other core
    // manifests. The reference "core:default" thus reaches "core:path:default" and from there
    // "allow-join" and the rest.
    out.push_back(Manifest{"core", "", {},
                           {{"default",
                             {"core:path:default", "core:event:default", "core:window:default",
                              "core:webview:default", "core:app:default", "core:image:default",
                              "core:resources:default", "core:menu:default",
                              "core:tray:default"}}}});

    {
        // The braces deduce an initializer_list, which lets one list feed both commands() and
        // defaults(), so the two cannot drift apart.
        auto names = {"resolve_directory", "resolve", "normalize", "join",
                      "dirname",           "extname", "basename",  "is_absolute"};
        out.push_back(ManifestBuilder("core:path", "plugin:path|").commands(names).defaults(names).m);
    }
    {
        auto names = {"listen", "unlisten", "emit", "emit_to"};
        out.push_back(
            ManifestBuilder("core:event", "plugin:event|").commands(names).defaults(names).m);
    }
    {
        auto defaults = {"get_all_windows", "scale_factor",     "inner_position",
                         "outer_position",  "inner_size",       "outer_size",
                         "is_fullscreen",   "is_minimized",     "is_maximized",
                         "is_focused",      "is_decorated",     "is_resizable",
                         "is_maximizable",  "is_minimizable",   "is_closable",
                         "is_visible",      "is_enabled",       "title",
                         "current_monitor", "primary_monitor",  "monitor_from_point",
                         "available_monitors", "cursor_position", "theme",
                         "is_always_on_top", "internal_toggle_maximize"};
        // These get allow and deny permissions but stay out of the default set, so a capability
        // has to name them. "core:window:allow-set-title" splits into the manifest "core:window"
        // and the permission "allow-set-title", which yields the key "plugin:window|set_title".
        auto others = {"create",           "close",
                       "destroy",          "minimize",
                       "unminimize",       "maximize",
                       "unmaximize",       "toggle_maximize",
                       "show",             "hide",
                       "set_focus",        "set_position",
                       "set_size",         "set_min_size",
                       "set_max_size",     "set_size_constraints",
                       "set_title",        "set_always_on_top",
                       "set_always_on_bottom", "set_decorations",
                       "set_resizable",    "set_maximizable",
                       "set_minimizable",  "set_closable",
                       "set_fullscreen",   "set_ignore_cursor_events",
                       "set_icon",         "set_skip_taskbar",
                       "set_shadow",       "set_effects",
                       "set_enabled",      "set_focusable",
                       "set_content_protected", "set_visible_on_all_workspaces",
                       "set_cursor_grab",  "set_cursor_visible",
                       "set_cursor_icon",  "set_cursor_position",
                       "set_progress_bar", "set_badge_count",
                       "set_overlay_icon", "set_title_bar_style",
                       "set_theme",        "set_background_color",
                       "center",           "request_user_attention",
                       "start_dragging",   "start_resize_dragging"};
        out.push_back(ManifestBuilder("core:window", "plugin:window|")
                          .commands(defaults)
                          .commands(others)
                          .defaults(defaults)
                          .m);
    }
    {
        auto defaults = {"get_all_webviews", "webview_position", "webview_size",
                         "internal_toggle_devtools"};
        // As with the windows, creating, closing or moving a webview takes a permission of its own
        // beside the default set.
        auto others = {"create_webview",       "create_webview_window", "webview_close",
                       "webview_show",         "webview_hide",          "set_webview_size",
                       "set_webview_position", "set_webview_focus",     "set_webview_zoom",
                       "set_webview_background_color", "reparent",      "print",
                       "clear_all_browsing_data"};
        out.push_back(ManifestBuilder("core:webview", "plugin:webview|")
                          .commands(defaults)
                          .commands(others)
                          .defaults(defaults)
                          .m);
    }
    {
        auto defaults = {"version",     "name",              "shell_version",  "identifier",
                         "bundle_type", "register_listener", "remove_listener"};
        auto others = {"app_show", "app_hide", "default_window_icon", "set_app_theme",
                       "fetch_data_store_identifiers", "remove_data_store"};
        out.push_back(ManifestBuilder("core:app", "plugin:app|")
                          .commands(defaults)
                          .commands(others)
                          .defaults(defaults)
                          .m);
    }
    {
        // Names such as "new" occur in several manifests; the prefix keeps their keys apart, here
        // "plugin:image|new" against "plugin:menu|new".
        auto names = {"new", "from_bytes", "from_path", "rgba", "size"};
        out.push_back(
            ManifestBuilder("core:image", "plugin:image|").commands(names).defaults(names).m);
    }
    {
        auto names = {"close"};
        out.push_back(ManifestBuilder("core:resources", "plugin:resources|")
                          .commands(names)
                          .defaults(names)
                          .m);
    }
    {
        auto names = {"new",
                      "append",
                      "prepend",
                      "insert",
                      "remove",
                      "remove_at",
                      "items",
                      "get",
                      "popup",
                      "create_default",
                      "set_as_app_menu",
                      "set_as_window_menu",
                      "text",
                      "set_text",
                      "is_enabled",
                      "set_enabled",
                      "set_accelerator",
                      "set_as_windows_menu_for_nsapp",
                      "set_as_help_menu_for_nsapp",
                      "is_checked",
                      "set_checked",
                      "set_icon"};
        out.push_back(
            ManifestBuilder("core:menu", "plugin:menu|").commands(names).defaults(names).m);
    }
    {
        auto names = {"new",         "get_by_id",         "remove_by_id",         "set_icon",
                      "set_menu",    "set_tooltip",       "set_title",            "set_visible",
                      "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"};
        out.push_back(
            ManifestBuilder("core:tray", "plugin:tray|").commands(names).defaults(names).m);
    }
    {
        // This manifest and the ones after it are not members of the core default set, so a
        // capability must refer to them itself, for example as "dialog:default".
        auto names = {"open", "save", "message", "ask", "confirm"};
        out.push_back(ManifestBuilder("dialog", "plugin:dialog|").commands(names).defaults(names).m);
    }
    {
        auto names = {"log"};
        out.push_back(ManifestBuilder("log", "plugin:log|").commands(names).defaults(names).m);
    }
    {
        auto names = {"exit", "restart"};
        out.push_back(
            ManifestBuilder("process", "plugin:process|").commands(names).defaults(names).m);
    }
    {
        auto names = {"check", "download", "install", "download_and_install"};
        out.push_back(
            ManifestBuilder("updater", "plugin:updater|").commands(names).defaults(names).m);
    }
    return out;
}

}  // namespace

// Checks syntax only and keeps the pattern as written. Afterwards each backslash outside a class
// has a character behind it and each '[' has its closing ']', which glob_match counts on when it
// steps over them.
Result<Glob> Glob::parse(std::string pattern) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\') {
            if (i + 1 >= pattern.size()) return Error("Invalid pattern `" + pattern + "`: trailing escape");
            // Skips the escaped character, so "\[" does not open a class.
            ++i;
        } else if (c == '[') {
            size_t j = i + 1;
            if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
            // This makes "[]" and "[!]" unclosed, because their only ']' counts as a member.
            if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading ']' is a member
            while (j < pattern.size() && pattern[j] != ']') {
                // An escaped ']' does not close the class. A backslash at the very end pushes j
                // beyond the size, which the test after the loop reports as unclosed.
                if (pattern[j] == '\\') ++j;
                ++j;
            }
            if (j >= pattern.size()) return Error("Invalid pattern `" + pattern + "`: unclosed `[`");
            // Leaves i on the closing ']'; the loop's increment goes on behind it.
            i = j;
        }
    }
    return Glob(std::move(pattern));
}

bool Glob::matches(std::string_view text) const { return glob_match(m_pattern, text); }

const std::vector<Manifest>& shell_manifests() {
    // Built on the first call, with C++ guarding against concurrent initialisation; the returned
    // reference stays valid until static objects are destroyed at exit.
    static const std::vector<Manifest> manifests = build_manifests();
    return manifests;
}

Manifest own_commands_manifest(std::span<const std::string_view> names) {
    // The empty prefix makes the lookup key the bare command name. No default set is added, so
    // capabilities must list these commands one by one through their allow and deny permissions.
    ManifestBuilder builder{std::string(k_app_manifest_key), ""};
    for (std::string_view name : names) builder.command(std::string(name));
    return builder.m;
}

// Returns either the complete tables or the first error; one bad pattern or unknown permission in
// any list rejects them all. The lists are taken by value because they are sorted here.
Result<Resolved> resolve(const std::vector<Manifest>& manifests, std::vector<Capability> lists) {
    // Sorting makes the order of the grants, and which error comes first, independent of the order
    // in which lists with distinct identifiers were supplied.
    std::sort(lists.begin(), lists.end(),
              [](const Capability& a, const Capability& b) { return a.identifier < b.identifier; });

    auto find_manifest = [&](std::string_view key) -> const Manifest* {
        for (const auto& m : manifests)
            if (m.key == key) return &m;
        return nullptr;
    };

    Resolved out;
    out.has_app_manifest = find_manifest(k_app_manifest_key) != nullptr;
    for (const auto& list : lists) {
        // One grant stands for the whole list and is copied into every command it reaches, so its
        // patterns must be filled in before the permissions are expanded. A list without windows
        // and webviews gives a grant that matches no caller.
        Grant grant;
        grant.context = list.local ? ExecutionContext::Local : ExecutionContext::Remote;
        for (const auto& w : list.windows) {
            auto g = Glob::parse(w);
            if (!g) return g.error();
            grant.windows.push_back(std::move(*g));
        }
        for (const auto& w : list.webviews) {
            auto g = Glob::parse(w);
            if (!g) return g.error();
            grant.webviews.push_back(std::move(*g));
        }

        // Expands a reference into (allowed, denied) command keys, sets recursively. `depth`
        // guards against a set that names itself.
        std::function<Status(const Manifest&, const std::string&, int)> expand_local;
        // The two functions call each other, so expand_local is declared first and assigned below;
        // expand_ref holds it by reference and must not be called before that.
        std::function<Status(const std::string&, int)> expand_ref =
            [&](const std::string& ref, int depth) -> Status {
            // Splits at the last colon because manifest keys contain colons themselves:
            // "core:path:default" is the set "default" of "core:path".
            auto colon = ref.rfind(':');
            if (colon == std::string::npos)
                return Error("Permission `" + ref + "` names no manifest");
            const Manifest* m = find_manifest(ref.substr(0, colon));
            if (!m) return Error("Permission `" + ref + "` names an unknown manifest");
            return expand_local(*m, ref.substr(colon + 1), depth);
        };
        expand_local = [&](const Manifest& m, const std::string& id, int depth) -> Status {
            // The count rises by one for each nested member, so a set that contains itself ends in
            // this error and not in endless recursion. Sets nested deeper than the limit are
            // refused as well, circular or not.
            if (depth > 16) return Error("Permission set `" + m.key + ":" + id + "` is circular");
            // Sets are searched before permissions, so a set hides a permission with the same
            // identifier.
            for (const auto& set : m.sets) {
                if (set.identifier != id) continue;
                for (const auto& member : set.members) {
                    // A member without a colon belongs to the same manifest, as "allow-join" does;
                    // one with a colon is a full reference that may lead to another manifest.
                    Status s = member.find(':') == std::string::npos
                                   ? expand_local(m, member, depth + 1)
                                   : expand_ref(member, depth + 1);
                    if (!s) return s;
                }
                return {};
            }
            for (const auto& p : m.permissions) {
                if (p.identifier != id) continue;
                // A command reached twice, say through a set and by name, simply gets the grant
                // twice; check() stops at the first that matches.
                for (const auto& c : p.allow) out.allowed[m.command_prefix + c].push_back(grant);
                for (const auto& c : p.deny) out.denied[m.command_prefix + c].push_back(grant);
                return {};
            }
            return Error("Unknown permission `" + m.key + ":" + id + "`");
        };

        for (const auto& ref : list.permissions) {
            Status s = expand_ref(ref, 0);
            if (!s) return s.error();
        }
    }
    return out;
}

// The built-in manifests that own commands all use a prefix starting this way, while the
// application's commands have none.
bool is_shell_command(std::string_view key) { return key.starts_with("plugin:"); }

// A command passes only if no denying grant matches the caller and at least one allowing grant
// does. Without an application manifest the application's own commands pass unchecked, while
// "plugin:" commands still need a grant.
Status check(const Resolved& table, std::string_view key, const Caller& caller) {
    if (!is_shell_command(key) && !table.has_app_manifest) return {};
    // The context has to agree first; after that one matching label is enough, from either the
    // window or the webview patterns.
    auto grant_matches = [&](const Grant& g) {
        if (g.context != caller.context) return false;
        for (const auto& w : g.windows)
            if (w.matches(caller.window_label)) return true;
        for (const auto& w : g.webviews)
            if (w.matches(caller.webview_label)) return true;
        return false;
    };
    std::string k(key);
    // Denials come first, so a matching one wins over any allowance, even one from a different
    // capability list.
    if (auto it = table.denied.find(k); it != table.denied.end())
        for (const auto& g : it->second)
            if (grant_matches(g)) return Error("Command " + k + " not allowed by ACL");
    if (auto it = table.allowed.find(k); it != table.allowed.end())
        for (const auto& g : it->second)
            if (grant_matches(g)) return {};
    // Commands that no grant covers, unknown ones included, are refused with the same text as
    // denied ones, so the message does not tell the cases apart.
    return Error("Command " + k + " not allowed by ACL");
}

}  // namespace belvarro::shell::acl
