// The run driver: the only part of the tool that knows the order of the
// stages. It answers the single questions (-d, -a, -p, -k) or carries out
// a run through the pre-checks, the boot stage, the staging and the dump to
// its success or failure end, and gives the invocation's exit code.
//
// Writes updaterDir when it enters the tool's directory, the progress of
// the success and failure ends, and the update log's result lines.
#pragma once

// Answers the single questions or carries out a run; the exit code.
int UPDTRunDriver(int argc, char **argv);
