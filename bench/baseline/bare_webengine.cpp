// The bare Qt WebEngine program Belvarro is measured against: the same built pages (ui/dist),
// served from memory over a custom scheme, in a main window; on an MQTT press on --topic, a toast
// page at the bottom right of the screen, either in a new window per press (--toast new) or in a
// hidden window loaded in advance and re-filled after use (--toast premade). Toasts close after
// four seconds. Nothing else: no splash, no tray, no settings, no sound.
//
//   bare_webengine --dist DIR [--page PATH] [--port P --topic T --toast new|premade]
//
// --page is the main window's page ("/" by default).
//
// The pages expect a native bridge; stub_bridge.js stands in (a fresh install's answers).

#include <mosquitto.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonValue>
#include <QList>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QUrlQuery>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

constexpr const char* k_scheme = "bare";
constexpr int k_toast_width = 400;
constexpr int k_toast_height = 100;
constexpr int k_toast_margin = 20;
constexpr int k_taskbar = 40;
constexpr int k_toast_life_ms = 4000;

// Files of the built front end, read once; a path that names no file gets index.html, as a
// single-page app expects.
class DistHandler : public QWebEngineUrlSchemeHandler {
public:
    explicit DistHandler(const QString& dist, QObject* parent) : QWebEngineUrlSchemeHandler(parent) {
        QDir root(dist);
        const auto add = [&](const QString& relative) {
            QFile file(root.filePath(relative));
            if (file.open(QIODevice::ReadOnly)) m_files.insert("/" + relative, file.readAll());
        };
        std::function<void(const QString&)> walk = [&](const QString& sub) {
            const QDir dir(root.filePath(sub));
            for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
                const QString relative = sub.isEmpty() ? info.fileName() : sub + "/" + info.fileName();
                if (info.isDir())
                    walk(relative);
                else
                    add(relative);
            }
        };
        walk({});
    }

    bool has_index() const { return m_files.contains("/index.html"); }

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        QString path = job->requestUrl().path();
        if (!m_files.contains(path)) path = "/index.html";
        auto* buffer = new QBuffer(job);
        buffer->setData(m_files.value(path));
        buffer->open(QIODevice::ReadOnly);
        job->reply(mime(path), buffer);
    }

private:
    static QByteArray mime(const QString& path) {
        static const QHash<QString, QByteArray> types{
            {"html", "text/html"},  {"js", "text/javascript"}, {"css", "text/css"},
            {"svg", "image/svg+xml"}, {"png", "image/png"},     {"json", "application/json"},
            {"ico", "image/x-icon"}, {"woff2", "font/woff2"},   {"wav", "audio/wav"},
        };
        return types.value(QFileInfo(path).suffix().toLower(), "application/octet-stream");
    }

    QHash<QString, QByteArray> m_files;
};

QUrl page_url(const QString& path) { return QUrl(QStringLiteral("%1://localhost%2").arg(k_scheme, path)); }

QUrl toast_url(const QString& title) {
    QUrl url = page_url("/toast");
    QUrlQuery query;
    query.addQueryItem("title", title);
    query.addQueryItem("message", "Press");
    query.addQueryItem("image", "icons/128x128.png");
    url.setQuery(query);
    return url;
}

// The stub bridge's source, from stub_bridge.js next to the sources (its path compiled in).
QString stub_bridge_source() {
    static const QString source = [] {
        QFile file(QStringLiteral(BENCH_STUB_BRIDGE));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }();
    return source;
}

void add_stub_bridge(QWebEngineView* view, const QString& label) {
    QWebEngineScript script;
    script.setName("bridge");
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setSourceCode(QString(stub_bridge_source()).replace("@LABEL@", label));  // labels are plain words
    view->page()->scripts().insert(script);
}

class Toasts : public QObject {
public:
    explicit Toasts(bool premade) : m_premade(premade) {
        if (m_premade) refill();
    }

