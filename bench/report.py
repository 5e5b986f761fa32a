#!/usr/bin/env python3
"""Prints the benchmark table from the result lines that run.sh records:
   a|b|c base|ours MIBPS,  mem b|c KIB,  check a|b|c TEXT."""
import statistics
import sys

ROWS = [
    ("a", "(a) warm read, 256 KiB QD1", "tgt on tmpfs", 1.0),
    ("b", "(b) cold read, 256 MiB", "curl 2 MiB GETs", 0.7),
    ("c", "(c) write + SYNC, 256 MiB", "curl 2 MiB PUTs", 0.7),
]
MEM_GOAL_MIB = 300


def main():
    path, runs = sys.argv[1], sys.argv[2]
    vals, mem, checks = {}, {}, {}
    with open(path) as f:
        for line in f:
            parts = line.split(None, 2)
            if len(parts) < 3:
                continue
            kind, key, value = parts[0], parts[1], parts[2].strip()
            if kind == "check":
                checks[key] = value
            elif kind == "mem":
                mem.setdefault(key, []).append(int(value) / 1024)
            elif value:
                vals.setdefault((kind, key), []).append(float(value))

    print(f"median of {runs} runs; rates in MiB/s, ratio = nuvelka / baseline")
    head = f"{'':28} {'baseline':>16} {'base MiB/s':>11} {'nuvelka':>9} {'ratio':>6} {'goal':>6}  result  data"
    print(head)
    print("-" * len(head))
    missed = judged = 0
    for key, label, base_name, goal in ROWS:
        base, ours = vals.get((key, "base")), vals.get((key, "ours"))
        if not base or not ours:
            print(f"{label:28} {base_name:>16} {'-':>11} {'-':>9}  not run")
            continue
        b, o = statistics.median(base), statistics.median(ours)
        ratio = o / b if b > 0 else 0.0
        ok = ratio >= goal
        judged += 1
        missed += not ok
        print(f"{label:28} {base_name:>16} {b:11.1f} {o:9.1f} {ratio:6.2f} {'>=' + format(goal, '.1f'):>6}"
              f"  {'met   ' if ok else 'MISSED'}  {checks.get(key, '?')}")
    peak = [v for k in ("b", "c") for v in mem.get(k, [])]
    if peak:
        top = max(peak)
        ok = top < MEM_GOAL_MIB
        judged += 1
        missed += not ok
        detail = ", ".join(f"{k}: median {statistics.median(mem[k]):.0f} max {max(mem[k]):.0f}"
                           for k in ("b", "c") if k in mem)
        print(f"{'(d) host peak RSS (VmHWM)':28} {'':>16} {'':>11} {top:6.0f}MiB {'':>6} {'<' + str(MEM_GOAL_MIB):>6}"
              f"  {'met   ' if ok else 'MISSED'}  ({detail})")
    print()
    print("runs:")
    for key, label, _, _ in ROWS:
        for side in ("base", "ours"):
            if (key, side) in vals:
                print(f"  {key} {side:4}: " + " ".join(f"{v:.1f}" for v in vals[(key, side)]))
    for k in ("b", "c"):
        if k in mem:
            print(f"  {k} VmHWM MiB: " + " ".join(f"{v:.0f}" for v in mem[k]))
    bad = [k for k, v in checks.items() if v != "ok"]
    print(f"goals met: {judged - missed} of {judged}" + (f"; data checks FAILED: {', '.join(bad)}" if bad else ""))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
