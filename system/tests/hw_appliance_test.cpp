// The BIOS device, the serial line and the hardware information, in a fresh
// appliance per test. The BIOS and flash devices come from the device
// simulator, which records every request; the serial line is a
// pseudo-terminal put at "/dev/ttyS1", whose other end the test reads.
#include <appliance.h>
#include <devsim.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-user.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ostream>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "vexa.h"

namespace {

// Reads a 64-bit integer in host byte order at a byte offset of a recorded request. memcpy avoids
// an unaligned load. The caller must keep offset + 8 within the vector.
int64_t Int64At(const std::vector<uint8_t> &bytes, size_t offset) {
  int64_t value = 0;
  memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}
// The 32-bit counterpart, used for the power-on record's leading count and enabled fields at
// offsets 0 and 4.
int32_t Int32At(const std::vector<uint8_t> &bytes, size_t offset) {
  int32_t value = 0;
  memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

// Keeps only the ioctl entries of the simulator's log and drops open and close, so tests count
// just the requests that reached the device.
std::vector<devsim::Request> Ioctls() {
  std::vector<devsim::Request> found;
  for (const devsim::Request &request : devsim::Requests()) {
    if (request.op == "ioctl") found.push_back(request);
  }
  return found;
}

// BiosDevice writes "no" and SerialLine writes "yes". With "yes", commands go out on the serial
// line and the BIOS device sees no command request, as the SerialLine tests check.
void SetUart2(bool on) {
  appliance::WriteFile("/etc.defaults/vexainfo.conf",
                       std::string("unique=\"vexa_test\"\nsupportuart2=\"") + (on ? "yes" : "no") +
                           "\"\n");
}

// ---------------------------------------------------------------------------
// Hardware commands over the BIOS device

class BiosDevice : public ::testing::Test {
 protected:
  // Each test starts with uart2 off, the simulator recording and one BIOS device present, so the
  // request log holds only what the test's own calls cause.
  void SetUp() override {
    ASSERT_TRUE(appliance::Inside());
    SetUart2(false);
    devsim::Enable();
    devsim::AddBios();
  }
};

// 200 letters are passed, but the record holds 8 bytes of code, 8 of length and 128 of data, 144
// in all. Only the first 127 letters are copied, byte 143 stays zero, and the length field still
// says 200.
TEST_F(BiosDevice, CommandRecordCarriesCodeLengthAndBoundedData) {
  std::string text;
  for (int i = 0; i < 200; ++i) text.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(VEXAHWCommandSet(0x1234, 200, text.c_str()), 0);

  const std::vector<devsim::Request> requests = devsim::Requests();
  // One open, read-write, then one ioctl and one close: the device is opened afresh for a single
  // command.
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].op, "open");
  EXPECT_EQ(requests[0].path, "/dev/vexabios");
  EXPECT_EQ(requests[0].request & O_ACCMODE, static_cast<unsigned long>(O_RDWR));
  EXPECT_EQ(requests[1].op, "ioctl");
  EXPECT_EQ(requests[1].request, 0xC0904B01UL);
  EXPECT_EQ(requests[2].op, "close");

  const std::vector<uint8_t> &record = requests[1].bytes;
  ASSERT_EQ(record.size(), 144U);
  EXPECT_EQ(Int64At(record, 0), 0x1234);
  EXPECT_EQ(Int64At(record, 8), 200);
  EXPECT_EQ(std::string(record.begin() + 16, record.begin() + 16 + 127), text.substr(0, 127));
  EXPECT_EQ(record[143], 0);
}

// -2 arrives as -2 in the 64-bit field, so the int is widened with its sign rather than
// zero-filled to 0xFFFFFFFE.
TEST_F(BiosDevice, CodeAndLengthAreWidenedWithTheirSign) {
  ASSERT_EQ(VEXAHWCommandSet(-2, 0, "ignored"), 0);
  const auto requests = Ioctls();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(Int64At(requests[0].bytes, 0), -2);
  EXPECT_EQ(Int64At(requests[0].bytes, 8), 0);
  EXPECT_EQ(requests[0].bytes[16], 0);
}

