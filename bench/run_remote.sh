#!/bin/bash
# Remote inputs: ReadWriter reading a BAM of over 1 GB from the local file
# and from a private nginx on 127.0.0.1 over http and https, at 1 and 8
# threads, beside samtools view -c -@N on the same file and URLs.  Wall time
# (median of $REPS runs), MB/s of input, and the requests, connections and
# body megabytes nginx sent in the last run (a range fetched by more than
# one walker counts each time).
#   bench/run_remote.sh [build-dir]
# THREADS (default "1 8") lists the thread counts to run.
# Goals at -t 8: http at least 80% and https at least 60% of the local
# throughput, and no slower than samtools on the same URL.
# ReadWriter decodes, re-encodes at level 6 and indexes every read, which
# samtools view -c does not, so two more comparisons at -t 8 weigh like
# work: reading alone (QualityYield, which decodes every read and writes a
# line, against view -c), and writing (samtools view -b plus samtools index
# against ReadWriter).
# The input is made once into $VQ_REMOTE_BENCH_DIR (default
# /tmp/vq_remote_bench): the fixture's reads copied $COPIES times (default
# 2000), each copy on contigs of its own name, so it stays sorted, and the
# fixture's reference copied alike.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build}
reps=${REPS:-3}
copies=${COPIES:-2000}
bench_build_driver
for tool in nginx openssl samtools; do
  command -v "$tool" >/dev/null || { echo "run_remote.sh: needs $tool" >&2; exit 1; }
done

cache=${VQ_REMOTE_BENCH_DIR:-/tmp/vq_remote_bench}
mkdir -p "$cache"
big=$cache/big.bam
if [ ! -s "$big.bai" ]; then
  echo "making $big ($copies copies of sample1.bam)" >&2
  samtools view -h --no-PG "$root/variant/test/data/reads/sample1.bam" | python3 -c '
import sys
k = int(sys.argv[1])
header, sq, records = [], [], []
for line in sys.stdin:
    if line.startswith("@SQ"):
        sq.append(line.rstrip("\n").split("\t"))
    elif line.startswith("@"):
        header.append(line)
    else:
        records.append(line.rstrip("\n").split("\t"))
out = sys.stdout
out.write(header[0] if header and header[0].startswith("@HD") else "@HD\tVN:1.6\tSO:coordinate\n")
for c in range(k):
    for f in sq:
        out.write("\t".join(x + "_%d" % c if x.startswith("SN:") else x for x in f) + "\n")
for line in header:
    if not line.startswith("@HD"):
        out.write(line)
names = [f[1][3:] for f in sq]
for c in range(k):
    suffix = "_%d" % c
    for name in names:
        for f in records:
            if f[2] != name:
                continue
            g = list(f)
            g[0] += suffix
            g[2] += suffix
            if g[6] not in ("=", "*"):
                g[6] += suffix
            out.write("\t".join(g) + "\n")
' "$copies" | samtools view -@4 -b -o "$big.tmp" -
  mv "$big.tmp" "$big"
  samtools index "$big"
fi
ref=$cache/ref.fa
if [ ! -s "$ref.fai" ]; then
  python3 - "$root/variant/test/data/ref/ref.fa" "$copies" >"$ref.tmp" <<'PY'
import sys
seqs = []
for line in open(sys.argv[1]):
    if line.startswith(">"):
        seqs.append((line[1:].split()[0], []))
    else:
        seqs[-1][1].append(line.strip())
out = sys.stdout
for c in range(int(sys.argv[2])):
    for name, parts in seqs:
        s = "".join(parts)
        out.write(">%s_%d\n" % (name, c))
        for i in range(0, len(s), 60):
            out.write(s[i:i + 60] + "\n")
PY
  mv "$ref.tmp" "$ref"
  samtools faidx "$ref"
fi
size=$(stat -c %s "$big")
mb=$(echo "$size / 1048576" | bc -l)
echo "input: $big, $size bytes"

work=$(mktemp -d /tmp/vq_remote_run.XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A test CA and a certificate for localhost.
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj /CN=vq-bench-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout localhost.key -out localhost.csr \
    -subj /CN=localhost
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n' >localhost.ext
  openssl x509 -req -in localhost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out localhost.pem \
    -extfile localhost.ext
) >/dev/null 2>&1

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
http_port=$(free_port)
https_port=$(free_port)
mkdir -p "$work/www"
ln -s "$big" "$work/www/big.bam"
ln -s "$big.bai" "$work/www/big.bam.bai"
user=$([ "$(id -u)" = 0 ] && echo "user root;" || true)
cat >"$work/nginx.conf" <<EOF
$user
daemon off;
worker_processes 4;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  log_format probe '\$connection \$request_method \$status \$body_bytes_sent';
  access_log $work/access.log probe;
  client_body_temp_path $work/body; proxy_temp_path $work/proxy; fastcgi_temp_path $work/fcgi;
  uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  keepalive_requests 100000;
  sendfile on;
  server { listen 127.0.0.1:$http_port; root $work/www; }
  server {
    listen 127.0.0.1:$https_port ssl;
    root $work/www;
    ssl_certificate $work/localhost.pem;
    ssl_certificate_key $work/localhost.key;
  }
}
EOF
nginx -e "$work/error.log" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$https_port") 2>/dev/null && break
  sleep 0.1
