// "$group": one row per distinct key, with the results of its accumulators
// ($sum, $avg, $min, $max) over the rows of that key, in the order the keys
// first appear. The stage itself is in the table of stage.h.
#pragma once

#include <string>

#include "types.h"

namespace varnel::local {

// The text identifying a group key value: numbers equal as doubles (1 and
// 1.0) have one text, values of different types never share one.
std::string canonical(const Json& value);

}  // namespace varnel::local
