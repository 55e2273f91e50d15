// The command line and start-up: what every invocation does before the run
// driver takes over, and the options answered while they are parsed (-h,
// -f, -b and option errors, the last writing progress 'A' -21).
//
// Writes the settings (settings/settings.h) as the options say; reads none
// of the stages.
#pragma once

// Every invocation: boot partitions, eMMC boot support, the start lines in
// the system log and the update log, the defaults.
void UPDTStartUp();

// Parses the options in their order. Returns 1 when an option answered the
// invocation (-h, -f, -b, an option error) with its exit code in
// *exitCode; 0 when the run driver is to take over.
int UPDTParseOptions(int argc, char **argv, int *exitCode);

// Sets netInstall when "/initrd" is absent and then runs the NCQ script.
void UPDTDetectNetInstall();

// The whole main routine; its result is the invocation's exit code.
int UPDTMain(int argc, char **argv);
