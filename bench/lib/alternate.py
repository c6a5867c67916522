#!/usr/bin/python3
"""Runs commands in turn (A, B, C, A, B, C, ...) so that load changes on a
busy machine hit every command alike, and prints each one's median and
mean wall time, its ratio to the first command, and its peak resident
memory.

    alternate.py [--runs N] [--warmup N] [--json FILE] [--between COMMAND] NAME=COMMAND...

COMMAND is split with shlex (no shell); leading VAR=VALUE words set the
environment of that command alone, as in a shell. Standard output and error go to
/dev/null. --between runs an untimed command before every timed one (such
as `sync`, so that the disk writes one command leaves behind are not done
during the next one's turn).
"""
import argparse
import json
import os
import re
import shlex
import statistics
import subprocess
import sys
import time


def run_once(argv, env=None):
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0] if os.path.isabs(argv[0]) else _which(argv[0]), argv, env or os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                       (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("command failed: " + " ".join(argv))
    return elapsed, usage.ru_maxrss


_paths = {}


def _which(name):
    if name not in _paths:
        import shutil
        found = shutil.which(name)
        if not found:
            sys.exit("not found: " + name)
        _paths[name] = found
    return _paths[name]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=100)
    ap.add_argument("--warmup", type=int, default=5)
    ap.add_argument("--json")
    ap.add_argument("--between")
    ap.add_argument("commands", nargs="+")
    a = ap.parse_args()
    named = []
    for c in a.commands:
        name, _, cmd = c.partition("=")
        words = shlex.split(cmd)
        env = None
        while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
            env = env or dict(os.environ)
            key, _, value = words.pop(0).partition("=")
            env[key] = value
        named.append((name, (words, env)))
    between = shlex.split(a.between) if a.between else None

    def timed(command):
        if between:
            run_once(between)
        return run_once(*command)

    for _ in range(a.warmup):
        for _, argv in named:
            timed(argv)
    times = {n: [] for n, _ in named}
    rss = {n: 0 for n, _ in named}
    for _ in range(a.runs):
        for n, argv in named:
            t, r = timed(argv)
            times[n].append(t)
            rss[n] = max(rss[n], r)
    base = statistics.median(times[named[0][0]])
    results = []
    for n, _ in named:
        med = statistics.median(times[n])
        results.append({"name": n, "median_ms": med * 1e3, "mean_ms": statistics.mean(times[n]) * 1e3,
                        "ratio_to_first": med / base, "max_rss_kib": rss[n]})
        print(f"  {n:<44} median {med * 1e3:9.3f} ms  mean {statistics.mean(times[n]) * 1e3:9.3f} ms  "
              f"x{med / base:6.2f}  peak {rss[n] / 1024:7.1f} MiB")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f)


main()
