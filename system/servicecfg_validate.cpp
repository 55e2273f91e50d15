/*
 * Checks that a config file is readable JSON matching a fixed schema. Each row names a key, the
 * object that holds it, its JSON type and whether it may be absent. Rows are checked in table
 * order against the parsed root, and the first that fails logs its reason and makes
 * VEXAServiceCfgValidate return -1 with VLIBC_ERR_BAD_CONFIG. The enumerator relies on this to
 * move broken base files aside, and the layer loader to reject a base file.
 */
#include <json-c/json.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("servicecfg_validate")

namespace {

// Nonzero optional lets a row's parent or key be absent; zero makes either absence fail.
constexpr int kOptional = 1;
constexpr int kRequired = 0;
// A null parent means the key sits in the root object itself.
constexpr const char *kTopLevel = nullptr;

// Checked in this order; the first failing row decides the log line.
constexpr VEXAServiceCfgSchemaItem kSchema[] = {
    {"service_name", kTopLevel, json_type_string, kOptional},
    {"ip_sensitive", kTopLevel, json_type_string, kOptional},
    {"mtu_sensitive", kTopLevel, json_type_string, kOptional},
    {"link_sensitive", kTopLevel, json_type_string, kOptional},
    {"hostname_sensitive", kTopLevel, json_type_string, kOptional},
    {"user_controllable", kTopLevel, json_type_string, kOptional},
    {"support_one_click_enable", kTopLevel, json_type_string, kOptional},
    {"auto_start", kTopLevel, json_type_string, kRequired},
    {"volume", "required_resource", json_type_array, kOptional},
    {"share", "required_resource", json_type_array, kOptional},
    {"custom", "required_resource", json_type_array, kOptional},
    {"init_job_map", kTopLevel, json_type_object, kRequired},
    {"upstart", "init_job_map", json_type_array, kRequired},
    {"sysv", "init_job_map", json_type_array, kOptional},
    {"required_vexaservice", kTopLevel, json_type_array, kOptional},
    {"conflict_vexaservice", kTopLevel, json_type_array, kOptional},
    {"firewall_section_map", kTopLevel, json_type_array, kOptional},
    {"status_hook", kTopLevel, json_type_string, kOptional},
    {"start_hook", kTopLevel, json_type_string, kOptional},
    {"stop_hook", kTopLevel, json_type_string, kOptional},
    {"restart_hook", kTopLevel, json_type_string, kOptional},
    {"reload_hook", kTopLevel, json_type_string, kOptional},
    {"display_name", kTopLevel, json_type_string, kOptional},
    {"skip_bootup_check", kTopLevel, json_type_string, kOptional},
    {"request_service", kTopLevel, json_type_array, kOptional},
    {"set_start_on_bootup", kTopLevel, json_type_string, kOptional},
    {"set_stop_on_bootup", kTopLevel, json_type_string, kOptional},
    {nullptr, nullptr, 0, 0},
};
// The count includes the terminating null-key row, 27 rows plus one, so adding a row means
// updating this number.
static_assert(std::size(kSchema) == 28);

// What a root that is no object is called in the log line of a top-level
// row.
constexpr const char kRootName[] = "root";

// A missing key and a JSON null both count as absent.
json_object *Member(json_object *holder, const char *key) {
  // json_object_object_get_ex also returns false when holder is not an object, so a non-object
  // root yields no member at all.
  json_object *value = nullptr;
  return json_object_object_get_ex(holder, key, &value) ? value : nullptr;
}

// Logs why the row fails and returns false, or returns true.
bool RowPasses(json_object *root, const VEXAServiceCfgSchemaItem &row) {
  // The parent is looked up in the root. When the root is not an object, no parent is found, so an
  // optional child row passes and a required one logs its parent as missing.
  json_object *holder = row.parent == nullptr ? root : Member(root, row.parent);
  if (holder == nullptr) {
    if (row.optional) return true;
    VLOG(LOG_ERR, "required object [%s] is not exist", row.parent);
    return false;
  }
  // For a top-level row, a root that is not an object fails here and is logged as kRootName.
  if (!json_object_is_type(holder, json_type_object)) {
    VLOG(LOG_ERR, "[%s] is not a json type object", row.parent == nullptr ? kRootName : row.parent);
    return false;
  }
  json_object *value = Member(holder, row.key);
  if (value == nullptr) {
    if (row.optional) return true;
    VLOG(LOG_ERR, "required key [%s] not exist", row.key);
    return false;
  }
  // The type must match exactly; for example, "auto_start": true fails because the row wants a
  // string.
  if (!json_object_is_type(value, static_cast<json_type>(row.type))) {
    VLOG(LOG_ERR, "[%s] json type is not correct", row.key);
    return false;
  }
  // A present array must hold at least one element, so even an optional "sysv": [] fails.
  if (row.type == json_type_array && json_object_array_length(value) == 0) {
    VLOG(LOG_ERR, "[%s] json array is empty", row.key);
    return false;
  }
  return true;
}

}  // namespace

int VEXAServiceCfgValidate(const char *szPath) {
  if (szPath == nullptr) {
    VLOG(LOG_ERR, "Bad Parameters.");
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return -1;
  }
  // An unreadable file is rejected before parsing, with ENOENT reported as no such file and any
  // other cause as a system error.
  if (access(szPath, R_OK) != 0) {
    VLIBC_ERR_SET(errno == ENOENT ? VLIBC_ERR_NO_SUCH_FILE : VLIBC_ERR_SYSTEM);
    return -1;
  }
  const vexa::UniqueJson root(json_object_from_file(szPath));
  if (!root) {
    VLOG(LOG_ERR, "[%s] is not a json format file.", szPath);
    VLIBC_ERR_SET(VLIBC_ERR_BAD_CONFIG);
    return -1;
  }
  // Stops at the row whose key is null, so every real row is checked until one fails.
  for (const VEXAServiceCfgSchemaItem *row = kSchema; row->key != nullptr; ++row) {
    if (!RowPasses(root.get(), *row)) {
      VLOG(LOG_ERR, "[%s] CheckFromat failed", szPath);
      VLIBC_ERR_SET(VLIBC_ERR_BAD_CONFIG);
      return -1;
    }
  }
  return 0;
}
