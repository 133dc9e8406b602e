#include "app-config/permissions.h"

#include <string>
#include <utility>

namespace belvarro::app_config {

namespace {

const std::vector<std::string> k_main_windows = {"main"};
const std::vector<std::string> k_countdown_windows = {"countdown"};
// Toast windows are labelled "toast_" followed by the toast counter; a spare toast window
// ("toast_spare_" and its number) loads the same page ahead of need and becomes one.
const std::vector<std::string> k_toast_windows = {"toasts", "toast_[0-9]*", "toast_spare_[0-9]*"};

// A list for the program's own pages, naming no web views and denying nothing.
shell::acl::Capability local_list(std::string identifier, const std::vector<std::string>& windows,
                                  std::vector<std::string> permissions) {
    shell::acl::Capability list;
    list.identifier = std::move(identifier);
    list.windows = windows;
    list.permissions = std::move(permissions);
    return list;
}

}  // namespace

std::vector<shell::acl::Capability> permission_lists() {
    return {
        local_list("main-window", k_main_windows,
                   {"core:default", "core:window:allow-close", "core:window:allow-minimize",
                    "core:window:allow-toggle-maximize", "dialog:allow-open",
                    "process:allow-restart"}),
        local_list("countdown-window", k_countdown_windows,
                   {"core:default", "core:window:allow-close"}),
        local_list("toast-windows", k_toast_windows,
                   {"core:default", "core:window:allow-close", "core:window:allow-set-position",
                    "core:window:allow-set-size", "core:window:allow-outer-position",
                    "core:window:allow-outer-size"}),
    };
}

std::vector<shell::acl::Capability> own_command_lists() {
    // The root view of every page asks for the accent colour.
    return {
        local_list("main-window-commands", k_main_windows,
                   {"app:allow-get-system-accent-color",
                    "app:allow-get-logs",
                    "app:allow-get-connection-status",
                    "app:allow-send-trigger",
                    "app:allow-show-notification",
                    "app:allow-get-config",
                    "app:allow-update-config",
                    "app:allow-get-app-settings",
                    "app:allow-update-app-settings",
                    "app:allow-show-window",
                    "app:allow-minimize-window",
                    "app:allow-show-splash-window",
                    "app:allow-save-window-state",
                    "app:allow-get-notification-profiles",
                    "app:allow-create-notification-profile",
                    "app:allow-update-notification-profile",
                    "app:allow-delete-notification-profile",
                    "app:allow-check-for-updates",
                    "app:allow-install-update",
                    "app:allow-show-countdown-window",
                    // The front end's own toast command: nothing show_notification cannot do.
                    "app:allow-show-toast"}),
        // Only the countdown decides an action: confirming from anywhere else would skip it.
        local_list("countdown-window-commands", k_countdown_windows,
                   {"app:allow-get-system-accent-color", "app:allow-confirm-action",
                    "app:allow-cancel-action"}),
        local_list("toast-window-commands", k_toast_windows,
                   {"app:allow-get-system-accent-color", "app:allow-report-toast-size"}),
    };
}

Result<shell::acl::Resolved> own_command_table(std::span<const std::string_view> names) {
    return shell::acl::resolve({shell::acl::own_commands_manifest(names)}, own_command_lists());
}

}  // namespace belvarro::app_config
