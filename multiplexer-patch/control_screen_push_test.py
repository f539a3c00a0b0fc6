#!/usr/bin/env python3
"""A control client that asks for a pane's screen (`refresh-client -A
'%N:screen:FORMAT'`) is sent, after that pane's output has been parsed, one
`%ombrel-screen %N ROWS` line, the format expanded and the visible rows; the
probe line is what `display-message -p` prints and the rows are byte for byte
what `capture-pane -p -e -N` prints (colours, wide characters, trailing
spaces), for a pane of the client's own session, of another, and of a program
whose name holds a newline (the probe stays one line), and for each of a
pane's successive screens as parts of it change. After a burst of output
the last push shows the final screen. `%N:noscreen` stops the pushes,
pushes never break the command replies' %begin/%end blocks, and a client
that leaves while a push waits on its timer leaves the server running.

usage: control_screen_push_test.py PATH/TO/ombrel-tmux
"""
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

PATIENCE = 30  # seconds: a deadline for events, never an expected duration
FORMAT = ("#{cursor_x}\x1f#{cursor_y}\x1f#{cursor_flag}\x1f#{pane_width}\x1f#{pane_height}\x1f"
          "#{cursor_shape}\x1f#{history_size}\x1f#{alternate_on}\x1f#{?pane_dead,,#{pane_current_command}}")


def quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


