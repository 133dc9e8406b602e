#pragma once

// The Qt implementation of the shell: one ShellApp per process, owning the labelled windows, the
// tray icons, the web-engine profile and the page bridge's command table.

#include "shell/builder.h"
#include "shell/context.h"
#include "shell/qt/ui_thread.h"
#include "shell/shell.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QWebEngineProfile;

namespace belvarro::shell::qt {

class ShellWindow;
class QtTray;
class SchemeHandler;
class LocalImageHandler;

inline constexpr const char* k_scheme = "belvarro";
inline constexpr const char* k_host = "localhost";
inline constexpr std::string_view k_target = "app_lib::shell";

inline WindowEvent event_of(WindowEvent::Kind kind) {
    WindowEvent e{};
    e.kind = kind;
    return e;
}

struct Plugins {
    bool log = false;
    bool dialog = false;
    bool process = false;
    bool updater = false;
};

struct Hooks {
    SetupHook setup;
    InvokeHandler invoke;
    WindowEventHook window_event;
    LocalImageGate local_images;
};

class ShellApp final : public AppHandle, public std::enable_shared_from_this<ShellApp> {
public:
    ShellApp(Context context, Hooks hooks, Plugins plugins, std::string resource_dir);
    ~ShellApp() override;

    // AppHandle
    WindowPtr get_window(const std::string& label) const override;
    std::vector<WindowPtr> windows() const override;
    Result<WindowPtr> build_window(const WindowOptions& options) override;
    Status prepare_window(const std::string& kind, const WindowOptions& options) override;
    Result<WindowPtr> take_prepared_window(const std::string& kind, const WindowOptions& options) override;
    std::size_t prepared_window_count(const std::string& kind) const override;
    bool composited() const override;
    std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) const override;
    Result<std::optional<Monitor>> primary_monitor() const override;
    Result<std::vector<Monitor>> available_monitors() const override;
    Status emit(const std::string& event, const nlohmann::json& payload) override;
    Status emit_to(const std::string& label, const std::string& event,
                   const nlohmann::json& payload) override;
    Status emit_kept(const std::string& event, const nlohmann::json& payload,
                     std::chrono::steady_clock::time_point expires, std::function<void()> dropped) override;
    Result<std::string> resolve_resource(const std::string& relative) const override;
    void exit(int code) override;
    Result<updater::Updater> updater() const override;
    Status restart(const std::string& program) override;

    // Runs the event loop: the configured windows and tray, then setup, then the loop.
    Result<int> run();

    // --- UI thread only ---
    const Context& context() const { return m_context; }
    const Plugins& plugins() const { return m_plugins; }
    const UiThread& ui() const { return *m_ui; }
    QWebEngineProfile* profile() const { return m_profile; }
    ShellWindow* find_widget(uint64_t id) const;
    ShellWindow* find_widget(const std::string& label) const;
    // The listed windows (spares are not listed).
    std::vector<ShellWindow*> widgets() const;
    // Every widget, spares included: page events go to spares too, so they stay current.
    std::vector<ShellWindow*> all_widgets() const;
    Result<ShellWindow*> create_window(const WindowOptions& options, bool prepared = false);
    QUrl resolve_url(const std::string& url) const;
    // Whether a page at `url` is one of the program's own: the embedded front end, or a file in
    // the resource folder beside the executable.
    bool is_own_page(const QUrl& url) const;
    void window_event(const std::string& label, const WindowEvent& event);
    void window_closed(uint64_t id);  // the widget has accepted its close
    void handle_invoke(ShellWindow& from, const QString& id, const QString& key,
                       const QString& args);
    void deliver_event(const std::string& event, const nlohmann::json& payload,
                       const std::string* only_label);
    // A page of `window` began to listen to `event`: the kept ones of that event go to it.
    void listener_added(ShellWindow& window, const std::string& event);
    // Ends the loop; once the web engine has shut down, the program is started again with its
    // arguments (so two copies never share the web profile).
    void restart(std::shared_ptr<Responder> unanswered);

private:
    Context m_context;
    Hooks m_hooks;
    Plugins m_plugins;
    std::string m_resource_dir;

    std::unique_ptr<UiThread> m_ui;
    QWebEngineProfile* m_profile = nullptr;
    SchemeHandler* m_scheme_handler = nullptr;
    LocalImageHandler* m_local_images = nullptr;

    mutable std::mutex m_mutex;  // guards m_windows and m_trays, read from any thread
    struct Entry {
        uint64_t id;
        std::string label;
        WindowPtr handle;
    };
    std::vector<Entry> m_windows;  // in creation order
    std::map<std::string, std::shared_ptr<QtTray>> m_trays;

    std::map<uint64_t, QPointer<ShellWindow>> m_widgets;  // UI thread only
    std::map<std::string, std::vector<uint64_t>> m_prepared;  // spares by kind, oldest first; UI thread only
    uint64_t m_next_window_id = 1;

    // Events kept for a page that does not listen yet (emit_kept), oldest first; UI thread only.
    struct KeptEvent {
        std::string event;
        nlohmann::json payload;
        std::chrono::steady_clock::time_point expires;
        std::function<void()> dropped;
    };
    std::vector<KeptEvent> m_kept_events;
    void deliver_kept(KeptEvent kept);
    void drop_expired_events();

    bool m_setup_done = false;
    std::vector<std::pair<std::string, WindowEvent>> m_early_events;
    bool m_exit_requested = false;
    bool m_restart = false;
    QString m_restart_program;  // empty: this executable
    std::shared_ptr<Responder> m_restart_call;  // never answered: the page goes with the program
};

}  // namespace belvarro::shell::qt
