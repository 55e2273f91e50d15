#include <termios.h>

#include "vlibc.h"

int VLIBCSerialPortSetup(int fd) {
  if (fd < 0) {
    return -1;
  }
  struct termios attributes{};
  if (tcgetattr(fd, &attributes) != 0) {
    attributes = termios{};
  }
  cfsetispeed(&attributes, B9600);
  cfsetospeed(&attributes, B9600);
  // 8 data bits, no parity, one stop bit, receiver on, modem lines ignored,
  // no hardware flow control; the speed bits set above stay.
  attributes.c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS);
  attributes.c_cflag |= CS8 | CREAD | CLOCAL;
  // Raw: no canonical input, echo, signal characters or extensions.
  attributes.c_lflag = 0;
  tcsetattr(fd, TCSANOW, &attributes);
  return 0;
}
