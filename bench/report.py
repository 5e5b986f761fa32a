#!/usr/bin/env python3
"""Prints the benchmark table from the result lines that run.sh records:
   row KEY FAMILY UNIT GOAL THREAD_GOAL LABEL   a table row ("-": no goal)
   ours KEY VALUE                               the target, one run
   base FAMILY N VALUE                          a baseline with N parallel loops (or "tgt"), one run
   thr KEY N,  mem KEY KIB                      host peak threads and VmHWM during one run of a row
   nopgoal KEY MS LABEL,  nop KEY MS            the NOP-In row
   check KEY TEXT                               the data check of a row

A row's baseline is the best median among its family's entries: for the
HTTP baselines the best number of parallel loops, which the table names."""
import statistics
import sys

MEM_GOAL_MIB = 300


def fnum(v):
    try:
        return float(v)
    except ValueError:
        return None


def main():
    path, runs = sys.argv[1], sys.argv[2]
    rows, ours, base, thr, mem, checks, nops, nopgoals = {}, {}, {}, {}, {}, {}, {}, {}
    with open(path) as f:
        for line in f:
            p = line.split()
            if len(p) < 3:
                continue
            kind = p[0]
            if kind == "row" and len(p) >= 7:
                rows.setdefault(p[1], (p[2], p[3], p[4], p[5], " ".join(p[6:])))
            elif kind == "ours" and fnum(p[2]) is not None:
                ours.setdefault(p[1], []).append(float(p[2]))
            elif kind == "base" and len(p) >= 4 and fnum(p[3]) is not None:
                base.setdefault(p[1], {}).setdefault(p[2], []).append(float(p[3]))
            elif kind == "thr" and fnum(p[2]) is not None:
                thr.setdefault(p[1], []).append(int(float(p[2])))
            elif kind == "mem" and fnum(p[2]) is not None:
                mem.setdefault(p[1], []).append(float(p[2]) / 1024)
            elif kind == "check":
                checks[p[1]] = " ".join(p[2:])
            elif kind == "nopgoal" and len(p) >= 4:
                nopgoals[p[1]] = (float(p[2]), " ".join(p[3:]))
            elif kind == "nop" and fnum(p[2]) is not None:
                nops.setdefault(p[1], []).append(float(p[2]))

    print(f"median of {runs} runs; ratio = nuvelka / best baseline; threads and RSS: the host process's peaks")
    head = (f"{'':40} {'baseline':>14} {'base':>9} {'nuvelka':>9} {'unit':>5} {'ratio':>6} {'goal':>6}"
            f" {'thr':>4} {'RSS MiB':>7}  result  data")
    print(head)
    print("-" * len(head))
    missed = judged = 0
    for key, (fam, unit, goal, thr_goal, label) in rows.items():
        t = max(thr[key]) if key in thr else None
        m = max(mem[key]) if key in mem else None
        cands = {n: statistics.median(v) for n, v in base.get(fam, {}).items() if v}
        if not cands or key not in ours:
            print(f"{label:40} {'-':>14} {'-':>9} {'-':>9}  not run")
            continue
        best_n = max(cands, key=lambda n: cands[n])
        b, o = cands[best_n], statistics.median(ours[key])
        ratio = o / b if b > 0 else 0.0
        bad = []
        if goal != "-":
            judged += 1
            if ratio < float(goal):
                bad.append("ratio")
        if thr_goal != "-" and t is not None:
            judged += 1
            if t > int(thr_goal):
                bad.append("threads")
        if m is not None:
            judged += 1
            if m >= MEM_GOAL_MIB:
                bad.append("RSS")
        missed += len(bad)
        name = "tgt" if best_n == "tgt" else f"curl N={best_n}"
        goal_s = ">=" + goal if goal != "-" else ""
        if thr_goal != "-":
            goal_s += (" " if goal_s else "") + "thr<=" + thr_goal
        result = "MISSED " + ",".join(bad) if bad else "met"
        print(f"{label:40} {name:>14} {b:9.1f} {o:9.1f} {unit:>5} {ratio:6.2f} {goal_s:>6}"
              f" {t if t is not None else '-':>4} {m if m is not None else 0:7.0f}  {result:7} {checks.get(key, '?')}")
    for key, (goal_ms, label) in nopgoals.items():
        if key not in nops:
            continue
        worst = max(nops[key])
        t = max(thr[key]) if key in thr else None
        m = max(mem[key]) if key in mem else None
        bad = []
        judged += 1
        if worst > goal_ms:
            bad.append("delay")
        if m is not None:
            judged += 1
            if m >= MEM_GOAL_MIB:
                bad.append("RSS")
        missed += len(bad)
        print(f"{label:40} {'':>14} {'':>9} {worst:7.0f}ms {'':>5} {'':>6} {'<=' + format(goal_ms, 'g'):>6}"
              f" {t if t is not None else '-':>4} {m if m is not None else 0:7.0f}  {'MISSED' if bad else 'met':7}"
              f" {checks.get(key, '?')}")
    print(f"goals: ratio as given, peak RSS < {MEM_GOAL_MIB} MiB in every row, threads where given")
    print()
    print("baselines (median of the runs for each N; the best is the row's baseline):")
    for fam in sorted(base):
        cands = {n: statistics.median(v) for n, v in base[fam].items() if v}
        best = max(cands, key=lambda n: cands[n]) if cands else None
        print(f"  {fam:10} " + "  ".join(f"{'*' if n == best else ''}N={n}: {v:.1f}" for n, v in cands.items()))
    print("runs:")
    for key in rows:
        if key in ours:
            print(f"  {key:10} ours: " + " ".join(f"{v:.1f}" for v in ours[key])
                  + ("   threads: " + " ".join(map(str, thr[key])) if key in thr else "")
                  + ("   RSS MiB: " + " ".join(f"{v:.0f}" for v in mem[key]) if key in mem else ""))
    bad = sorted({k for k, v in checks.items() if v != "ok"})
    print(f"goals met: {judged - missed} of {judged}" + (f"; data checks FAILED: {', '.join(bad)}" if bad else ""))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
