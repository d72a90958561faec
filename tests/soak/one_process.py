#!/usr/bin/env python3
"""One process per request: each request made by a program of its own (the rcx
tool, or a small C program), against one rcxsim, as a shell script makes them.

values:  sets variables 1 and 2 to random values and reads each back, and reads
         timer 0 twice, 0.3 s apart; every value read must be one the RCX may
         hold, and the timer must advance. A failed request is allowed; a wrong
         value fails the run.
actions: plays a sound, starts a task and reads the timer twice in a row each
         (under --strict-toggle): the second of each must reach the RCX as a
         new message, not as a repeat of the one before, and the timer must
         advance.

usage: one_process.py --rcxsim PATH --mode serial|usb (--rcx JAVA JAR | --c PROGRAM)
                      [--check values|actions] [--calls N] [--seed N] -- RCXSIM-OPTIONS...
Exit status 0 when every check held, 1 when one failed, 2 for usage.
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

PAUSE_S = 0.3  # timer 0 counts tenths of a second: three at least between two reads
PROCESS_LIMIT_S = 60  # a request that takes longer than this hangs


class Client:
    """Runs one request as a process of its own."""

    def __init__(self, args, port, env):
        self.args = args
        self.port = port
        self.env = env

    def command(self, request):
        kind = request[0]
        if self.args.c:
            return [self.args.c, self.port] + [str(a) for a in request]
        if kind == "get":
            tool = ["get", "variable", str(request[1])]
        elif kind == "timer":
            tool = ["get", "timer", "0"]
        else:
            tool = [str(a) for a in request]
        java, jar = self.args.rcx
        return [java, "-jar", jar, "-q", "-p", self.port] + tool

    def run(self, request):
        """The value printed, True for a request without one, or None when it failed."""
        p = subprocess.run(self.command(request), env=self.env, capture_output=True, text=True,
                           timeout=PROCESS_LIMIT_S, cwd=tempfile.gettempdir())
        if p.returncode != 0:
            return None
        out = p.stdout.strip()
        return int(out) if out else True


def start_sim(args, log):
    options = list(args.sim_options) + ["--seed", str(args.seed), "--log", log]
    if args.mode == "usb":
        options.append("--usb")
    sim = subprocess.Popen([args.rcxsim] + options, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    device = sim.stdout.readline().strip()
    if not device:
        sys.exit("one_process: rcxsim printed no device")
    return sim, device


def wire_requests(log):
    """The requests rcxsim heard, in order: (monotonic seconds, the data bytes as sent, toggle bit included)."""
    requests = []
    with open(log, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 6 or fields[1] != "rx" or fields[2:5] != ["55", "ff", "00"]:
                continue
            data = []
            i = 5
            while i + 3 < len(fields) and all(len(x) == 2 for x in fields[i:i + 2]):
                data.append(fields[i])
                i += 2
            requests.append((float(fields[0]), " ".join(data)))
    return requests


def check_values(args, client, failures):
    rng = random.Random(args.seed)
    may_hold = {1: {0}, 2: {0}}
    calls = wrong = failed = 0
    timer = None
    while calls < args.calls:
        var = rng.randint(1, 2)
        value = rng.randint(-32768, 32767)
        calls += 1
        if client.run(("set", var, value)) is None:
            failed += 1
            may_hold[var].add(value)
        else:
            may_hold[var] = {value}
        for v in (1, 2):
            calls += 1
            got = client.run(("get", v))
            if got is None:
                failed += 1
            elif got not in may_hold[v]:
                wrong += 1
                failures.append(f"variable {v} read {got}, but the RCX holds one of {sorted(may_hold[v])}")
            else:
                may_hold[v] = {got}
        calls += 1
        reading = client.run(("timer",))
        if reading is None:
            failed += 1
        elif timer is not None and reading <= timer:
            wrong += 1
            failures.append(f"timer 0 read {reading} after {timer}, {PAUSE_S} s or more before")
        if reading is not None:
            timer = reading
        time.sleep(PAUSE_S)
    return f"calls {calls} failed {failed} wrong {wrong}"


def check_actions(args, client, starts, failures):
    actions = [("sound", 2), ("run", 1), ("timer",)]
    readings = []
    for action in actions:
        for _ in range(2):
            starts.append(time.monotonic())
            got = client.run(action)
            if got is None:
                failures.append(f"{action[0]} failed")
            if action[0] == "timer":
                readings.append(got)
                time.sleep(PAUSE_S)
    if None not in readings and readings[1] <= readings[0]:
        failures.append(f"timer 0 read {readings[1]} after {readings[0]}: the second read was taken for a repeat")
    return f"timer readings {readings}"


def repeats_across_processes(log, starts):
    """Messages that reached the RCX equal to the one before, sent by another process: repeats it would not
    act on. (Within a process an equal message is a retry, which the RCX answers without acting twice.)"""
    heard = wire_requests(log)
    found = []
    for (t0, before), (t1, now) in zip(heard, heard[1:]):
        if now == before and any(t0 < s < t1 for s in starts):
            found.append(f"request {now} from a new process reached the RCX as a repeat of the one before")
    return found


def main():
    parser = argparse.ArgumentParser(add_help=True)
    parser.add_argument("--rcxsim", required=True)
    parser.add_argument("--mode", choices=["serial", "usb"], required=True)
    parser.add_argument("--rcx", nargs=2, metavar=("JAVA", "JAR"))
    parser.add_argument("--c")
    parser.add_argument("--check", choices=["values", "actions"], default="values")
    parser.add_argument("--calls", type=int, default=40)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("sim_options", nargs="*")
    args = parser.parse_args()
    if bool(args.rcx) == bool(args.c):
        parser.error("give one of --rcx and --c")

    with tempfile.TemporaryDirectory(prefix="rcxcomm-one-process-") as tmp:
        log = os.path.join(tmp, "wire.log")
        sim, device = start_sim(args, log)
        env = dict(os.environ)
        port = device
        if args.mode == "usb":
            env["RCXUSB"] = device
            port = "usb"
        failures = []
        try:
            client = Client(args, port, env)
            starts = []
            if args.check == "values":
                summary = check_values(args, client, failures)
            else:
                summary = check_actions(args, client, starts, failures)
        finally:
            sim.terminate()
            sim.wait(timeout=10)
        if args.check == "actions":
            failures.extend(repeats_across_processes(log, starts))
        face = "c" if args.c else "rcx"
        print(f"{face} {args.mode} {' '.join(args.sim_options)}: {summary}")
        for f in failures[:20]:
            print("  " + f)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
