/*
 * Builds the shell::Context the program starts from: window and tray configuration, version,
 * icons, access rules, embedded pages and page scripts. build_app_context() sets the configuration
 * first, because the numeric version is parsed from its version string, then fills in the rest
 * from the icon, permission and front-end functions. Access lists that do not resolve end the
 * process, so a returned context has its grant table.
 */
#include "app-config/frontend.h"
#include "app-config/permissions.h"
#include "app-config/update_settings.h"
#include "app-config/version.h"
#include "shell/context.h"
#include "shell/page_scripts.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace belvarro::app_config {

// Generated at build time from icons/*.rgba.
std::vector<std::pair<std::string_view, std::string_view>> icon_data();

namespace {

constexpr const char* k_product_name = "Belvarro";
constexpr const char* k_identifier = "gg.quorvel.belvarro";

// The returned image points at the icon's bytes without copying them, and the vector from
// icon_data() is gone by then, so the bytes themselves must outlive the image. An unknown name
// gives an empty image.
shell::Image image(std::string_view name, uint32_t width, uint32_t height) {
    for (const auto& [n, bytes] : icon_data())
        if (n == name)
            return {width, height,
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())};
    return {};
}

shell::WindowConfig main_window() {
    shell::WindowConfig w;
    w.create = true;
    w.focusable = true;
    w.drag_drop_enabled = true;
    shell::WindowOptions& o = w.options;
    // The permission lists grant commands by this label, so a change here must be made in
    // permissions.cpp too.
    o.label = "main";
    o.url = "index.html";
    o.title = k_product_name;
    o.width = 900;
    o.height = 700;
    o.min_width = 800;
    o.min_height = 600;
    o.resizable = true;
    o.maximizable = true;
    o.minimizable = true;
    o.closable = true;
    o.focused = true;
    o.transparent = true;
    o.visible = false;
    o.decorations = false;
    o.shadow = true;
    o.fullscreen = false;
    o.always_on_top = false;
    o.skip_taskbar = false;
    return w;
}

}  // namespace

shell::Context build_app_context() {
    shell::Context c;

    shell::AppConfig& cfg = c.config;
    cfg.product_name = k_product_name;
    cfg.version = program_version();
    cfg.identifier = k_identifier;
    cfg.frontend_dist = "../ui/dist";
    cfg.dev_url = "http://localhost:1420";
    cfg.with_global_page_api = true;
    cfg.windows = {main_window()};
    cfg.tray = shell::TrayConfig{"main-tray", "icons/32x32.png", false, true, std::nullopt, std::nullopt};
    cfg.security = shell::SecurityConfig{std::nullopt, false, false, {}};
    cfg.plugins["updater"] = update_plugin_settings();

    shell::SemVer version;
    char* rest = nullptr;
    // strtoull leaves rest at the first character it did not use, and the comparison adds 1 only
    // on a dot. "0.1.3" gives 0, then 1, then 3; "2.5" would give patch 0.
    version.major = std::strtoull(cfg.version.c_str(), &rest, 10);
    version.minor = std::strtoull(rest + (*rest == '.'), &rest, 10);
    version.patch = std::strtoull(rest + (*rest == '.'), &rest, 10);
    c.package_info = {k_product_name, version};
    c.default_window_icon = image("window", 16, 16);
    c.tray_icon = image("tray", 32, 32);

    // Covers the shell's commands only; the program's own are resolved by own_command_table().
    auto acl = shell::acl::resolve(shell::acl::shell_manifests(), permission_lists());
    if (!acl) {
        // Only a broken build gets here: the lists are constant data.
        std::fprintf(stderr, "The application context failed during creation: %s\n",
                     acl.error().message().c_str());
        std::exit(101);
    }
    c.acl = std::move(*acl);

    c.assets = std::make_shared<const shell::Assets>(frontend_files(), frontend_script_hashes());
    c.global_scripts = shell::builtin_page_scripts();
    return c;
}

shell::Context context_builder_thread() { return build_app_context(); }

}  // namespace belvarro::app_config
