// Service configuration JSON: the schema check of a base file, the layering
// of one object's top-level keys over another's, and writing an object out,
// against json-c itself as the model. Input: an op byte, then two JSON texts
// split at the first NUL.
//
// fuzz-covers: VEXAServiceCfgValidate VEXAServiceCfgObjectMerge VEXAServiceCfgObjectWrite
#include <json-c/json.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vexa.h"

namespace {

struct Owned {
  json_object *object;
  ~Owned() {
    if (object != nullptr) json_object_put(object);
  }
};

json_object *Parse(const std::string &text) { return json_tokener_parse(text.c_str()); }

// Compared by their plain text: a NaN that json-c accepted equals itself.
bool Same(json_object *a, json_object *b) {
  const std::string left = json_object_to_json_string_ext(a, JSON_C_TO_STRING_PLAIN);
  return left == json_object_to_json_string_ext(b, JSON_C_TO_STRING_PLAIN);
}

bool IsObject(json_object *object) {
  return object != nullptr && json_object_is_type(object, json_type_object);
}

std::vector<std::string> Keys(json_object *object) {
  std::vector<std::string> keys;
  json_object_object_foreach(object, key, value) {
    (void)value;
    keys.emplace_back(key);
  }
  return keys;
}

bool Has(const std::vector<std::string> &keys, const std::string &key) {
  for (const std::string &k : keys) {
    if (k == key) return true;
  }
  return false;
}

void CheckValidate(const std::string &text) {
  const std::string path = vexa_fuzz::ScratchPath("service.cfg");
  vexa_fuzz::WriteWhole(path, text);
  const int rc = VEXAServiceCfgValidate(path.c_str());
  FUZZ_CHECK(rc == 0 || rc == -1, "validate gave %d", rc);
  if (rc == 0) {
    Owned parsed{json_object_from_file(path.c_str())};
    FUZZ_CHECK(IsObject(parsed.object), "a base that is no JSON object passed");
  }
}

void CheckMerge(const std::string &sourceText, const std::string &destinationText) {
  Owned source{Parse(sourceText)};
  Owned destination{Parse(destinationText)};
  Owned before{Parse(destinationText)};
  if (!IsObject(source.object) || !IsObject(destination.object)) return;
  const std::vector<std::string> sourceKeys = Keys(source.object);
  const std::vector<std::string> beforeKeys = Keys(before.object);

  VEXAServiceCfgObjectMerge(source.object, destination.object);

  // Keys the source lacks keep their value and order, ahead of the source's
  // keys, which follow in the source's order with the source's values.
  std::vector<std::string> expected;
  for (const std::string &key : beforeKeys) {
    if (!Has(sourceKeys, key)) expected.push_back(key);
  }
  for (const std::string &key : sourceKeys) expected.push_back(key);
  FUZZ_CHECK(Keys(destination.object) == expected, "merged keys differ");
  for (const std::string &key : expected) {
    json_object *got = json_object_object_get(destination.object, key.c_str());
    json_object *want = json_object_object_get(
        Has(sourceKeys, key) ? source.object : before.object, key.c_str());
    FUZZ_CHECK(Same(got, want), "value of %s differs", key.c_str());
  }
}

void CheckWrite(const std::string &text) {
  Owned object{Parse(text)};
  if (!IsObject(object.object)) return;
  const std::string path = vexa_fuzz::ScratchPath("layer/written.cfg");
  const int rc = VEXAServiceCfgObjectWrite(path.c_str(), object.object);
  FUZZ_CHECK(rc == 0, "write gave %d", rc);
  Owned back{json_object_from_file(path.c_str())};
  FUZZ_CHECK(back.object != nullptr && Same(back.object, object.object),
             "written object reads back otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vexa_fuzz::Isolate();  // refusals are logged
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vexa_fuzz::Input input(data, size);
  const uint8_t op = input.Byte();
  const std::string all = input.Rest();
  const size_t cut = all.find('\0');
  const std::string first = all.substr(0, cut);
  const std::string second =
      cut == std::string::npos ? std::string("{}") : vexa_fuzz::CString(all.substr(cut + 1));
  switch (op % 3) {
    case 0:
      CheckValidate(first);
      break;
    case 1:
      CheckMerge(first, second);
      break;
    case 2:
      CheckWrite(first);
      break;
  }
  return 0;
}
