# Shell functions shared by the bench/run_*.sh scripts; source it after
# `set -euo pipefail` and after setting root (the checkout).

# bench_build_driver: configures $build (Release) the first time, builds the
# driver there and sets $driver.
bench_build_driver() {
  [ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" driver >/dev/null
  driver=$build/driver
}

# median NUMBER...: the middle value (the lower middle of an even count).
median() { printf '%s\n' "$@" | sort -g | awk -v k=$# 'NR == int((k + 1) / 2)'; }

# median_time COMMAND...: median wall seconds of $reps runs, output dropped.
median_time() {
  local times=() t0 t1
  for _ in $(seq "$reps"); do
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  median "${times[@]}"
}

# median_time_pair "COMMAND A" "COMMAND B": the two commands run in turn,
# $reps times each, so that the load of a shared machine falls on both
# alike; sets PAIR_A and PAIR_B to their median wall seconds and PAIR_A_CPU
# and PAIR_B_CPU to their median user + system seconds (steadier than wall
# time on a busy machine).  The commands are word-split (no quoting inside).
median_time_pair() {
  local a=() b=() ac=() bc=() w u s
  local f
  f=$(mktemp)
  for _ in $(seq "$reps"); do
    /usr/bin/time -f "%e %U %S" -o "$f" $1 >/dev/null 2>&1
    read -r w u s <"$f"
    a+=("$w"); ac+=("$(echo "$u + $s" | bc -l)")
    /usr/bin/time -f "%e %U %S" -o "$f" $2 >/dev/null 2>&1
    read -r w u s <"$f"
    b+=("$w"); bc+=("$(echo "$u + $s" | bc -l)")
  done
  rm -f "$f"
  PAIR_A=$(median "${a[@]}")
  PAIR_B=$(median "${b[@]}")
  PAIR_A_CPU=$(median "${ac[@]}")
  PAIR_B_CPU=$(median "${bc[@]}")
}

# timed_run DIR COMMAND...: runs COMMAND under /usr/bin/time -v with its
# output dropped and sets RUN_WALL (s), RUN_CPU (user + system s) and
# RUN_MEM (peak resident MB); a failed run shows its errors and ends the
# script.  DIR holds the measurement files.
timed_run() {
  try_timed_run "$@" || { cat "$1/err.txt"; exit 1; }
}

# try_timed_run DIR COMMAND...: timed_run, but a failed run returns 1 with
# its errors left in DIR/err.txt.
try_timed_run() {
  local dir=$1; shift
  /usr/bin/time -v -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/err.txt" || return 1
  RUN_WALL=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + p[i]; print s }' "$dir/time.txt")
  RUN_CPU=$(awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } END { print u + s }' "$dir/time.txt")
  RUN_MEM=$(awk -F': ' '/Maximum resident/ { print $2 / 1024 }' "$dir/time.txt")
}

# tree_timed_run DIR COMMAND...: timed_run for a command that may fork
# worker processes: bench/tree_mem.py runs it and sets RUN_WALL, RUN_CPU,
# RUN_MEM (the largest single process, as /usr/bin/time gives it) and
# RUN_PSS (peak MB of the proportional set size summed over the command's
# process tree, pages shared by forked workers counted once).  A failed run
# shows its errors and ends the script.
tree_timed_run() {
  local dir=$1; shift
  if ! "$root/bench/tree_mem.py" "$@" 2>"$dir/err.txt"; then cat "$dir/err.txt"; exit 1; fi
  local line
  line=$(grep '^tree_mem ' "$dir/err.txt" | tail -1)
  RUN_WALL=$(sed 's/.* wall=\([^ ]*\).*/\1/' <<<"$line")
  RUN_CPU=$(sed 's/.* cpu=\([^ ]*\).*/\1/' <<<"$line")
  RUN_MEM=$(sed 's/.* maxrss_mb=\([^ ]*\).*/\1/' <<<"$line")
  RUN_PSS=$(sed 's/.* pss_mb=\([^ ]*\).*/\1/' <<<"$line")
}

# germline_bench_setup BUILD: sets reps from $VQ_BENCH_REPS (default 3),
# configures BUILD (Release) when it is not there, builds the driver in it
# and sets driver to it.
germline_bench_setup() {
  reps=${VQ_BENCH_REPS:-3}
  [ -d "$1" ] || cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$1" driver >/dev/null
  driver=$1/driver
}

# Runs measured in turn, $reps times each, and their medians.  measure_init
# NAME... empties the figures of the runs NAME; measure NAME COMMAND... runs
# COMMAND once (try_timed_run in $out) and appends its wall, CPU and peak
# resident MB to the arrays WALL_NAME, CPU_NAME and MEM_NAME.  A failed run
# sets FAIL_NAME and shows its last error lines once: its figures are then
# n/a, and the other runs go on.
measure_init() {
  local r
  for r in "$@"; do eval "WALL_$r=() CPU_$r=() MEM_$r=() FAIL_$r="; done
}
measure() {
  local name=$1; shift
  if try_timed_run "$out" "$@"; then
    eval "WALL_$name+=($RUN_WALL); CPU_$name+=($RUN_CPU); MEM_$name+=($RUN_MEM)"
    return
  fi
  if [[ -z $(eval "echo \${FAIL_$name:-}") ]]; then
    echo "$name failed: $*" >&2
    tail -n 5 "$out/err.txt" >&2
  fi
  eval "FAIL_$name=1"
}
# failed NAME: whether a run of NAME failed.
failed() { [[ -n $(eval "echo \${FAIL_$1:-}") ]]; }
# med NAME KIND: the median of KIND (WALL, CPU or MEM) over the runs of NAME,
# n/a when one of them failed.
med() {
  if failed "$1"; then echo n/a; else eval "median \"\${$2_$1[@]}\""; fi
}

# fmt DECIMALS VALUE: VALUE rounded, or n/a when it is no number.
fmt() {
  if [[ $2 =~ ^-?[0-9]*\.?[0-9]+$ ]]; then printf "%.$1f" "$2"; else printf 'n/a'; fi
}
# quot A B: A / B, or n/a when either is n/a or B is 0.
quot() {
  if [[ $1 == n/a || $2 == n/a || $(echo "$2 == 0" | bc -l) == 1 ]]; then echo n/a; else echo "$1 / $2" | bc -l; fi
}

# goal TEXT VALUE OP BOUND: one goal line ending in yes, NO or n/a.
goal() {
  local verdict=n/a
  if [[ $2 != n/a ]]; then
    verdict=NO
    [[ $(echo "$2 $3 $4" | bc -l) == 1 ]] && verdict=yes
  fi
  printf '%-62s %8s (goal %s %s) %s\n' "$1" "$(fmt 2 "$2")" "$3" "$4" "$verdict"
}

# describe_set SET_DIR: one line on a germline set (scripts/make-germline-set):
# reads, megabases, planted variants and this machine's cores; sets mb.
describe_set() {
  mb=$(awk '{ s += $2 } END { print s / 1e6 }' "$1/ref.fa.fai")
  echo "input: $(samtools idxstats "$1/donor.bam" | awk '{ s += $3 } END { print s }') reads, $mb Mb," \
    "$(bcftools view -H "$1/truth.vcf.gz" | wc -l) planted variants; $(nproc) cores"
}

# score_calls SET_DIR CALLS: the precision, recall and F1 of the SNVs and
# then of the indels of CALLS against the set's truth (scripts/score-germline:
# position and alleles after bcftools norm), as two texts "P R F1" on two
# lines; n/a where CALLS is missing.
score_calls() {
  if [ ! -s "$2" ]; then
    printf 'n/a\nn/a\n'
    return
  fi
  "$root/scripts/score-germline" --ref "$1/ref.fa" --truth "$1/truth.vcf.gz" --calls "$2" |
    awk '$1 == "snv" { s = $7 " " $8 " " $9 } $1 == "indel" { i = $7 " " $8 " " $9 } END { print s; print i }'
}

# The table of the germline benchmarks.  bench_header TITLE PEER prints its
# header; bench_row LABEL NAME PEER SNV INDEL prints the medians of the runs
# NAME: wall s, CPU s, CPU s per Mb ($mb), CPU as a share of the runs PEER,
# peak resident MB, then the two score texts.
bench_header() {
  printf '%-34s %7s %7s %8s %9s %8s   %-20s %-20s\n' "$1" "wall s" "CPU s" "CPU s/Mb" "CPU / $2" "peak MB" \
    "SNV P / R / F1" "indel P / R / F1"
}
bench_row() {
  local cpu
  cpu=$(med "$2" CPU)
  printf '%-34s %7s %7s %8s %9s %8s   %-20s %-20s\n' "$1" "$(fmt 2 "$(med "$2" WALL)")" "$(fmt 2 "$cpu")" \
    "$(fmt 2 "$(quot "$cpu" "$mb")")" "$(fmt 2 "$(quot "$cpu" "$(med "$3" CPU)")")" "$(fmt 0 "$(med "$2" MEM)")" "$4" "$5"
}

# same_records A B: whether two VCF files both exist and hold the same
# records (headers aside).
same_records() {
  [ -s "$1" ] && [ -s "$2" ] && cmp -s <(bcftools view -H "$1") <(bcftools view -H "$2")
}

# simulate_aligned_bam WORK FOLD SEED THREADS: unless WORK/big.bam is there
# with its index, simulates 2x100 read pairs (art_illumina, HS20, fragments
# of 300 +- 30) at FOLD coverage of variant/test/data/ref/ref.fa, aligns them
# with bwa mem in read group "bench" and sorts and indexes them into
# WORK/big.bam; WORK/ref.fa is the reference, with its .fai.
simulate_aligned_bam() {
  local work=$1 fold=$2 seed=$3 threads=$4
  local ref=$work/ref.fa bam=$work/big.bam
  mkdir -p "$work"
  [ -s "$bam.bai" ] && return
  echo "making $bam (once)" >&2
  cp "$root/variant/test/data/ref/ref.fa" "$ref"
  samtools faidx "$ref"
  bwa index "$ref" 2>/dev/null
  art_illumina -ss HS20 -p -l 100 -m 300 -s 30 -na -q -f "$fold" -rs "$seed" -i "$ref" -o "$work/art" >/dev/null 2>&1
  bwa mem -t "$threads" -R '@RG\tID:bench\tSM:bench\tLB:lib\tPL:ILLUMINA' "$ref" "$work/art1.fq" "$work/art2.fq" \
    2>/dev/null | samtools sort -@4 -o "$bam" -
  samtools index "$bam"
  rm -f "$work"/art*.fq "$ref".{amb,ann,bwt,pac,sa}
}

# regions FAI N: N random 10 kb regions over the contigs of a .fai, in
# genome order (samtools -M reads a region list in that order too).
regions() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import random, sys
random.seed(7)
contigs = [(l.split("\t")[0], int(l.split("\t")[1])) for l in open(sys.argv[1])]
order = {name: i for i, (name, _) in enumerate(contigs)}
picked = []
for _ in range(int(sys.argv[2])):
    name, length = random.choice(contigs)
    start = random.randint(1, max(1, length - 10000))
    picked.append((order[name], start, name, min(length, start + 9999)))
for _, start, name, end in sorted(picked):
    print("%s:%d-%d" % (name, start, end))
PY
}

# free_cores: prints how many cores the machine gives now, from eight
# copies of a fixed loop run at once against one alone (8 on an idle
# machine of 8 or more cores).  Beside a run's busy cores (CPU over wall) it
# tells a loaded machine from serial code.
free_cores() {
  local one eight
  one=$( { /usr/bin/time -f %e awk 'BEGIN { for (i = 0; i < 3e7; ++i) s += i }'; } 2>&1)
  eight=$( { /usr/bin/time -f %e bash -c 'for i in 1 2 3 4 5 6 7 8; do awk "BEGIN { for (i = 0; i < 3e7; ++i) s += i }" & done; wait'; } 2>&1)
  echo "free cores: $(echo "8 * $one / $eight" | bc -l | xargs printf '%.1f') (eight copies of a loop $eight s, one $one s)"
}
