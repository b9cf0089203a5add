#!/usr/bin/python3
"""Peak memory of a whole process tree.

/usr/bin/time reports the largest single process, so a peer that forks
worker processes (sniffles -t N) looks as small as one of its workers.
This runs COMMAND, samples the proportional set size (PSS) summed over the
command and every process below it every 10 ms, and prints one line to
standard error:

  tree_mem wall=S cpu=S maxrss_mb=M pss_mb=M rss_mb=M processes=N

wall and cpu (user + system, descendants included) come from the command's
own resource use; maxrss_mb is the largest single process, as /usr/bin/time
gives it; pss_mb is the peak of the tree's summed PSS, which counts a page
shared by forked workers once; rss_mb is the peak of the summed RSS, which
counts it in every process.  The exit status is the command's.

  bench/tree_mem.py COMMAND [ARG...]   (the command's standard output dropped)
"""
import os
import subprocess
import sys
import time


def children(pid):
    found = []
    try:
        for task in os.listdir(f'/proc/{pid}/task'):
            with open(f'/proc/{pid}/task/{task}/children') as f:
                found += [int(x) for x in f.read().split()]
    except OSError:  # the process has ended
        pass
    return found


def rollup(pid):
    pss = rss = 0
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            for line in f:
                if line.startswith('Pss:'):
                    pss = int(line.split()[1])
                elif line.startswith('Rss:'):
                    rss = int(line.split()[1])
    except OSError:
        pass
    return pss, rss


def main():
    if len(sys.argv) < 2:
        sys.exit('usage: tree_mem.py COMMAND [ARG...]')
    start = time.monotonic()
    child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
    peak_pss = peak_rss = most = 0
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid:
            break
        todo, pss, rss, count = [child.pid], 0, 0, 0
        while todo:
            p = todo.pop()
            count += 1
            a, b = rollup(p)
            pss += a
            rss += b
            todo += children(p)
        peak_pss, peak_rss, most = max(peak_pss, pss), max(peak_rss, rss), max(most, count)
        time.sleep(0.01)
    wall = time.monotonic() - start
    print(f'tree_mem wall={wall:.3f} cpu={usage.ru_utime + usage.ru_stime:.3f} '
          f'maxrss_mb={usage.ru_maxrss / 1024:.1f} pss_mb={peak_pss / 1024:.1f} '
          f'rss_mb={peak_rss / 1024:.1f} processes={most}', file=sys.stderr)
    sys.exit(os.waitstatus_to_exitcode(status))


main()
