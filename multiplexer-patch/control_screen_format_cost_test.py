#!/usr/bin/env python3
"""A screen push's format is expanded after every parse of the pane's output,
so `refresh-client -A '%N:screen:FORMAT'` refuses a format whose expansion
could cost more than a few lookups: one longer than 512 bytes, one with more
than 32 fields, and one with modifiers (loops over sessions, windows and
panes, padding, substitution, expanding a value again) or a #() command. Each
is answered with %error and its reason, nothing is pushed for it, and the
formats the terminal service sends still work.

While 8 control clients ask for huge and costly formats on a pane that floods
and stay attached, a ninth client's `display-message -p` keeps being
answered: every round trip is printed, and each must come well within the
patience deadline (before the limit, such clients kept the server busy for
minutes).

usage: control_screen_format_cost_test.py PATH/TO/ombrel-tmux
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from control_screen_push_test import FORMAT, PATIENCE, Client, quote

# The slowest answer the busy server may give; a refused format costs nothing,
# so the answers come in milliseconds (printed below).
SLOWEST_ANSWER = 5.0

REFUSED = [
    ("#{pane_id}" * 20000, b"screen format of 200000 bytes is too long (at most 512)"),
    ("#{pane_id}" * 100000, b"screen format of 1000000 bytes is too long (at most 512)"),
    ("#{pane_id}" * 40, b"screen format has 40 fields (at most 32)"),
    ("#D" * 33, b"screen format has 33 fields (at most 32)"),
    ("#{S:#{W:#{P:#{pane_id}}}}", b"screen format may hold only"),
    ("#{p400000:pane_id}", b"screen format may hold only"),
    ("#{E:@huge}", b"screen format may hold only"),
    ("#{s/a/b/:pane_id}", b"screen format may hold only"),
    ("#{l:x}", b"screen format may hold only"),
    ("#(echo hi)", b"screen format may hold only"),
    ("#{?pane_dead,#{=-5:pane_id},x}", b"screen format may hold only"),
    ("#{?pane_dead,x}", b"screen format may hold only"),
    ("#{pane_id", b"screen format may hold only"),
]

ACCEPTED = [
    FORMAT,
    "plain text, #{pane_id} and ## and #, and #}",
    "#{?pane_dead,dead,#{?alternate_on,alt,#{pane_current_command}}}",
    "#D" * 32,
    "x" * 512,
]


def attack(tmux, sock, pane, stop, failures, sent):
    """One control client asking for the pane's screen with each refused format, then staying."""
    client = Client(tmux, sock, "own")
    try:
        for fmt, _ in REFUSED:
            ok, lines = client.run("refresh-client -A %s" % quote(pane + ":screen:" + fmt))
            if ok:
                failures.append("a format of %d bytes was taken" % len(fmt))
        sent.append(True)
        stop.wait(PATIENCE)
    except Exception as error:  # the reply deadline passed
        failures.append("an attacking client got no answer: %r" % error)
    finally:
        client.close()


def main():
    tmux = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="ombrel-screen-cost-")
    sock = os.path.join(work, "sock")
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    run = lambda *args: subprocess.run([tmux, "-u", "-S", sock, "-f", "/dev/null", *args], capture_output=True,
                                       timeout=PATIENCE, env=env)
    client = None
    stop = threading.Event()
    attackers = []
    try:
        if run("new-session", "-d", "-s", "own", "-x", "80", "-y", "24", "sh").returncode != 0:
            sys.exit("could not start a server")
        pane = run("display-message", "-p", "-t", "own", "#{pane_id}").stdout.decode().strip()
        run("set-option", "-g", "@huge", "#{pane_id}" * 1000)
        client = Client(tmux, sock, "own")
        for fmt, reason in REFUSED:
            ok, lines = client.run("refresh-client -A %s" % quote(pane + ":screen:" + fmt))
            if ok or not lines or not lines[0].startswith(reason):
                sys.exit("the format %r... was not refused with %r: %r" % (fmt[:40], reason, lines[:1]))
        # Nothing was pushed for the refused formats: the pane's output brings no push.
        run("send-keys", "-t", pane, "-l", "echo refused-done")
        run("send-keys", "-t", pane, "Enter")
        deadline = time.time() + PATIENCE
        while not any(b"refused-done" in row for row in client.run("capture-pane -p -t %s" % pane)[1][1:]):
            if time.time() > deadline:
                sys.exit("the pane never printed")
            time.sleep(0.05)
        client.drain()
        if client.taken:
            sys.exit("a refused format was pushed: %r" % (client.taken[0][:2],))
        for fmt in ACCEPTED:
            ok, lines = client.run("refresh-client -A %s" % quote(pane + ":screen:" + fmt))
            if not ok:
                sys.exit("the format %r was refused: %r" % (fmt[:60], lines))
        ok, lines = client.run("refresh-client -A %s" % quote(pane + ":screen:" + FORMAT))
        run("send-keys", "-t", pane, "-l", "echo taken-done")
        run("send-keys", "-t", pane, "Enter")
        probe, _ = client.push_until(pane, b"taken-done")
        if len(probe.split(b"\x1f")) != 9:
            sys.exit("the service's format pushed %r" % probe)

        # The attack: the pane floods, and 8 clients ask for huge and costly formats.
        run("send-keys", "-t", pane, "-l", "yes flood-flood-flood")
        run("send-keys", "-t", pane, "Enter")
        failures, sent = [], []
        for _ in range(8):
            t = threading.Thread(target=attack, args=(tmux, sock, pane, stop, failures, sent), daemon=True)
            t.start()
            attackers.append(t)
        # Asked while the formats come, and on while the clients stay and the pane floods.
        answers = []
        after = 0
        deadline = time.time() + PATIENCE
        while after < 40 and time.time() < deadline:
            if len(sent) == len(attackers) or failures:
                after += 1
            started = time.time()
            ok, lines = client.run("display-message -p ok")
            answers.append(time.time() - started)
            if not ok or lines != [b"ok"]:
                sys.exit("display-message during the attack answered %r" % lines)
        stop.set()
        for t in attackers:
            t.join(PATIENCE)
        if failures:
            sys.exit(failures[0])
        if len(sent) < len(attackers):
            sys.exit("only %d of %d attacking clients had their formats answered" % (len(sent), len(attackers)))
        print("display-message round trips during the attack (ms): " +
              " ".join("%.1f" % (a * 1000) for a in answers))
        if max(answers) > SLOWEST_ANSWER:
            sys.exit("the server took %.1f s to answer during the attack" % max(answers))
        print("ombrel-tmux: costly screen formats are refused with their reason, and the server answers "
              "while clients keep sending them")
    finally:
        stop.set()
        if client is not None:
            client.close()
        run("kill-server")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
