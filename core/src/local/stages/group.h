// "$group": one row per distinct key, with the results of its accumulators
// ($sum, $avg, $min, $max) over the rows of that key, in the order the keys
// first appear. The stage itself is in the table of stage.h.
#pragma once

#include <string>

#include "types.h"

namespace varnel::local {

// The text identifying a group key value: numbers that compare equal (1,
// 1.0 and {"$numberLong": "1"}) have one text, numbers that differ never
// share one (2^63 and 2^63 + 1), nor do values of different types.
std::string canonical(const Json& value);

}  // namespace varnel::local
