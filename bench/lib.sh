# Shell functions shared by the bench/run_*.sh scripts; source it after
# `set -euo pipefail` and after setting root (the checkout).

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
  local dir=$1; shift
  /usr/bin/time -v -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/err.txt" || { cat "$dir/err.txt"; exit 1; }
  RUN_WALL=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + p[i]; print s }' "$dir/time.txt")
  RUN_CPU=$(awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } END { print u + s }' "$dir/time.txt")
  RUN_MEM=$(awk -F': ' '/Maximum resident/ { print $2 / 1024 }' "$dir/time.txt")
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
