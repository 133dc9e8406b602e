/*
 * Shows an icon in the system tray and turns clicks on it and on its menu entries into calls of
 * the registered hooks. Menu changes are queued to the UI thread, where the Qt objects live, while
 * the hooks sit behind a mutex. A queued menu change takes effect only between create() and
 * destroy().
 */
#include "shell/qt/tray.h"

#include <QCursor>
#include <QMenu>

namespace belvarro::shell::qt {

void QtTray::create(const QIcon& icon, bool show_menu_on_left_click,
                    const std::optional<std::string>& tooltip) {
    m_menu_on_left_click = show_menu_on_left_click;
    m_icon = new QSystemTrayIcon(icon);
    if (tooltip) m_icon->setToolTip(QString::fromStdString(*tooltip));
    QObject::connect(m_icon, &QSystemTrayIcon::activated, m_icon,
                     [this](QSystemTrayIcon::ActivationReason r) { activated(r); });
    m_icon->show();
}

void QtTray::destroy() {
    // The icon goes first, since it refers to the menu; the null pointers make a set_menu() call
    // still queued do nothing.
    delete m_icon;
    m_icon = nullptr;
    delete m_menu;
    m_menu = nullptr;
}

Status QtTray::set_menu(const std::vector<MenuItem>& items) {
    auto app = m_app.lock();
    if (!app) return loop_ended_error();
    return app->ui().post([this, items, weak = std::weak_ptr<ShellApp>(app)] {
        if (!weak.lock() || !m_icon) return;
        auto* menu = new QMenu();
        for (const auto& item : items) {
            QAction* action = menu->addAction(QString::fromStdString(item.text));
            // Copied, because `items` goes away with the queued call while the action lives on.
            const std::string id = item.id;
            QObject::connect(action, &QAction::triggered, menu, [this, id] { menu_chosen(id); });
        }
        // The icon gets the new menu before the old one is deleted, so it is never left with a
        // deleted one.
        m_icon->setContextMenu(menu);
        delete m_menu;
        m_menu = menu;
    });
}

Status QtTray::set_show_menu_on_left_click(bool on) {
    auto app = m_app.lock();
    if (!app) return loop_ended_error();
    return app->ui().post([this, on, weak = std::weak_ptr<ShellApp>(app)] {
        if (weak.lock()) m_menu_on_left_click = on;
    });
}

void QtTray::on_menu_event(MenuHook hook) {
    std::lock_guard lock(m_mutex);
    m_menu_hook = std::move(hook);
}

void QtTray::on_tray_icon_event(IconHook hook) {
    std::lock_guard lock(m_mutex);
    m_icon_hook = std::move(hook);
}

void QtTray::menu_chosen(const std::string& item) {
    MenuHook hook;
    {
        // The hook is copied under the lock and called outside it, so it may itself register a
        // hook without deadlocking.
        std::lock_guard lock(m_mutex);
        hook = m_menu_hook;
    }
    auto app = m_app.lock();
    if (hook && app) hook(*app, item);
}

void QtTray::activated(QSystemTrayIcon::ActivationReason reason) {
    TrayIconEvent event;
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        event.button = MouseButton::Left;
        break;
    case QSystemTrayIcon::Context:
        event.button = MouseButton::Right;
        break;
    case QSystemTrayIcon::MiddleClick:
        event.button = MouseButton::Middle;
        break;
    case QSystemTrayIcon::DoubleClick:
        event.kind = TrayIconEvent::Kind::DoubleClick;
        break;
    default:
        return;
    }
    // popup() returns at once, so the hook hears of the click as well: a left click with the flag
    // on and a menu set opens the menu and still reports MouseButton::Left.
    if (reason == QSystemTrayIcon::Trigger && m_menu_on_left_click && m_menu)
        m_menu->popup(QCursor::pos());
    IconHook hook;
    {
        std::lock_guard lock(m_mutex);
        hook = m_icon_hook;
    }
    auto app = m_app.lock();
    if (hook && app) hook(*app, event);
}

}  // namespace belvarro::shell::qt
