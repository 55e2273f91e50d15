# The appliance's cksum stand-in against the host's own cksum over one file
# of random bytes (256 MiB), each the best of 5 runs, taken in turn after a
# warm-up that brings the file into the page cache. The two must print the
# same line, or the benchmark fails. Notes: the size and whether the CPU
# offers the carry-less multiply that the stand-in's fast way needs.
describe_cksum() {
  BENCH_SUBJECT="cksum stand-in, -o 3"
  BENCH_BASELINE="host's cksum"
}

bench_cksum() (
  build_targets appliance-cksum || exit 1
  local mib=${CKSUM_BENCH_MIB:-256} runs=5
  local standIn=$build/appliance/appliance-cksum host
  host=$(command -v cksum) || { echo "bench cksum: no cksum on this host" >&2; exit 1; }
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/cksum-bench.XXXXXX") || exit 1
  trap 'rm -rf "$dir"' EXIT
  head -c $((mib * 1024 * 1024)) /dev/urandom >"$dir/random" || exit 1

  local ours theirs
  ours=$("$standIn" -o 3 "$dir/random") || exit 1
  theirs=$("$host" "$dir/random") || exit 1
  if [ "$ours" != "$theirs" ]; then
    echo "bench cksum: the stand-in printed '$ours', the host's cksum '$theirs'" >&2
    exit 1
  fi

  # Seconds of one run, its output thrown away.
  timed() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null || return 1
    awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f\n", b - a }'
  }
  local best=() i t
  best[0]=1e9 best[1]=1e9
  for ((i = 0; i < runs; ++i)); do
    t=$(timed "$standIn" -o 3 "$dir/random") || exit 1
    best[0]=$(awk -v a="${best[0]}" -v b="$t" 'BEGIN { print (b < a ? b : a) }')
    t=$(timed "$host" "$dir/random") || exit 1
    best[1]=$(awk -v a="${best[1]}" -v b="$t" 'BEGIN { print (b < a ? b : a) }')
  done
  local clmul=no
  grep -qw pclmulqdq /proc/cpuinfo && clmul=yes
  echo "${best[0]} ${best[1]} $mib MiB random, best of $runs, same output; CPU has pclmulqdq: $clmul"
)
