#!/usr/bin/python3
"""Drives the settings window's Personalization and History tabs through the accessibility bus,
as a screen reader would (builds on atspi.py beside it; run with /usr/bin/python3).

  settings_tabs_atspi.py tab TITLE NAME         selects the page tab NAME of window TITLE
  settings_tabs_atspi.py focus TITLE NAME       gives the keyboard focus to the text input NAME
  settings_tabs_atspi.py texts TITLE            prints every showing part that holds text, one
                                                JSON object a line (role, name, text)
  settings_tabs_atspi.py press TITLE NAME [N]   presses the N-th (from 0) showing button NAME
  settings_tabs_atspi.py centre TITLE ROLE NAME [N]
                                                prints the screen centre "x y" of the N-th part
                                                (ROLE * for any role)
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi  # noqa: E402
import pyatspi  # noqa: E402

TEXT_ROLES = ("text", "entry", "label", "password text", "paragraph")


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def parts(title, role, name):
    w = atspi.window(title)
    if w is None:
        return []
    return [n for n in atspi.walk(w) if role in ("*", n.getRoleName()) and n.name == name]


def text_of(node):
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except NotImplementedError:
        return None


def main(argv):
    cmd = argv[1]
    if cmd == "tab":
        tabs = parts(argv[2], "page tab", argv[3])
        if not tabs:
            return 1
        atspi.press(tabs[0])
        return 0
    if cmd == "focus":
        inputs = [n for role in ("text", "entry") for n in parts(argv[2], role, argv[3])]
        inputs = [n for n in inputs if showing(n)]
        if not inputs:
            return 1
        return 0 if inputs[0].queryComponent().grabFocus() else 1
    if cmd == "texts":
        w = atspi.window(argv[2])
        if w is None:
            return 1
        for n in atspi.walk(w):
            if n.getRoleName() in TEXT_ROLES and showing(n):
                print(json.dumps({"role": n.getRoleName(), "name": n.name, "text": text_of(n)}))
        return 0
    if cmd == "press":
        index = int(argv[4]) if len(argv) > 4 else 0
        found = [n for n in parts(argv[2], "push button", argv[3]) if showing(n)]
        if len(found) <= index:
            return 1
        atspi.press(found[index])
        return 0
    if cmd == "centre":
        index = int(argv[5]) if len(argv) > 5 else 0
        found = [n for n in parts(argv[2], argv[3], argv[4]) if showing(n)]
        if len(found) <= index:
            return 1
        x, y, w, h = found[index].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        print(x + w // 2, y + h // 2)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
