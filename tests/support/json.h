// An owned cJSON tree for tests, fuzz targets and benchmarks.
//
//   testsupport::Json tree(cJSON_Parse(text));  // cJSON_Delete when it goes
#ifndef NOSTR_WS_TESTS_SUPPORT_JSON_H
#define NOSTR_WS_TESTS_SUPPORT_JSON_H

#include <cjson/cJSON.h>

#include <memory>

namespace testsupport {

struct JsonDeleter {
  void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

}  // namespace testsupport

#endif  // NOSTR_WS_TESTS_SUPPORT_JSON_H
