#include "shell/qt/shell_window.h"

#include "common/log.h"
#include "shell/qt/desktop.h"
#include "shell/qt/scheme.h"
#include "shell/qt/x11.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWindow>
#include <qpa/qplatformwindow.h>

#include <cmath>

namespace belvarro::shell::qt {

namespace {

uint32_t to_u32(int v) { return v <= 0 ? 0u : static_cast<uint32_t>(v); }

// How long a place or size asked of the native window stands for the reads without an answer
// that reports it: a window manager that refuses a request or changes it answers with other
// figures, which cannot be told from a late answer to an earlier request; after this they stand.
// Under load a window manager has been seen to answer more than 2 s late.
constexpr int k_asked_bound_ms = 5000;
// Times the bound is given again while the X server already holds what was asked, its report
// still on the way.
constexpr int k_asked_extensions = 3;

// Whether request `asked` had been taken when the event numbered `seen` was made (the numbers
// wrap around).
bool taken_by(uint32_t asked, uint32_t seen) { return static_cast<int32_t>(seen - asked) >= 0; }

// Opens links that leave the program's pages in the system browser, then goes away.
class ExternalLinkPage : public QWebEnginePage {
public:
    explicit ExternalLinkPage(QObject* parent) : QWebEnginePage(parent) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        if (url.scheme() == "http" || url.scheme() == "https" || url.scheme() == "mailto")
            QDesktopServices::openUrl(url);
        deleteLater();
        return false;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

BridgeObject::BridgeObject(ShellWindow& window) : QObject(&window), m_window(window) {}

void BridgeObject::invoke(const QString& id, const QString& key, const QString& args) {
    m_window.app().handle_invoke(m_window, id, key, args);
}

void BridgeObject::ready() { m_window.mark_page_ready(); }

void BridgeObject::startDragging() {
    if (!m_window.from_own_page() || !m_window.windowHandle()) return;
    if (m_window.isMaximized() || m_window.isFullScreen()) return;
    m_window.drop_asked();  // the user places the window now
    if (!m_window.windowHandle()->startSystemMove())
        log::debug(k_target, "Window {} cannot be moved by the system here", m_window.label());
}

void BridgeObject::toggleMaximize() {
    if (m_window.from_own_page()) m_window.toggle_maximize();
}

// ---------------------------------------------------------------------------------------------

ShellPage::ShellPage(ShellApp& app, QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent), m_app(app) {}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) {
    if (m_app.is_own_page(url)) return true;
    if (!main_frame && (url.scheme() == "about" || url.scheme() == "data")) return true;
    if (url.scheme() == "http" || url.scheme() == "https" || url.scheme() == "mailto") {
        log::info(k_target, "Opening {} in the system browser", url.toString().toStdString());
        QDesktopServices::openUrl(url);
    } else {
        log::warn(k_target, "Refused navigation to {}", url.toString().toStdString());
    }
    return false;
}

QWebEnginePage* ShellPage::createWindow(WebWindowType) { return new ExternalLinkPage(this); }

// ---------------------------------------------------------------------------------------------

ShellWindow::ShellWindow(ShellApp& app, uint64_t id, const WindowOptions& options, const QUrl& url,
                         bool prepared)
    : QWidget(nullptr), m_app(app), m_id(id), m_options(options), m_prepared(prepared) {
    setAttribute(Qt::WA_DeleteOnClose, false);  // the app deletes it once the close is done
    setWindowTitle(QString::fromStdString(options.title));

    Qt::WindowFlags flags = Qt::Window;
    if (!options.decorations) flags |= Qt::FramelessWindowHint;
    if (options.always_on_top) flags |= Qt::WindowStaysOnTopHint;
    if (options.skip_taskbar) flags = (flags & ~Qt::Window) | Qt::Tool;
    if (options.decorations) {
        flags |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
        if (options.minimizable) flags |= Qt::WindowMinimizeButtonHint;
        if (options.maximizable) flags |= Qt::WindowMaximizeButtonHint;
        if (options.closable) flags |= Qt::WindowCloseButtonHint;
        flags |= Qt::CustomizeWindowHint;
    }
    if (!options.shadow) flags |= Qt::NoDropShadowWindowHint;
    // The input hint of WM_HINTS goes false: window managers then give the window no focus.
    if (!options.focusable) flags |= Qt::WindowDoesNotAcceptFocus;
    // Set before the first map: switched on later, the window is unmapped and managed anew.
    if (options.ignore_cursor_events) flags |= Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint;
    setWindowFlags(flags);
    if (!options.focusable) setAttribute(Qt::WA_ShowWithoutActivating);

    if (options.transparent) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAutoFillBackground(false);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_view = new QWebEngineView(this);
    auto* page = new ShellPage(app, app.profile(), m_view);
    if (options.transparent) page->setBackgroundColor(Qt::transparent);
    m_stamp = new WindowStamp(options.label, page);
    page->setUrlRequestInterceptor(m_stamp);
    m_view->setPage(page);
    layout->addWidget(m_view);

    m_bridge = new BridgeObject(*this);
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("belvarro"), m_bridge);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);

