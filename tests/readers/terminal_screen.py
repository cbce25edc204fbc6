"""Runs a full-screen terminal program in a pseudo-terminal of 24 x 80, waits until it has drawn its
screen, presses q and prints the text it wrote (escape sequences removed), then its exit status.

Usage: terminal_screen.py HOME PROGRAM ARGS...
"""
import os
import pty
import re
import select
import struct
import sys
import time
import fcntl
import termios


def read_for(fd, seconds):
    data = b""
    end = time.time() + seconds
    while time.time() < end:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


def main():
    home, argv = sys.argv[1], sys.argv[2:]
    env = dict(os.environ, TERM="xterm", HOME=home, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe(argv[0], argv, env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    shown = read_for(fd, 6)
    try:
        os.write(fd, b"q")
    except OSError:
        pass
    shown += read_for(fd, 3)
    status = 1
    for _ in range(50):
        done, raw = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(raw)
            break
        time.sleep(0.1)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    text = shown.decode("utf-8", "replace")
    # Cursor moves become line breaks, every other control sequence goes.
    text = re.sub(r"\x1b\[[0-9;?]*[Hdf]", "\n", text)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\x1b[=>]|[\x07\r]", "", text)
    sys.stdout.write(text + "\n")
    sys.stdout.write("exit status: %d\n" % status)


main()
