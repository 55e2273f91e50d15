/*
 * Maps each info flag to a key, the section that may enclose it and the layer it is written to,
 * and reads that key's strings from a service's merged config into a caller's list. The table is
 * handed out by VEXAServiceCfgInfoTableGet, so the setter writes the same key and section this
 * reader looks in. The last row, whose key is null, ends every search.
 */
#include <json-c/json.h>

#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("servicecfg_config_info_get")

namespace {

constexpr VEXAServiceCfgInfoItem kItems[] = {
    {VEXA_SERVICECFG_INFO_VOLUME, "volume", "required_resource", VEXA_SERVICECFG_OVERRIDE},
    {VEXA_SERVICECFG_INFO_SHARE, "share", "required_resource", VEXA_SERVICECFG_OVERRIDE},
    // The runtime layer's own top-level list, not the "custom" inside a base
    // file's "required_resource".
    {VEXA_SERVICECFG_INFO_CUSTOM, "custom", nullptr, VEXA_SERVICECFG_RUNTIME},
    {VEXA_SERVICECFG_INFO_UPSTART, "upstart", "init_job_map", VEXA_SERVICECFG_OVERRIDE},
    {VEXA_SERVICECFG_INFO_SYSV, "sysv", "init_job_map", VEXA_SERVICECFG_OVERRIDE},
    {VEXA_SERVICECFG_INFO_REQUIRED, "required_vexaservice", nullptr, VEXA_SERVICECFG_OVERRIDE},
    {VEXA_SERVICECFG_INFO_CONFLICT, "conflict_vexaservice", nullptr, VEXA_SERVICECFG_OVERRIDE},
    {VEXA_SERVICECFG_INFO_FIREWALL, "firewall_section_map", nullptr, VEXA_SERVICECFG_OVERRIDE},
    {VEXA_SERVICECFG_INFO_REQUEST, "request_service", nullptr, VEXA_SERVICECFG_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

}  // namespace

const VEXAServiceCfgInfoItem *VEXAServiceCfgInfoTableGet() { return kItems; }

int VEXAServiceCfgConfigInfoGet(const char *szServ, int flag, VLIBCList **ppList) {
  if (szServ == nullptr || ppList == nullptr || *ppList == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  // One call, one item: a combination of bits matches no row.
  const VEXAServiceCfgInfoItem *item = kItems;
  while (item->key != nullptr && item->flag != flag) ++item;
  // A flag that matches no row is a bad parameter. Zero is one such flag, because the search stops
  // at the terminating row before comparing its flag.
  if (item->key == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }

  // The merged base, override and runtime layers; this fails when the base file is missing or does
  // not validate.
  const vexa::UniqueJson root(VEXAServiceCfgRootObjectGet(szServ));
  if (!root) return -1;
  json_object *holder = root.get();
  // A missing section means nothing is set, so the list is left as it was and 0 is returned. A
  // section that is present but is not an object is a config error.
  if (item->section != nullptr) {
    holder = nullptr;
    json_object_object_get_ex(root.get(), item->section, &holder);
    if (holder == nullptr) return 0;
    if (!json_object_is_type(holder, json_type_object)) {
      VLIBC_ERR_SET(VLIBC_ERR_BAD_CONFIG);
      return -1;
    }
  }
  // A missing or non-array key adds nothing, and strings already in the list are not added twice.
  return VEXAServiceCfgListGetFromArray(holder, item->key, ppList) < 0 ? -1 : 0;
}
