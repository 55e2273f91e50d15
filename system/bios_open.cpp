/*
 * Opens the BIOS device node read-write and returns open's descriptor, or -1 when that fails.
 */
#include <fcntl.h>

#include "vexa.h"
#include "vexa_log.h"

VEXA_SOURCE("bios_open")

int VEXABiosOpen() { return open("/dev/vexabios", O_RDWR); }
