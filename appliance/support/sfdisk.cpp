/*
 * Records canned answers for a stubbed program, keyed by its whole argument list, and builds the
 * one partition row that the sfdisk stub prints for a listing of one partition. The arguments are
 * joined with NUL bytes and hex-named into a directory that holds the output and the exit status.
 */
#include "appliance_sfdisk.h"

#include "appliance.h"
#include "layout.h"

namespace appliance {

void SetStubAnswerForArgs(const std::string &path, const std::vector<std::string> &args, int exitCode,
                          std::string_view out) {
  // NUL separates the arguments because no argument can contain one, so {"a b"} and {"a", "b"}
  // give different keys.
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined.push_back('\0');
    joined += args[i];
  }
  const std::string dir = layout::StubDataDir(path) + "/by-args/" + layout::HexName(joined);
  WriteFile(dir + "/out", out);
  WriteFile(dir + "/exit", std::to_string(exitCode) + "\n");
}

void SetSfdiskRow(const std::string &disk, int partition, std::string_view row) {
  // The key is this exact list, so the same arguments in another order would name another
  // directory.
  SetStubAnswerForArgs("/sbin/sfdisk", {"-l", "-uS", "-N" + std::to_string(partition), "/dev/" + disk}, 0, row);
}

std::string SfdiskRow(const std::string &disk, int partition, unsigned long long start, long long sectors,
                      const std::string &id) {
  // The end sector is inclusive: a start of 2048 with 4096 sectors gives an end of 6143.
  const unsigned long long end = start + static_cast<unsigned long long>(sectors) - 1;
  return "/dev/" + disk + std::to_string(partition) + "   " + std::to_string(start) + "   " +
         std::to_string(end) + "   " + std::to_string(sectors) + "  " + id + "  Linux\n";
}

}  // namespace appliance
