#!/usr/bin/python3
"""A stand-in for the desktop portal (org.freedesktop.portal.Desktop) on the session bus, for
tests: the GlobalShortcuts and RemoteDesktop interfaces as documented (request objects answering
by their Response signal, sessions, the Activated and Deactivated signals), with the desktop's
side played by the test.

  portal_stand_in.py LOG [--shortcuts-version N] [--remote-desktop-version N]
                         [--consent accept|decline]

A version of 0 leaves that interface out. Every call is appended to LOG, one line each
("BindShortcuts toggle-dictation CTRL+SHIFT+s", "Start", "key 29 1"), so a test can count them.
Bound shortcuts live as long as this process, as a desktop keeps them across the app's restarts.
The test plays the user through org.quillora.test.PortalStandIn on the same object path:
Activate(id) and Deactivate(id) press and release a bound shortcut; SetConsent(answer) decides
how the next consent dialog is answered. "ready" is printed once the name is owned.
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

    def log(self, line):
        with open(self.log_path, "a") as f:
            f.write(line + "\n")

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
    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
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
        self.log("CreateSession GlobalShortcuts")
        path = self.new_session(sender, options, "shortcuts")
        return self.answer(sender, options, 0, {"session_handle": dbus.String(path)})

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
            if self.bind_nothing:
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
    def emit(self, signal, shortcut_id):
        for path, session in self.sessions.items():
            if session["kind"] == "shortcuts" and shortcut_id in self.bound:
                signal(dbus.ObjectPath(path), shortcut_id, dbus.UInt64(0),
                       dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Activate(self, shortcut_id):
        self.emit(self.Activated, shortcut_id)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Deactivate(self, shortcut_id):
        self.emit(self.Deactivated, shortcut_id)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def SetConsent(self, answer):
        self.consent = answer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--shortcuts-version", type=int, default=1)
    parser.add_argument("--remote-desktop-version", type=int, default=2)
    parser.add_argument("--consent", default="accept")
    parser.add_argument("--bind-nothing", action="store_true")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, args)
    name = dbus.service.BusName(BUS_NAME, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    sys.exit(main())
