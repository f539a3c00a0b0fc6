#!/usr/bin/env python3
"""A control client that turns a pane's output off while output of that pane
still waits to be written to it must not take the ombrel-tmux server down:
the waiting output is dropped with the pane's, never written from data the
server has already let go of.

usage: control_pane_off_test.py PATH/TO/ombrel-tmux
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time


def main():
    tmux = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="ombrel-pane-off-")
    sock = os.path.join(work, "sock")
    run = lambda *args: subprocess.run([tmux, "-S", sock, "-f", "/dev/null", *args],
                                       capture_output=True, timeout=10)
    client = None
    try:
        if run("new-session", "-d", "-s", "keep", "-x", "120", "-y", "40", "sleep 600").returncode != 0:
            sys.exit("could not start a server")
        # A control client that reads nothing for now, so that the flood's
        # output piles up for it in the server.
        client = subprocess.Popen([tmux, "-S", sock, "-f", "/dev/null", "-C", "attach-session", "-t", "keep"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        flood = run("split-window", "-d", "-P", "-F", "#{pane_id}",
                    "head -c 30000000 /dev/urandom | base64; sleep 600")
        pane = flood.stdout.decode().strip()
        if flood.returncode != 0 or not pane.startswith("%"):
            sys.exit("could not open the flooding pane: %s" % flood.stderr.decode().strip())
        time.sleep(1.0)
        client.stdin.write(("refresh-client -A '%s:off'\n" % pane).encode())
        client.stdin.flush()
        time.sleep(0.5)
        # Now read what the client was sent, as a client catching up does.
        threading.Thread(target=lambda: shutil.copyfileobj(client.stdout, open(os.devnull, "wb")),
                         daemon=True).start()
        deadline = time.time() + 20
        while time.time() < deadline:
            listed = run("list-sessions", "-F", "#{session_name}")
            if listed.returncode != 0:
                sys.exit("the server went away after the pane's output was turned off: %s"
                         % listed.stderr.decode().strip())
            done = run("display-message", "-p", "-t", pane, "#{pane_current_command}")
            if done.stdout.decode().strip() == "sleep":
                break
            time.sleep(0.2)
        else:
            sys.exit("the flood did not end")
        time.sleep(0.5)
        listed = run("list-sessions", "-F", "#{session_name}")
        if listed.returncode != 0 or listed.stdout.decode().split() != ["keep"]:
            sys.exit("the server went away after the pane's output was turned off: %s"
                     % listed.stderr.decode().strip())
        print("ombrel-tmux: the server outlived a control client turning off a pane with output waiting")
    finally:
        if client is not None:
            client.kill()
        run("kill-server")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
