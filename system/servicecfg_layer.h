// Reading one layer of a service's configuration, shared by the readers and
// by the item writer, which must not mistake an unreadable file for an
// empty one.
#pragma once

#include "vexa.h"

namespace vexa_servicecfg {

enum class Unreadable {
  kEmpty,  // an unreadable or unparsable file reads as an empty object
  kFail,   // a non-empty file that cannot be read or parsed, or that holds
           // more than white space after its first value, gives null
};

// The layer's object (one reference), or null; see
// VEXAServiceCfgRootObjectGetByType.
json_object *LayerLoad(const char *szServ, VEXAServiceCfgType type, Unreadable unreadable);

}  // namespace vexa_servicecfg
