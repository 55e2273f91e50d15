#pragma once

#include "config.h"

namespace appliance {

// The appliance's first process, once its root is in place: collects
// /dev/log, answers requests on the control socket (layout.h), makes the
// boot partitions, runs the command and reaps every process. Returns the
// command's exit status, or 128 + signal when a signal ended it.
int RunInit(const Config &config, int loopControl);

}  // namespace appliance
