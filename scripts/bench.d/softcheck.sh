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

# The same question while the appliance is busy upgrading: -p asked in a
# loop during whole runs of a patch (two by default), against -p on the same
# appliance at rest. Notes: the median and the worst call during the runs;
# a worst call above one poll of the run's progress (1000 ms) is marked.
describe_softcheck_under_load() {
  BENCH_SUBJECT="updater -p in a run, median"
  BENCH_BASELINE="updater -p at rest, median"
}

bench_softcheck_under_load() {
  build_targets softcheck_bench updater appliance-run || return 1
  "$build/appliance/appliance-run" -- "$build/bench/softcheck_bench" --under-load "${SOFTCHECK_LOAD_RUNS:-2}"
}
