# Staging a 256 MiB tar of mixed data by decompression (the post-action's
# child running xz, progress once a second, the checksum list) against
# "xz -dc" into the same volume (ext4 on a disk of its own). Notes: the
# stager's own peak RSS, its list's cksum run alone, and an fsync of xz's
# output (a flush's share).
describe_staging() {
  BENCH_SUBJECT="post-action, decompressing"
  BENCH_BASELINE="xz -dc > same volume"
}

bench_staging() {
  build_targets staging_bench appliance-run || return 1
  "$build/appliance/appliance-run" -- "$build/bench/staging_bench" "${STAGING_BENCH_MIB:-256}"
}
