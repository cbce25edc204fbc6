#!/usr/bin/python3
"""Reads the running window's accessibility tree as a screen reader does (AT-SPI) and checks that
every control a person acts on has a Japanese name, the options carry their descriptions, and the
status line and progress bar are there to be read."""
import sys
import time

import pyatspi

CONTROL_ROLES = {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_RADIO_BUTTON,
                 pyatspi.ROLE_TEXT, pyatspi.ROLE_LIST}


def find_application(timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == "Hakowake":
                return app
        time.sleep(0.3)
    return None


def nodes(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from nodes(child)


def japanese(text):
    return any(ord(c) >= 0x3000 for c in text)


def main():
    app = find_application(20)
    if app is None:
        print("the window never appeared on the accessibility bus")
        return 1
    problems = []
    controls = [n for n in nodes(app) if n.getRole() in CONTROL_ROLES]
    for n in controls:
        if not japanese(n.name or ""):
            problems.append(f"{n.getRoleName()} without a Japanese name: {n.name!r}")
        if not n.getState().contains(pyatspi.STATE_FOCUSABLE):
            problems.append(f"{n.getRoleName()} {n.name!r} cannot take the keyboard focus")
    for n in controls:
        if n.getRole() == pyatspi.ROLE_CHECK_BOX and not japanese(n.description or ""):
            problems.append(f"option {n.name!r} has no description")
    names = {(n.getRole(), n.name) for n in nodes(app)}
    for role, name in [(pyatspi.ROLE_PUSH_BUTTON, "実行"), (pyatspi.ROLE_PUSH_BUTTON, "中断"),
                       (pyatspi.ROLE_PUSH_BUTTON, "出力フォルダを開く"), (pyatspi.ROLE_PUSH_BUTTON, "ファイルを追加"),
                       (pyatspi.ROLE_PROGRESS_BAR, "進み具合"), (pyatspi.ROLE_LABEL, "状態"),
                       (pyatspi.ROLE_TEXT, "処理の記録"), (pyatspi.ROLE_TEXT, "章の合言葉")]:
        if (role, name) not in names:
            problems.append(f"nothing of role {role} named {name!r}")
    print(f"{len(controls)} controls read")
    for p in problems:
        print(p)
    return 1 if problems or len(controls) < 18 else 0


if __name__ == "__main__":
    sys.exit(main())
