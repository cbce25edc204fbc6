#!/usr/bin/python3
"""Reads the running window's accessibility tree as a screen reader does (AT-SPI) and checks that
every control a person acts on has a Japanese name, the options carry their descriptions, and the
status line and progress bar are there to be read."""
import os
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
    problems += check_file_dialog(app)
    print(f"{len(controls)} controls read")
    for p in problems:
        print(p)
    return 1 if problems or len(controls) < 18 else 0


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "press", "click"):
            action.doAction(i)
            return True
    return False


def check_file_dialog(app):
    """Opens the file dialog with ファイルを追加 (a button press answers at once; the dialog opens after
    it) and reads it: every button there has a Japanese name, as Qt's translations give them."""
    buttons = [n for n in nodes(app) if n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == "ファイルを追加"]
    if not buttons or not press(buttons[0]):
        return ["ファイルを追加 cannot be pressed through the accessibility tree"]
    deadline = time.time() + 10
    dialog = None
    while dialog is None and time.time() < deadline:
        time.sleep(0.3)
        for i in range(app.childCount):
            child = app.getChildAtIndex(i)
            if child is not None and child.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FILE_CHOOSER) \
                    and child.getState().contains(pyatspi.STATE_SHOWING):
                dialog = child
    if dialog is None:
        return ["the file dialog never appeared"]
    problems = []
    if not japanese(dialog.name or ""):
        problems.append(f"the file dialog's title is not Japanese: {dialog.name!r}")
    named = [n for n in nodes(dialog) if n.getRole() == pyatspi.ROLE_PUSH_BUTTON
             and n.getState().contains(pyatspi.STATE_SHOWING)]
    for n in named:
        if not japanese(n.name or ""):
            problems.append(f"a button of the file dialog without a Japanese name: {n.name!r}")
    print(f"file dialog: {len(named)} buttons read: {', '.join(n.name for n in named)}")
    # The recording of the earlier result, typed into the name field and opened.
    fields = [n for n in nodes(dialog) if n.getRole() == pyatspi.ROLE_TEXT
              and n.getState().contains(pyatspi.STATE_EDITABLE) and n.getState().contains(pyatspi.STATE_SHOWING)]
    opens = [n for n in named if n.name.startswith("開く")]
    if not fields or not opens:
        return problems + ["the file dialog has no name field or no 開く button"]
    fields[-1].queryEditableText().setTextContents(os.environ["A11Y_RECORDING"])
    press(opens[0])
    return problems + check_question(app)


def showing_dialog(app, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        time.sleep(0.3)
        for i in range(app.childCount):
            child = app.getChildAtIndex(i)
            if child is not None and child.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT) \
                    and child.getState().contains(pyatspi.STATE_SHOWING):
                return child
    return None


def check_question(app):
    """実行 with an earlier result beside the recording: the question whether to move it to the trash,
    read as a screen reader reads it, then answered いいえ."""
    run = None
    deadline = time.time() + 10
    while run is None and time.time() < deadline:
        time.sleep(0.3)
        run = next((n for n in nodes(app) if n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == "実行"
                    and n.getState().contains(pyatspi.STATE_ENABLED)), None)
    if run is None:
        return ["実行 never became enabled after the recording was chosen"]
    press(run)
    question = showing_dialog(app, 15)
    if question is None:
        return ["the earlier-result question never appeared"]
    buttons = [n for n in nodes(question) if n.getRole() == pyatspi.ROLE_PUSH_BUTTON]
    print(f"question {question.name!r}: buttons {', '.join(n.name for n in buttons)}")
    problems = [f"a button of the question without a Japanese name: {n.name!r}"
                for n in buttons if not japanese(n.name or "")]
    if not japanese(question.name or ""):
        problems.append(f"the question's title is not Japanese: {question.name!r}")
    no = [n for n in buttons if n.name.startswith("いいえ")]
    if not no:
        problems.append("the question has no いいえ button")
    else:
        press(no[0])
    return problems


if __name__ == "__main__":
    sys.exit(main())