class Client:
    """A control client whose output is split into command replies and screen pushes."""

    def __init__(self, tmux, sock, session):
        self.proc = subprocess.Popen([tmux, "-u", "-S", sock, "-f", "/dev/null", "-C", "attach-session", "-t",
                                      session], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.replies = queue.Queue()
        self.pushes = queue.Queue()
        self.taken = []  # every push taken from the queue, in order
        self.broken = None
        threading.Thread(target=self._read, daemon=True).start()
        self.reply()  # the attach-session's own block

    def _read(self):
        block = None
        screen = None
        for raw in self.proc.stdout:
            line = raw[:-1] if raw.endswith(b"\n") else raw
            if screen is not None:
                screen["lines"].append(line)
                if len(screen["lines"]) == screen["rows"] + 1:
                    self.pushes.put((screen["pane"], screen["lines"][0], screen["lines"][1:]))
                    screen = None
                continue
            if block is not None:
                if line.startswith(b"%end ") or line.startswith(b"%error "):
                    if line.split(b" ", 1)[1] != block["guard"]:
                        self.broken = "a block ended with another guard: %r" % line
                    self.replies.put((line.startswith(b"%end "), block["lines"]))
                    block = None
                elif line.startswith(b"%ombrel-screen "):
                    self.broken = "a screen push inside a reply block"
                else:
                    block["lines"].append(line)
                continue
            if line.startswith(b"%begin "):
                block = {"guard": line.split(b" ", 1)[1], "lines": []}
            elif line.startswith(b"%ombrel-screen "):
                words = line.split(b" ")
                screen = {"pane": words[1].decode(), "rows": int(words[2]), "lines": []}

    def run(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()
        return self.reply()

    def reply(self):
        ok, lines = self.replies.get(timeout=PATIENCE)
        if self.broken:
            sys.exit(self.broken)
        return ok, lines

    def push_until(self, pane, shows):
        """The first push of `pane` whose rows contain `shows`; fails at the deadline."""
        deadline = time.time() + PATIENCE
        while time.time() < deadline:
            try:
                got, probe, rows = self.pushes.get(timeout=max(0.01, deadline - time.time()))
            except queue.Empty:
                break
            self.taken.append((got, probe, rows))
            if got == pane and any(shows in row for row in rows):
                return probe, rows
        sys.exit("no screen push of %s showed %r" % (pane, shows))

    def drain(self):
        while True:
            try:
                self.taken.append(self.pushes.get_nowait())
            except queue.Empty:
                return

    def close(self):
        self.proc.kill()
        self.proc.wait()


def check_equal(client, pane, probe, rows, what):
    ok, captured = client.run("capture-pane -p -e -N -t %s" % pane)
    if not ok:
        sys.exit("capture-pane failed: %r" % captured)
    if rows != captured:
        sys.exit("%s: pushed rows differ from capture-pane -p -e -N:\n%r\n%r" % (what, rows, captured))
    ok, shown = client.run("display-message -p -t %s %s" % (pane, quote(FORMAT)))
    # A program name with a newline ends the probe there, as the reply's first line.
    if not ok or shown[:1] != [probe]:
        sys.exit("%s: pushed probe %r differs from display-message -p %r" % (what, probe, shown))


def main():
    tmux = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="ombrel-screen-push-")
    sock = os.path.join(work, "sock")
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    run = lambda *args: subprocess.run([tmux, "-u", "-S", sock, "-f", "/dev/null", *args], capture_output=True,
                                       timeout=PATIENCE, env=env)
    client = None
    # The pane prints each file whose path it reads, without echoing the path.
    printer = "stty -echo; while read -r f; do cat \"$f\"; done"
    styled = os.path.join(work, "styled")
    with open(styled, "wb") as f:
        f.write("\x1b[31mred\x1b[0m \x1b[1;4mbold under\x1b[0m \x1b[38;5;202m256\x1b[48;2;1;2;3mtrue\x1b[0m\r\n"
                "wide 漢字 e\u0301 \U0001F600 end\r\n"
                "trailing   \r\n"
                "\x1b[7mreverse\x1b[0m\x1b[10;3Hplaced styled-done".encode())
    burst = os.path.join(work, "burst")
    with open(burst, "wb") as f:
        f.write("".join("\x1b[3%dmline %d\x1b[0m\r\n" % (i % 8, i) for i in range(20000)).encode())
        f.write(b"burst-done")
    try:
        if run("new-session", "-d", "-s", "own", "-x", "70", "-y", "12", printer).returncode != 0:
            sys.exit("could not start a server")
        if run("new-session", "-d", "-s", "other", "-x", "50", "-y", "8", printer).returncode != 0:
            sys.exit("could not open the second session")
        # A program whose name holds a newline: the push stays one probe line.
        odd = "exec bash -c %s" % quote("exec -a $'print\\nfake' sh -c %s" % quote(printer))
        if run("new-session", "-d", "-s", "odd", "-x", "60", "-y", "6", odd).returncode != 0:
            sys.exit("could not open the third session")
        panes = run("list-panes", "-a", "-F", "#{session_name} #{pane_id}").stdout.decode().split("\n")
        pane_of = dict(line.split(" ") for line in panes if line)
        client = Client(tmux, sock, "own")
        for session, pane in sorted(pane_of.items()):
            # As the service's commands client has it: the pane's output off, its screen on.
            for command in ("refresh-client -A %s" % quote(pane + ":off"),
                            "refresh-client -A %s" % quote(pane + ":screen:" + FORMAT)):
                ok, lines = client.run(command)
                if not ok:
                    sys.exit("%s failed: %r" % (command, lines))
            for path, marker in ((styled, "styled-done"), (burst, "burst-done")):
                run("send-keys", "-t", pane, "-l", path)
                run("send-keys", "-t", pane, "Enter")
                probe, rows = client.push_until(pane, marker.encode())
                check_equal(client, pane, probe, rows, "%s in session %s" % (os.path.basename(path), session))
        # Successive screens of one pane, each push against capture-pane: a
        # row whose cells stay while the row before it ends in another
        # colour, the same text in another colour, rows of true colour and
        # wide characters that stay while another changes, then a narrower
        # window.
        if run("new-session", "-d", "-s", "edits", "-x", "40", "-y", "6", printer).returncode != 0:
            sys.exit("could not open the edits session")
        edits = run("list-panes", "-t", "edits", "-F", "#{pane_id}").stdout.decode().strip()
        for command in ("refresh-client -A %s" % quote(edits + ":off"),
                        "refresh-client -A %s" % quote(edits + ":screen:" + FORMAT)):
            ok, lines = client.run(command)
            if not ok:
                sys.exit("%s failed: %r" % (command, lines))
        steps = ["\x1b[H\x1b[2J\x1b[31mtop\r\nsecond row\x1b[0m\r\n\x1b[48;2;1;2;3mtrue\x1b[0m wide 漢字\r\n",
                 "\x1b[1;1H\x1b[32mtop\x1b[0m", "\x1b[1;1H\x1b[32mtop\x1b[0m", "\x1b[4;1Hchanged", "resize",
                 "\x1b[4;1Hagain"]
        for n, text in enumerate(steps):
            if text == "resize":
                if run("resize-window", "-t", "edits", "-x", "30", "-y", "6").returncode != 0:
                    sys.exit("resize-window failed")
                continue
            path = os.path.join(work, "edit%d" % n)
            with open(path, "wb") as f:
                f.write((text + "\x1b[6;1Hedit-%d" % n).encode())
            run("send-keys", "-t", edits, "-l", path)
            run("send-keys", "-t", edits, "Enter")
            probe, rows = client.push_until(edits, b"edit-%d" % n)
            check_equal(client, edits, probe, rows, "edit %d" % n)
        own = pane_of["own"]
        ok, lines = client.run("refresh-client -A %s" % quote(own + ":noscreen"))
        if not ok:
            sys.exit("noscreen failed: %r" % lines)
        client.drain()
        mark = len(client.taken)
        quiet = os.path.join(work, "quiet")
        with open(quiet, "wb") as f:
            f.write(b"\r\nquiet-done")
        run("send-keys", "-t", own, "-l", quiet)
        run("send-keys", "-t", own, "Enter")
        deadline = time.time() + PATIENCE
        while not any(b"quiet-done" in row for row in client.run("capture-pane -p -t %s" % own)[1]):
            if time.time() > deadline:
                sys.exit("the pane never printed")
            time.sleep(0.05)
        # The other pane still pushes; the turned-off one sent nothing.
        other = pane_of["other"]
        run("send-keys", "-t", other, "-l", quiet)
        run("send-keys", "-t", other, "Enter")
        client.push_until(other, b"quiet-done")
        client.drain()
        if any(p[0] == own for p in client.taken[mark:]):
            sys.exit("a pane pushed its screen after noscreen")
        # Clients that go away while a push waits on its timer (a burst
        # pushes at once, then at most every 16 ms) leave a working server.
        for _ in range(5):
            leaving = Client(tmux, sock, "other")
            ok, lines = leaving.run("refresh-client -A %s" % quote(other + ":screen:" + FORMAT))
            if not ok:
                sys.exit("screen failed: %r" % lines)
            run("send-keys", "-t", other, "-l", burst)
            run("send-keys", "-t", other, "Enter")
            leaving.push_until(other, b"line")
            leaving.close()
        if run("list-sessions").returncode != 0:
            sys.exit("the server went away after its clients left mid-burst")
        client.push_until(other, b"burst-done")
        print("ombrel-tmux: screen pushes equal capture-pane and display-message, stop on noscreen, "
              "and end with their client")
    finally:
        if client is not None:
            client.close()
        run("kill-server")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
