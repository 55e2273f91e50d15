// The factory partition (boot partition 1): whether it needs an upgrade and
// the verification of what an upgrade would put there.
//
// These routines carry the system library's prefix because the platform
// names every boot and factory partition routine that way, but they are the
// tool's own: they judge a patch in the tool's directory and follow the
// tool's attempt and group-update rules. Look for them here, not in system/.
//
// Used by the boot stage (after the boot partition is done) and by -f; the
// BIOS step, which follows the factory partition in the boot stage, by -b.
// Reads groupUpdate; writes no progress; mounts boot partition 1 only while
// it verifies.
#pragma once

// The parts of the factory partition that need an upgrade: bit 0 the boot
// loader directory, 2 or more the root. Always 0 on this platform.
int VEXAFactoryNeedUpgrade();

// Verifies the requested parts of the factory partition mounted at
// "/tmp/bootmnt". 0 every list matched; -1 a mismatch, or need 0.
int VEXAFactoryVerifyPatch(int need);

// Checks the factory partition; *groupVerifyFailed is set when a group
// update's verification failed. 0 nothing needed or verified; 21 or a
// negative need after five failed attempts; 21 for a null argument.
int VEXAFactoryUpdate(int *groupVerifyFailed);

// VEXAFactoryUpdate with the need asked of needUpgrade instead of
// VEXAFactoryNeedUpgrade: the road a model with factory parts would take.
int VEXAFactoryUpdateByNeed(int (*needUpgrade)(), int *groupVerifyFailed);

// This platform has no BIOS upgrade: logs that and returns 0.
int VEXABiosUpdate();
