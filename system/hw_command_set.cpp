// Hardware commands go to the BIOS device, or, on models that drive their
// hardware over the second serial line, as characters on "/dev/ttyS1".
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("hw_command_set")

static_assert(VEXA_IOCTL_HW_COMMAND == _IOWR('K', 1, VEXAHWCommand));

namespace {

using namespace std::string_view_literals;

// One row of the serial table: the code, the bytes written to the line for it, and the
// microseconds slept before the line is opened.
struct SerialCommand {
  int command;
  std::string_view bytes;
  useconds_t pauseBefore;
};

constexpr SerialCommand kSerialCommands[] = {
    {0x4002, "4", 0},       {0x4003, "5", 0},       {0x5100, "B", 0},
    {0x5101, "@", 0},       {0x5102, "A", 0},       {0x5200, "8", 0},
    {0x5201, ":", 0},       {0x5202, ";", 0},       {0x5203, "7", 0},
    {0x5204, "9", 0},       {0x5205, "LA1", 0},     {0x5206, "LA2", 0},
    {0x5207, "LA3", 0},     {0x5301, "3", 1200000}, {0x5302, "2", 600000},
    {0x5400, "1", 0},       {0x5500, "q", 0},       {0x5600, "p", 0},
    {0x5700, "s", 0},       {0x5701, "r", 0},       {0x5800, "u", 0},
    {0x5801, "t", 0},
};

// Codes outside the table are known to the line only by their group, the
// second-lowest byte of the code.
SerialCommand SerialCommandFor(int command) {
  for (const SerialCommand &entry : kSerialCommands) {
    if (entry.command == command) return entry;
  }
  // For example 0x0812 gives (0x0812 >> 8) & 0xFF = 0x08 and so writes "8"; an unlisted group
  // writes the one-byte view "\0"sv, a single NUL.
  switch ((command >> 8) & 0xFF) {
    case 0x08:
    case 0x10:
      return {command, "8", 0};
    case 0x09:
    case 0x11:
      return {command, ";", 0};
    default:
      return {command, "\0"sv, 0};
  }
}

// Each command opens the BIOS device afresh and returns the ioctl's result; the zeroed request
// keeps unused data bytes NUL.
int SendOverBios(int command, int length, const char *data) {
  VEXAHWCommand request{};
  request.command = command;
  request.length = length;
  if (data != nullptr) {
    // At most 127 bytes are copied: a length of 200 copies 127, and a length of 0 copies none.
    strncpy(request.data, data, static_cast<size_t>(std::min(length, 127)));
  }
  request.data[sizeof(request.data) - 1] = '\0';
  vexa::UniqueFd bios(VEXABiosOpen());
  if (!bios) return -1;
  return ioctl(bios.get(), VEXA_IOCTL_HW_COMMAND, &request);
}

int SendOverSerial(int command) {
  const SerialCommand serial = SerialCommandFor(command);
  // The pause comes before the line is opened, so the call blocks that long, e.g. 1.2 s for
  // 0x5301.
  if (serial.pauseBefore != 0) usleep(serial.pauseBefore);
  vexa::UniqueFd line(open("/dev/ttyS1", O_RDWR | O_NOCTTY));
  if (!line) {
    VLOG_BARE(LOG_ERR, "open uart2 error, error=(%d)%s", errno, strerror(errno));
    return -1;
  }
  if (VLIBCSerialPortSetup(line.get()) != 0) return -1;
  // Success needs at least one byte written.
  if (VLIBCProcWrite(line.get(), serial.bytes.data(), serial.bytes.size()) < 1) {
    VLOG_BARE(LOG_ERR, "write to uart2 error, error=(%d)%s", errno, strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace

// A nonzero length needs data; a negative length then sends nothing and returns 0. Over serial
// only the command's bytes are written; length and data go unused.
int VEXAHWCommandSet(int command, int length, const char *data) {
  if (length != 0 && data == nullptr) return -1;
  const bool serial = VLIBCConfSupportUart2() != 0;
  if (length < 0) return 0;
  return serial ? SendOverSerial(command) : SendOverBios(command, length, data);
}
