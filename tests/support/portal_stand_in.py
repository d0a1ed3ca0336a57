#!/usr/bin/python3
"""A stand-in for the desktop portal (org.freedesktop.portal.Desktop) on the session bus, for
tests: the GlobalShortcuts and RemoteDesktop interfaces as documented (request objects answering
by their Response signal, sessions, the Activated and Deactivated signals), with the desktop's
side played by the test.

  portal_stand_in.py LOG [--shortcuts-version N] [--remote-desktop-version N]
                         [--consent accept|decline] [--registry]
                         [--user-manager CGROUP_FILE] [--kde-5-27]

A version of 0 leaves that interface out. Every call is appended to LOG, one line each
("BindShortcuts toggle-dictation CTRL+SHIFT+s", "Start", "key 29 1"), so a test can count them.
Bound shortcuts live as long as this process, as a desktop keeps them across the app's restarts.
The test plays the user through org.quillora.test.PortalStandIn on the same object path:
Activate(id) and Deactivate(id) press and release a bound shortcut; SetConsent(answer) decides
how the next consent dialog is answered. "ready" is printed once the name is owned.

--kde-5-27 plays KDE's portal of Plasma 5.27: shortcuts are taken only from CreateSession's
"shortcuts" option (a trigger the desktop already keeps stays) and listed in its answer,
BindShortcuts binds nothing, and the session that first made a shortcut hears no presses of it.
Rebind(id, trigger) on the test's interface changes a trigger as the user would in the desktop's
settings, and the portal says so by ShortcutsChanged.

--registry adds org.freedesktop.host.portal.Registry: Register(app_id) is logged as
"Register APP_ID", and refused when the connection has called the portal before, as the real
one does. --user-manager also owns org.freedesktop.systemd1 on the bus, a user manager whose
StartTransientUnit logs "StartTransientUnit NAME pids=PID" and, as moving the caller, writes
the unit's cgroup line into CGROUP_FILE.
"""
import argparse
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
CONTROL = "org.quillora.test.PortalStandIn"
PROPS = "org.freedesktop.DBus.Properties"
REGISTRY = "org.freedesktop.host.portal.Registry"
SYSTEMD_NAME = "org.freedesktop.systemd1"
SYSTEMD_PATH = "/org/freedesktop/systemd1"
MANAGER = "org.freedesktop.systemd1.Manager"


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, bus, path, portal):
        super().__init__(bus, path)
        self.path = path
        self.portal = portal

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.portal.log("Close " + self.path.split("/")[-1])
        self.portal.sessions.pop(self.path, None)
        self.remove_from_connection()


