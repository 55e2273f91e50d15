// The files of the unpacked patch as a reader meets them. A patch is built
// by someone else and may hold anything under a file's name: a FIFO, a
// socket or a device would leave whoever reads it (the tool itself, or a
// cp, grep, xz or sh it starts) waiting for ever, with the boot partition
// mounted. Every reader of a patch file asks here first, and reads only a
// regular file (a directory keeps its own road: the readers fail on it).
#pragma once

#include "vexa_owners.h"

enum class PatchFileKind {
  kAbsent,     // nothing there (or a link that leads nowhere)
  kRegular,    // a regular file
  kDirectory,  // a directory
  kOther,      // a FIFO, socket or device (never opened), or a name that
               // changed while it was looked at: counts as absent, never read
};

// What path names, links followed. Only a regular file or a directory is
// opened (without blocking), and only when the open descriptor still shows
// the very file that stat saw; when opened is given and the file is
// regular, the descriptor (read-only, close-on-exec) is handed over in it.
PatchFileKind UPDTPatchFileKind(const char *path, vexa::UniqueFd *opened = nullptr);
