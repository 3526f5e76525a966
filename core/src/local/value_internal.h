// The readers of extended-JSON forms that the value ordering compares by,
// open to its tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "types.h"

namespace varnel::local {

// {"$timestamp": {"t", "i"}} as (t, i); (0, 0) for any other value, and a
// member that is not an int64 reads as 0.
std::pair<std::int64_t, std::int64_t> ts_parts(const Json& value);

// The string members `first` and `second` of the object under `key`
// ({"$binary": {"base64", "subType"}}, {"$regularExpression": {"pattern",
// "options"}}); empty where the value has no such object or a member is not
// a string. The views point into `value`.
std::pair<std::string_view, std::string_view> parts_view(const Json& value, std::string_view key,
                                                         std::string_view first,
                                                         std::string_view second);

}  // namespace varnel::local
