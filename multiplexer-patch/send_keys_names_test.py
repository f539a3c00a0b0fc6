#!/usr/bin/env python3
"""`send-keys` with a key name whose key the pane cannot take (modifiers it
has no encoding for, a mouse key without a mouse event) sends nothing for it:
the name is never typed into the pane as text, as Debian's tmux does. Keys the
pane can take, and strings that name no key, arrive as before, in order.

usage: send_keys_names_test.py PATH/TO/ombrel-tmux
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

PATIENCE = 30  # seconds: a deadline, never an expected duration

# Names tmux knows but cannot send to a pane without extended keys.
UNSENDABLE = ["C-M-S-Enter", "C-Enter", "S-Enter", "S-1", "C-S-a", "MouseDown1Pane"]


def main():
    tmux = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="ombrel-send-keys-")
    sock = os.path.join(work, "sock")
    out = os.path.join(work, "out")
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    run = lambda *args: subprocess.run([tmux, "-u", "-S", sock, "-f", "/dev/null", *args], capture_output=True,
                                       timeout=PATIENCE, env=env)
    try:
        # The pane's program takes every byte as it comes.
        program = "stty raw -echo; exec cat > %s" % out
        if run("new-session", "-d", "-s", "keys", "-x", "80", "-y", "24", program).returncode != 0:
            sys.exit("could not start a server")
        deadline = time.time() + PATIENCE
        while not os.path.exists(out):
            if time.time() > deadline:
                sys.exit("the pane's program did not start")
            time.sleep(0.05)
        keys = ["a"] + UNSENDABLE + ["M-b", "Enter", "C-c", "NoSuchKey", "é", "Space", "done"]
        sent = run("send-keys", "-t", "keys", *keys)
        if sent.returncode != 0:
            sys.exit("send-keys failed: %r" % sent.stderr)
        expected = "a\x1bb\r\x03NoSuchKeyé done".encode()
        deadline = time.time() + PATIENCE
        while True:
            with open(out, "rb") as f:
                got = f.read()
            if got.endswith(b"done") or time.time() > deadline:
                break
            time.sleep(0.05)
        for name in UNSENDABLE:
            if name.encode() in got:
                sys.exit("the key name %s was typed into the pane: %r" % (name, got))
        if got != expected:
            sys.exit("the pane received %r, not %r" % (got, expected))
        print("ombrel-tmux: key names the pane cannot take are dropped, never typed")
    finally:
        run("kill-server")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
