#!/usr/bin/python3
# A stand-in for the agent runner: JSON lines on stdin and stdout. What it does
# with a run depends on the transcript inside the run's prompt. Every line it
# receives is appended to $AGENT_LOG.
import json, os, re, sys, threading, time

log_path = os.environ.get("AGENT_LOG")
lock = threading.Lock()

def record(entry):
    if log_path:
        with open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

def send(obj, raw=None):
    with lock:
        sys.stdout.write((raw if raw is not None else json.dumps(obj)) + "\n")
        sys.stdout.flush()

def is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False

watched = int(os.environ.get("WATCH_FD", "-1"))
record({"started": os.getpid(), "cwd": os.getcwd(), "path": os.environ.get("PATH"),
        "claudecode": os.environ.get("CLAUDECODE"), "inherited": watched >= 0 and is_open(watched)})
waiting = {}
for line in sys.stdin:
    message = json.loads(line)
    record(message)
    if message.get("type") == "cancel":
        # A late answer for a cancelled run must be ignored by the service.
        send({"type": "done", "id": message["id"], "summary": "too late"})
        continue
    run = message["id"]
    found = re.search(r"<transcript>(.*)</transcript>", message.get("prompt", ""), re.S)
    what = found.group(1) if found else ""
    if what == "progress":
        send({"type": "progress", "id": run, "kind": "status", "text": "Looking"})
        send({"type": "progress", "id": run, "kind": "plan", "text": "Hmm"})
        send({"type": "progress", "id": run, "kind": "step"})
        send({"type": "done", "id": run, "summary": "All done"})
    elif what == "bare-done":
        send({"type": "done", "id": run})
    elif what == "bare-error":
        send({"type": "error", "id": run})
    elif what == "error":
        send({"type": "error", "id": run, "message": "boom"})
    elif what == "odd-ids":
        send(None, raw='{"type": "done", "id": "%d", "summary": "string id"}' % run)
        send(None, raw="not json")
        send(None, raw='{"type": "done", "id": %d.0, "summary": "float id"}' % run)
    elif what == "echo":
        send({"type": "done", "id": run, "summary": json.dumps(message)})
    elif what == "slow":
        def later(r=run):
            time.sleep(0.3)
            send({"type": "done", "id": r, "summary": "slow done"})
        threading.Thread(target=later, daemon=True).start()
    elif what == "wait":
        pass
    elif what == "crash-loud":
        sys.stderr.write("first problem\n")
        sys.stderr.write("second problem\n")
        sys.stderr.flush()
        os._exit(3)
    elif what == "crash-quiet":
        os._exit(1)
