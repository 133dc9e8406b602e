/*
 * Answers the web engine's requests for the program's own pages and for local images.
 * SchemeHandler replies directly from the assets. For an image, WindowStamp first writes the
 * window's label into the request; LocalImageHandler checks it, loads the file on a pool thread
 * and replies back on its own thread. Qt needs register_scheme to run before the application
 * object is created.
 */
#include "shell/qt/scheme.h"

#include "common/log.h"
#include "shell/qt/shell_app.h"

#include <QBuffer>
#include <QMap>
#include <QPointer>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace belvarro::shell::qt {

namespace {

void register_one(const char* name, QWebEngineUrlScheme::Flags flags) {
    // An unknown scheme comes back with an empty name, so this is true only after an earlier
    // registration and makes a repeated call harmless.
    if (QWebEngineUrlScheme::schemeByName(name).name() == name) return;
    QWebEngineUrlScheme scheme(name);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    scheme.setFlags(flags);
    QWebEngineUrlScheme::registerScheme(scheme);
}

}  // namespace

void SchemeHandler::register_scheme() {
    // Secure, so storage and module scripts work; CORS-enabled, so ES modules load.
    register_one(k_scheme, QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    // Secure, so the program's pages may show its images; not CORS-enabled, so a page can neither
    // read the bytes with fetch() nor add headers of its own to a request.
    register_one(k_asset_scheme.data(), QWebEngineUrlScheme::SecureScheme);
}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    if (job->requestMethod() != "GET" && job->requestMethod() != "HEAD") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QUrl url = job->requestUrl();
    if (url.host() != QLatin1String(k_host)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The path is passed on still percent-encoded. Without assets every path counts as not found.
    auto served = m_assets ? m_assets->serve(url.path(QUrl::FullyEncoded).toStdString()) : std::nullopt;
    if (!served) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The engine reads the buffer after this method has returned. As a child of the job it lives
    // as long as the job and is freed with it.
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(served->bytes.data(), static_cast<qsizetype>(served->bytes.size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(served->mime_type), buffer);
}

void WindowStamp::interceptRequest(QWebEngineUrlRequestInfo& info) {
    if (info.requestUrl().scheme() == QLatin1String(k_asset_scheme.data()))
        info.setHttpHeader(k_window_header, m_label);
}

// Running tasks use the gate and this object, so both must outlive them. Replies still queued for
// this object are dropped by Qt when it is destroyed.
LocalImageHandler::~LocalImageHandler() { m_pool.waitForDone(); }

void LocalImageHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    const QByteArray window = job->requestHeaders().value(k_window_header);
    // These tests come before the pool is involved, so a refused request causes no file access.
    if (job->requestMethod() != "GET" || url.host() != QLatin1String(k_host) || !may_load(window)) {
        log::warn(k_target, "Refused local image {} for window '{}'", url.toString().toStdString(),
                  window.toStdString());
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The worker only carries this pointer along; it is tested and used on the handler's thread,
    // where the job lives. The path is copied out beforehand for the same reason.
    QPointer<QWebEngineUrlRequestJob> pending(job);
    std::string path = url.path(QUrl::FullyEncoded).toStdString();
    m_pool.start([this, pending, path = std::move(path)] {
        // Shared, so that copying the lambda below does not copy the image bytes.
        auto image = std::make_shared<Result<LocalImage>>(load_local_image(path, m_gate));
        // Back on the UI thread; a job the page has given up meanwhile is gone.
        QMetaObject::invokeMethod(
            this,
            [pending, image] {
                if (!pending) return;
                // The page sees the same denial whatever went wrong; the reason goes only to the
                // log.
                if (!*image) {
                    log::warn(k_target, "Refused local image: {}", image->error().message());
                    pending->fail(QWebEngineUrlRequestJob::RequestDenied);
                    return;
                }
                auto* buffer = new QBuffer(pending.data());
                buffer->setData(QByteArray::fromStdString((*image)->bytes));
                buffer->open(QIODevice::ReadOnly);
                pending->reply(QByteArray::fromStdString((*image)->mime_type), buffer);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace belvarro::shell::qt
