// JSON forms of values and records for --json output.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/model/record.h"
#include "platform/model/value.h"

namespace moletrail::cli {

nlohmann::ordered_json toJson(const Value& value);
// The dictionary form: every property key, null for absent fields.
nlohmann::ordered_json toJson(const Record& record);

}  // namespace moletrail::cli
