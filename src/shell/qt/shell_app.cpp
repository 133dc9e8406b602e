/*
 * Keeps the program's windows, tray, events and page calls on one UI thread, while other threads
 * work through handles. Builder collects hooks and plug-in flags, prepares the environment,
 * creates QApplication and hands over to ShellApp::run, which creates the configured windows, runs
 * setup inside the loop and then tears down in a fixed order. Work from other threads goes through
 * m_ui: a query when an answer is needed, a post when not. The widget maps belong to the UI
 * thread, and m_mutex guards the handle and tray lists. A page's call enters at handle_invoke and
 * is answered through a PageResponder.
 */
#include "shell/qt/shell_app.h"

#include "common/log.h"
#include "shell/display.h"
#include "shell/qt/commands.h"
#include "shell/qt/desktop.h"
#include "shell/qt/scheme.h"
#include "shell/qt/shell_window.h"
#include "shell/qt/tray.h"
#include "shell/qt/x11.h"
#include "shell/updater/plugin.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QProcess>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScriptCollection>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>

namespace belvarro::shell::qt {

namespace {

QIcon icon_of(const Image& image) {
    // QImage would read past the end of a shorter buffer, so that gives an empty icon: 32 by 32
    // pixels need 4096 bytes. The cast makes the whole product a size_t.
    if (image.rgba.size() < size_t(image.width) * image.height * 4 || image.width == 0) return {};
    QImage img(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height),
               static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888);
    // The QImage above only borrows the caller's pixels; copy() gives the icon pixels of its own.
    return QIcon(QPixmap::fromImage(img.copy()));
}

// Responds on the UI thread to the page that made the call; a reply after the window has gone
// is dropped. Exactly one reply goes out.
class PageResponder final : public Responder {
public:
    // Holds the window's id and a weak pointer, so a handler that keeps a responder for long keeps
    // neither the window nor the app alive.
    PageResponder(std::weak_ptr<ShellApp> app, uint64_t window, QString id)
        : m_app(std::move(app)), m_window(window), m_id(std::move(id)) {}
    // A handler that lets go of its last reference without answering still settles the call: the
    // page gets a failure instead of waiting for ever.
    ~PageResponder() override {
        if (!m_done.exchange(true)) send(false, nlohmann::ordered_json("no reply"));
    }
    void resolve(nlohmann::ordered_json value) override {
        // exchange returns the old value, so when two threads answer at once only the one that saw
        // false sends.
        if (!m_done.exchange(true)) send(true, std::move(value));
    }
    void reject(std::string error) override {
        if (!m_done.exchange(true)) send(false, nlohmann::ordered_json(std::move(error)));
    }

private:
    // The text keeps the value's member order; the page parses it in that order.
    void send(bool ok, nlohmann::ordered_json value) {
        auto app = m_app.lock();
        if (!app) return;
        // With the replace handler, invalid UTF-8 becomes a replacement character instead of an
        // exception, which must not leave send when the destructor calls it.
        QString payload = QString::fromStdString(
            value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        // Captures copies and never this, because the responder may be destroyed before a posted
        // call runs. The window is looked up on delivery, by id, since the widget map may be read
        // on the UI thread only.
        auto deliver = [weak = m_app, window = m_window, id = m_id, ok, payload] {
            auto a = weak.lock();
            if (!a) return;
            if (ShellWindow* w = a->find_widget(window)) Q_EMIT w->bridge().reply(id, ok, payload);
        };
        if (app->ui().on_ui_thread()) deliver();
        else (void)app->ui().post(std::move(deliver));
    }

    std::weak_ptr<ShellApp> m_app;
    uint64_t m_window;
    QString m_id;
    std::atomic<bool> m_done{false};
};

// Compares whole path parts, so "a/../b" is caught while a file named "a..b" passes.
bool has_parent_reference(const std::filesystem::path& p) {
    for (const auto& part : p)
        if (part == "..") return true;
    return false;
}

}  // namespace

ShellApp::ShellApp(Context context, Hooks hooks, Plugins plugins, std::string resource_dir)
    : m_context(std::move(context)),
      m_hooks(std::move(hooks)),
      m_plugins(plugins),
      m_resource_dir(std::move(resource_dir)),
      m_ui(std::make_unique<UiThread>()) {}

ShellApp::~ShellApp() = default;

// --- AppHandle -------------------------------------------------------------------------------

WindowPtr ShellApp::get_window(const std::string& label) const {
    // Spares have no entry in m_windows until they are taken, so the label of a spare finds
    // nothing here.
    std::lock_guard lock(m_mutex);
    for (const auto& e : m_windows)
        if (e.label == label) return e.handle;
    return nullptr;
}

std::vector<WindowPtr> ShellApp::windows() const {
    std::lock_guard lock(m_mutex);
    std::vector<WindowPtr> out;
    for (const auto& e : m_windows) out.push_back(e.handle);
    return out;
}

Result<WindowPtr> ShellApp::build_window(const WindowOptions& options) {
    // Capturing by reference works because query waits for the result, so options outlives the
    // call.
    return m_ui->query<WindowPtr>([&]() -> Result<WindowPtr> {
        auto w = create_window(options);
        if (!w) return w.error();
        return get_window(options.label);
    });
}

Status ShellApp::prepare_window(const std::string& kind, const WindowOptions& options) {
    auto built = m_ui->query<bool>([&]() -> Result<bool> {
        WindowOptions hidden = options;
        // A spare is built hidden whatever the caller asked for, and only its id is kept under its
        // kind.
        hidden.visible = false;
        auto w = create_window(hidden, true);
        if (!w) return w.error();
        m_prepared[kind].push_back((*w)->id());
        return true;
    });
    if (!built) return built.error();
    return {};
}

Result<WindowPtr> ShellApp::take_prepared_window(const std::string& kind, const WindowOptions& options) {
    return m_ui->query<WindowPtr>([&]() -> Result<WindowPtr> {
        auto spares = m_prepared.find(kind);
        if (spares == m_prepared.end() || spares->second.empty())
            return Error("no spare `" + kind + "` window");
        // The label and the URL are checked before a spare is chosen, so a bad request leaves the
        // stock as it was.
        if (find_widget(options.label))
            return Error("a window with the label `" + options.label + "` already exists");
        const QUrl url = resolve_url(options.url);
        if (!url.isValid()) return Error("invalid window URL `" + options.url + "`");

        // A loaded page shows the content at once; one still loading only when it is up.
        auto& ids = spares->second;
        // The ids run oldest first, so the oldest spare with a loaded page wins. With 4, 7 and 9
        // in stock and only 7 ready, 7 is taken; with none ready, 4 is.
        auto chosen = std::find_if(ids.begin(), ids.end(), [this](uint64_t id) {
            const ShellWindow* w = find_widget(id);
            return w && w->page_ready();
        });
        if (chosen == ids.end()) chosen = ids.begin();
        // The widget is looked up before the erase, which invalidates the iterator. The id leaves
        // the stock before adopt is tried, so a spare that cannot be adopted is not offered again.
        ShellWindow* widget = find_widget(*chosen);
        ids.erase(chosen);
        if (!widget) return Error("the spare `" + kind + "` window has gone");
        if (!widget->adopt(options.label, options.title, url))
            return Error("the spare `" + kind + "` window is on another origin than `" + options.url + "`");
        // From here on get_window and windows() know the window, under its new label and not the
        // one it was prepared with.
        std::lock_guard lock(m_mutex);
        auto handle = std::make_shared<QtWindow>(weak_from_this(), widget->id(), options.label);
        m_windows.push_back({widget->id(), options.label, handle});
        return WindowPtr(handle);
    });
}

std::size_t ShellApp::prepared_window_count(const std::string& kind) const {
    auto count = m_ui->query<std::size_t>([&]() -> Result<std::size_t> {
        auto spares = m_prepared.find(kind);
        return spares == m_prepared.end() ? 0 : spares->second.size();
    });
    // A query that fails counts as no spares, so the caller builds a window the ordinary way or
    // does without.
    return count ? *count : 0;
}

bool ShellApp::composited() const {
    auto answer = m_ui->query<bool>([]() -> Result<bool> {
        // Wayland compositors always composite, and so does Windows' desktop window manager.
        if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
        return x11::compositor_running();
    });
    // Without an answer from the UI thread the desktop is taken to be composited.
    return answer ? *answer : true;
}

std::shared_ptr<TrayIcon> ShellApp::tray_by_id(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_trays.find(id);
    return it == m_trays.end() ? nullptr : it->second;
}

Result<std::optional<Monitor>> ShellApp::primary_monitor() const {
    return m_ui->query<std::optional<Monitor>>([]() -> Result<std::optional<Monitor>> {
        const QScreen* s = QGuiApplication::primaryScreen();
        // Having no screen is a success with an empty value; an error means the query itself
        // failed.
        if (!s) return std::optional<Monitor>{};
        return std::optional<Monitor>(desktop::monitor_of(*s));
    });
}

Result<std::vector<Monitor>> ShellApp::available_monitors() const {
    return m_ui->query<std::vector<Monitor>>([]() -> Result<std::vector<Monitor>> {
        std::vector<Monitor> out;
        const QScreen* primary = QGuiApplication::primaryScreen();
        // The primary screen goes first and is skipped in the loop below, so it is not listed
        // twice.
        if (primary) out.push_back(desktop::monitor_of(*primary));
        for (const QScreen* s : QGuiApplication::screens())
            if (s && s != primary) out.push_back(desktop::monitor_of(*s));
        return out;
    });
}

Status ShellApp::emit(const std::string& event, const nlohmann::json& payload) {
    // The event and payload are copied into the call, so the caller need not keep them. The null
    // label means every widget.
    return m_ui->post([weak = weak_from_this(), event, payload] {
        if (auto a = weak.lock()) a->deliver_event(event, payload, nullptr);
    });
}

Status ShellApp::emit_to(const std::string& label, const std::string& event,
                         const nlohmann::json& payload) {
    return m_ui->post([weak = weak_from_this(), label, event, payload] {
        // The address is that of the lambda's own copy of the label, which lives as long as the
        // call runs.
        if (auto a = weak.lock()) a->deliver_event(event, payload, &label);
    });
}

Status ShellApp::emit_kept(const std::string& event, const nlohmann::json& payload,
                           std::chrono::steady_clock::time_point expires, std::function<void()> dropped) {
    // The lambda is mutable so that the event, with its dropped callback, can be moved on instead
    // of copied.
    return m_ui->post([weak = weak_from_this(), kept = KeptEvent{event, payload, expires, std::move(dropped)}]() mutable {
        if (auto a = weak.lock()) a->deliver_kept(std::move(kept));
    });
}

Result<std::string> ShellApp::resolve_resource(const std::string& relative) const {
    std::filesystem::path rel(relative);
    // Any ".." part is refused, even one that would stay inside, as in "a/../b". has_root_name
    // also catches Windows paths such as "C:file", which is not absolute but would replace the
    // folder when joined.
    if (relative.empty() || rel.is_absolute() || rel.has_root_name() || has_parent_reference(rel))
        return Error("resource path `" + relative + "` must stay inside the resource folder");
    // Works on the text alone and does not touch the disk, so the file need not exist.
    return (std::filesystem::path(m_resource_dir) / rel).lexically_normal().string();
}

void ShellApp::exit(int code) {
    (void)m_ui->post([weak = weak_from_this(), code] {
        auto a = weak.lock();
        if (!a) return;
        // Set before the loop ends, so that a last window closing meanwhile does not call exit
        // again with 0 in place of this code.
        a->m_exit_requested = true;
        QCoreApplication::exit(code);
    });
}

// --- windows ---------------------------------------------------------------------------------

ShellWindow* ShellApp::find_widget(uint64_t id) const {
    // The map holds QPointers, so an id whose widget was deleted gives null just like an unknown
    // id.
    auto it = m_widgets.find(id);
    return it == m_widgets.end() ? nullptr : it->second.data();
}

// Searches the spares too, so a new window cannot take the label a spare still bears.
ShellWindow* ShellApp::find_widget(const std::string& label) const {
    for (const auto& [id, w] : m_widgets)
        if (w && w->label() == label) return w.data();
    return nullptr;
}

std::vector<ShellWindow*> ShellApp::widgets() const {
    std::vector<ShellWindow*> out;
    for (const auto& [id, w] : m_widgets)
        if (w && !w->prepared()) out.push_back(w.data());
    return out;
}

std::vector<ShellWindow*> ShellApp::all_widgets() const {
    std::vector<ShellWindow*> out;
    for (const auto& [id, w] : m_widgets)
        if (w) out.push_back(w.data());
    return out;
}

QUrl ShellApp::resolve_url(const std::string& url) const {
    const QString text = QString::fromStdString(url);
    const QUrl parsed(text);
    if (parsed.isValid() && !parsed.scheme().isEmpty()) return parsed;
    QString path = text;
    if (path == "index.html" || path == "/index.html") path = "/";
    if (!path.startsWith('/')) path.prepend('/');
    return QUrl(QStringLiteral("%1://%2%3").arg(k_scheme, k_host, path));
}

bool ShellApp::is_own_page(const QUrl& url) const {
    if (url.scheme() == QLatin1String(k_scheme)) return url.host() == QLatin1String(k_host);
    if (url.isLocalFile()) {
        const QString file = QDir::cleanPath(url.toLocalFile());
        const QString root = QDir::cleanPath(QString::fromStdString(m_resource_dir));
        // cleanPath has folded any ".." before the comparison, and the added slash keeps a sibling
        // out: with the root /opt/app, /opt/app/a.html matches but /opt/app-data/a.html does not.
        return !root.isEmpty() && file.startsWith(root + '/');
    }
    return false;
}

Result<ShellWindow*> ShellApp::create_window(const WindowOptions& options, bool prepared) {
    if (options.label.empty()) return Error("a window needs a label");
    if (find_widget(options.label))
        return Error("a window with the label `" + options.label + "` already exists");
    const QUrl url = resolve_url(options.url);
    if (!url.isValid()) return Error("invalid window URL `" + options.url + "`");

    // Ids count up and are not reused, so a late reply to a closed window finds nothing instead of
    // reaching a newer one.
    const uint64_t id = m_next_window_id++;
    auto* widget = new ShellWindow(*this, id, options, url, prepared);
    widget->setWindowIcon(icon_of(m_context.default_window_icon));
    m_widgets[id] = widget;
    // A window built hidden gets its native window now, while nothing waits for it: made at the
    // first show, it would hold that show (a toast, the main window) for tens of milliseconds.
    if (!options.visible) (void)widget->winId();
    // A spare stops here: it gets no handle and is not shown. take_prepared_window lists it later.
    if (prepared) return widget;
    {
        // The block ends the lock before show_window, so that whatever runs from there can call
        // get_window, which takes the same non-recursive mutex.
        std::lock_guard lock(m_mutex);
        m_windows.push_back({id, options.label, std::make_shared<QtWindow>(weak_from_this(), id, options.label)});
    }
    if (options.visible) widget->show_window(options.focused);
    return widget;
}

void ShellApp::window_event(const std::string& label, const WindowEvent& event) {
    if (!m_setup_done) {
        // run() replays these in order once setup has succeeded. Events raised during teardown,
        // when the flag is false again, also end up here and reach no hook.
        m_early_events.emplace_back(label, event);
        return;
    }
    if (m_hooks.window_event) m_hooks.window_event(*this, label, event);
}

void ShellApp::window_closed(uint64_t id) {
    auto it = m_widgets.find(id);
    if (it == m_widgets.end()) return;
    ShellWindow* widget = it->second.data();
    // The label and the spare flag are read now because they are needed after the widget is
    // deleted.
    const std::string label = widget ? widget->label() : std::string();
    const bool was_prepared = widget && widget->prepared();
    // Removed from the map first, so the count of open windows below no longer includes it and a
    // second call for this id returns early.
    m_widgets.erase(it);
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_windows, [id](const Entry& e) { return e.id == id; });
    }
    // A spare that closes leaves its stock too, so it is not handed out later.
    for (auto& [kind, ids] : m_prepared) std::erase(ids, id);
    // Pages share a renderer, and the engine hands a closed page's injected scripts to the next
    // page that renderer makes unless they are taken out first: that page would run this one's
    // bridge and take its label.
    if (widget) widget->view().page()->scripts().clear();
    delete widget;
    if (!was_prepared) window_event(label, event_of(WindowEvent::Kind::Destroyed));
    // Counts listed windows, hidden ones included, but no spares: spares alone do not keep the
    // program running. Until setup is done the loop is left alone, and run() makes this check
    // itself afterwards.
    if (widgets().empty() && m_setup_done && !m_exit_requested) {
        log::debug(k_target, "The last window has closed");
        QCoreApplication::exit(0);
    }
}

