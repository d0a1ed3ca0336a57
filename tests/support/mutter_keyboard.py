#!/usr/bin/python3
"""A keyboard for a headless mutter: a remote-desktop session of mutter's own (the interface its
portal backend uses), held for as long as this runs. A headless seat has no keyboard, and without
one no window gets the keyboard focus, nor the clipboard that goes with it.

Usage: mutter_keyboard.py FIFO. Each line written to FIFO names evdev key codes ("29 47" is
Control+V): they are pressed in order and released in reverse; "ok" is printed after each line.
"""
import os
import sys

from gi.repository import Gio, GLib

NAME = "org.gnome.Mutter.RemoteDesktop"
KEY_LEFTSHIFT = 42


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    desktop = Gio.DBusProxy.new_sync(bus, 0, None, NAME, "/org/gnome/Mutter/RemoteDesktop", NAME)
    path = desktop.call_sync("CreateSession", None, 0, -1).unpack()[0]
    session = Gio.DBusProxy.new_sync(bus, 0, None, NAME, path, NAME + ".Session")
    session.call_sync("Start", None, 0, -1)

    def keys(codes):
        for pressed, order in ((True, codes), (False, list(reversed(codes)))):
            for code in order:
                session.call_sync("NotifyKeyboardKeycode", GLib.Variant("(ub)", (code, pressed)),
                                  0, -1)

    # The seat gains its keyboard with the first key; Shift alone types nothing.
    keys([KEY_LEFTSHIFT])
    print("ready", flush=True)
    # Opened for writing too, so the loop never sees the end of input between writers.
    with os.fdopen(os.open(sys.argv[1], os.O_RDWR), "r") as fifo:
        for line in fifo:
            codes = [int(word) for word in line.split()]
            if codes:
                keys(codes)
            print("ok", flush=True)


if __name__ == "__main__":
    main()
