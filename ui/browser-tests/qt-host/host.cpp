// A minimal Qt WebEngine window for the browser tests: it opens one URL in the engine the
// program ships with, so the tests can drive that engine over the DevTools protocol
// (QTWEBENGINE_REMOTE_DEBUGGING must be set by the caller).
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 4) return 2;
    QWebEngineView view;
    view.resize(QString(argv[2]).toInt(), QString(argv[3]).toInt());
    view.load(QUrl(QString::fromUtf8(argv[1])));
    view.show();
    return app.exec();
}