// With length 0 and null data, all 144 bytes are zero, the code field included, since code 0 is
// passed.
TEST_F(BiosDevice, ZeroLengthWithoutDataSendsAnEmptyRecord) {
  ASSERT_EQ(VEXAHWCommandSet(0, 0, nullptr), 0);
  const auto requests = Ioctls();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].bytes, std::vector<uint8_t>(144, 0));
}

// The length is 10 but the text has three characters. Copying stops at the text's terminator, so
// bytes 19 to 143 stay zero while the length field keeps 10.
TEST_F(BiosDevice, CopyStopsAtTheEndOfTheText) {
  ASSERT_EQ(VEXAHWCommandSet(0x5400, 10, "abc"), 0);
  const auto requests = Ioctls();
  ASSERT_EQ(requests.size(), 1U);
  const std::vector<uint8_t> &record = requests[0].bytes;
  EXPECT_EQ(Int64At(record, 8), 10);
  EXPECT_EQ(std::string(record.begin() + 16, record.begin() + 19), "abc");
  for (size_t i = 19; i < 144; ++i) EXPECT_EQ(record[i], 0) << i;
}

// Null data with a positive length fails, and so does length -1 with null data. A negative length
// with data returns 0. None of the three calls leaves any request, the successful one included.
TEST_F(BiosDevice, ArgumentChecksComeBeforeTheDevice) {
  EXPECT_EQ(VEXAHWCommandSet(0x5700, 5, nullptr), -1);
  EXPECT_EQ(VEXAHWCommandSet(0x5700, -1, nullptr), -1);
  EXPECT_EQ(VEXAHWCommandSet(0x5700, -3, "x"), 0);
  EXPECT_TRUE(devsim::Requests().empty());
}

// First a device that refuses the command ioctl with EIO, then one whose open fails with ENODEV.
// Both calls fail, and only the first gets as far as an ioctl.
TEST_F(BiosDevice, MissingDeviceOrRefusedRequestFails) {
  devsim::AddBios({{0xC0904B01UL, EIO}});
  EXPECT_EQ(VEXAHWCommandSet(0x5700, 0, nullptr), -1);
  devsim::AddBios({}, ENODEV);
  EXPECT_EQ(VEXAHWCommandSet(0x5700, 0, nullptr), -1);
  EXPECT_EQ(Ioctls().size(), 1U);
}

// The caller owns the returned descriptor and must close it. The log shows just the open and the
// test's own close, so opening issues no other request.
TEST_F(BiosDevice, OpenGivesADescriptorOfTheDevice) {
  const int fd = VEXABiosOpen();
  ASSERT_GE(fd, 0);
  close(fd);
  const auto requests = devsim::Requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].path, "/dev/vexabios");
  EXPECT_EQ(requests[1].op, "close");
}

// ---------------------------------------------------------------------------
// Automatic power-on

struct Time {
  // days is a mask of seven day bits, 0x7F for every day. As the cases show, stepping back a day
  // moves each bit one place down, with bit 0 wrapping to bit 6.
  int hour, minute, days;
};

// One time-zone case: the local time written into the schedule and the UTC time the device must
// receive for it.
struct ConversionCase {
  const char *tz;
  bool dst;  // whether daylight-saving time is in force under tz
  Time local;
  Time utc;
};

// Lets gtest print a failing case by zone and local time instead of its raw bytes.
void PrintTo(const ConversionCase &c, std::ostream *out) {
  *out << c.tz << " " << c.local.hour << ":" << c.local.minute << " days 0x" << std::hex
       << c.local.days;
}

