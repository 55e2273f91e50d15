# The tool's own peak memory (its process's VmHWM; xz, cp, cksum and its
# decompressing child are not counted) over a whole run on a 64 MiB mixed
# tar, against updater -h. Its two figures are KiB, not seconds.
describe_peak_rss() {
  BENCH_SUBJECT="updater run, peak RSS KiB"
  BENCH_BASELINE="updater -h, peak RSS KiB"
}

bench_peak_rss() {
  build_targets rss_bench updater appliance-run || return 1
  "$build/appliance/appliance-run" -- "$build/bench/rss_bench" "${PEAK_RSS_BENCH_MIB:-64}"
}
