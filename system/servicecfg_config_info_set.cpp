#include <json-c/json.h>

#include "servicecfg_layer.h"
#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("servicecfg_config_info_set")

namespace {

// The item's strings as a new JSON array, in the list's order, duplicates
// included; null when one cannot be made.
json_object *ArrayFromList(const VLIBCList *list) {
  vexa::UniqueJson array(json_object_new_array());
  if (!array) return nullptr;
  for (int i = 0; i < list->nItem; ++i) {
    const char *text = VLIBCListGet(list, i);
    json_object *element = json_object_new_string(text == nullptr ? "" : text);
    if (element == nullptr) return nullptr;
    if (json_object_array_add(array.get(), element) != 0) {
      json_object_put(element);
      return nullptr;
    }
  }
  return array.release();
}

// Adds value under key, taking over its reference in every case.
bool Add(json_object *holder, const char *key, json_object *value) {
  if (json_object_object_add(holder, key, value) == 0) return true;
  json_object_put(value);
  return false;
}

}  // namespace

int VEXAServiceCfgConfigInfoSet(const char *szServ, int flag, VLIBCList *pList) {
  if (szServ == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  const VEXAServiceCfgInfoItem *item = VEXAServiceCfgInfoTableGet();
  while (item->key != nullptr && item->flag != flag) ++item;
  if (item->key == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }

  // The layer is written back whole: one that exists but cannot be read
  // must fail the set rather than lose its other keys.
  const auto type = static_cast<VEXAServiceCfgType>(item->fileType);
  const vexa::UniqueJson layer(
      vexa_servicecfg::LayerLoad(szServ, type, vexa_servicecfg::Unreadable::kFail));
  if (!layer) {
    VLOG(LOG_ERR, "Failed to get json object for set service config info");
    return -1;
  }

  json_object *holder = layer.get();
  if (item->section != nullptr) {
    holder = nullptr;
    json_object_object_get_ex(layer.get(), item->section, &holder);
    if (holder == nullptr || !json_object_is_type(holder, json_type_object)) {
      json_object_object_del(layer.get(), item->section);
      holder = json_object_new_object();
      if (holder == nullptr || !Add(layer.get(), item->section, holder)) {
        VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
      }
    }
  }

  json_object_object_del(holder, item->key);
  if (pList != nullptr && pList->nItem > 0) {
    json_object *array = ArrayFromList(pList);
    if (array == nullptr || !Add(holder, item->key, array)) {
      VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
  }
  return VEXAServiceCfgRootObjectSet(szServ, layer.get(), type) == 0 ? 0 : -1;
}