void ShellApp::deliver_event(const std::string& event, const nlohmann::json& payload,
                             const std::string* only_label) {
    for (ShellWindow* w : all_widgets())
        if (!only_label || w->label() == *only_label) w->deliver(event, payload);
}

void ShellApp::deliver_kept(KeptEvent kept) {
    // Expired events go first, so a dead one of the same name does not make this one wait.
    drop_expired_events();
    // An event that arrives too late is not offered to the pages at all; its sender is told at
    // once.
    if (kept.expires <= std::chrono::steady_clock::now()) {
        if (kept.dropped) kept.dropped();
        return;
    }
    // A listener takes the kept ones of its event the moment it is added, so while some are kept
    // no page listens to this one either: it waits behind them.
    const bool waiting = std::any_of(m_kept_events.begin(), m_kept_events.end(),
                                     [&](const KeptEvent& k) { return k.event == kept.event; });
    bool heard = false;
    if (!waiting) {
        // deliver stands before the "or", so it runs for every widget even after one has heard the
        // event.
        for (ShellWindow* w : all_widgets()) heard = w->deliver(kept.event, kept.payload) || heard;
    }
    if (heard) return;
    // Taken before kept is moved into the list.
    const auto left = kept.expires - std::chrono::steady_clock::now();
    log::debug(k_target, "Keeping {} until a page listens to it", kept.event);
    m_kept_events.push_back(std::move(kept));
    // Rounded up, so that rounding does not put the timer before the expiry: 1.2 ms left gives 2.
    // Below, the value is capped at a day, 86,400,000 ms, which fits the int that singleShot
    // takes.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    QTimer::singleShot(static_cast<int>(std::clamp<long long>(ms, 0, 24LL * 3600 * 1000)), m_ui->context(),
                       [weak = weak_from_this()] {
                           if (auto a = weak.lock()) a->drop_expired_events();
                       });
}

