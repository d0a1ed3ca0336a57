#include "platform/linux/tray_host.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QSystemTrayIcon>

namespace quillora {

bool tray_host_available() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) return true;
    // Qt settles once, at its first look, whether it uses StatusNotifierItems; the watcher
    // itself says whether a host is there now.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() ||
        !bus.interface()->isServiceRegistered("org.kde.StatusNotifierWatcher"))
        return false;
    QDBusInterface watcher("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", bus);
    // A watcher with no host registered shows nothing.
    return watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool();
}

}  // namespace quillora
