#pragma once

#include "shell/assets.h"
#include "shell/local_images.h"

#include <QByteArray>
#include <QThreadPool>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

#include <memory>

namespace belvarro::shell::qt {

// Answers the program's origin from the embedded front-end files.
class SchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    SchemeHandler(std::shared_ptr<const Assets> assets, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent), m_assets(std::move(assets)) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

    // Before QApplication exists: the program's scheme and the asset scheme.
    static void register_scheme();

private:
    std::shared_ptr<const Assets> m_assets;
};

// The header that tells the asset scheme which window asked; set by the window's own page
// interceptor, so a page cannot choose it.
inline constexpr const char* k_window_header = "X-Belvarro-Window";

// Stamps every asset request of one window's page with the window's label.
class WindowStamp : public QWebEngineUrlRequestInterceptor {
public:
    WindowStamp(const std::string& label, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), m_label(QByteArray::fromStdString(label)) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
    // A spare window taken under its new label (UI thread, where requests are intercepted too).
    void set_label(const std::string& label) { m_label = QByteArray::fromStdString(label); }

private:
    QByteArray m_label;
};

// Serves local image files under asset://localhost/ to toast windows only: exactly the files the
// gate names, image files only. The files are read off the UI thread.
class LocalImageHandler : public QWebEngineUrlSchemeHandler {
public:
    LocalImageHandler(LocalImageGate gate, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent), m_gate(std::move(gate)) {}
    ~LocalImageHandler() override;
    void requestStarted(QWebEngineUrlRequestJob* job) override;

    // Whether a window of this label may load local images.
    static bool may_load(const QByteArray& label) { return label.startsWith("toast_"); }

private:
    LocalImageGate m_gate;
    QThreadPool m_pool;
};

}  // namespace belvarro::shell::qt
