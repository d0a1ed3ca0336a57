#!/usr/bin/python3
"""What the Transcription tab's test needs beyond atspi.py (whose commands it also answers).

  atspi_files.py tab TITLE NAME      selects the page tab NAME of window TITLE
  atspi_files.py text TITLE NAME     prints the whole text of the part NAME of window TITLE
  atspi_files.py value TITLE NAME    prints the current value of the part NAME (a progress bar)
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import atspi  # noqa: E402
import pyatspi  # noqa: E402


def part(title, name, role=None):
    w = atspi.window(title)
    if w is None:
        return None
    for n in atspi.walk(w):
        if n.name == name and (role is None or n.getRoleName() == role):
            return n
    return None


def main(argv):
    if argv[1] == "tab":
        tab = part(argv[2], argv[3], "page tab")
        if tab is None:
            return 1
        try:
            atspi.press(tab)
        except Exception:
            tab.parent.querySelection().selectChild(tab.getIndexInParent())
        return 0
    if argv[1] == "text":
        node = part(argv[2], argv[3])
        if node is None:
            return 1
        text = node.queryText()
        sys.stdout.write(text.getText(0, text.characterCount))
        return 0
    if argv[1] == "value":
        node = part(argv[2], argv[3])
        if node is None:
            return 1
        print(node.queryValue().currentValue)
        return 0
    return atspi.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
