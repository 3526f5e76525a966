// Command objects run against in-memory collections: the read kinds on top
// of filters and pipelines, the write kinds with their update operators,
// and the result envelope {"changed", "collections", "result"}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "types.h"

namespace varnel::local {

// The most documents a collection may hold after a write.
inline constexpr std::size_t kMaxLocalCollectionDocs = 100000;

// Where a document a command hands back comes from.
struct Origin {
  enum Kind : std::uint8_t {
    kMade,     // made by the command: inserted, upserted, replacing, projected, computed
    kGiven,    // the input document at `index`, unchanged
    kUpdated,  // the input document at `index` with the keys the command writes changed
  };
  // Packed into one word: a write lists one per document.
  Kind kind : 2 = kMade;
  // The input position; for a kMade document of a written collection, its
  // position in Outcome::made.
  std::size_t index : 62 = 0;
};
using Origins = std::vector<Origin>;

// The documents of the collection a command acts on, as the caller
// supplies them. A caller that holds them in another form needs to supply
// only the keys the command uses (see access.h); JsonDocuments serves an
// array of complete documents.
class Documents {
 public:
  virtual ~Documents() = default;
  virtual std::size_t size() const = 0;
  // Document i with at least the keys Access::scan names. Valid until the
  // next call of scan, load or keep.
  virtual const Json& scan(std::size_t i) = 0;
  // Document i with at least the keys Access::load names. Valid until the
  // next call of scan, load or keep; a write changes it in place and then
  // calls written(i).
  virtual Json& load(std::size_t i) = 0;
  virtual void written(std::size_t i) = 0;
  // The same as load(i), valid until the command ends.
  virtual const Json& keep(std::size_t i) = 0;
};

class JsonDocuments final : public Documents {
 public:
  explicit JsonDocuments(Json::array_t& docs) : docs_(docs) {}
  std::size_t size() const override { return docs_.size(); }
  const Json& scan(std::size_t i) override { return docs_[i]; }
  Json& load(std::size_t i) override { return docs_[i]; }
  void written(std::size_t) override {}
  const Json& keep(std::size_t i) override { return docs_[i]; }

 private:
  Json::array_t& docs_;
};

// What a command produced, with the origin of every document in it.
struct Outcome {
  Json result;
  // Per row when the result is a list of rows (find, aggregate: `rows`
  // set), else one for the whole result.
  Origins result_origins;
  bool rows = false;
  // After a write: the documents of the written collection, in order, and
  // the documents the command made.
  bool write = false;
  Origins written;
  Json::array_t made;
};

// Runs the command on its collection's documents. `collections` (an
// object) serves the stages that read other collections. Checks the
// command itself; the collections are the caller's to check (see
// command_rows). Throws CoreError; nothing is changed then, except
// documents `docs` handed out through load().
Outcome run_command(const Json& command, Documents& docs, const Json& collections);

// The documents of the command's collection: checks the command's kind and
// collection and the collections' shape, in that order. nullptr when the
// collection is absent.
Json::array_t* command_rows(Json& collections, const Json& command);

// Runs the command against the collections (an object of name -> array of
// documents). The collections are taken by value and handed back in the
// envelope, changed only by a successful write; a failed command throws
// CoreError and produces nothing.
Json eval_command(Json collections, const Json& command);

Json envelope(Json result, Json changed, Json collections);

// null -> {}, an object as is, anything else refused.
Json normalize_doc(const Json& value);

// Throws when a collection would hold more than kMaxLocalCollectionDocs.
void guard_docs(std::string_view name, std::size_t count);

}  // namespace varnel::local
