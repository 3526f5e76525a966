// Update documents of the local evaluator: "$set", "$inc", "$unset" and
// "$setOnInsert". Any other operator is refused.
#pragma once

#include "types.h"

namespace varnel::local {

// Applies the update to the document in place, operators in ascending key
// order. `insert` is on when the document is being created by an upsert
// (only then does "$setOnInsert" apply). Throws CoreError; the document may
// then be partly updated, so callers work on copies.
//
// Returns whether some path the update writes changed under compare. That
// tells whether the document changed as a whole only when no path it
// writes is another one or lies below it (see paths_overlap): otherwise a
// later write may undo an earlier one.
bool apply_update(Json& doc, const Json& update, bool insert);

// Writes every (path, value) of a "$set" argument; returns whether some
// value changed.
bool apply_set(Json& doc, const Json& fields);

// Whether two paths the update writes are the same or one lies below the
// other. Reads any shape: a malformed update is refused by apply_update.
bool paths_overlap(const Json& update);

// Whether the update, applied to a stored document (not an upsert), may
// change its "_id": a path of some operator but "$setOnInsert" is "_id" or
// lies below it. Reads any shape, like paths_overlap.
bool writes_id(const Json& update);

}  // namespace varnel::local
