#!/usr/bin/env python3
"""Kitty graphics handling of ombrel-tmux, driven through real control-mode
and terminal clients on a private server socket.

usage: kitty_graphics_test.py PATH/TO/ombrel-tmux
"""
import os
import pty
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TMUX = None
WAIT = 10.0  # upper bound for anything to show up

# Runs inside a pane: writes the hex-encoded byte strings it reads from a FIFO
# to the terminal and records every byte the terminal sends it (query
# answers) in a file.
PANE_PROGRAM = r'''
import os, sys, tty, threading
tty.setraw(0)
fifo, record = sys.argv[1], sys.argv[2]
def keep():
    with open(record, "ab", buffering=0) as f:
        while True:
            b = os.read(0, 4096)
            if not b:
                return
            f.write(b)
threading.Thread(target=keep, daemon=True).start()
# Opened for reading and writing, the FIFO never reaches its end between two
# writers, so no writer finds it closed and no line is lost.
with os.fdopen(os.open(fifo, os.O_RDWR), "rb") as f:
    for line in f:
        os.write(1, bytes.fromhex(line.strip().decode()))
'''

ESC = b"\033"
ST = ESC + b"\\"


def kitty(control, payload=b""):
    body = b"G" + control.encode()
    if payload:
        body += b";" + payload
    return ESC + b"_" + body + ST


def wrapped(seq):
    return ESC + b"Ptmux;" + seq.replace(ESC, ESC + ESC) + ST


class Lines:
    """Lines of a child's output, read on a thread."""

    def __init__(self, stream):
        self.q = queue.Queue()
        self.t = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.t.start()

    def _run(self, stream):
        try:
            for raw in stream:
                self.q.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        except (OSError, ValueError):
            pass  # the stream was closed at the end of the test
        self.q.put(None)

    def next_matching(self, prefix, timeout=WAIT):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.q.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            if line.startswith(prefix):
                return line


