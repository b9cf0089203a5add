"""The table of scripts/score-germline as data, for the scripts that hold
call sets against a germline set's truth (compare-germline,
compare-cohort)."""

import os
import subprocess
import sys

SCORE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "score-germline")


def score(ref, truth, calls, extra=()):
    """{type: {column: text}} of score-germline's snv and indel rows; a
    failed scoring ends the program with its errors."""
    proc = subprocess.run([SCORE, "--ref", ref, "--truth", truth, "--calls", calls] + list(extra),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        sys.exit("%s: scoring %s failed:\n%s" % (os.path.basename(sys.argv[0]), calls, proc.stderr))
    lines = [line.split("\t") for line in proc.stdout.splitlines()]
    return {row[0]: dict(zip(lines[0], row)) for row in lines[1:] if row[0] in ("snv", "indel")}