// "XST-5:30" -> "XSTminus5_30"
std::string CaseName(const ::testing::TestParamInfo<ConversionCase> &info) {
  // The index prefix keeps names unique, since XST-1 and XST3:30 each appear twice. For example,
  // index 4 with "XST-5:30" gives "4_XSTminus5_30".
  std::string name = std::to_string(info.index) + "_";
  for (const char *p = info.param.tz; *p != '\0'; ++p) {
    if (isalnum(static_cast<unsigned char>(*p))) {
      name += *p;
    } else {
      // gtest test names allow only letters, digits and underscores.
      name += *p == '-' ? "minus" : "_";
    }
  }
  return name;
}

// Sets count to the number of times given. Each entry is stored as minute, hour, days, the byte
// order the tests read back at offsets 8, 9 and 10. Unused entries stay zero from
// value-initialisation.
VEXAAutoPowerOnSchedule Schedule(const std::vector<Time> &times, int enabled = 1) {
  VEXAAutoPowerOnSchedule schedule{};
  schedule.count = static_cast<int32_t>(times.size());
  schedule.enabled = enabled;
  for (size_t i = 0; i < times.size(); ++i) {
    schedule.entries[i] = {static_cast<uint8_t>(times[i].minute),
                           static_cast<uint8_t>(times[i].hour),
                           static_cast<uint8_t>(times[i].days)};
  }
  return schedule;
}

// Parameterised over ConversionCase but keeps BiosDevice's SetUp, so uart2 is off and the BIOS
// device is present.
class PowerOn : public BiosDevice,
                public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(PowerOn, EnabledScheduleReachesTheDeviceInUtc) {
  const ConversionCase &c = GetParam();
  // tzset applies the new TZ here. The dst assertion stops the test if the C library reads the
  // zone string differently from what the case assumes.
  ASSERT_EQ(setenv("TZ", c.tz, 1), 0);
  tzset();
  const time_t now = time(nullptr);
  struct tm local{};
  localtime_r(&now, &local);
  ASSERT_EQ(local.tm_isdst == 1, c.dst) << c.tz;

  // A second entry at noon every day checks that 0x7F stays 0x7F whatever the shift.
  const VEXAAutoPowerOnSchedule schedule = Schedule({c.local, {12, 0, 0x7F}});
  ASSERT_EQ(VEXAExternalAutoPowerOnHWSet(&schedule), 0);

  const auto requests = Ioctls();
  // The schedule goes out in one ioctl, followed by one hardware command.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].request, 0xC1344B13UL);
  const std::vector<uint8_t> &record = requests[0].bytes;
  // Two 32-bit ints come first, then 3-byte entries from offset 8: 300 bytes hold 100 entries. The
  // second entry sits at bytes 11 to 13.
  ASSERT_EQ(record.size(), 308U);
  EXPECT_EQ(Int32At(record, 0), 2);
  EXPECT_EQ(Int32At(record, 4), 1);
  EXPECT_EQ(record[8], c.utc.minute);
  EXPECT_EQ(record[9], c.utc.hour);
  EXPECT_EQ(record[10], c.utc.days);
  EXPECT_EQ(record[13], 0x7F);  // every day stays every day
  // Everything past the two entries must be zero, so the conversion writes nothing beyond count.
  for (size_t i = 14; i < 308; ++i) ASSERT_EQ(record[i], 0) << i;

  // An enabled schedule is followed by hardware command 0x5700.
  EXPECT_EQ(requests[1].request, 0xC0904B01UL);
  EXPECT_EQ(Int64At(requests[1].bytes, 0), 0x5700);
  // The caller's record is left as it was.
  EXPECT_EQ(schedule.entries[0].hour, c.local.hour);
}

