#pragma once

// Which commands a window may invoke. The shell and each plug-in publish a manifest of
// permissions for their commands ("plugin:<plug-in>|<command>"), and the program one for its own
// commands (key "app", no prefix); permission lists name permissions of those manifests for window
// labels; resolve() turns the lists into a grant table that check() consults on every invoke.

#include "common/result.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace belvarro::shell::acl {

// A whole-string, case-sensitive glob: "*", "?", "[a-z]", "[!0-9]", "\" escapes.
class Glob {
public:
    static Result<Glob> parse(std::string pattern);
    bool matches(std::string_view text) const;
    const std::string& text() const { return m_pattern; }
    bool operator==(const Glob& other) const { return m_pattern == other.m_pattern; }

private:
    explicit Glob(std::string pattern) : m_pattern(std::move(pattern)) {}
    std::string m_pattern;
};

enum class ExecutionContext { Local, Remote };

struct Grant {
    ExecutionContext context = ExecutionContext::Local;
    std::vector<Glob> windows;
    std::vector<Glob> webviews;
    std::optional<uint64_t> scope;
    bool operator==(const Grant&) const = default;
};

struct Resolved {
    std::map<std::string, std::vector<Grant>> allowed;  // command key -> grants, in list order
    std::map<std::string, std::vector<Grant>> denied;
    bool has_app_manifest = false;  // resolved with the manifest of the program's own commands
};

// One permission of a manifest: the commands it allows and denies (names without the prefix).
struct Permission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// A set's members are identifiers of the same manifest ("allow-close") or full references
// ("core:window:default").
struct PermissionSet {
    std::string identifier;
    std::vector<std::string> members;
};

struct Manifest {
    std::string key;             // "core:window", "dialog", "core"
    std::string command_prefix;  // "plugin:window|"; empty for "core", which has no commands
    std::vector<Permission> permissions;
    std::vector<PermissionSet> sets;
};

// A permission list: the windows it applies to and the permissions it names.
struct Capability {
    std::string identifier;
    bool local = true;  // applies to the program's own pages only
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> permissions;  // "core:default", "core:window:allow-close", ...
};

// The manifests of the shell's core and of the plug-ins log, dialog, process and updater.
const std::vector<Manifest>& shell_manifests();

// The key of the manifest of the program's own commands.
inline constexpr std::string_view k_app_manifest_key = "app";

// The manifest of the program's own commands: "allow-<command>" and "deny-<command>" for each
// name (hyphens for underscores), under k_app_manifest_key and without a key prefix.
Manifest own_commands_manifest(std::span<const std::string_view> names);

// Builds the grant table. Lists are taken in the order of their identifiers; a command reached
// twice within one list gets two grants. An unknown permission or a bad pattern is an error. The
// table checks own commands too when `manifests` holds the manifest of own commands.
Result<Resolved> resolve(const std::vector<Manifest>& manifests, std::vector<Capability> lists);

struct Caller {
    std::string window_label;
    std::string webview_label;
    ExecutionContext context = ExecutionContext::Local;
};

bool is_shell_command(std::string_view key);

// Ok for a granted command, and for an own command (no "plugin:" prefix) when the table has no
// manifest of own commands; otherwise the error "Command <key> not allowed by ACL".
Status check(const Resolved& table, std::string_view key, const Caller& caller);

}  // namespace belvarro::shell::acl
