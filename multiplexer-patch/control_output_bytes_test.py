#!/usr/bin/env python3
"""ombrel-tmux writes a pane's output to control clients as the same bytes
as Debian's unpatched tmux: the same random output is printed in a pane of
each server, each with a control client attached, and the `%output`
payloads of both are compared byte for byte (and with the output itself,
decoded).

usage: control_output_bytes_test.py PATH/TO/ombrel-tmux PATH/TO/tmux
"""
import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

WAIT = 60.0
END = b"ombrel-output-ends-here"


def random_output(seed):
    """Output that has every byte value, long plain runs, runs of bytes that
    are all escaped, and backslashes next to digits."""
    rng = random.Random(seed)
    parts = [bytes(range(256)) * 4]
    for _ in range(400):
        kind = rng.randrange(4)
        n = rng.randrange(1, 3000)
        if kind == 0:
            parts.append(rng.randbytes(n))
        elif kind == 1:
            parts.append(bytes(rng.randrange(32, 127) for _ in range(n)))
        elif kind == 2:
            parts.append(bytes(rng.choice(b"\\\x00\x1b\r\t\x7f") for _ in range(n % 64 + 1)))
        else:
            parts.append(bytes(rng.randrange(128, 256) for _ in range(n)))
        parts.append(b"\\0\\12\\\\134")
    # The pane reads its output from a file through a raw terminal, so no
    # byte is changed on the way; the end marker comes last.
    return b"".join(parts)


def decode(payload):
    return re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), payload)


def control_output(tmux, work, name, data_file):
    """The `%output` payloads of one pane, concatenated, as a control client
    of a fresh server on its own socket reads them."""
    sock = os.path.join(work, name + ".sock")
    run = lambda *args: subprocess.run([tmux, "-S", sock, "-f", "/dev/null", *args],
                                       capture_output=True, timeout=20)
    started = run("new-session", "-d", "-s", "s", "-x", "120", "-y", "40", "sleep 600")
    if started.returncode != 0:
        sys.exit("%s: could not start a server: %s" % (name, started.stderr.decode()))
    client = subprocess.Popen([tmux, "-S", sock, "-f", "/dev/null", "-C", "attach-session", "-t", "s"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        # The client is attached once its first command answers.
        client.stdin.write(b"display-message -p attached\n")
        client.stdin.flush()
        buffered = b""
        deadline = time.monotonic() + WAIT
        while b"\nattached\n" not in buffered:
            if time.monotonic() > deadline:
                sys.exit("%s: the control client did not attach" % name)
            buffered += os.read(client.stdout.fileno(), 65536)
        script = "stty raw -echo; cat '%s'; printf '%%s' '%s'; exec sleep 600" % (data_file, END.decode())
        respawned = run("respawn-pane", "-k", "-t", "s", script)
        if respawned.returncode != 0:
            sys.exit("%s: respawn-pane failed: %s" % (name, respawned.stderr.decode()))
        deadline = time.monotonic() + WAIT
        payload = bytearray()
        lines = buffered.split(b"\n")
        pending = lines.pop()
        while True:
            for line in lines:
                if line.startswith(b"%output "):
                    payload += line.split(b" ", 2)[2]
            if payload.endswith(END):
                return bytes(payload)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                sys.exit("%s: the output did not end within %.0f s (%d bytes)" % (name, WAIT, len(payload)))
            ready, _, _ = select.select([client.stdout], [], [], remaining)
            chunk = os.read(client.stdout.fileno(), 1 << 20) if ready else b""
            if ready and not chunk:
                sys.exit("%s: the control client ended early" % name)
            lines = (pending + chunk).split(b"\n")
            pending = lines.pop()
    finally:
        client.kill()
        client.wait()
        run("kill-server")


def main():
    ours, reference = os.path.abspath(sys.argv[1]), sys.argv[2]
    if shutil.which(reference) is None:
        sys.exit("the unpatched tmux %s is not installed" % reference)
    work = tempfile.mkdtemp(prefix="ombrel-ctlout-")
    try:
        for seed in (1, 2):
            data = random_output(seed)
            data_file = os.path.join(work, "output-%d" % seed)
            with open(data_file, "wb") as f:
                f.write(data)
            expected = control_output(reference, work, "tmux-%d" % seed, data_file)
            got = control_output(ours, work, "ombrel-tmux-%d" % seed, data_file)
            if decode(expected) != data + END:
                sys.exit("seed %d: the unpatched tmux's output does not decode to what was printed" % seed)
            if got != expected:
                at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
                sys.exit("seed %d: control output differs at byte %d of %d/%d: ours %r, tmux %r" %
                         (seed, at, len(got), len(expected), got[max(0, at - 16):at + 16],
                          expected[max(0, at - 16):at + 16]))
            print("seed %d: %d bytes of output, %d bytes of control output, identical" % (seed, len(data), len(got)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