// POSIX TZ offsets are west-positive, so XST-1 is UTC+1. Local 00:30 on 0x02 becomes 23:30 on
// 0x01, and 0x01 wraps to 0x40. XST3:30 adds 3:30, so 23:45 on 0x41 becomes 03:15 on 0x03, with
// 0x40 wrapping to 0x01. In the DST case the offset is UTC+2: 01:00 on 0x08 becomes 23:00 on 0x04.
INSTANTIATE_TEST_SUITE_P(
    TimeZones, PowerOn,
    ::testing::Values(
        ConversionCase{"UTC0", false, {7, 5, 0x15}, {7, 5, 0x15}},
        ConversionCase{"XST-1", false, {0, 30, 0x02}, {23, 30, 0x01}},
        ConversionCase{"XST-1", false, {0, 30, 0x01}, {23, 30, 0x40}},
        ConversionCase{"XST5", false, {22, 15, 0x40}, {3, 15, 0x01}},
        ConversionCase{"XST-5:30", false, {0, 10, 0x01}, {18, 40, 0x40}},
        ConversionCase{"XST3:30", false, {23, 45, 0x01}, {3, 15, 0x02}},
        ConversionCase{"XST3:30", false, {23, 45, 0x41}, {3, 15, 0x03}},
        // Daylight-saving time the whole year round.
        ConversionCase{"XST-1XDT,0/0,J365/25", true, {1, 0, 0x08}, {23, 0, 0x04}},
        // Offsets of a whole day or more still keep the week in order.
        ConversionCase{"XST-24", false, {0, 0, 0x01}, {0, 0, 0x40}},
        ConversionCase{"XST24", false, {23, 59, 0x40}, {23, 59, 0x01}}),
    CaseName);

// A non-UTC zone is set so that any conversion would show. A disabled schedule still goes out byte
// for byte as the caller wrote it, entry 50 beyond the count included, followed by command 0x5701.
TEST_F(BiosDevice, DisabledScheduleIsSentAsWrittenThenSwitchedOff) {
  ASSERT_EQ(setenv("TZ", "XST-5:30", 1), 0);
  VEXAAutoPowerOnSchedule schedule = Schedule({{1, 2, 3}, {4, 5, 6}}, 0);
  // Beyond the count the record is sent as it stands too.
  schedule.entries[50] = {77, 99, 0xFF};
  ASSERT_EQ(VEXAExternalAutoPowerOnHWSet(&schedule), 0);

  const auto requests = Ioctls();
  ASSERT_EQ(requests.size(), 2U);
  const std::vector<uint8_t> expected(reinterpret_cast<const uint8_t *>(&schedule),
                                      reinterpret_cast<const uint8_t *>(&schedule) + 308);
  EXPECT_EQ(requests[0].bytes, expected);
  EXPECT_EQ(Int64At(requests[1].bytes, 0), 0x5701);
}

// The device's reply writes into the record that is sent, but the following command still follows
// the caller's enabled value, and the caller's const schedule is unchanged.
TEST_F(BiosDevice, CallersScheduleDecidesTheSwitchWhateverTheDeviceAnswers) {
  struct Case {
    int enabled;
    int answered;  // the enabled field the device writes back
    int64_t command;
  };
  for (const Case &c : {Case{0, 1, 0x5701}, Case{1, 0, 0x5700}}) {
    devsim::Enable();
    devsim::AddBios();
    // An 8-byte reply whose byte 4 is the first byte of the enabled field.
    std::vector<uint8_t> answer(8, 0);
    answer[4] = static_cast<uint8_t>(c.answered);
    devsim::AddBiosReply(0xC1344B13UL, answer);
    const VEXAAutoPowerOnSchedule schedule = Schedule({{6, 0, 1}}, c.enabled);
    ASSERT_EQ(VEXAExternalAutoPowerOnHWSet(&schedule), 0) << c.enabled;
    const auto requests = Ioctls();
    ASSERT_EQ(requests.size(), 2U) << c.enabled;
    EXPECT_EQ(Int64At(requests[1].bytes, 0), c.command) << c.enabled;
    EXPECT_EQ(schedule.enabled, c.enabled);
  }
}

