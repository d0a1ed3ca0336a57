#!/usr/bin/python3
"""A screenshot of a headless KWin's output through its own screenshot service
(org.kde.KWin.ScreenShot2), saved as a PNG. KWin serves only programs its desktop entries allow,
unless it was started with KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1, as the test session starts it.

Usage: kwin_screenshot.py OUT.png
"""
import os
import struct
import sys
import zlib

from gi.repository import Gio, GLib

# QImage formats KWin hands back: 32 bits a pixel, stored B, G, R, A on a little-endian machine.
FORMAT_RGB32, FORMAT_ARGB32, FORMAT_ARGB32_PREMULTIPLIED = 4, 5, 6


def capture():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    read_end, write_end = os.pipe()
    fds = Gio.UnixFDList.new()
    fds.append(write_end)
    os.close(write_end)
    reply, _ = bus.call_with_unix_fd_list_sync(
        "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
        "CaptureActiveScreen", GLib.Variant("(a{sv}h)", ({}, 0)), GLib.VariantType("(a{sv})"),
        0, 30000, fds, None)
    for fd in fds.steal_fds():  # our copy of the write end: the pixels end where KWin's closes
        os.close(fd)
    meta = reply.unpack()[0]
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    return meta, data


def png(meta, data):
    width, height, stride = meta["width"], meta["height"], meta["stride"]
    if meta.get("format") not in (FORMAT_RGB32, FORMAT_ARGB32, FORMAT_ARGB32_PREMULTIPLIED):
        raise SystemExit("unexpected pixel format %s" % meta.get("format"))
    rows = bytearray()
    for y in range(height):
        bgra = data[y * stride:y * stride + width * 4]
        rgba = bytearray(len(bgra))
        rgba[0::4], rgba[1::4], rgba[2::4] = bgra[2::4], bgra[1::4], bgra[0::4]
        rgba[3::4] = b"\xff" * width  # the output is opaque
        rows += b"\x00" + rgba

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b""))


def main():
    meta, data = capture()
    with open(sys.argv[1], "wb") as out:
        out.write(png(meta, data))


if __name__ == "__main__":
    main()
