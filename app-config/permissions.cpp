#include "app-config/permissions.h"

namespace belvarro::app_config {

std::vector<shell::acl::Capability> permission_lists() {
    shell::acl::Capability main;
    main.identifier = "main-window";
    main.windows = {"main"};
    main.permissions = {"core:default",
                        "core:window:allow-close",
                        "core:window:allow-minimize",
                        "core:window:allow-toggle-maximize",
                        "dialog:allow-open",
                        "process:allow-restart"};

    shell::acl::Capability countdown;
    countdown.identifier = "countdown-window";
    countdown.windows = {"countdown"};
    countdown.permissions = {"core:default", "core:window:allow-close"};

    // Toast windows are labelled "toast_" followed by the toast counter.
    shell::acl::Capability toast;
    toast.identifier = "toast-windows";
    toast.windows = {"toasts", "toast_[0-9]*"};
    toast.permissions = {"core:default",
                         "core:window:allow-close",
                         "core:window:allow-set-position",
                         "core:window:allow-set-size",
                         "core:window:allow-outer-position",
                         "core:window:allow-outer-size"};

    return {main, countdown, toast};
}

}  // namespace belvarro::app_config
