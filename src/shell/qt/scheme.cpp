#include "shell/qt/scheme.h"

#include "shell/qt/shell_app.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace belvarro::shell::qt {

void SchemeHandler::register_scheme() {
    if (QWebEngineUrlScheme::schemeByName(k_scheme).name() == k_scheme) return;
    QWebEngineUrlScheme scheme(k_scheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    // Secure, so storage and module scripts work; CORS-enabled, so ES modules load.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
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
    auto served = m_assets ? m_assets->serve(url.path(QUrl::FullyEncoded).toStdString()) : std::nullopt;
    if (!served) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(served->bytes.data(), static_cast<qsizetype>(served->bytes.size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(served->mime_type), buffer);
}

}  // namespace belvarro::shell::qt