// Refused in turn: count 101, count -1, hour 24, minute 60, and minute 255 in the second entry of
// a disabled schedule. The limits are checked even when the schedule is off.
TEST_F(BiosDevice, ScheduleOutsideItsLimitsIsRefusedBeforeTheDevice) {
  std::vector<VEXAAutoPowerOnSchedule> bad;
  VEXAAutoPowerOnSchedule s = Schedule({});
  s.count = 101;
  bad.push_back(s);
  s.count = -1;
  bad.push_back(s);
  bad.push_back(Schedule({{24, 0, 1}}));
  bad.push_back(Schedule({{0, 60, 1}}));
  bad.push_back(Schedule({{1, 1, 1}, {23, 255, 1}}, 0));
  for (const VEXAAutoPowerOnSchedule &schedule : bad) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VEXAExternalAutoPowerOnHWSet(&schedule), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrFileGet(), "external_auto_power_on_hw_set");
  }
  // No request at all means every check runs before the device is opened.
  EXPECT_TRUE(devsim::Requests().empty());

  // Entries beyond the count are not looked at.
  VEXAAutoPowerOnSchedule tail = Schedule({{1, 1, 1}});
  // An entry past the count is not validated, so its out-of-range values pass.
  tail.entries[1] = {200, 200, 0xFF};
  EXPECT_EQ(VEXAExternalAutoPowerOnHWSet(&tail), 0);
}

TEST_F(BiosDevice, NullScheduleIsABadParameter) {
  EXPECT_EQ(VEXAExternalAutoPowerOnHWSet(nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETER);
  EXPECT_TRUE(devsim::Requests().empty());
}

// When the device cannot be opened, the error recorded earlier is still the one read back, so the
// call leaves the recorded code as it was.
TEST_F(BiosDevice, PowerOnFailuresOfTheDevice) {
  const VEXAAutoPowerOnSchedule schedule = Schedule({{6, 0, 1}});
  VLIBCErrSet(VLIBC_ERR_KEY_NOT_FOUND, "earlier", 1);
  devsim::AddBios({}, ENOENT);
  EXPECT_EQ(VEXAExternalAutoPowerOnHWSet(&schedule), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_KEY_NOT_FOUND);

  // A refused schedule ioctl fails the call, and no hardware command follows it.
  devsim::AddBios({{0xC1344B13UL, EINVAL}});
  EXPECT_EQ(VEXAExternalAutoPowerOnHWSet(&schedule), -1);
  const auto requests = Ioctls();
  ASSERT_EQ(requests.size(), 1U) << "no hardware command after a refused schedule";
  EXPECT_EQ(requests[0].request, 0xC1344B13UL);
}

// A failed command ioctl after the schedule was accepted is not reported: the call returns 0 with
// both ioctls made.
TEST_F(BiosDevice, FailedFinalCommandDoesNotFailTheSchedule) {
  devsim::AddBios({{0xC0904B01UL, EIO}});
  const VEXAAutoPowerOnSchedule schedule = Schedule({{6, 0, 1}});
  EXPECT_EQ(VEXAExternalAutoPowerOnHWSet(&schedule), 0);
  EXPECT_EQ(Ioctls().size(), 2U);
}

// ---------------------------------------------------------------------------
// Serial line

class SerialLine : public ::testing::Test {
 protected:
  // A pseudo-terminal pair stands in for the line: the code opens the slave through the /dev/ttyS1
  // link, and the test reads the master.
  void SetUp() override {
    ASSERT_TRUE(appliance::Inside());
    SetUart2(true);
    devsim::Enable();
    devsim::AddBios();
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    // ptsname returns static storage, so it is copied into a std::string before anything else can
    // overwrite it.
    const std::string slave = ptsname(master_);
    // Kept open so that what the code writes stays readable after it closes.
    slave_ = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    ASSERT_EQ(symlink(slave.c_str(), "/dev/ttyS1"), 0);
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  // Everything that arrived at the other end within ms.
  std::string Received(int ms = 300) {
    // Waits up to ms for the first chunk, then only 50 ms for each further one, so it returns soon
    // after the bytes stop. An empty result means nothing came within the first wait.
    std::string got;
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, ms) == 1) {
      char buffer[64];
      const ssize_t n = read(master_, buffer, sizeof(buffer));
      // End of file or a read error ends the collection.
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
      ms = 50;
    }
    return got;
  }

  int master_ = -1;
  int slave_ = -1;
};