    install_bridge_script(prepared);

    QObject::connect(page, &QWebEnginePage::loadStarted, this, [this] {
        reset_listeners();
        m_page_ready = false;
    });

    m_asked_bound = new QTimer(this);
    m_asked_bound->setSingleShot(true);
    m_asked_bound->setInterval(k_asked_bound_ms);
    QObject::connect(m_asked_bound, &QTimer::timeout, this, [this] { asked_bound_passed(); });

    if (options.min_width || options.min_height)
        setMinimumSize(static_cast<int>(std::lround(options.min_width.value_or(0))),
                       static_cast<int>(std::lround(options.min_height.value_or(0))));
    const QSize size(static_cast<int>(std::lround(options.width)),
                     static_cast<int>(std::lround(options.height)));
    // A full-screen window gets the monitor's size when it is shown, and no fixed size: several
    // window managers (mutter, metacity, openbox) keep a window whose minimum and maximum sizes
    // are equal at that size, full-screen state or not. Borderless and full screen, it offers no
    // edge to resize it by.
    if (options.resizable || options.fullscreen) resize(size);
    else setFixedSize(size.expandedTo(minimumSize()));
    // A position is the primary monitor's (device-independent pixels from its top-left corner),
    // and a window given none starts there too: the window system's (0, 0) is the corner of the
    // whole screen, on another monitor when the primary one is not the left- and top-most.
    const QScreen* primary = QGuiApplication::primaryScreen();
    const QPoint start = primary ? primary->geometry().topLeft() : QPoint();
    if (options.x || options.y)
        move(start + QPoint(static_cast<int>(std::lround(options.x.value_or(0))),
                            static_cast<int>(std::lround(options.y.value_or(0)))));
    else if (!start.isNull())
        move(start);

    m_view->load(url);
}

ShellWindow::~ShellWindow() = default;

