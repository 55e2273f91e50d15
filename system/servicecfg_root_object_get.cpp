#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "servicecfg_layer.h"
#include "vexa.h"
#include "vexa_log.h"
#include "vexa_owners.h"

VEXA_SOURCE("servicecfg_root_object_get")

namespace {

constexpr int kPathSize = 4095;

bool NonEmptyFile(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && st.st_size > 0;
}

constexpr bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The file's one JSON value, parsed as json_object_from_file parses it, or
// null when it cannot be read or parsed or when anything but white space
// follows that value: json-c would hand back the first value alone, and a
// layer written back from it would lose whatever came after.
json_object *ParseAlone(const char *path) {
  const vexa::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return nullptr;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG) return nullptr;
  const std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tokener(json_tokener_new(),
                                                                           json_tokener_free);
  if (!tokener) return nullptr;

  vexa::UniqueJson value;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return nullptr;
    if (got == 0) break;
    const size_t length = static_cast<size_t>(got);
    size_t at = 0;
    // One byte at a time, so that the tokener stops where the value ends
    // instead of eating the white space and comments behind it.
    while (!value && at < length) {
      value.reset(json_tokener_parse_ex(tokener.get(), chunk + at, 1));
      if (value) {
        at += json_tokener_get_parse_end(tokener.get());
      } else if (json_tokener_get_error(tokener.get()) != json_tokener_continue) {
        return nullptr;
      } else {
        ++at;
      }
    }
    for (; at < length; ++at) {
      if (!JsonSpace(chunk[at])) return nullptr;
    }
  }
  return value.release();
}

}  // namespace

namespace vexa_servicecfg {

json_object *LayerLoad(const char *szServ, VEXAServiceCfgType type, Unreadable unreadable) {
  if (szServ == nullptr) {
    VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return nullptr;
  }
  char path[kPathSize];
  if (VEXAServiceCfgConfigPathGet(type, szServ, path, sizeof path) != 0) {
    VLOG(LOG_ERR, "Fail to get config for service [%s]", szServ);
    return nullptr;
  }

  const bool exists = VLIBCFileExist(path) == 1;
  if (!exists && type == VEXA_SERVICECFG_BASE) {
    VLOG(LOG_ERR, "service config for service [%s] is not exist", szServ);
    return nullptr;
  }
  vexa::UniqueJson object;
  if (exists) {
    object.reset(unreadable == Unreadable::kFail && type != VEXA_SERVICECFG_BASE
                     ? ParseAlone(path)
                     : json_object_from_file(path));
    if (!object && unreadable == Unreadable::kFail && type != VEXA_SERVICECFG_BASE &&
        NonEmptyFile(path)) {
      return nullptr;
    }
  }
  if (!object) {
    object.reset(json_object_new_object());
    if (!object) {
      VLOG(LOG_ERR, "Failed to create json object for service [%s]", szServ);
      return nullptr;
    }
  }

  if (type == VEXA_SERVICECFG_BASE) {
    if (!json_object_is_type(object.get(), json_type_object)) {
      VLOG(LOG_ERR, "Incorrect object format on service [%s]", szServ);
      return nullptr;
    }
    // A base file that did not parse reads as an empty object above; the
    // validation parses it itself and rejects it.
    if (VEXAServiceCfgValidate(path) != 0) {
      VLOG(LOG_ERR, "Failed to validate service file [%s]", path);
      return nullptr;
    }
    return object.release();
  }

  if (json_object_is_type(object.get(), json_type_object)) return object.release();
  VLOG(LOG_ERR, "Incorrect object format on service [%s] type [%d] config, remove file [%s]",
       szServ, static_cast<int>(type), path);
  unlink(path);
  return nullptr;
}

}  // namespace vexa_servicecfg

json_object *VEXAServiceCfgRootObjectGetByType(const char *szServ, VEXAServiceCfgType type) {
  return vexa_servicecfg::LayerLoad(szServ, type, vexa_servicecfg::Unreadable::kEmpty);
}

json_object *VEXAServiceCfgRootObjectGet(const char *szServ) {
  if (szServ == nullptr) {
    VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
    VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETER);
    return nullptr;
  }
  vexa::UniqueJson merged(VEXAServiceCfgRootObjectGetByType(szServ, VEXA_SERVICECFG_BASE));
  if (!merged) return nullptr;
  for (VEXAServiceCfgType type : {VEXA_SERVICECFG_OVERRIDE, VEXA_SERVICECFG_RUNTIME}) {
    // A layer that cannot be had adds nothing.
    const vexa::UniqueJson layer(VEXAServiceCfgRootObjectGetByType(szServ, type));
    VEXAServiceCfgObjectMerge(layer.get(), merged.get());
  }
  return merged.release();
}

void VEXAServiceCfgObjectMerge(json_object *pSource, json_object *pDestination) {
  if (pSource == nullptr || pDestination == nullptr || pSource == pDestination ||
      !json_object_is_type(pSource, json_type_object) ||
      !json_object_is_type(pDestination, json_type_object)) {
    return;
  }
  // Deleting first puts a replaced key at the end of the destination.
  json_object_object_foreach(pSource, key, value) {
    json_object_object_del(pDestination, key);
    json_object *shared = json_object_get(value);
    if (json_object_object_add(pDestination, key, shared) != 0) json_object_put(shared);
  }
}