TEST_F(SerialLine, CommandsBecomeCharacters) {
  struct Case {
    int command;
    std::string bytes;
  };
  // Codes 0x5205 to 0x5207 write three characters. Codes outside the table fall back by their high
  // byte: 0x08xx and 0x10xx give "8", 0x09xx and 0x11xx give ";", and others, 0x5300 included,
  // give one zero byte.
  const Case cases[] = {
      {0x4002, "4"},   {0x4003, "5"},   {0x5100, "B"},   {0x5101, "@"},
      {0x5102, "A"},   {0x5200, "8"},   {0x5201, ":"},   {0x5202, ";"},
      {0x5203, "7"},   {0x5204, "9"},   {0x5205, "LA1"}, {0x5206, "LA2"},
      {0x5207, "LA3"}, {0x5400, "1"},   {0x5500, "q"},   {0x5600, "p"},
      {0x5700, "s"},   {0x5701, "r"},   {0x5800, "u"},   {0x5801, "t"},
      // Outside the table: by the code's group.
      {0x0812, "8"},   {0x1001, "8"},   {0x0900, ";"},   {0x1105, ";"},
      {0x5300, std::string(1, '\0')},   {0x0000, std::string(1, '\0')},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(VEXAHWCommandSet(c.command, 0, nullptr), 0) << std::hex << c.command;
    EXPECT_EQ(Received(), c.bytes) << std::hex << c.command;
  }
  // The data plays no part on the line, and the BIOS device is not used.
  EXPECT_EQ(VEXAHWCommandSet(0x5700, 3, "xyz"), 0);
  EXPECT_EQ(Received(), "s");
  EXPECT_TRUE(devsim::Requests().empty());
}

// The code configures the same terminal through the link, so the slave's settings show it: 9600
// baud, 8 data bits, no parity, one stop bit and no local flags.
TEST_F(SerialLine, LineIsSetUpRawAt9600) {
  ASSERT_EQ(VEXAHWCommandSet(0x5400, 0, nullptr), 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(slave_, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0U);
  EXPECT_EQ(tio.c_lflag, 0U);
}

// 0x5301 takes at least 1200 ms and 0x5302 at least 600 ms, measured around the whole call.
TEST_F(SerialLine, SomeCommandsWaitBeforeTheLineOpens) {
  struct Case {
    int command;
    std::string bytes;
    int minMs;
  };
  for (const Case &c : {Case{0x5301, "3", 1200}, Case{0x5302, "2", 600}}) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(VEXAHWCommandSet(c.command, 0, nullptr), 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_GE(ms, c.minMs);
    EXPECT_EQ(Received(), c.bytes);
  }
}

// A negative length with data returns 0 without writing, and the other two calls fail, so nothing
// at all reaches the line.
TEST_F(SerialLine, ArgumentsStillChecked) {
  EXPECT_EQ(VEXAHWCommandSet(0x5700, -1, "x"), 0);
  EXPECT_EQ(VEXAHWCommandSet(0x5700, -1, nullptr), -1);
  EXPECT_EQ(VEXAHWCommandSet(0x5700, 1, nullptr), -1);
  EXPECT_EQ(Received(), "");
}

// Without the link the open fails with ENOENT, logged as its number and strerror text.
TEST_F(SerialLine, MissingLineIsLogged) {
  ASSERT_EQ(unlink("/dev/ttyS1"), 0);
  EXPECT_EQ(VEXAHWCommandSet(0x5700, 0, nullptr), -1);
  EXPECT_TRUE(appliance::SyslogContains("^open uart2 error, error=\\(2\\)No such file or directory$", LOG_ERR));
}

// /dev/full opens but refuses every write, so this path reaches the write error. The errno number
// is left unpinned.
TEST_F(SerialLine, LineThatTakesNothingIsLogged) {
  ASSERT_EQ(unlink("/dev/ttyS1"), 0);
  ASSERT_EQ(symlink("/dev/full", "/dev/ttyS1"), 0);
  EXPECT_EQ(VEXAHWCommandSet(0x5700, 0, nullptr), -1);
  EXPECT_TRUE(appliance::SyslogContains("^write to uart2 error, error=\\([0-9]+\\)", LOG_ERR));
}

// With uart2 on, the schedule still goes through the BIOS ioctl, but the switch after it is sent
// on the line: "s" when enabled, "r" when disabled. The two ioctls are both schedules, with no
// command ioctl.
TEST_F(SerialLine, PowerOnSwitchIsSentOnTheLine) {
  ASSERT_EQ(setenv("TZ", "UTC0", 1), 0);
  VEXAAutoPowerOnSchedule schedule = Schedule({{6, 30, 0x01}});
  ASSERT_EQ(VEXAExternalAutoPowerOnHWSet(&schedule), 0);
  EXPECT_EQ(Received(), "s");
  schedule.enabled = 0;
  ASSERT_EQ(VEXAExternalAutoPowerOnHWSet(&schedule), 0);
  EXPECT_EQ(Received(), "r");
  const auto requests = Ioctls();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].request, 0xC1344B13UL);
  EXPECT_EQ(requests[1].request, 0xC1344B13UL);
}

