// Shared by the fork routines of the core library.
#pragma once

namespace vexa {

// Puts "/dev/null" on descriptors 0, 1 and 2 of the calling process. When
// it cannot be opened, the descriptors stay as they are.
void NullStdio();

}  // namespace vexa