void ShellApp::drop_expired_events() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<KeptEvent> expired;
    // The expired events are moved out before any callback runs, so a callback that changes
    // m_kept_events does not disturb this walk. An event expiring exactly now counts as expired,
    // as in deliver_kept.
    std::erase_if(m_kept_events, [&](KeptEvent& k) {
        if (k.expires > now) return false;
        expired.push_back(std::move(k));
        return true;
    });
    for (auto& k : expired)
        if (k.dropped) k.dropped();
}

// Hands over every kept event of this name, oldest first, and only to the window that began to
// listen. They leave the list before delivery, so a second listener does not get them again, and
// their dropped callbacks are not run.
void ShellApp::listener_added(ShellWindow& window, const std::string& event) {
    drop_expired_events();
    std::vector<KeptEvent> due;
    std::erase_if(m_kept_events, [&](KeptEvent& k) {
        if (k.event != event) return false;
        due.push_back(std::move(k));
        return true;
    });
    for (const auto& k : due) {
        log::debug(k_target, "Delivered kept {} to '{}'", k.event, window.label());
        window.deliver(k.event, k.payload);
    }
}

// --- page calls ------------------------------------------------------------------------------

void ShellApp::handle_invoke(ShellWindow& from, const QString& id, const QString& key_text,
                             const QString& args_text) {
    // Made before any check, so each early return below can answer the page.
    auto responder = std::make_shared<PageResponder>(weak_from_this(), from.id(), id);
    const std::string key = key_text.toStdString();

    // Read anew for each call, since the view may have moved to another page since the last one.
    const QUrl page_url = from.view().page()->url();
    if (!is_own_page(page_url)) {
        log::warn(k_target, "Refused {} from a page outside the program: {}", key,
                  page_url.toString().toStdString());
        responder->reject("Calls are answered only for the program's own pages");
        return;
    }

    // Parses without exceptions. Malformed text and null both count as no arguments, while valid
    // JSON of another kind, such as [1], is refused.
    nlohmann::json args = nlohmann::json::parse(args_text.toStdString(), nullptr, false);
    if (args.is_discarded() || args.is_null()) args = nlohmann::json::object();
    if (!args.is_object()) {
        responder->reject("The arguments of " + key + " must be an object");
        return;
    }

    // Nothing a page sends may take the UI thread down: a thrown error becomes the call's reply.
    try {
        // The shell's own commands are checked against the access list for the window's label.
        // Other keys go to the program's hook without that check.
        if (acl::is_shell_command(key)) {
            acl::Caller caller{from.label(), from.label(), acl::ExecutionContext::Local};
            if (Status allowed = acl::check(m_context.acl, key, caller); !allowed) {
                responder->reject(allowed.error().message());
                return;
            }
            run_shell_command(*this, from, key, args, responder);
            return;
        }
        if (!m_hooks.invoke) {
            responder->reject("Command " + key + " not found");
            return;
        }
        // The hook may keep the shared responder and answer later, from another thread too.
        m_hooks.invoke(*this, Invocation{from.label(), key, std::move(args), responder});
    } catch (const std::exception& e) {
        log::error(k_target, "Command {} failed: {}", key, e.what());
        // Does nothing if the command had already answered before it threw.
        responder->reject("Command " + key + " failed: " + e.what());
    }
}