// ---------------------------------------------------------------------------
// Hardware version

TEST(HWVersion, ReadsTheKernelsLineCutAtTheBuildSuffix) {
  ASSERT_TRUE(appliance::Inside());
  struct Case {
    std::string content;
    int size;
    int rc;
    std::string text;
  };
  // The text is cut at the first "-j", so "VXA-7-jx-j2" gives "VXA-7". Without "-j" the newline is
  // kept. A small size keeps size - 1 characters plus a terminator, so size 5 gives "abcd". An
  // empty file fails.
  const Case cases[] = {
      {"abc-j1234\n", 32, 0, "abc"},
      {"VXA-7-jx-j2\n", 32, 0, "VXA-7"},
      {"VXA-7\n", 32, 0, "VXA-7\n"},
      {"abcdefgh\n", 5, 0, "abcd"},
      {"ab-j\n", 3, 0, "ab"},
      {"", 32, -1, ""},
  };
  for (const Case &c : cases) {
    appliance::WriteFile("/proc/sys/kernel/vexa_hw_version", c.content);
    char buffer[64];
    // The 'X' fill shows both the terminator at size - 1 and any write at or past size.
    memset(buffer, 'X', sizeof(buffer));
    EXPECT_EQ(VEXAHWVersionGet(buffer, c.size), c.rc) << c.content;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(buffer), c.text) << c.content;
      EXPECT_EQ(buffer[c.size - 1], '\0');
      EXPECT_EQ(buffer[c.size], 'X') << "wrote past the size";
    }
  }
}

// A null buffer, zero or negative size, or a missing file each fail.
TEST(HWVersion, BadArgumentsAndMissingFile) {
  appliance::WriteFile("/proc/sys/kernel/vexa_hw_version", "v1\n");
  char buffer[8];
  EXPECT_EQ(VEXAHWVersionGet(nullptr, 8), -1);
  EXPECT_EQ(VEXAHWVersionGet(buffer, 0), -1);
  EXPECT_EQ(VEXAHWVersionGet(buffer, -4), -1);
  ASSERT_EQ(unlink("/proc/sys/kernel/vexa_hw_version"), 0);
  EXPECT_EQ(VEXAHWVersionGet(buffer, 8), -1);
}

// ---------------------------------------------------------------------------
// Flash devices

