// The soft pre-check (-p): before the user interface offers an upgrade, it
// tells the user in the user's language what stands against it and whether
// the user may go on anyway.
//
// Reads programPath (the texts "texts/<lang>/strings" and the patch's
// "VERSION" lie beside the tool) and languageCode. Writes only
// "/tmp/customized_reason" (keys can_continue and reason); no progress.
#pragma once

// 0 nothing stands against the upgrade; 62 something is reported, or the
// check itself failed; on the virtual-machine edition 59 (host system too
// old), 63 (host package too old) or 60 (host check failed otherwise).
int UPDTSoftCheck();

// The reason file's own name, for the user interface.
inline constexpr char kReasonFile[] = "/tmp/customized_reason";
