/*
 * Appends each string element of the array under a key to the caller's list, skipping non-string
 * elements and strings already present. Returns the list's size afterwards.
 */
#include <json-c/json.h>

#include "vexa.h"
#include "vexa_log.h"

VEXA_SOURCE("servicecfg_list_get_from_array")

int VEXAServiceCfgListGetFromArray(json_object *pObj, const char *szKey, VLIBCList **ppList) {
  if (pObj == nullptr || szKey == nullptr || ppList == nullptr || *ppList == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  json_object *array = nullptr;
  // A missing, null or non-array key is not an error. The list is left as it was and 0 is
  // returned, even if the list already held items.
  if (!json_object_object_get_ex(pObj, szKey, &array) || array == nullptr ||
      !json_object_is_type(array, json_type_array)) {
    return 0;
  }
  const size_t count = json_object_array_length(array);
  for (size_t i = 0; i < count; ++i) {
    json_object *element = json_object_array_get_idx(array, i);
    if (!json_object_is_type(element, json_type_string)) continue;
    const char *text = json_object_get_string(element);
    if (VLIBCListFind(*ppList, text) >= 0) continue;
    // A list missing an entry would be written back without it.
    if (VLIBCListInsert(ppList, text) < 0) {
      VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
  }
  // The count includes items the list held before the call. For example, two items plus one new
  // string gives 3.
  return (*ppList)->nItem;
}
