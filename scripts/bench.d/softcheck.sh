# The soft pre-check as the user interface asks it: 200 runs of
# `updater -p` from an unpacked patch (nothing against the upgrade, one
# internal volume with room), against 200 runs of `updater -h`. Notes: the
# median and the worst run of each.
describe_softcheck() {
  BENCH_SUBJECT="updater -p, median"
  BENCH_BASELINE="updater -h, median"
}

bench_softcheck() {
  build_targets softcheck_bench updater appliance-run || return 1
  "$build/appliance/appliance-run" -- "$build/bench/softcheck_bench" "$build/updater/updater" "${SOFTCHECK_BENCH_RUNS:-200}"
}
