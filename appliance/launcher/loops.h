// Loop devices of the appliance's block devices (boot partitions, md0, sda,
// ...). Loop devices are global to the host, so every appliance names the
// memory files behind its devices with its own tag,
// "vexa-appliance-<launcher pid>-<launcher start time>"; that is how the
// launcher finds its devices when the appliance ends and how a later
// launcher recognises devices left by an appliance whose launcher died.
#pragma once

#include <sys/types.h>

#include <string>

namespace appliance {

// The tag of the appliance that the calling process launches.
std::string OwnTag();

// Detaches loop devices of appliances whose launcher no longer runs.
void SweepStaleLoops();

// Waits until no loop device carries tag any more, detaching what is still
// attached; false (after a message) when some device stays attached.
bool ReleaseLoops(const std::string &tag);

// Inside the appliance: makes the block node nodePath for a fresh loop
// device over sizeMiB of zeroed memory. The device detaches itself once the
// returned descriptor and every other user (a mount) have let go of it.
// Returns -1 with a message in error on failure.
int AttachLoop(int loopControl, const std::string &tag, const std::string &nodePath, int sizeMiB, std::string &error);

}  // namespace appliance
