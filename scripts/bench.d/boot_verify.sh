# The boot stage's verification: boot partition 2 (a 4 MiB kernel, a
# 12 MiB ramdisk and two small files) checked against its checksum list,
# against cksum -o 3 run over the same files one by one. Notes: the set.
describe_boot_verify() {
  BENCH_SUBJECT="boot list verification"
  BENCH_BASELINE="cksum -o 3, each file"
}

bench_boot_verify() {
  build_targets boot_verify_bench appliance-run || return 1
  "$build/appliance/appliance-run" -- "$build/bench/boot_verify_bench" "${BOOT_VERIFY_BENCH_RUNS:-20}"
}
