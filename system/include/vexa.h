// System support library of the appliance platform.
#pragma once

#include <vlibc.h>

// ---------------------------------------------------------------------------
// Boot partition lock and mount

// ---------------------------------------------------------------------------
// Checksum lists

// ---------------------------------------------------------------------------
// BIOS device and hardware information