// The bridge goes in before any page script: qwebchannel.js, the window's label, the shell's page
// scripts. A spare's is put in again when it is taken, so that a reload gets the new label.
void ShellWindow::install_bridge_script(bool prepared) {
    static const QString k_name = QStringLiteral("belvarro-bridge");
    QWebEngineScriptCollection& scripts = m_view->page()->scripts();
    for (const QWebEngineScript& old : scripts.find(k_name)) scripts.remove(old);

    QString source;
    {
        QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        if (f.open(QIODevice::ReadOnly)) source += QString::fromUtf8(f.readAll());
        else log::error(k_target, "qwebchannel.js is missing from the Qt resources");
    }
    nlohmann::json init = {{"label", m_options.label}};
    if (prepared) init["prepared"] = true;
    source += QStringLiteral("\n;window.__BELVARRO_INIT__ = ") +
              QString::fromStdString(init.dump(-1, ' ', true)) + QStringLiteral(";\n");
    for (const auto& script : m_app.context().global_scripts)
        source += QString::fromUtf8(script.source.data(), static_cast<qsizetype>(script.source.size())) +
                  QStringLiteral("\n;");
    QWebEngineScript script;
    script.setName(k_name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    scripts.insert(script);
}

void ShellWindow::mark_page_ready() {
    m_page_ready = true;
    if (!m_adoption) return;
    const nlohmann::json adoption = std::move(*m_adoption);
    m_adoption.reset();
    // Only now: a document still being created would otherwise start as the toast on the spare's
    // own address.
    install_bridge_script(false);
    // Handler -1 reaches the bridge itself, never a page's listener.
    Q_EMIT m_bridge->event(QStringLiteral("adopted"), QString::fromStdString(adoption.dump()), -1);
}

bool ShellWindow::adopt(const std::string& label, const std::string& title, const QUrl& url) {
    const QUrl current = m_view->page()->requestedUrl();
    if (url.scheme() != current.scheme() || url.host() != current.host() || url.port() != current.port())
        return false;
    m_options.label = label;
    m_options.title = title;
    setWindowTitle(QString::fromStdString(title));
    m_options.url = url.toString(QUrl::FullyEncoded).toStdString();
    m_prepared = false;
    m_stamp->set_label(label);
    m_adoption = nlohmann::json{{"label", label}, {"url", m_options.url}};
    if (m_page_ready) mark_page_ready();
    return true;
}

void ShellWindow::raise_event(const WindowEvent& event) {
    if (!m_prepared) m_app.window_event(label(), event);
}

void ShellWindow::apply_flags(Qt::WindowFlags flags) {
    if (flags == windowFlags()) return;
    const bool visible = isVisible();
    setWindowFlags(flags);  // hides the window
    if (visible) show_window(false);
}

void ShellWindow::show_window(bool activate) {
    // Showing is not focusing: a toast appearing must not take the keyboard from the user.
    setAttribute(Qt::WA_ShowWithoutActivating, !activate || !m_options.focusable);
    // A window minimised while hidden is shown minimised (start minimised).
    if (m_options.fullscreen && !isMinimized()) {
        // On the monitor it opens on, already at its size when it is mapped: a window manager that
        // handles the full-screen state late, or not at all, still shows it covering the monitor.
        if (const QScreen* s = screen()) setGeometry(s->geometry());
        // xfwm4 stacks full-screen windows under the panels that keep above the others (tint2's
        // default) and refuses the above state to a full-screen window. It leaves an ordinary
        // window at the size it asks for, so there a window that must stay on top covers the
        // monitor as an above window of the monitor's size.
        if (m_options.always_on_top && x11::window_manager_name() == "Xfwm4") show();
        else showFullScreen();
    } else {
        show();
    }
    if (activate) focus_window();
}

void ShellWindow::focus_window() {
    // Focus does not restore a minimised window.
    if (isMinimized() || !isVisible() || !m_options.focusable) return;
    raise();
    activateWindow();
}

void ShellWindow::toggle_maximize() {
    if (!m_options.resizable || !m_options.maximizable) return;
    drop_asked();  // the window manager sizes the window now
    if (isMaximized()) showNormal();
    else showMaximized();
}

bool ShellWindow::from_own_page() const { return m_app.is_own_page(m_view->page()->url()); }

void ShellWindow::request_close() {
    if (m_closing) return;
    close();
}

void ShellWindow::set_click_through(bool on) {
    Qt::WindowFlags f = windowFlags();
    f.setFlag(Qt::WindowTransparentForInput, on);
    // Under a window manager, X11 only passes input through an unmanaged window.
    f.setFlag(Qt::X11BypassWindowManagerHint, on);
    apply_flags(f);
}

void ShellWindow::set_on_top(bool on) {
    Qt::WindowFlags f = windowFlags();
    f.setFlag(Qt::WindowStaysOnTopHint, on);
    f.setFlag(Qt::WindowStaysOnBottomHint, false);
    apply_flags(f);
}

double ShellWindow::scale() const {
    const QScreen* s = screen();
    return s ? s->devicePixelRatio() : 1.0;
}

QRect ShellWindow::recorded_geometry() const {
    if (const QWindow* w = windowHandle(); w && w->handle()) return w->handle()->geometry();
    // No native window yet: where Qt would make it.
    const QRect g = geometry();
    return QRect(desktop::to_native(g.topLeft()), (QSizeF(g.size()) * scale()).toSize());
}

QRect ShellWindow::native_geometry() const {
    QRect g = recorded_geometry();
    if (m_asked_place) g.moveTopLeft(m_asked_place->point);
    if (m_asked_size) g.setSize(m_asked_size->size);
    return g;
}

void ShellWindow::settle_asked(uint32_t sequence) {
    const QRect record = recorded_geometry();
    if (m_asked_place && taken_by(m_asked_place->sequence, sequence) && record.topLeft() == m_asked_place->point)
        m_asked_place.reset();
    if (m_asked_size && taken_by(m_asked_size->sequence, sequence) && record.size() == m_asked_size->size)
        m_asked_size.reset();
    if (!m_asked_place && !m_asked_size) m_asked_bound->stop();
    report_changes();
}

void ShellWindow::asked_bound_passed() {
    // The X server holding what was asked (where Qt's record does not yet) means its report is on
    // the way, however late: what was asked stands until it comes, a few bounds at most.
    const QRect record = recorded_geometry();
    const bool recorded = (!m_asked_place || record.topLeft() == m_asked_place->point) &&
                          (!m_asked_size || record.size() == m_asked_size->size);
    if (!recorded && m_asked_extensions < k_asked_extensions && windowHandle()) {
        if (const auto server = x11::server_geometry(*windowHandle());
            server && (!m_asked_place || server->topLeft() == m_asked_place->point) &&
            (!m_asked_size || server->size() == m_asked_size->size)) {
            ++m_asked_extensions;
            m_asked_bound->start();
            return;
        }
    }
    drop_asked();
}

void ShellWindow::drop_asked() {
    m_asked_bound->stop();
    if (!m_asked_place && !m_asked_size) return;
    m_asked_place.reset();
    m_asked_size.reset();
    report_changes();
}

void ShellWindow::report_changes() {
    if (m_closing) return;
    // Qt tells of a new place or size only where its widget's differs, which a set has already
    // changed: the reports that follow a set are compared with what was last told instead.
    const PhysicalPosition p = outer_position();
    if (!m_told_place || *m_told_place != QPoint(p.x, p.y)) report_moved();
    const PhysicalSize s = inner_size();
    if (!m_told_size || *m_told_size != QSize(static_cast<int>(s.width), static_cast<int>(s.height))) report_resized();
}

bool ShellWindow::nativeEvent(const QByteArray& type, void* message, qintptr* result) {
    // Qt puts the report in its record once this returns; it is compared with what was asked,
    // and with what was told, after that.
    if (const auto sequence = x11::configure_notify_sequence(type, message, internalWinId()))
        QMetaObject::invokeMethod(this, [this, s = *sequence] { settle_asked(s); }, Qt::QueuedConnection);
    return QWidget::nativeEvent(type, message, result);
}

QMargins ShellWindow::native_frame_margins() const {
    if (const QWindow* w = windowHandle(); w && w->handle()) return w->handle()->frameMargins();
    return {};
}

// Physical places and sizes go to the native window as they are. Qt's own record of the window
// (device-independent pixels, the nearest they come) is set first, so that Qt neither places the
// window automatically nor puts its own figures back when it shows the window; at a fractional
// scale those figures are a pixel off, in both directions (100 at 1.5 is 67, which is 101).
void ShellWindow::set_native_geometry(const QRect& requested, bool place) {
    // What Qt tells while it takes the request is the request: told once answered (below without X11).
    m_setting = true;
    const auto told = qScopeGuard([this] {
        m_setting = false;
        report_changes();
    });
    (void)winId();
    QWindow* window = windowHandle();
    QPlatformWindow* platform = window ? window->handle() : nullptr;
    // Qt's own requests below carry the place (and size) it has on record, which may be an
    // answer to an earlier request: they carry what was asked last instead.
    const QRect current = native_geometry();
    if (platform) platform->QPlatformWindow::setGeometry(current);
    const QRect target(place ? requested.topLeft() : current.topLeft(), requested.size());
    const QRect logical = desktop::to_logical(target);

    // A window that is not resizable keeps a fixed size, which the window manager holds it to; its
    // current minimum is that size, so only the one it was built with bounds the new one.
    const bool fixed = !m_options.resizable && !m_options.fullscreen;
    if (fixed)
        setFixedSize(logical.size().expandedTo(QSize(static_cast<int>(std::lround(m_options.min_width.value_or(0))),
                                                     static_cast<int>(std::lround(m_options.min_height.value_or(0))))));
    const QSize logical_size = fixed ? size() : logical.size().expandedTo(minimumSize()).boundedTo(maximumSize());
    if (place) {
        const QRect rect(logical.topLeft(), logical_size);
        setGeometry(rect);
        if (window) window->setGeometry(rect);
    } else {
        // Only the size: a window never placed stays the window manager's to place.
        resize(logical_size);
        if (window) window->resize(logical_size);
    }
    if (!platform) return;
    // Below the minimum or at a fixed size, Qt's own size stands (the window manager enforces it).
    const bool exact_size = !fixed && logical_size == logical.size();
    platform->setGeometry(QRect(target.topLeft(), exact_size ? target.size() : platform->geometry().size()));

    // Asked again, last, so that the request's number is known: until a report made after it
    // shows what was asked, the reads answer that (within the bound). A size alone is asked
    // without a place, which the window keeps.
    const QRect asked = platform->geometry();
    if (const auto sequence = x11::configure(*window, asked, place)) {
        if (place) m_asked_place = AskedPlace{asked.topLeft(), *sequence};
        m_asked_size = AskedSize{asked.size(), *sequence};
        m_asked_extensions = 0;
        m_asked_bound->start();
    }
}

void ShellWindow::set_physical_position(PhysicalPosition p) {
    const QMargins frame = native_frame_margins();
    const QPoint client = desktop::native_of(p) + QPoint(frame.left(), frame.top());
    set_native_geometry(QRect(client, native_geometry().size()), true);
}

void ShellWindow::set_physical_size(PhysicalSize size) {
    set_native_geometry(QRect(QPoint(), QSize(static_cast<int>(std::min<uint32_t>(size.width, QWIDGETSIZE_MAX)),
                                              static_cast<int>(std::min<uint32_t>(size.height, QWIDGETSIZE_MAX)))),
                        false);
}

PhysicalPosition ShellWindow::outer_position() const {
    const QMargins frame = native_frame_margins();
    return desktop::from_native(native_geometry().topLeft() - QPoint(frame.left(), frame.top()));
}

PhysicalPosition ShellWindow::inner_position() const { return desktop::from_native(native_geometry().topLeft()); }

PhysicalSize ShellWindow::inner_size() const {
    const QSize s = native_geometry().size();
    return {to_u32(s.width()), to_u32(s.height())};
}

PhysicalSize ShellWindow::outer_size() const {
    const QMargins frame = native_frame_margins();
    const QSize s = native_geometry().size().grownBy(frame);
    return {to_u32(s.width()), to_u32(s.height())};
}

std::optional<Monitor> ShellWindow::monitor() const {
    const QScreen* s = screen();
    if (!s) s = QGuiApplication::primaryScreen();
    if (!s) return std::nullopt;
    return desktop::monitor_of(*s);
}

void ShellWindow::add_listener(int handler, std::string event) {
    m_listeners[handler] = event;
    m_app.listener_added(*this, event);
}

void ShellWindow::remove_listener(int handler) { m_listeners.erase(handler); }

bool ShellWindow::deliver(const std::string& event, const nlohmann::json& payload) {
    if (!m_app.is_own_page(m_view->page()->url())) return false;
    bool listened = false;
    for (const auto& [id, name] : m_listeners)
        if (name == event) listened = true;
    if (!listened) return false;
    Q_EMIT m_bridge->event(QString::fromStdString(event),
                         QString::fromStdString(payload.dump(-1, ' ', false,
                                                             nlohmann::json::error_handler_t::replace)),
                         0);
    return true;
}

void ShellWindow::closeEvent(QCloseEvent* event) {
    if (m_closing) {
        event->accept();
        return;
    }
    m_closing = true;
    raise_event(event_of(WindowEvent::Kind::CloseRequested));
    event->accept();
    const uint64_t id = m_id;
    ShellApp* app = &m_app;
    QMetaObject::invokeMethod(app->ui().context(), [app, id] { app->window_closed(id); },
                              Qt::QueuedConnection);
}

void ShellWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (!m_closing) report_moved();
}

void ShellWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!m_closing) report_resized();
}

// A place or size still asked is not told: the page would save figures the window may never have.
void ShellWindow::report_moved() {
    if (m_setting || m_asked_place) return;
    WindowEvent e = event_of(WindowEvent::Kind::Moved);
    e.position = outer_position();
    m_told_place = QPoint(e.position.x, e.position.y);
    raise_event(e);
    deliver("window-moved", {{"x", e.position.x}, {"y", e.position.y}});
}

void ShellWindow::report_resized() {
    if (m_setting || m_asked_size) return;
    WindowEvent e = event_of(WindowEvent::Kind::Resized);
    e.size = inner_size();
    m_told_size = QSize(static_cast<int>(e.size.width), static_cast<int>(e.size.height));
    raise_event(e);
    deliver("window-resized", {{"width", e.size.width}, {"height", e.size.height}});
}

void ShellWindow::showEvent(QShowEvent* event) {
    // Qt::Tool keeps a window off the taskbar of Windows only; X11 panels read the window's
    // state, which the window manager drops each time the window is hidden. It goes on here, every
    // time, before Qt maps the window (a spontaneous show is the window manager's, of a mapped one).
    if (m_options.skip_taskbar && !event->spontaneous() && windowHandle())
        x11::keep_out_of_taskbar(*windowHandle());
    if (!event->spontaneous()) x11::draw_in_step_with_compositor(*this);
    if (!m_options.focusable && !event->spontaneous() && windowHandle()) {
        x11::refuse_focus(*windowHandle());
        // A utility window (Qt::Tool's type) kwin hides while its program is not the active one.
        if (m_options.skip_taskbar) x11::mark_as_notification(*windowHandle());
    }
    QWidget::showEvent(event);
}

void ShellWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ActivationChange || m_closing) return;
    const bool active = isActiveWindow();
    if (active == m_was_active) return;
    m_was_active = active;
    WindowEvent e = event_of(WindowEvent::Kind::Focused);
    e.focused = active;
    raise_event(e);
}

// ---------------------------------------------------------------------------------------------

Status QtWindow::request(std::function<void(ShellWindow&)> fn) const {
    auto app = m_app.lock();
    if (!app) return loop_ended_error();
    std::weak_ptr<ShellApp> weak = app;
    const uint64_t id = m_id;
    const std::string label = m_label;
    return app->ui().post([weak, id, fn = std::move(fn), label] {
        auto a = weak.lock();
        if (!a) return;
        if (ShellWindow* w = a->find_widget(id)) fn(*w);
        else log::debug(k_target, "Window {} is gone; request dropped", label);
    });
}

template <typename T>
Result<T> QtWindow::query(std::function<T(ShellWindow&)> fn) const {
    auto app = m_app.lock();
    if (!app) return loop_ended_error();
    const uint64_t id = m_id;
    const std::string label = m_label;
    return app->ui().query<T>([&]() -> Result<T> {
        ShellWindow* w = app->find_widget(id);
        if (!w) return Error("window " + label + " not found");
        return fn(*w);
    });
}

