// Projections of documents: inclusions and exclusions of paths, and, in a
// "$project" stage, computed entries. Unsupported forms are refused with a
// message naming them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local/expr/expr.h"
#include "local/value.h"
#include "types.h"

namespace varnel::local {

class KeySet;

// A projection read once and applied to many documents.
class Projection {
 public:
  // Inclusions and exclusions only (0/1 or false/true values).
  static Projection plain(const Json& body);
  // The body of a "$project" stage, which may also hold computed entries.
  static Projection stage(const Json& body);

  // Computed entries keep their constants in `constants`.
  Json apply(const Json& doc, const Json& vars, Constants& constants) const;
  // Whether apply() gives the document itself.
  bool keeps_document() const { return mode_ == Mode::Unchanged; }

  // Adds the top-level keys of a document that a result other than the
  // document itself depends on: every key when it is the document less
  // some paths.
  void add_reads(KeySet& keys) const;

 private:
  enum class Mode { Unchanged, Exclude, Include };
  Mode mode_ = Mode::Unchanged;
  std::optional<bool> id_flag_;
  std::vector<std::string> excluded_;
  PathTree included_;
  std::vector<std::pair<std::string, const Json*>> computed_;
};

}  // namespace varnel::local
