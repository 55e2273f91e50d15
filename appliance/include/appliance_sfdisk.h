// The sfdisk stand-in: partition rows for "/sbin/sfdisk -l -uS -N<n> /dev/<disk>",
// built on the recording stub, plus the general form behind it: a stub
// answer for one exact argument list. Like appliance.h, every function
// reports a problem as a fatal gtest failure and ends the test by throwing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace appliance {

// Calls of the stub at path whose arguments after argv[0] are exactly args
// print out and exit with exitCode; this comes before any answer for the
// first argument alone and before the stub's own answer.
void SetStubAnswerForArgs(const std::string &path, const std::vector<std::string> &args, int exitCode,
                          std::string_view out);

// The first line that "/sbin/sfdisk -l -uS -N<partition> /dev/<disk>" prints
// (row is printed as given: end it with "\n"). A partition without a row
// prints nothing. disk is a name below /dev, e.g. "sda".
void SetSfdiskRow(const std::string &disk, int partition, std::string_view row);

// The usual row of a partition: device, start, end, sectors, id in hex and
// a system name, separated by blanks.
std::string SfdiskRow(const std::string &disk, int partition, unsigned long long start,
                      long long sectors, const std::string &id = "83");

}  // namespace appliance
