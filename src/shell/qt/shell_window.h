#pragma once

#include "shell/qt/shell_app.h"
#include "shell/shell.h"

#include <QObject>
#include <QPoint>
#include <QSize>
#include <QWebEnginePage>
#include <QWidget>

#include <map>
#include <optional>
#include <memory>
#include <string>

class QTimer;
class QWebEngineView;

namespace belvarro::shell::qt {

class ShellWindow;

// The object a page's bridge talks to, one per window, so the caller is known from the channel
// the call came through.
class BridgeObject : public QObject {
    Q_OBJECT
public:
    explicit BridgeObject(ShellWindow& window);
    // The `event` signal below is an overload beside QObject's event handler, which it must not hide.
    using QObject::event;

public Q_SLOTS:
    void invoke(const QString& id, const QString& key, const QString& args);
    // The page's drag region: no command key and no grant, like a native title bar.
    void startDragging();
    void toggleMaximize();
    // A spare's page is up and listening.
    void ready();

Q_SIGNALS:
    void reply(const QString& id, bool ok, const QString& payload);
    // handler 0: every listener of `event`; otherwise that one listener
    void event(const QString& event, const QString& payload, int handler);

private:
    ShellWindow& m_window;
};

// Keeps the web view on the program's own pages; everything else goes to the system browser.
class ShellPage : public QWebEnginePage {
    Q_OBJECT
public:
    ShellPage(ShellApp& app, QWebEngineProfile* profile, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    ShellApp& m_app;
};

class ShellWindow : public QWidget {
    Q_OBJECT
public:
    // A `prepared` window is a spare: not listed, raising no window events, until adopt().
    ShellWindow(ShellApp& app, uint64_t id, const WindowOptions& options, const QUrl& url,
                bool prepared = false);
    ~ShellWindow() override;

    uint64_t id() const { return m_id; }
    const std::string& label() const { return m_options.label; }
    const WindowOptions& options() const { return m_options; }
    ShellApp& app() { return m_app; }
    BridgeObject& bridge() { return *m_bridge; }
    QWebEngineView& view() { return *m_view; }
    bool prepared() const { return m_prepared; }
    bool page_ready() const { return m_page_ready; }
    void mark_page_ready();
    // A spare becomes the window `label`, titled `title`, showing `url` (same origin as its page): the page is told,
    // not reloaded. False when `url` is on another origin.
    bool adopt(const std::string& label, const std::string& title, const QUrl& url);

    // Requests and queries, UI thread.
    void show_window(bool activate);
    void focus_window();
    void toggle_maximize();
    bool from_own_page() const;
    void request_close();
    void set_click_through(bool on);
    void set_on_top(bool on);
    // Physical pixels: positions in desktop coordinates (from the primary monitor's top-left
    // corner), the outer frame's; sizes of the inner area.
    void set_physical_position(PhysicalPosition p);
    void set_physical_size(PhysicalSize s);
    // Reads answer Qt's record again (the bound has passed, or the window manager or the user
    // takes over); the page hears of a place or size that this changes.
    void drop_asked();
    double scale() const;
    PhysicalPosition outer_position() const;
    PhysicalPosition inner_position() const;
    PhysicalSize inner_size() const;
    PhysicalSize outer_size() const;
    std::optional<Monitor> monitor() const;

    // Event listeners registered by the page.
    void add_listener(int handler, std::string event);
    void remove_listener(int handler);
    // Whether a page listener of `event` got it.
    bool deliver(const std::string& event, const nlohmann::json& payload);
    // The page's document changed: its listeners are gone.
    void reset_listeners() { m_listeners.clear(); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool nativeEvent(const QByteArray& type, void* message, qintptr* result) override;

private:
    void apply_flags(Qt::WindowFlags flags);
    // The inner area and the frame around it, in window-system pixels: what was last asked of the
    // native window while the window system has not answered that request yet, else what it last
    // reported.
    QRect native_geometry() const;
    // Qt's record of the native window: what it was last asked, replaced by every report of the
    // window system, an answer to an earlier request among them.
    QRect recorded_geometry() const;
    // A report of the window system made after it had taken request `sequence`, now in Qt's
    // record: a place or size asked no later than that and reported as asked is answered.
    void settle_asked(uint32_t sequence);
    // The bound has passed: what was asked stands no longer, unless the X server has it already.
    void asked_bound_passed();
    // Tells of the place and size the reads answer where they differ from what was last told and
    // are not still asked.
    void report_changes();
    void report_moved();
    void report_resized();
    QMargins native_frame_margins() const;
    // Gives the native window the inner area `requested` (window-system pixels); with `place`
    // false only its size.
    void set_native_geometry(const QRect& requested, bool place);
    void raise_event(const WindowEvent& event);
    void install_bridge_script(bool prepared);

    ShellApp& m_app;
    uint64_t m_id;
    WindowOptions m_options;
    QWebEngineView* m_view = nullptr;
    BridgeObject* m_bridge = nullptr;
    class WindowStamp* m_stamp = nullptr;
    std::map<int, std::string> m_listeners;
    bool m_prepared = false;
    bool m_page_ready = false;
    std::optional<nlohmann::json> m_adoption;  // told to the page once it is up
    bool m_closing = false;
    bool m_was_active = false;
    // What was asked of the native window and the sequence number of the request, until answered.
    struct AskedPlace {
        QPoint point;
        uint32_t sequence;
    };
    struct AskedSize {
        QSize size;
        uint32_t sequence;
    };
    std::optional<AskedPlace> m_asked_place;
    std::optional<AskedSize> m_asked_size;
    QTimer* m_asked_bound = nullptr;
    int m_asked_extensions = 0;
    bool m_setting = false;  // within set_native_geometry
    // What the program and the page were last told (window-moved, window-resized).
    std::optional<QPoint> m_told_place;
    std::optional<QSize> m_told_size;
};

// The handle program code holds; it reaches the widget through the app by id, on the UI thread.
class QtWindow final : public Window {
public:
    QtWindow(std::weak_ptr<ShellApp> app, uint64_t id, std::string label)
        : m_app(std::move(app)), m_id(id), m_label(std::move(label)) {}

    std::string label() const override { return m_label; }
    Status show() override;
    Status hide() override;
    Status set_focus() override;
    Status close() override;
    Status minimize() override;
    Status unminimize() override;
    Status set_size(PhysicalSize size) override;
    Status set_position(PhysicalPosition position) override;
    Status set_always_on_top(bool on) override;
    Status set_ignore_cursor_events(bool ignore) override;
    Result<bool> is_visible() const override;
    Result<bool> is_minimized() const override;
    Result<PhysicalPosition> outer_position() const override;
    Result<PhysicalSize> inner_size() const override;
    Result<PhysicalSize> outer_size() const override;
    Result<double> scale_factor() const override;
    Result<std::optional<Monitor>> current_monitor() const override;

private:
    Status request(std::function<void(ShellWindow&)> fn) const;
    template <typename T>
    Result<T> query(std::function<T(ShellWindow&)> fn) const;

    std::weak_ptr<ShellApp> m_app;
    uint64_t m_id;
    std::string m_label;
};

}  // namespace belvarro::shell::qt
