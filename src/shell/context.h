#pragma once

// The application context the shell is built from. It is fixed when the program is built; the
// program's copy comes from app_config::build_app_context() (library belvarro_app_config).

#include "shell/acl.h"
#include "shell/assets.h"
#include "shell/shell.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace belvarro::shell {

// 8-bit RGBA pixels, row by row from the top. The bytes live in the program's read-only data.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::span<const uint8_t> rgba;
};

// A window the shell creates at start-up, before the setup hook runs.
struct WindowConfig {
    WindowOptions options;
    bool create = true;
    bool focusable = true;
    bool drag_drop_enabled = true;
};

struct TrayConfig {
    std::string id;
    std::string icon_path;  // the file the image below was made from
    bool icon_as_template = false;
    bool show_menu_on_left_click = true;
    std::optional<std::string> title, tooltip;
};

struct SecurityConfig {
    std::optional<std::string> content_security_policy;  // none: no policy header is sent
    bool freeze_prototype = false;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_dist;  // relative to the configuration's folder; used by the build only
    std::string dev_url;        // development builds only; never used by this shell
    bool with_global_page_api = true;
    std::vector<WindowConfig> windows;
    std::optional<TrayConfig> tray;
    SecurityConfig security;
    // Plug-in name -> its settings ("updater" -> {"endpoints": [...], "pubkey": "..."}).
    std::map<std::string, nlohmann::json> plugins;
};

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string to_string() const;
};

struct PackageInfo {
    std::string name;
    SemVer version;
};

// A script put into every page's main world before the page's own scripts run.
struct PageScript {
    std::string_view name;
    std::string_view source;
};

struct Context {
    AppConfig config;
    PackageInfo package_info;
    Image default_window_icon;  // 16 x 16
    Image tray_icon;            // 32 x 32
    acl::Resolved acl;
    std::shared_ptr<const Assets> assets;
    std::vector<PageScript> global_scripts;
};

}  // namespace belvarro::shell

namespace belvarro::app_config {

// The whole compiled-in context, built in one pass from constant data.
shell::Context build_app_context();

// The body of the thread the context is built on (the caller gives it an 8 MiB stack).
shell::Context context_builder_thread();

}  // namespace belvarro::app_config
