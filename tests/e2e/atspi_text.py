#!/usr/bin/python3
"""Prints the text of the first text field of an application, read through the accessibility
bus as a screen reader reads it. Needs Debian's python3-pyatspi (run with /usr/bin/python3).

  atspi_text.py APP TIMEOUT    waits (up to TIMEOUT seconds) for the application named APP with
                               a text field holding some text, and prints that text; exits 1
                               when none shows
"""
import sys
import time

import pyatspi


def texts(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None or app.name != name:
            continue
        stack = [app]
        while stack:
            node = stack.pop()
            if node.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY):
                text = node.queryText()
                yield text.getText(0, text.characterCount)
            stack.extend(node.getChildAtIndex(j) for j in range(node.childCount)
                         if node.getChildAtIndex(j) is not None)


def main():
    name, timeout = sys.argv[1], float(sys.argv[2])
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            for text in texts(name):
                if text:
                    print(text)
                    return 0
        except Exception:  # an application going away while it is read
            pass
        time.sleep(0.5)
    return 1


if __name__ == "__main__":
    sys.exit(main())