class FlashDevice : public ::testing::Test {
 protected:
  // One NOR flash device as mtd3 with a known geometry for the tests to read back.
  void SetUp() override {
    ASSERT_TRUE(appliance::Inside());
    devsim::Enable();
    devsim::MtdInfo info;
    info.type = MTD_NORFLASH;
    info.flags = MTD_CAP_NORFLASH;
    info.size = 0x400000;
    info.erasesize = 0x10000;
    info.writesize = 1;
    info.oobsize = 0;
    devsim::AddMtd(3, info);
  }
};

// The buffer size is 48. The device's 32-byte mtd_info_user lands first and bytes 32 to 47 are
// zeroed, while bytes past the given size keep their 0xAA fill. The device is opened read-only for
// one ioctl.
TEST_F(FlashDevice, AnswersTheDevicesGeometry) {
  unsigned char buffer[64];
  memset(buffer, 0xAA, sizeof(buffer));
  ASSERT_EQ(VEXAMTDGetDeviceInfo("/dev/mtd3", buffer, 48), 0);
  mtd_info_user info{};
  memcpy(&info, buffer, sizeof(info));
  EXPECT_EQ(info.type, MTD_NORFLASH);
  EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NORFLASH));
  EXPECT_EQ(info.size, 0x400000U);
  EXPECT_EQ(info.erasesize, 0x10000U);
  EXPECT_EQ(info.writesize, 1U);
  for (int i = 32; i < 48; ++i) EXPECT_EQ(buffer[i], 0) << i;
  for (int i = 48; i < 64; ++i) EXPECT_EQ(buffer[i], 0xAA) << i;

  const auto requests = devsim::Requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].request & O_ACCMODE, static_cast<unsigned long>(O_RDONLY));
  EXPECT_EQ(requests[1].request, 0x80204D01UL);
  EXPECT_EQ(requests[2].op, "close");
}

// 32 bytes is accepted. Every smaller or non-positive size is refused with a logged parameter
// error, as are a null path or buffer. Only the first call reached an ioctl.
TEST_F(FlashDevice, SmallestBufferIs32Bytes) {
  unsigned char buffer[32];
  EXPECT_EQ(VEXAMTDGetDeviceInfo("/dev/mtd3", buffer, 32), 0);
  for (int size : {31, 0, -1, -32}) {
    appliance::ClearSyslog();
    EXPECT_EQ(VEXAMTDGetDeviceInfo("/dev/mtd3", buffer, size), -1) << size;
    EXPECT_TRUE(appliance::SyslogContains("^VEXAMTDGetDeviceInfo\\([0-9]+\\): parameter error$", LOG_ERR));
  }
  EXPECT_EQ(VEXAMTDGetDeviceInfo(nullptr, buffer, 32), -1);
  EXPECT_EQ(VEXAMTDGetDeviceInfo("/dev/mtd3", nullptr, 32), -1);
  EXPECT_EQ(Ioctls().size(), 1U);
}

// The absent mtd5 fails at open with errno 2. mtd4 opens but refuses the geometry ioctl with errno
// 5. Each failure is logged with its errno.
TEST_F(FlashDevice, OpenAndRequestFailuresAreLogged) {
  unsigned char buffer[32];
  EXPECT_EQ(VEXAMTDGetDeviceInfo("/dev/mtd5", buffer, 32), -1);
  EXPECT_TRUE(appliance::SyslogContains(
      "^VEXAMTDGetDeviceInfo\\([0-9]+\\): fail to open mtd device, errno = 2$", LOG_ERR));

  devsim::AddMtd(4, devsim::MtdInfo{}, {{0x80204D01UL, EIO}});
  EXPECT_EQ(VEXAMTDGetDeviceInfo("/dev/mtd4", buffer, 32), -1);
  EXPECT_TRUE(appliance::SyslogContains(
      "^VEXAMTDGetDeviceInfo\\([0-9]+\\): fail to get mtd size, errno = 5$", LOG_ERR));
}

}  // namespace