Status QtWindow::show() {
    return request([](ShellWindow& w) { w.show_window(false); });
}
Status QtWindow::hide() {
    return request([](ShellWindow& w) { w.hide(); });
}
Status QtWindow::set_focus() {
    return request([](ShellWindow& w) { w.focus_window(); });
}
Status QtWindow::close() {
    return request([](ShellWindow& w) { w.request_close(); });
}
Status QtWindow::minimize() {
    return request([](ShellWindow& w) { w.setWindowState(w.windowState() | Qt::WindowMinimized); });
}
Status QtWindow::unminimize() {
    return request([](ShellWindow& w) { w.setWindowState(w.windowState() & ~Qt::WindowMinimized); });
}
Status QtWindow::set_size(PhysicalSize size) {
    return request([size](ShellWindow& w) { w.set_physical_size(size); });
}
Status QtWindow::set_position(PhysicalPosition position) {
    return request([position](ShellWindow& w) { w.set_physical_position(position); });
}
Status QtWindow::set_always_on_top(bool on) {
    return request([on](ShellWindow& w) { w.set_on_top(on); });
}
Status QtWindow::set_ignore_cursor_events(bool ignore) {
    return request([ignore](ShellWindow& w) { w.set_click_through(ignore); });
}
Result<bool> QtWindow::is_visible() const {
    return query<bool>([](ShellWindow& w) { return w.isVisible(); });
}
Result<bool> QtWindow::is_minimized() const {
    return query<bool>([](ShellWindow& w) { return w.isMinimized(); });
}
Result<PhysicalPosition> QtWindow::outer_position() const {
    return query<PhysicalPosition>([](ShellWindow& w) { return w.outer_position(); });
}
Result<PhysicalSize> QtWindow::inner_size() const {
    return query<PhysicalSize>([](ShellWindow& w) { return w.inner_size(); });
}
Result<PhysicalSize> QtWindow::outer_size() const {
    return query<PhysicalSize>([](ShellWindow& w) { return w.outer_size(); });
}
Result<double> QtWindow::scale_factor() const {
    return query<double>([](ShellWindow& w) { return w.scale(); });
}
Result<std::optional<Monitor>> QtWindow::current_monitor() const {
    return query<std::optional<Monitor>>([](ShellWindow& w) { return w.monitor(); });
}

}  // namespace belvarro::shell::qt
