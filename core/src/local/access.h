// Which top-level keys of the stored documents a command can read or
// write. A caller that holds the documents in another form may then supply
// only those keys (see eval.h: Documents) and still get the command's
// result, provided it maps the documents the command hands back unchanged,
// or updated in place, to its own (see eval.h: Origin).
//
// The bound is exact or larger, never smaller: any command part whose
// field use is not known precisely makes every key needed.
#pragma once

#include "local/reads.h"
#include "local/value.h"
#include "types.h"

namespace varnel::local {

// What a command reads and writes of the documents of its collection.
struct Access {
  // False when the command may read other collections (or its own again,
  // whole), or is not understood: then every key of every document counts.
  bool bounded = false;
  // Read from every document, to decide which ones the command uses.
  KeySet scan;
  // Read or written in the documents the command uses (those its filter
  // or leading "$match" stages select, or every one when it has none).
  KeySet load;
  // The paths a write may change in the documents it updates in place
  // (their first segments are part of `load`).
  PathTree written;
};

// The access of a command object as local evaluation runs it. Never fails:
// a malformed command yields a bound that is still safe (evaluation then
// reports the error).
Access command_access(const Json& command);

}  // namespace varnel::local
