#pragma once

#include "shell/assets.h"

#include <QWebEngineUrlSchemeHandler>

#include <memory>

namespace belvarro::shell::qt {

// Answers the program's origin from the embedded front-end files.
class SchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    SchemeHandler(std::shared_ptr<const Assets> assets, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent), m_assets(std::move(assets)) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

    // Before QApplication exists.
    static void register_scheme();

private:
    std::shared_ptr<const Assets> m_assets;
};

}  // namespace belvarro::shell::qt