Result<updater::Updater> ShellApp::updater() const {
    if (!m_plugins.updater) return Error("the updater plug-in is not registered");
    return updater::updater_from_context(m_context);
}

Status ShellApp::restart(const std::string& program) {
    // The restart fields are set on the UI thread, where run() reads them after the loop.
    return m_ui->post([weak = weak_from_this(), program = QString::fromStdString(program)] {
        auto a = weak.lock();
        if (!a) return;
        a->m_restart = true;
        a->m_restart_program = program;
        a->m_exit_requested = true;
        QCoreApplication::exit(0);
    });
}

void ShellApp::restart(std::shared_ptr<Responder> unanswered) {
    m_restart = true;
    // Keeping the responder stops its destructor from sending "no reply" to the page while the
    // program is closing. m_restart_program stays empty here, so run() starts this executable
    // again.
    m_restart_call = std::move(unanswered);
    exit(0);
}

// --- run -------------------------------------------------------------------------------------

Result<int> ShellApp::run() {
    // A profile with a name stores its data on disk, which persistent cookies need. Both scheme
    // handlers are its children and are deleted with it.
    m_profile = new QWebEngineProfile(QString::fromStdString(m_context.config.identifier));
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    m_scheme_handler = new SchemeHandler(m_context.assets, m_profile);
    m_profile->installUrlSchemeHandler(k_scheme, m_scheme_handler);
    if (m_hooks.local_images) {
        m_local_images = new LocalImageHandler(m_hooks.local_images, m_profile);
        m_profile->installUrlSchemeHandler(QByteArray(k_asset_scheme.data()), m_local_images);
    }

    QApplication::setWindowIcon(icon_of(m_context.default_window_icon));

    std::optional<Error> failure;
    for (const auto& wc : m_context.config.windows) {
        if (!wc.create) continue;
        if (auto w = create_window(wc.options); !w) {
            // The first window that fails ends the start: no tray is made and the loop is not
            // entered, but the teardown below still runs before the error is returned.
            failure = w.error().with_prefix("failed to create window `" + wc.options.label + "`: ");
            break;
        }
    }
    if (!failure && m_context.config.tray) {
        const TrayConfig& tc = *m_context.config.tray;
        auto tray = std::make_shared<QtTray>(weak_from_this(), tc.id);
        tray->create(icon_of(m_context.tray_icon), tc.show_menu_on_left_click, tc.tooltip);
        std::lock_guard lock(m_mutex);
        m_trays[tc.id] = tray;
    }

    int code = 0;
    if (!failure) {
        // Setup runs once the loop is up, before any queued window or tray work.
        QTimer::singleShot(0, m_ui->context(), [this, &failure] {
            Status s = m_hooks.setup ? m_hooks.setup(*this) : Status{};
            if (!s) {
                failure = s.error();
                // This code only ends the loop; run() returns the failure in its place.
                QCoreApplication::exit(101);
                return;
            }
            m_setup_done = true;
            // Moved out before the replay, and with the flag already set, so events raised by the
            // hook itself go straight to it instead of growing the list being walked.
            auto early = std::move(m_early_events);
            for (const auto& [label, event] : early)
                if (m_hooks.window_event) m_hooks.window_event(*this, label, event);
            // Covers windows that closed during setup, when window_closed does not end the loop,
            // and a start without any listed window.
            if (widgets().empty()) QCoreApplication::exit(0);
        });
        code = QApplication::exec();
    }

    // Teardown: no more requests, pages before the profile, the profile before the app.
    m_ui->stop();
    m_setup_done = false;  // closing now raises no program events
    for (auto& [id, w] : m_widgets) delete w.data();
    m_widgets.clear();
    m_prepared.clear();
    {
        std::lock_guard lock(m_mutex);
        m_windows.clear();
        for (auto& [id, tray] : m_trays) tray->destroy();
    }
    delete m_profile;
    m_profile = nullptr;
    m_ui->shutdown();  // drops queued calls, which releases any waiting query

    if (m_restart) {
        QStringList arguments = QCoreApplication::arguments();
        // The first argument is the program's own path, which startDetached takes separately.
        if (!arguments.isEmpty()) arguments.removeFirst();
        const QString program =
            m_restart_program.isEmpty() ? QCoreApplication::applicationFilePath() : m_restart_program;
        log::info(k_target, "Restarting {}", program.toStdString());
        if (!QProcess::startDetached(program, arguments))
            log::error(k_target, "Failed to restart: {} could not be started", program.toStdString());
    }

    if (failure) return *failure;
    return code;
}

}  // namespace belvarro::shell::qt

