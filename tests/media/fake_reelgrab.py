#!/usr/bin/env python3
"""A stand-in for the media worker, driven by the test that starts it.

FAKE_WORKER_SCRIPT holds JSON: {"<op>": [step, ...], ...}. After reading the one
request line it runs the steps of the request's op in order:
  {"frame": {...}}   print the object as a frame line; the strings "$ID" and
                     "$PROTO" inside it become the request id and "korvel-media/1",
                     and missing "protocol"/"request_id" keys are filled in;
                     "ending" (default "\n") is written after it
  {"raw": "text"}    print the text as it is (no line feed added)
  {"raw_hex": "ff0a"} print these bytes
  {"long_line": n, "fill": " ", "count_to": "path"}
                     print n bytes of "fill" (default "x") and a line feed, in
                     pieces of 1 MiB; with "count_to", after each piece how many
                     bytes went out so far is written into the file "path";
                     with "feed_in_last_piece", the line feed goes out in one
                     write with the line's last bytes
  {"trickle": n, "every": secs}
                     print n bytes of "x", one at a time, pausing between them
  {"sleep": secs}    pause
  {"exit": code}     exit now
After the last step the worker exits 0. Every request line is appended to the
file named by FAKE_WORKER_LOG, with the worker's pid.
"""
import json
import os
import sys
import time


def substitute(value, request_id):
    if isinstance(value, str):
        return {"$ID": request_id, "$PROTO": "korvel-media/1"}.get(value, value)
    if isinstance(value, dict):
        return {k: substitute(v, request_id) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, request_id) for v in value]
    return value


def main():
    if sys.argv[1:] != ["--korvel-worker"]:
        print("fake worker: bad arguments %r" % sys.argv[1:], file=sys.stderr)
        return 9
    line = sys.stdin.buffer.readline().decode("utf-8")
    rest = sys.stdin.buffer.read()  # the client closes stdin after one line
    log = os.environ.get("FAKE_WORKER_LOG")
    if log:
        with open(log, "a") as f:
            f.write(json.dumps({"pid": os.getpid(), "line": line, "extra": rest.decode()}) + "\n")
    request = json.loads(line)
    script = json.loads(os.environ.get("FAKE_WORKER_SCRIPT", "{}"))
    for step in script.get(request["op"], []):
        if "frame" in step:
            frame = {"protocol": "$PROTO", "request_id": "$ID"}
            frame.update(step["frame"])
            ending = step.get("ending", "\n")
            sys.stdout.write(json.dumps(substitute(frame, request["request_id"])) + ending)
        elif "raw" in step:
            sys.stdout.write(step["raw"])
        elif "raw_hex" in step:
            sys.stdout.flush()
            sys.stdout.buffer.write(bytes.fromhex(step["raw_hex"]))
        elif "long_line" in step:
            sys.stdout.flush()
            piece = step.get("fill", "x").encode() * (1 << 20)
            written = 0
            feed_in_last = step.get("feed_in_last_piece", False)
            while written < step["long_line"]:
                n = min(len(piece), step["long_line"] - written)
                last = written + n == step["long_line"]
                sys.stdout.buffer.write(piece[:n] + (b"\n" if last and feed_in_last else b""))
                sys.stdout.flush()
                written += n
                if "count_to" in step:
                    # Whole counts only: the worker may be killed at any point.
                    partial = step["count_to"] + ".part"
                    with open(partial, "w") as f:
                        f.write(str(written))
                    os.replace(partial, step["count_to"])
            if not feed_in_last:
                sys.stdout.buffer.write(b"\n")
        elif "trickle" in step:
            for _ in range(step["trickle"]):
                sys.stdout.buffer.write(b"x")
                sys.stdout.flush()
                time.sleep(step["every"])
        elif "sleep" in step:
            sys.stdout.flush()
            time.sleep(step["sleep"])
        elif "exit" in step:
            sys.stdout.flush()
            return step["exit"]
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