done

declare -A source=(
  [local]=$big
  [http]=http://127.0.0.1:$http_port/big.bam
  [https]=https://localhost:$https_port/big.bam
)
export SSL_CERT_FILE=$work/ca.pem CURL_CA_BUNDLE=$work/ca.pem
unset http_proxy HTTP_PROXY

# run NAME COMMAND...: median wall over $reps runs; the last run's requests,
# connections and MB sent; a failed run shows its errors and ends the script.
declare -A wall
run() {
  local name=$1; shift
  local walls=()
  for _ in $(seq "$reps"); do
    : >"$work/access.log"
    rm -f "$work/out.bam" "$work/out.bam.bai"
    timed_run "$work" "$@"
    if [ -n "${index_too:-}" ]; then  # the writing rows: samtools indexes in a second step
      local w1=$RUN_WALL
      timed_run "$work" samtools index -@ 8 "$work/out.bam"
      RUN_WALL=$(echo "$w1 + $RUN_WALL" | bc -l)
    fi
    walls+=("$RUN_WALL")
  done
  local w requests connections sent
  w=$(median "${walls[@]}")
  wall[$name]=$w
  requests=$(wc -l <"$work/access.log")
  connections=$(awk '{ print $1 }' "$work/access.log" | sort -u | wc -l)
  sent=$(awk '{ b += $4 } END { printf "%.0f", b / 1048576 }' "$work/access.log")
  printf '%-36s %8.2f %8.1f %9s %12s %8s\n' "$name" "$w" "$(echo "$mb / $w" | bc -l)" "$requests" "$connections" \
    "$sent"
}

printf '%-36s %8s %8s %9s %12s %8s\n' "median of $reps" "wall s" "MB/s" "requests" "connections" "MB sent"
for t in ${THREADS:-1 8}; do
  s=$([ "$t" = 1 ] && echo 0 || echo "$t")
  for route in local http https; do
    run "ReadWriter -t $t $route" "$driver" -t "$t" -i "${source[$route]}" --algo ReadWriter "$work/out.bam"
  done
  for route in local http https; do
    run "samtools view -c -@$s $route" samtools view -c -@ "$s" "${source[$route]}"
  done
done
if [[ " ${THREADS:-1 8} " == *" 8 "* ]]; then
  for route in local http https; do
    run "QualityYield -t 8 $route" "$driver" -t 8 -r "$ref" -i "${source[$route]}" --algo QualityYield "$work/qy.txt"
  done
  for route in local http https; do
    index_too=1 run "samtools view -b + index -@8 $route" samtools view -b -@ 8 -o "$work/out.bam" \
      "${source[$route]}"
  done
fi

ratio() { echo "${wall[$2]} / ${wall[$1]}" | bc -l; }
echo
printf 'at -t 8: http %.0f%% of local (goal 80%%), https %.0f%% of local (goal 60%%)\n' \
  "$(echo "100 * $(ratio 'ReadWriter -t 8 http' 'ReadWriter -t 8 local')" | bc -l)" \
  "$(echo "100 * $(ratio 'ReadWriter -t 8 https' 'ReadWriter -t 8 local')" | bc -l)"
printf 'at -t 8: ReadWriter wall / samtools view -c wall: http %.2f, https %.2f (goal at most 1)\n' \
  "$(ratio 'samtools view -c -@8 http' 'ReadWriter -t 8 http')" \
  "$(ratio 'samtools view -c -@8 https' 'ReadWriter -t 8 https')"
if [ -n "${wall[QualityYield -t 8 http]:-}" ]; then
  printf 'reading alone, QualityYield wall / samtools view -c wall: local %.2f, http %.2f, https %.2f\n' \
    "$(ratio 'samtools view -c -@8 local' 'QualityYield -t 8 local')" \
    "$(ratio 'samtools view -c -@8 http' 'QualityYield -t 8 http')" \
    "$(ratio 'samtools view -c -@8 https' 'QualityYield -t 8 https')"
  printf 'writing, ReadWriter wall / samtools view -b + index wall: local %.2f, http %.2f, https %.2f\n' \
    "$(ratio 'samtools view -b + index -@8 local' 'ReadWriter -t 8 local')" \
    "$(ratio 'samtools view -b + index -@8 http' 'ReadWriter -t 8 http')" \
    "$(ratio 'samtools view -b + index -@8 https' 'ReadWriter -t 8 https')"
fi