    void press(const QString& title) {
        QWebEngineView* view = nullptr;
        if (m_premade && m_ready) {
            view = m_ready;
            m_ready = nullptr;
            const QString literal =
                QString::fromUtf8(QJsonDocument::fromVariant(QVariantList{title}).toJson(QJsonDocument::Compact));
            view->page()->runJavaScript(QStringLiteral(
                "(() => { const t = document.querySelector('[data-testid=\"toast-title\"]'); if (t) t.textContent = %1[0]; })()")
                                            .arg(literal));
            place_and_show(view);
            // Re-filled once this toast is on screen, so the new page does not compete with it.
            QTimer::singleShot(500, this, [this] { refill(); });
        } else {
            view = make_window();
            view->load(toast_url(title));
            QObject::connect(view, &QWebEngineView::loadFinished, view, [this, view] { place_and_show(view); });
        }
    }

private:
    QWebEngineView* make_window() {
        auto* view = new QWebEngineView;
        view->setWindowTitle("Notification");
        view->setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
        view->setAttribute(Qt::WA_TranslucentBackground);
        view->setAttribute(Qt::WA_ShowWithoutActivating);
        view->page()->setBackgroundColor(Qt::transparent);
        view->resize(k_toast_width, k_toast_height);
        add_stub_bridge(view, QStringLiteral("toast_%1").arg(m_next++));
        return view;
    }

    void refill() {
        if (m_ready) return;
        m_ready = make_window();
        m_ready->load(toast_url({}));
    }

    void place_and_show(QWebEngineView* view) {
        m_open.removeAll(nullptr);
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const int slot = static_cast<int>(m_open.size());
        view->move(screen.right() + 1 - k_toast_width - k_toast_margin,
                   screen.bottom() + 1 - k_taskbar - k_toast_margin - (slot + 1) * (k_toast_height + 10));
        view->show();
        m_open.append(view);
        QTimer::singleShot(k_toast_life_ms, view, [view] { view->deleteLater(); });
    }

    bool m_premade;
    QWebEngineView* m_ready = nullptr;
    QList<QPointer<QWebEngineView>> m_open;
    int m_next = 0;
};

struct Link {
    Toasts* toasts;
    std::string topic;
};

void on_connect(mosquitto* mosq, void* data, int rc) {
    if (rc == 0) mosquitto_subscribe(mosq, nullptr, static_cast<Link*>(data)->topic.c_str(), 0);
}

void on_message(mosquitto*, void* data, const mosquitto_message* message) {
    auto* link = static_cast<Link*>(data);
    const QString title = QString::fromUtf8(static_cast<const char*>(message->payload), message->payloadlen);
    QMetaObject::invokeMethod(qApp, [link, title] { link->toasts->press(title); }, Qt::QueuedConnection);
}

QString argument(const QStringList& args, const QString& name, const QString& fallback = {}) {
    const auto at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    QWebEngineUrlScheme scheme(k_scheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const QStringList args = app.arguments();
    const QString dist = argument(args, "--dist");
    auto* handler = new DistHandler(dist, &app);
    if (!handler->has_index()) {
        std::fprintf(stderr, "bare_webengine: no index.html in --dist '%s'\n", qPrintable(dist));
        return 2;
    }
    QWebEngineProfile::defaultProfile()->installUrlSchemeHandler(k_scheme, handler);

    QWebEngineView main;
    main.setWindowTitle("Belvarro");  // the program's main window title, so the bench finds both alike
    add_stub_bridge(&main, "main");
    main.resize(900, 700);
    main.move(100, 100);
    main.load(page_url(argument(args, "--page", "/")));
    main.show();

    const QString topic = argument(args, "--topic");
    Toasts toasts(argument(args, "--toast", "new") == "premade");
    Link link{&toasts, topic.toStdString()};
    mosquitto* mosq = nullptr;
    if (!topic.isEmpty()) {
        mosquitto_lib_init();
        mosq = mosquitto_new(nullptr, true, &link);
        mosquitto_connect_callback_set(mosq, on_connect);
        mosquitto_message_callback_set(mosq, on_message);
        if (mosquitto_connect(mosq, "127.0.0.1", argument(args, "--port", "1883").toInt(), 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "bare_webengine: cannot reach the broker\n");
            return 1;
        }
    }
    const int code = app.exec();
    if (mosq) {
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
        mosquitto_lib_cleanup();
    }
    return code;
}
