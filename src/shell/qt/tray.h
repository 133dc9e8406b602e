/*
 * A tray icon handle whose setters answer with an error once the app is gone, and whose Qt objects
 * are made and deleted apart from it, by create() and destroy().
 */
#pragma once

#include "shell/qt/shell_app.h"

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <mutex>

class QMenu;

namespace belvarro::shell::qt {

class TrayWidget;

class QtTray final : public TrayIcon {
public:
    using MenuHook = std::function<void(AppHandle&, const std::string&)>;
    using IconHook = std::function<void(AppHandle&, const TrayIconEvent&)>;

    QtTray(std::weak_ptr<ShellApp> app, std::string id) : m_app(std::move(app)), m_id(std::move(id)) {}

    std::string id() const override { return m_id; }
    Status set_menu(const std::vector<MenuItem>& items) override;
    Status set_show_menu_on_left_click(bool on) override;
    void on_menu_event(MenuHook hook) override;
    void on_tray_icon_event(IconHook hook) override;

    // UI thread.
    void create(const QIcon& icon, bool show_menu_on_left_click, const std::optional<std::string>& tooltip);
    void destroy();

private:
    void menu_chosen(const std::string& item);
    void activated(QSystemTrayIcon::ActivationReason reason);

    // Weak, so that the tray does not keep the app alive; each use locks it first.
    std::weak_ptr<ShellApp> m_app;
    std::string m_id;
    // Guards the two hooks only; the fields below rely on staying on one thread.
    mutable std::mutex m_mutex;
    MenuHook m_menu_hook;
    IconHook m_icon_hook;

    // UI thread only.
    QSystemTrayIcon* m_icon = nullptr;
    // Owned here, as QSystemTrayIcon does not take ownership of its context menu; null until a
    // set_menu() call has run.
    QMenu* m_menu = nullptr;
    bool m_menu_on_left_click = true;
};

}  // namespace belvarro::shell::qt
