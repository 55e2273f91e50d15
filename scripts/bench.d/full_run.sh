# A whole upgrade run (the patch's own updater: checks, boot stage with its
# 5-second verification pause, recovery copy, decompression of a 256 MiB
# tar of mixed data, its list, the moves) against "xz -dc" of the same
# archive into the same volume (ext4 on a disk of its own) plus that pause.
# Notes: the tool's own peak RSS, its children excluded; what an fsync of
# xz's output costs on the volume (a flush's share); the best run split by
# its progress stages.
describe_full_run() {
  BENCH_SUBJECT="updater, whole run"
  BENCH_BASELINE="xz -dc > volume + 5 s"
}

bench_full_run() {
  build_targets run_bench updater appliance-run || return 1
  "$build/appliance/appliance-run" -- "$build/bench/run_bench" "${FULL_RUN_BENCH_MIB:-256}"
}