# Both interfaces name a method CreateSession. dbus-python finds a method by its Python name,
# walking the class hierarchy for one exported on the called interface, so RemoteDesktop's lives
# in a base class of the portal.
class RemoteDesktopSessions(dbus.service.Object):
    @dbus.service.method(REMOTE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.offered(REMOTE)
        self.log("CreateSession RemoteDesktop")
        path = self.new_session(sender, options, "remote")
        return self.answer(sender, options, 0, {"session_handle": dbus.String(path)})


def sender_part(sender):
    return sender[1:].replace(".", "_")


class Portal(RemoteDesktopSessions):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.bus = bus
        self.log_path = args.log
        self.versions = {SHORTCUTS: args.shortcuts_version, REMOTE: args.remote_desktop_version}
        self.consent = args.consent
        self.sessions = {}  # path -> {"kind", "shortcuts"...}
        self.bound = {}  # shortcut id -> properties, kept across the app's restarts
        # Answers BindShortcuts with success and an empty list, as KDE's portal does for an app
        # it has no id for (one started outside a sandbox and a systemd app scope).
        self.bind_nothing = args.bind_nothing
        self.tokens = 0
        self.registry = args.registry
        self.callers = set()  # connections that have called the portal
        self.kde = args.kde_5_27

    def called(self, sender):
        self.callers.add(sender)

    def log(self, line):
        with open(self.log_path, "a") as f:
            f.write(line + "\n")

    @dbus.service.method(REGISTRY, in_signature="sa{sv}", out_signature="",
                         sender_keyword="sender")
    def Register(self, app_id, options, sender=None):
        if not self.registry:
            raise dbus.exceptions.DBusException(
                "No such interface " + REGISTRY, name="org.freedesktop.DBus.Error.UnknownMethod")
        if sender in self.callers:
            raise dbus.exceptions.DBusException(
                "Connection already associated with an application ID",
                name="org.freedesktop.portal.Error.Failed")
        self.called(sender)
        self.log("Register " + str(app_id))

    def offered(self, interface):
        if not self.versions.get(interface):
            raise dbus.exceptions.DBusException(
                "No such interface " + interface, name="org.freedesktop.DBus.Error.UnknownMethod")

    # A request object at the path the caller can predict, answered once the call has returned.
    def answer(self, sender, options, code, results, delay_ms=20):
        token = str(options.get("handle_token", "t%d" % time.monotonic_ns()))
        path = "%s/request/%s/%s" % (PATH, sender_part(sender), token)
        request = Request(self.bus, path)

        def respond():
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        GLib.timeout_add(delay_ms, respond)
        return dbus.ObjectPath(path)

    def new_session(self, sender, options, kind):
        token = str(options.get("session_handle_token", "s%d" % time.monotonic_ns()))
        path = "%s/session/%s/%s" % (PATH, sender_part(sender), token)
        self.sessions[path] = {"kind": kind, "sender": sender}
        Session(self.bus, path, self)
        return path

    # --- properties ---
    @dbus.service.method(PROPS, in_signature="ss", out_signature="v", sender_keyword="sender")
    def Get(self, interface, name, sender=None):
        self.called(sender)
        if name == "version" and self.versions.get(interface):
            return dbus.UInt32(self.versions[interface])
        raise dbus.exceptions.DBusException(
            "No such property", name="org.freedesktop.DBus.Error.InvalidArgs")

    # --- GlobalShortcuts ---
    def shortcut_list(self):
        return dbus.Array(
            [dbus.Struct((i, dbus.Dictionary(p, signature="sv")), signature=None)
             for i, p in self.bound.items()],
            signature="(sa{sv})")

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o",
                         sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.offered(SHORTCUTS)
        self.called(sender)
        self.log("CreateSession GlobalShortcuts")
        path = self.new_session(sender, options, "shortcuts")
        results = {"session_handle": dbus.String(path)}
        if self.kde:
            for shortcut_id, props in options.get("shortcuts", []):
                if str(shortcut_id) in self.bound:
                    continue
                self.sessions[path]["deaf"] = True
                self.bound[str(shortcut_id)] = {
                    "description": dbus.String(props.get("description", "")),
                    "trigger_description": dbus.String(
                        str(props.get("preferred_trigger", "")).replace("CTRL", "Ctrl")
                        .replace("SHIFT", "Shift")),
                }
            results["shortcuts"] = self.shortcut_list()
        return self.answer(sender, options, 0, results)

    @dbus.service.method(SHORTCUTS, in_signature="oa{sv}", out_signature="o",
                         sender_keyword="sender")
    def ListShortcuts(self, session, options, sender=None):
        self.log("ListShortcuts")
        return self.answer(sender, options, 0, {"shortcuts": self.shortcut_list()})

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o",
                         sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None):
        for shortcut_id, props in shortcuts:
            trigger = str(props.get("preferred_trigger", ""))
            self.log("BindShortcuts %s %s %s" % (shortcut_id, trigger, props.get("description")))
            if self.bind_nothing or self.kde:
                continue
            self.bound[str(shortcut_id)] = {
                "description": dbus.String(props.get("description", "")),
                "trigger_description": dbus.String(trigger.replace("CTRL", "Ctrl")
                                                   .replace("SHIFT", "Shift")),
            }
        return self.answer(sender, options, 0, {"shortcuts": self.shortcut_list()})

    @dbus.service.method(SHORTCUTS, in_signature="osa{sv}", out_signature="")
    def ConfigureShortcuts(self, session, parent, options):
        if self.versions[SHORTCUTS] < 2:
            raise dbus.exceptions.DBusException(
                "No such method", name="org.freedesktop.DBus.Error.UnknownMethod")
        self.log("ConfigureShortcuts")

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session, shortcut_id, timestamp, options):
        pass

    # --- RemoteDesktop (its CreateSession is in RemoteDesktopSessions) ---
    @dbus.service.method(REMOTE, in_signature="oa{sv}", out_signature="o",
                         sender_keyword="sender")
    def SelectDevices(self, session, options, sender=None):
        extra = ""
        if "persist_mode" in options:
            extra += " persist_mode=%d" % int(options["persist_mode"])
        if "restore_token" in options:
            extra += " restore_token=%s" % str(options["restore_token"])
        self.log("SelectDevices types=%d%s" % (int(options.get("types", 0)), extra))
        return self.answer(sender, options, 0, {})

    @dbus.service.method(REMOTE, in_signature="osa{sv}", out_signature="o",
                         sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        self.log("Start " + self.consent)
        if self.consent != "accept":
            self.sessions.get(str(session), {})["started"] = False
            return self.answer(sender, options, 1, {}, delay_ms=200)
        self.sessions.setdefault(str(session), {})["started"] = True
        self.tokens += 1
        results = {"devices": dbus.UInt32(1)}
        if self.versions[REMOTE] >= 2:
            results["restore_token"] = dbus.String("token-%d" % self.tokens)
        return self.answer(sender, options, 0, results, delay_ms=200)

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeycode(self, session, options, keycode, state):
        if not self.sessions.get(str(session), {}).get("started"):
            raise dbus.exceptions.DBusException(
                "Session not started", name="org.freedesktop.portal.Error.Failed")
        self.log("key %d %d" % (keycode, state))

    # --- the test's side ---
    @dbus.service.signal(SHORTCUTS, signature="oa(sa{sv})")
    def ShortcutsChanged(self, session, shortcuts):
        pass

    def emit(self, signal, shortcut_id):
        for path, session in self.sessions.items():
            if session.get("deaf"):
                continue
            if session["kind"] == "shortcuts" and shortcut_id in self.bound:
                signal(dbus.ObjectPath(path), shortcut_id, dbus.UInt64(0),
                       dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Activate(self, shortcut_id):
        self.emit(self.Activated, shortcut_id)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Deactivate(self, shortcut_id):
        self.emit(self.Deactivated, shortcut_id)

    @dbus.service.method(CONTROL, in_signature="ss", out_signature="")
    def Rebind(self, shortcut_id, trigger):
        self.bound[str(shortcut_id)]["trigger_description"] = dbus.String(trigger)
        for path, session in self.sessions.items():
            if session["kind"] == "shortcuts":
                self.ShortcutsChanged(dbus.ObjectPath(path), self.shortcut_list())

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def SetConsent(self, answer):
        self.consent = answer


class UserManager(dbus.service.Object):
    def __init__(self, bus, log, cgroup_file):
        super().__init__(bus, SYSTEMD_PATH)
        self.log = log
        self.cgroup_file = cgroup_file

    @dbus.service.method(MANAGER, in_signature="ssa(sv)a(sa(sv))", out_signature="o")
    def StartTransientUnit(self, name, mode, properties, aux):
        props = {str(k): v for k, v in properties}
        pids = ",".join(str(int(p)) for p in props.get("PIDs", []))
        self.log("StartTransientUnit %s pids=%s" % (name, pids))

        def move():
            with open(self.cgroup_file, "w") as f:
                f.write("0::/user.slice/user-1000.slice/user@1000.service/app.slice/%s\n" % name)
            return False

        GLib.timeout_add(100, move)  # the job runs a moment after the call returns
        return dbus.ObjectPath(SYSTEMD_PATH + "/job/1")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--shortcuts-version", type=int, default=1)
    parser.add_argument("--remote-desktop-version", type=int, default=2)
    parser.add_argument("--consent", default="accept")
    parser.add_argument("--bind-nothing", action="store_true")
    parser.add_argument("--registry", action="store_true")
    parser.add_argument("--kde-5-27", action="store_true")
    parser.add_argument("--user-manager")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, args)
    name = dbus.service.BusName(BUS_NAME, bus)
    if args.user_manager:
        manager = UserManager(bus, portal.log, args.user_manager)
        manager_name = dbus.service.BusName(SYSTEMD_NAME, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    sys.exit(main())