class Server:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ombrel-kitty-")
        self.sock = os.path.join(self.dir, "sock")
        self.helper = os.path.join(self.dir, "pane.py")
        with open(self.helper, "w") as f:
            f.write(PANE_PROGRAM)
        self.children = []
        self.count = 0

    def tmux(self, *args, check=True):
        r = subprocess.run([TMUX, "-S", self.sock, "-f", "/dev/null", *args],
                           capture_output=True, timeout=WAIT)
        if check and r.returncode != 0:
            raise AssertionError("tmux %s failed: %s" % (args, r.stderr.decode()))
        return r.stdout.decode().strip()

    def pane(self, session=None, window=False):
        """A pane running the helper, in a new session (or a new window)."""
        self.count += 1
        fifo = os.path.join(self.dir, "in%d" % self.count)
        record = os.path.join(self.dir, "rec%d" % self.count)
        os.mkfifo(fifo)
        open(record, "wb").close()
        cmd = "exec python3 %s %s %s" % (self.helper, fifo, record)
        if window:
            pid = self.tmux("new-window", "-d", "-P", "-F", "#{pane_id}", "-t", session + ":", cmd)
        else:
            session = "s%d" % self.count
            pid = self.tmux("new-session", "-d", "-P", "-F", "#{pane_id}", "-s", session,
                            "-x", "80", "-y", "24", cmd)
        self.tmux("set", "-g", "allow-passthrough", "on")
        return Pane(self, session, pid, fifo, record)

    def control(self, session):
        p = subprocess.Popen([TMUX, "-S", self.sock, "-C", "attach", "-t", session],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        self.children.append(p)
        lines = Lines(p.stdout)
        # The attach reply ends with the first %end/%error block.
        assert lines.next_matching("%end") is not None
        return lines

    def terminal(self, session):
        """An ordinary terminal client on a pseudo-terminal; returns a
        function giving everything it has been sent so far."""
        master, slave = pty.openpty()
        env = dict(os.environ, TERM="xterm-256color")
        p = subprocess.Popen([TMUX, "-S", self.sock, "attach", "-t", session],
                             stdin=slave, stdout=slave, stderr=slave, env=env,
                             start_new_session=True)
        os.close(slave)
        self.children.append(p)
        seen = bytearray()
        lock = threading.Lock()

        def drain():
            while True:
                try:
                    b = os.read(master, 65536)
                except OSError:
                    return
                if not b:
                    return
                with lock:
                    seen.extend(b)

        threading.Thread(target=drain, daemon=True).start()

        def output():
            with lock:
                return bytes(seen)

        deadline = time.monotonic() + WAIT
        while "attached" not in self.tmux("list-clients", "-F", "#{client_flags}", check=False) \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        return output

    def close(self):
        self.tmux("kill-server", check=False)
        for p in self.children:
            try:
                p.kill()
                p.wait(timeout=WAIT)
            except Exception:
                pass
            for stream in (p.stdin, p.stdout):
                if stream is not None:
                    stream.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Pane:
    def __init__(self, server, session, pane_id, fifo, record):
        self.server, self.session, self.id = server, session, pane_id
        self.number = int(pane_id.lstrip("%"))
        self.fifo, self.record = fifo, record

    def write(self, data):
        with open(self.fifo, "w") as f:
            f.write(data.hex() + "\n")

    def received(self):
        with open(self.record, "rb") as f:
            return f.read()

    def wait_received(self, want, timeout=WAIT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = self.received()
            if want in got:
                return got
            time.sleep(0.02)
        return self.received()

    def title(self):
        return self.server.tmux("display", "-p", "-t", self.id, "#{pane_title}")


def marker(pane):
    """A delete that always produces a line; what precedes it is done."""
    pane.write(kitty("a=d,d=Z"))


class KittyGraphicsTest(unittest.TestCase):
    def setUp(self):
        self.s = Server()

    def tearDown(self):
        self.s.close()

    def next_kitty(self, lines):
        return lines.next_matching("%ombrel-kitty ")

    def expect_only_marker(self, lines, pane):
        marker(pane)
        self.assertEqual(self.next_kitty(lines),
                         "%%ombrel-kitty %%%d %s" % (pane.number, self.fields_tail(pane, "a=d,d=Z")))

    def fields_tail(self, pane, control):
        cx, cy = self.s.tmux("display", "-p", "-t", pane.id, "#{cursor_x} #{cursor_y}").split()
        return "%s %s 16 32 0 %s" % (cx, cy, control)

    def test_printf_in_a_shell_gives_the_placement_line(self):
        pid = self.s.tmux("new-session", "-d", "-P", "-F", "#{pane_id}", "-s", "sh",
                          "-x", "80", "-y", "24", "sh")
        lines = self.s.control("sh")
        title = self.s.tmux("display", "-p", "-t", pid, "#{pane_title}")
        self.s.tmux("send-keys", "-t", pid,
                    r"clear; printf '\033[5;11H\033_Ga=T,i=7,f=100;iVBORw0KGgo=\033\\'; sleep 30",
                    "Enter")
        self.assertEqual(self.next_kitty(lines),
                         "%%ombrel-kitty %s 10 4 16 32 0 a=T,i=7,f=100" % pid)
        self.assertEqual(self.s.tmux("display", "-p", "-t", pid, "#{pane_title}"), title)
        # The payload reached control clients as pane output, never as text
        # on the screen.
        screen = self.s.tmux("capture-pane", "-p", "-t", pid)
        self.assertNotIn("iVBOR", screen)

    def test_direct_commands(self):
        p = self.s.pane()
        lines = self.s.control(p.session)
        title = p.title()
        p.write(b"\033[5;11H")
        cases = [
            # (control text, payload, line expected)
            ("a=T,i=7,f=100", b"iVBORw0KGgo=", True),
            ("a=T", b"AAAA", False),
            ("a=t,i=5", b"AAAA", False),
            ("a=d,d=a", b"", True),
            ("a=d,d=I,i=9", b"", True),
            ("a=p,i=3,c=4,r=2", b"", True),
            ("a=p", b"", False),
            ("a=T,i=0", b"", False),
            ("a=T,i=4294967296", b"", False),
            ("a=T,i=4294967295", b"", True),
            ("a=T,i=5,i=12345678901", b"", True),
            ("a=T,i=5,i=x", b"", False),
            ("a=T,i=+5", b"", False),
            ("f=100,i=3", b"AAAA", False),
        ]
        for control, payload, expected in cases:
            with self.subTest(control=control):
                p.write(kitty(control, payload))
                if expected:
                    self.assertEqual(self.next_kitty(lines),
                                     "%%ombrel-kitty %s 10 4 16 32 0 %s" % (p.id, control))
                self.expect_only_marker(lines, p)
        self.assertEqual(p.title(), title)
        self.assertEqual(p.received(), b"")
        # The last "a" counts: this one is a query.
        p.write(kitty("a=T,i=7,a=q"))
        self.assertIn(b"\033_Gi=7;OK\033\\", p.wait_received(b"i=7"))

    def test_invalid_control_text_is_swallowed(self):
        p = self.s.pane()
        lines = self.s.control(p.session)
        title = p.title()
        long_text = "a=T,i=7," + "x" * (513 - len("a=T,i=7,"))
        for control in [long_text, "a=T,i=7,x:y", "a=T,i=7, c=1"]:
            with self.subTest(control=control[:20]):
                p.write(kitty(control))
                self.expect_only_marker(lines, p)
        self.assertEqual(p.title(), title)
        # 512 characters are still fine.
        ok = "a=T,i=7," + "c" * (512 - len("a=T,i=7,"))
        p.write(kitty(ok))
        self.assertEqual(self.next_kitty(lines), "%%ombrel-kitty %s %s" % (p.id, self.fields_tail(p, ok)))

    def test_other_apc_strings_still_set_the_title(self):
        p = self.s.pane()
        self.s.control(p.session)
        for apc, title in [(b"hello", "hello"), (b"Gab=1", "Gab=1"), (b"G", "G")]:
            with self.subTest(apc=apc):
                p.write(ESC + b"_" + apc + ST)
                deadline = time.monotonic() + WAIT
                while p.title() != title and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual(p.title(), title)

    def test_queries_are_answered_for_control_clients(self):
        p = self.s.pane()
        self.s.control(p.session)
        p.write(kitty("a=q,i=31,s=1,v=1", b"AAAA"))
        self.assertIn(b"\033_Gi=31;OK\033\\", p.wait_received(b"\033\\"))
        p.write(kitty("t=f,a=q,i=32", b"L3RtcC94"))
        self.assertIn(b"\033_Gi=32;ENOTSUP:direct transfers only\033\\",
                      p.wait_received(b"i=32"))
        # No id: no answer.
        p.write(kitty("a=q", b"AAAA"))
        p.write(b"\033[c")  # tmux answers the device attributes query itself
        got = p.wait_received(b"\033[?1;2c")
        self.assertEqual(got.count(b"\033_G"), 2)

    def test_query_without_control_client_is_swallowed(self):
        p = self.s.pane()
        title = p.title()
        p.write(kitty("a=q,i=31", b"AAAA"))
        p.write(b"\033[c")
        got = p.wait_received(b"\033[?1;2c")
        self.assertNotIn(b"\033_G", got)
        self.assertEqual(p.title(), title)

    def test_passthrough(self):
        p = self.s.pane()
        lines = self.s.control(p.session)
        query = kitty("a=q,i=31", b"AAAA")
        # Only control clients: answered by the multiplexer.
        p.write(wrapped(query))
        self.assertIn(b"\033_Gi=31;OK\033\\", p.wait_received(b"i=31"))

        # An ordinary terminal shows the window: it gets the query itself.
        output = self.s.terminal(p.session)
        # Wait until the terminal has drawn the window: only then does it show it.
        end = time.monotonic() + WAIT
        while b"\033[K" not in output() and time.monotonic() < end:
            time.sleep(0.02)
        p.write(wrapped(kitty("a=q,i=41", b"BBBB")))
        end = time.monotonic() + WAIT
        while kitty("a=q,i=41", b"BBBB") not in output() and time.monotonic() < end:
            time.sleep(0.02)
        self.assertIn(kitty("a=q,i=41", b"BBBB"), output())
        self.assertNotIn(b"i=41", p.received())

        # Wrapped placements and invalid commands go through unchanged and
        # give no line.
        for control in ["a=T,i=7", "a=T,i=7,x:y", "a=d"]:
            with self.subTest(control=control):
                seq = kitty(control, b"CCCC")
                p.write(wrapped(seq))
                end = time.monotonic() + WAIT
                while seq not in output() and time.monotonic() < end:
                    time.sleep(0.02)
                self.assertIn(seq, output())
                self.expect_only_marker(lines, p)

    def test_which_control_clients_get_the_line(self):
        p = self.s.pane()
        first = self.s.control(p.session)
        second = self.s.control(p.session)
        other = self.s.pane()
        stranger = self.s.control(other.session)
        # A background window of the same session.
        bg = self.s.pane(session=p.session, window=True)
        bg.write(kitty("a=T,i=8"))
        for lines in (first, second):
            self.assertEqual(self.next_kitty(lines),
                             "%%ombrel-kitty %s 0 0 16 32 0 a=T,i=8" % bg.id)
        # The stranger's first line is the marker of its own pane.
        self.expect_only_marker(stranger, other)
        for lines in (first, second):
            self.expect_only_marker(lines, p)

    def test_leaving_the_alternate_screen_deletes(self):
        p = self.s.pane()
        lines = self.s.control(p.session)
        for enter, leave in [(b"\033[?1049h", b"\033[?1049l"), (b"\033[?1047h", b"\033[?1047l"),
                             (b"\033[?47h", b"\033[?47l")]:
            with self.subTest(mode=leave):
                p.write(b"\033[3;4H" + enter + b"\033[7;9H")
                p.write(kitty("a=T,i=4"))
                self.assertEqual(self.next_kitty(lines),
                                 "%%ombrel-kitty %s 8 6 16 32 1 a=T,i=4" % p.id)
                p.write(leave)
                self.assertEqual(self.next_kitty(lines),
                                 "%%ombrel-kitty %s 8 6 16 32 1 a=d" % p.id)
                # Leaving again on the normal screen says nothing.
                p.write(leave)
                self.expect_only_marker(lines, p)


if __name__ == "__main__":
    TMUX = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
