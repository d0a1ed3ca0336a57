#!/usr/bin/python3
"""Reads and presses the tray application's windows through the accessibility bus, as a screen
reader would. Needs Debian's python3-pyatspi (run with /usr/bin/python3).

  atspi.py --app NAME COMMAND ... reads another application's windows (a desktop's dialog)

  atspi.py tree TITLE TIMEOUT     waits for the window TITLE of the application "Quillora" and
                                  prints its parts, one JSON object a line (role, name,
                                  description, enabled, showing); exits 1 when it never shows
  atspi.py press TITLE NAME [N]   presses the N-th (from 0) button named NAME in window TITLE
  atspi.py act TITLE ROLE NAME    does the main action of the part ROLE named NAME in window
                                  TITLE (a radio button, a check box, a page tab)
  atspi.py menu NAME TIMEOUT      presses the menu item NAME of an open menu of the application
  atspi.py windows                prints the names of the application's windows
  atspi.py locate TITLE ROLE NAME prints "X Y", the screen position of the middle of the part
                                  ROLE NAME in window TITLE (waits up to 30 s for the window),
                                  for a click where a person would click
  atspi.py announce KEY...        presses each key (xdotool syntax) in turn and prints, one a
                                  line, the role and name (tab-separated) of the part each one
                                  moved the focus to, as a screen reader announces it (the rows
                                  of an open menu, which the application's tree does not list)
"""
import json
import subprocess
import sys
import time

import pyatspi

APP = "Quillora"


def app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        child = desktop.getChildAtIndex(i)
        if child is not None and child.name == APP:
            return child
    return None


def windows():
    a = app()
    if a is None:
        return []
    return [a.getChildAtIndex(i) for i in range(a.childCount) if a.getChildAtIndex(i) is not None]


def window(title):
    for w in windows():
        if w.name == title and w.getState().contains(pyatspi.STATE_SHOWING):
            return w
    return None


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def extents(node):
    try:
        e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return [e.x, e.y, e.width, e.height]
    except NotImplementedError:
        return [0, 0, 0, 0]


def describe(node):
    states = node.getState()
    return {
        "role": node.getRoleName(),
        "name": node.name,
        "description": node.description,
        "enabled": states.contains(pyatspi.STATE_SENSITIVE),
        "showing": states.contains(pyatspi.STATE_SHOWING),
        "checked": states.contains(pyatspi.STATE_CHECKED),
        "selected": states.contains(pyatspi.STATE_SELECTED),
        "extents": extents(node),
    }


def wait_for(find, timeout):
    deadline = time.time() + timeout
    while True:
        found = find()
        if found is not None or time.time() > deadline:
            return found
        time.sleep(0.2)


def named(node, name):
    """Whether a part is called name as a person reads it: its own name, or the text of a label
    inside it (GTK names a button by its mnemonic and its label, "_Share Share")."""
    if node.name == name:
        return True
    return any(node.getChildAtIndex(i) is not None and node.getChildAtIndex(i).getRoleName() ==
               "label" and node.getChildAtIndex(i).name == name for i in range(node.childCount))


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "press", "click"):
            action.doAction(i)
            return
    action.doAction(0)


def announce(keys):
    from gi.repository import GLib

    heard = []
    pressed = [0]
    deadline = [0.0]

    def on_focus(event):
        if event.detail1 == 1 and event.source is not None:
            heard.append("%s\t%s" % (event.source.getRoleName(), event.source.name))

    def step():
        # The next key once the last one was announced; up to 10 s for each announcement.
        if len(heard) >= pressed[0] and pressed[0] < len(keys):
            subprocess.run(["xdotool", "key", keys[pressed[0]]], check=True)
            pressed[0] += 1
            deadline[0] = time.time() + 10
            return True
        if len(heard) >= len(keys) or time.time() > deadline[0]:
            pyatspi.Registry.stop()
            return False
        return True

    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    # The application learns of a new listener through the registry a moment later.
    GLib.timeout_add(1000, lambda: GLib.timeout_add(100, step) and False)
    pyatspi.Registry.start()
    for line in heard:
        print(line)
    return 0 if len(heard) >= len(keys) else 1


def main(argv):
    global APP
    if argv[1] == "--app":
        APP = argv[2]
        argv = argv[:1] + argv[3:]
    if argv[1] == "tree":
        w = wait_for(lambda: window(argv[2]), float(argv[3]))
        if w is None:
            return 1
        for node in walk(w):
            print(json.dumps(describe(node)))
        return 0
    if argv[1] == "press":
        index = int(argv[4]) if len(argv) > 4 else 0
        w = window(argv[2])
        if w is None:
            return 1
        buttons = [n for n in walk(w) if n.getRoleName() == "push button" and named(n, argv[3])]
        if len(buttons) <= index:
            return 1
        press(buttons[index])
        return 0
    if argv[1] == "act":
        w = window(argv[2])
        if w is None:
            return 1
        for n in walk(w):
            if n.getRoleName() == argv[3] and n.name == argv[4]:
                press(n)
                return 0
        return 1
    if argv[1] == "menu":
        def item():
            for w in windows():
                for n in walk(w):
                    if n.getRoleName() == "menu item" and n.name == argv[2]:
                        return n
            return None
        n = wait_for(item, float(argv[3]))
        if n is None:
            return 1
        press(n)
        return 0
    if argv[1] == "locate":
        w = wait_for(lambda: window(argv[2]), 30)
        if w is None:
            return 1
        parts = [n for n in walk(w) if n.getRoleName() == argv[3] and n.name == argv[4]]
        if not parts:
            return 1
        box = parts[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        print("%d %d" % (box.x + box.width // 2, box.y + box.height // 2))
        return 0
    if argv[1] == "announce":
        return announce(argv[2:])
    if argv[1] == "windows":
        for w in windows():
            print(json.dumps(describe(w)))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