// --- Builder ---------------------------------------------------------------------------------

namespace belvarro::shell {

using qt::Hooks;
using qt::Plugins;
using qt::SchemeHandler;
using qt::ShellApp;

namespace {

// Every page is the program's own, from one origin, so they share one renderer process: a spare
// toast window then costs a page, not a process of its own (its memory, its idle wake-ups).
// Names under .invalid never resolve (RFC 6761), so the pages get the failed lookup's error for
// them at once, without a query to the network (the default account service is such a name).
// Flags the user has set are kept, after these; a restarted program inherits the variable and
// does not add them twice. The rule is quoted: the variable is split at blanks outside quotes.
void add_chromium_flags() {
    static constexpr const char* k_flags[] = {
        "--process-per-site",
        "--host-resolver-rules=\"MAP *.invalid ~NOTFOUND\"",
    };
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // Each missing flag is put in front, so walking backwards leaves them in the listed order. If
    // the user set "--x", the result is the two flags as listed, then "--x".
    for (auto it = std::rbegin(k_flags); it != std::rend(k_flags); ++it) {
        if (flags.contains(*it)) continue;
        flags = flags.isEmpty() ? QByteArray(*it) : *it + (" " + flags);
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

// The OpenGL renderer's name, from the context every web view shares; empty when there is none.
QByteArray gl_renderer() {
    // Exists only once QApplication has been created with AA_ShareOpenGLContexts set.
    QOpenGLContext* shared = QOpenGLContext::globalShareContext();
    if (!shared || !shared->isValid()) return {};
    // A context can be made current only on a surface, and no window exists yet.
    QOffscreenSurface surface;
    surface.setFormat(shared->format());
    surface.create();
    if (!shared->makeCurrent(&surface)) return {};
    const auto* name = reinterpret_cast<const char*>(shared->functions()->glGetString(GL_RENDERER));
    // The driver owns the string, so it is copied while the context is still current.
    QByteArray renderer(name ? name : "");
    shared->doneCurrent();
    return renderer;
}

// Every web view is drawn through Qt Quick. On a machine without a GPU its OpenGL path runs on a
// software rasteriser that emulates GL for every frame of every window, and Chromium composites
// through it as well; Qt Quick's own software renderer draws the same pages, and Chromium then
// composites in software, for a fraction of the CPU (start-up and every toast). A choice made
// through the environment is kept. Must run before the first window.
void use_software_renderer_without_gpu() {
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) return;
    const QByteArray renderer = gl_renderer().toLower();
    // No usable OpenGL gives an empty name and counts as software too. The name was lower-cased,
    // so the spelling of the driver does not matter.
    const bool software = renderer.isEmpty() || renderer.contains("llvmpipe") || renderer.contains("softpipe") ||
                          renderer.contains("swiftshader") || renderer.contains("software");
    if (!software) return;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    log::debug(qt::k_target, "No GPU ({}): web views are drawn by the software renderer",
               renderer.isEmpty() ? std::string("no OpenGL") : renderer.toStdString());
}

}  // namespace

// Holds what must outlive run(): argv points into the strings of args.
struct Builder::State {
    Context context;
    Hooks hooks;
    Plugins plugins;
    std::shared_ptr<ShellApp> app;  // kept so handles stay valid after run() returns
    int argc = 0;
    std::vector<std::string> args;
    std::vector<char*> argv;
};

Builder::Builder(Context context) : m_state(std::make_unique<State>()) {
    m_state->context = std::move(context);
}
Builder::~Builder() = default;
// Moving leaves the source without a state, so a moved-from Builder must not be used until it is
// assigned again.
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// The plug-in calls only record a flag. The log is started by run(), and ShellApp::updater refuses
// while its flag is unset.
Builder& Builder::plugin_log() {
    m_state->plugins.log = true;
    return *this;
}
Builder& Builder::plugin_dialog() {
    m_state->plugins.dialog = true;
    return *this;
}
Builder& Builder::plugin_process() {
    m_state->plugins.process = true;
    return *this;
}
Builder& Builder::plugin_updater() {
    m_state->plugins.updater = true;
    return *this;
}
// Hooks are stored until run() moves them into the ShellApp, so setting one later has no effect,
// and setting one twice keeps the last.
Builder& Builder::setup(SetupHook hook) {
    m_state->hooks.setup = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    m_state->hooks.invoke = std::move(handler);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
    m_state->hooks.window_event = std::move(hook);
    return *this;
}
// Without a gate, no handler is installed for the asset scheme.
Builder& Builder::local_images(LocalImageGate gate) {
    m_state->hooks.local_images = std::move(gate);
    return *this;
}

Result<int> Builder::run(int argc, char** argv) {
    State& s = *m_state;
    // A second run is refused because the first has moved the context and hooks away.
    if (s.app) return Error("the application has already run");
    // Qt aborts the process when it cannot open a display, so this is tested first and returned as
    // an error.
    if (auto missing = display_missing()) return Error(*missing);

    // QApplication keeps references to argc and argv for its whole life.
    s.args.assign(argv, argv + argc);
    // The pointers are taken only after args is complete, because a growing vector would move its
    // strings. The null added next ends the list, as in main's own argv.
    for (auto& a : s.args) s.argv.push_back(a.data());
    s.argv.push_back(nullptr);
    s.argc = argc;

    // These three steps must come before QApplication: the scheme and the attribute have no proper
    // effect later, and the engine reads its flags from the environment when it starts.
    SchemeHandler::register_scheme();
    add_chromium_flags();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication qapp(s.argc, s.argv.data());
    QApplication::setQuitOnLastWindowClosed(false);  // the shell decides, counting hidden windows
    QCoreApplication::setApplicationName(QString::fromStdString(s.context.config.product_name));
    QCoreApplication::setApplicationVersion(QString::fromStdString(s.context.config.version));

    if (s.plugins.log) qt::start_log_plugin(s.context);
    // Needs the shared context that QApplication has just made, and must precede the windows
    // created in ShellApp::run.
    use_software_renderer_without_gpu();

    // Must be owned by a shared_ptr, since queued calls and handles use weak_from_this. The
    // context is moved away here, so the log plug-in had to be started before. ShellApp::run
    // deletes pages and profile while qapp still exists.
    s.app = std::make_shared<ShellApp>(std::move(s.context), std::move(s.hooks), s.plugins,
                                       QCoreApplication::applicationDirPath().toStdString());
    return s.app->run();
}

}  // namespace belvarro::shell
