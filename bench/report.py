#!/usr/bin/env python3
"""Prints the benchmark table from the result lines that run.sh records:
   KEY base|ours VALUE,  mem b|c|e KIB,  line capacity MIBPS,  check KEY TEXT."""
import statistics
import sys

ROWS = [
    ("a", "(a) warm read, 256 KiB QD1", "tgt on tmpfs", 1.0),
    ("b", "(b) cold read, 256 MiB", "curl 2 MiB GETs", 0.7),
    ("c", "(c) write + SYNC, 256 MiB", "curl 2 MiB PUTs", 0.7),
] + [
    (f"e{rtt}{m}{q}", f"(e) {rtt} ms {'read' if m == 'r' else 'write+SYNC'} QD{q or 1}", "8 curl streams", 0.8)
    for rtt in (10, 50) for m in ("r", "w") for q in ("", "8")
] + [
    # (f): IOPS; reads at depth 16 against depth 1, writes against 40 IOPS.
    ("fr", "(f) 4K rand read QD16/QD1", "QD1 IOPS", 8.0),
    ("fw", "(f) 4K rand write+SYNC QD16", "40 IOPS", 10.0),
] + [
    (f"g{m}{b}{q}", f"(g) warm {'read' if m == 'r' else 'write'} {b} QD{q}", "tgt on tmpfs", 1.0)
    for m in ("r", "w") for b in ("256K", "1M") for q in (8, 32)
]
NOP_GOAL_MS = 100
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
            elif kind == "line":
                vals.setdefault(("line", key), []).append(float(value or 0))
            elif value:
                vals.setdefault((kind, key), []).append(float(value))

    # (f) compares the target with itself; its write row with a fixed figure.
    if ("fr1", "ours") in vals and ("fr16", "ours") in vals:
        vals[("fr", "base")], vals[("fr", "ours")] = vals[("fr1", "ours")], vals[("fr16", "ours")]
        checks.setdefault("fr", checks.get("fr16", "?"))
    if ("fw16", "ours") in vals:
        vals[("fw", "base")], vals[("fw", "ours")] = [40.0], vals[("fw16", "ours")]
        checks.setdefault("fw", checks.get("fw16", "?"))
    print(f"median of {runs} runs; rates in MiB/s ((f) in IOPS), ratio = nuvelka / baseline")
    if ("line", "capacity") in vals:
        print(f"delay line without delay, 8 curl streams: {vals[('line', 'capacity')][0]:.1f} MiB/s")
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
    if ("h", "ours") in vals:
        worst = max(vals[("h", "ours")])
        ok = worst <= NOP_GOAL_MS
        judged += 1
        missed += not ok
        print(f"{'(h) NOP-In delay, GET stalled':28} {'':>16} {'':>11} {worst:7.0f}ms {'':>6} {'<=' + str(NOP_GOAL_MS):>6}"
              f"  {'met   ' if ok else 'MISSED'}  {checks.get('h', '?')}")
    peak = [v for k in ("b", "c", "e") for v in mem.get(k, [])]
    if peak:
        top = max(peak)
        ok = top < MEM_GOAL_MIB
        judged += 1
        missed += not ok
        detail = ", ".join(f"{k}: median {statistics.median(mem[k]):.0f} max {max(mem[k]):.0f}"
                           for k in ("b", "c", "e") if k in mem)
        print(f"{'(d) host peak RSS (VmHWM)':28} {'':>16} {'':>11} {top:6.0f}MiB {'':>6} {'<' + str(MEM_GOAL_MIB):>6}"
              f"  {'met   ' if ok else 'MISSED'}  ({detail})")
    print()
    print("runs:")
    for key in ("fr1", "fr16", "fw1", "fw16"):
        if (key, "ours") in vals:
            print(f"  {key} IOPS: " + " ".join(f"{v:.1f}" for v in vals[(key, "ours")]))
    for key, label, _, _ in ROWS:
        if key in ("fr", "fw"):
            continue
        for side in ("base", "ours"):
            if (key, side) in vals:
                print(f"  {key} {side:4}: " + " ".join(f"{v:.1f}" for v in vals[(key, side)]))
    for k in ("b", "c", "e"):
        if k in mem:
            print(f"  {k} VmHWM MiB: " + " ".join(f"{v:.0f}" for v in mem[k]))
    bad = sorted({k for k, v in checks.items() if v != "ok"})
    print(f"goals met: {judged - missed} of {judged}" + (f"; data checks FAILED: {', '.join(bad)}" if bad else ""))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
