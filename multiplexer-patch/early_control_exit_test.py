#!/usr/bin/env python3
"""A client that asks for control mode and leaves before it has finished
identifying itself must not take the ombrel-tmux server down with it.

usage: early_control_exit_test.py PATH/TO/ombrel-tmux
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

PROTOCOL_VERSION = 8
MSG_IDENTIFY_FLAGS = 100
CLIENT_CONTROL = 0x2000


def imsg(kind, data):
    # type, total length, flags, peer id (the protocol version), pid
    return struct.pack("=IHHII", kind, 16 + len(data), 0, PROTOCOL_VERSION, os.getpid()) + data


def main():
    tmux = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="ombrel-early-")
    sock = os.path.join(work, "sock")
    run = lambda *args: subprocess.run([tmux, "-S", sock, "-f", "/dev/null", *args],
                                       capture_output=True, timeout=10)
    try:
        if run("new-session", "-d", "-s", "keep", "sleep 60").returncode != 0:
            sys.exit("could not start a server")
        for _ in range(5):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(sock)
            except OSError as error:
                sys.exit("the server went away: %s" % error)
            s.sendall(imsg(MSG_IDENTIFY_FLAGS, struct.pack("=i", CLIENT_CONTROL)))
            time.sleep(0.1)
            s.close()
        time.sleep(0.3)
        listed = run("list-sessions", "-F", "#{session_name}")
        if listed.returncode != 0 or listed.stdout.decode().split() != ["keep"]:
            sys.exit("the server went away: %s" % listed.stderr.decode().strip())
        print("ombrel-tmux: the server outlived control clients that left while identifying")
    finally:
        run("kill-server")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
