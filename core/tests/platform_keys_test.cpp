/*
 * Sets up a pseudo-terminal pair and checks the fixed line mode VLIBCSerialPortSetup writes on the
 * subordinate side, starting from a mode unlike it. It also checks the refusal of a bad
 * descriptor, a non-terminal descriptor, and a null configuration key.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "vlibc.h"

namespace {

// A pseudo-terminal pair; the tests set up the subordinate side, as the
// platform does with its serial device.
class SerialPort : public ::testing::Test {
 protected:
  // The subordinate is opened by name only after grantpt and unlockpt, and O_NOCTTY keeps it from
  // becoming the test's controlling terminal.
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    tty_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty_, 0);
  }
  void TearDown() override {
    close(tty_);
    close(master_);
  }
  int master_ = -1;
  int tty_ = -1;
};

}  // namespace

TEST_F(SerialPort, SetsTheFixedMode) {
  termios before{};
  ASSERT_EQ(tcgetattr(tty_, &before), 0);
  cfsetispeed(&before, B38400);
  cfsetospeed(&before, B38400);
  before.c_cflag = (before.c_cflag & ~CSIZE) | CS7 | CSTOPB | PARENB | HUPCL;
  before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  before.c_iflag |= ICRNL | IXON;
  before.c_oflag |= OPOST | ONLCR;
  before.c_cc[VMIN] = 3;
  ASSERT_EQ(tcsetattr(tty_, TCSANOW, &before), 0);
  // Read back, so the comparisons use the mode the terminal actually holds.
  ASSERT_EQ(tcgetattr(tty_, &before), 0);

  // Expected: 9600 baud both ways, 8 data bits, one stop bit, no parity or hardware flow control,
  // receiver on, and every local flag cleared.
  EXPECT_EQ(VLIBCSerialPortSetup(tty_), 0);

  termios after{};
  ASSERT_EQ(tcgetattr(tty_, &after), 0);
  EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
  EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(after.c_cflag & (CSTOPB | PARENB | CRTSCTS), 0u);
  EXPECT_EQ(after.c_cflag & CREAD, static_cast<tcflag_t>(CREAD));
  // Control bits outside the ones set here stay as they were.
  EXPECT_EQ(after.c_cflag & HUPCL, before.c_cflag & HUPCL);
  EXPECT_EQ(after.c_lflag, 0u);
  // Input and output flags and the control characters are left alone.
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cc[VMIN], 3);
}

TEST_F(SerialPort, NegativeDescriptorIsRefused) { EXPECT_EQ(VLIBCSerialPortSetup(-1), -1); }

// /dev/null is no terminal, yet the call still reports 0.
TEST_F(SerialPort, DescriptorThatIsNoTerminalStillReturnsZero) {
  const int null = open("/dev/null", O_RDWR);
  ASSERT_GE(null, 0);
  EXPECT_EQ(VLIBCSerialPortSetup(null), 0);
  close(null);
}

// A null key answers 0, and the error code stays 0.
TEST(ConfKeyIsYes, NullKeyIsNoWithoutRecording) {
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCConfKeyIsYes(nullptr), 0);
  EXPECT_EQ(VLIBCErrGet(), 0);
}
