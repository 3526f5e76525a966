/*
 * Evaluates one collection command over documents reached through a Documents source. Reads fill
 * Outcome.result plus one Origin per returned row, telling whether that row is a stored document
 * as given. Writes start from a list of given origins, one per document, then append or replace
 * documents in Outcome.made, mark documents updated in place, or drop entries. eval_command is the
 * JSON entry point: it runs the command and, for a write, rebuilds the collection from the final
 * origin list.
 */
#include "local/eval.h"

#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "error.h"
#include "local/filter.h"
#include "local/pipeline.h"
#include "local/projection.h"
#include "local/update.h"
#include "local/value.h"

namespace varnel::local {

namespace {

using Array = Json::array_t;

// A present null counts as given; only a missing key fails.
const Json& required(const Json& command, std::string_view key, std::string_view message) {
  const Json* v = find_key(command, key);
  if (v == nullptr) fail(message);
  return *v;
}

// Ids of the documents, the first document of each id kept.
using IdIndex = std::map<Json, std::size_t, ValueLess>;

// Reads scanned documents. With duplicate ids the lowest position wins, because emplace keeps the
// first.
IdIndex index_ids(Documents& docs) {
  IdIndex index;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (const Json* id = find_key(docs.scan(i), "_id")) index.emplace(*id, i);
  }
  return index;
}

// Refuses an "_id" (nothing when null) that some document but the one at
// `self` holds.
void refuse_existing_id(Documents& docs, const Json* id, std::string_view kind,
                        std::size_t self = std::numeric_limits<std::size_t>::max()) {
  if (id == nullptr) return;
  // The default `self` matches no position, so every document is checked.
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (i == self) continue;
    const Json* other = find_key(docs.scan(i), "_id");
    if (other != nullptr && equal(*other, *id)) fail("{}: _id 冲突（{}）", {kind, id->dump()});
  }
}

std::optional<Json> id_of(const Json& doc) {
  const Json* id = find_key(doc, "_id");
  return id == nullptr ? std::nullopt : std::optional<Json>(*id);
}

// Two absent ids are the same; an absent id and a present one differ.
bool same_id(const std::optional<Json>& a, const std::optional<Json>& b) {
  return a.has_value() == b.has_value() && (!a || equal(*a, *b));
}

// The "_id" of every document after an update, to refuse one that the
// update made equal to another document's.
class IdsAfterUpdate {
 public:
  explicit IdsAfterUpdate(std::size_t size) { ids_.reserve(size); }

  // keep or change must be called once per document, in position order, so that ids_ entries line
  // up with positions and moved_ holds positions.
  void keep(const Json& doc) { ids_.push_back(id_of(doc)); }
  void change(std::optional<Json> before, const Json& doc) {
    ids_.push_back(id_of(doc));
    if (!same_id(before, ids_.back())) moved_.push_back(ids_.size() - 1);
  }

  void refuse_duplicates(std::string_view kind) const {
    if (moved_.empty()) return;
    // Only ids changed by the update are checked, so duplicates already present among untouched
    // documents are not reported. Example: ids 1 and 2, with document 0 updated to 2, give count
    // {2: 2} and fail.
    std::map<Json, std::size_t, ValueLess> count;
    for (const auto& id : ids_) {
      if (id) ++count[*id];
    }
    for (std::size_t k : moved_) {
      const auto& id = ids_[k];
      if (id && count.find(*id)->second > 1) fail("{}: _id 冲突（{}）", {kind, id->dump()});
    }
  }

 private:
  std::vector<std::optional<Json>> ids_;
  std::vector<std::size_t> moved_;
};

Origin given(std::size_t i) {
  return {Origin::kGiven, i};
}
Origin updated(std::size_t i) {
  return {Origin::kUpdated, i};
}

// find and findOne neither sort, skip nor limit; a command asking for it
// would get every match in collection order, so it is refused.
void refuse_paging(const Json& command, std::string_view kind) {
  for (std::string_view key : {"sort", "skip", "limit"}) {
    if (find_key(command, key) != nullptr) {
      fail(
          "{} 命令不支持 {}：本地求值器的 find/findOne 不排序、不跳过、不截断（请改用 aggregate "
          "命令的 $sort/$skip/$limit 阶段）",
          {kind, key});
    }
  }
}

void find(Documents& docs, const Json& command, bool first_only, Outcome& out) {
  refuse_paging(command, first_only ? "findOne" : "find");
  Matcher matcher;
  const Json& filter = member_or_null(command, "filter");
  const Json& projection = member_or_null(command, "projection");
  std::optional<Projection> compiled;
  static const Json kNoVars = Json::object();
  out.result = first_only ? Json() : Json::array();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!matcher.matches(docs.scan(i), filter)) continue;
    const Json& doc = docs.load(i);
    // The projection is compiled on the first match only, so a malformed one fails only when some
    // document matches.
    if (!projection.is_null() && !compiled) compiled = Projection::plain(projection);
    // When the projection keeps the whole document, the row is the loaded document unchanged and
    // is traced as given(i). A reshaped row gets a default Origin.
    bool same = !compiled || compiled->keeps_document();
    Json row = same ? doc : compiled->apply(doc, kNoVars, matcher.constants());
    out.result_origins.push_back(same ? given(i) : Origin{});
    if (first_only) {
      out.result = std::move(row);
      return;
    }
    out.result.push_back(std::move(row));
  }
  // findOne with no match returns null with one default origin. find with no match returns [] and
  // no origins.
  if (first_only) out.result_origins.emplace_back();
}

Json count_documents(Documents& docs, const Json& command) {
  Matcher matcher;
  const Json& filter = member_or_null(command, "filter");
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < docs.size(); ++i) n += matcher.matches(docs.scan(i), filter) ? 1 : 0;
  return n;
}

// The leading "$match" stages run one after the other over the scanned
// documents; the rows they keep, loaded, go through the other stages.
void aggregate(Documents& docs, const Json& command, const Json& collections, Outcome& out) {
  const Json* pipeline = find_key(command, "pipeline");
  if (pipeline == nullptr || !pipeline->is_array()) fail("aggregate 需要 pipeline 数组");
  const auto& stages = pipeline->get_ref<const Array&>();
  auto match_filter = [&](std::size_t k) -> const Json* {
    // A stage counts as a $match only when "$match" is its sole key.
    const Json* filter = k < stages.size() ? find_key(stages[k], "$match") : nullptr;
    return filter != nullptr && stages[k].size() == 1 ? filter : nullptr;
  };
  Matcher matcher;
  const Json* filter = match_filter(0);
  std::vector<std::size_t> kept;
  if (filter == nullptr) kept.reserve(docs.size());
  // The first $match filters every document. Later leading ones compact `kept` in place, so each
  // sees only the survivors.
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (filter == nullptr || matcher.matches(docs.scan(i), *filter)) kept.push_back(i);
  }
  // `first` ends as the index of the first stage that is not a leading $match, and run_rows starts
  // there.
  std::size_t first = filter == nullptr ? 0 : 1;
  for (; (filter = match_filter(first)) != nullptr; ++first) {
    std::size_t n = 0;
    for (std::size_t i : kept) {
      if (matcher.matches(docs.scan(i), *filter)) kept[n++] = i;
    }
    kept.resize(n);
  }
  std::vector<const Json*> rows;
  rows.reserve(kept.size());
  for (std::size_t i : kept) rows.push_back(&docs.keep(i));
  std::vector<std::ptrdiff_t> positions;
  out.result = run_rows(collections, std::move(rows), *pipeline, first, &positions);
  // Positions index the rows handed to run_rows, and a negative one marks a row not taken from
  // them. kept maps back to documents: with kept {1, 3}, position 1 is given(3).
  for (std::ptrdiff_t p : positions) {
    out.result_origins.push_back(p < 0 ? Origin{} : given(kept[static_cast<std::size_t>(p)]));
  }
}

// A write's document list: every input document as given, to begin with.
struct Write {
  Documents& docs;
  Outcome& out;

  // A new document takes the next slot of made and a new entry at the end of the written list.
  void append(Json doc) {
    out.written.push_back({Origin::kMade, out.made.size()});
    out.made.push_back(std::move(doc));
  }

  // Replaces the document at position k of the list.
  void replace(std::size_t k, Json doc) {
    Origin& o = out.written[k];
    // A position already holding a made document is overwritten in made. One still pointing at an
    // input document is redirected to a new made entry, keeping its place in the list.
    if (o.kind == Origin::kMade) {
      out.made[o.index] = std::move(doc);
    } else {
      o = {Origin::kMade, out.made.size()};
      out.made.push_back(std::move(doc));
    }
  }
};

Json insert_one(Write& w, const Json& command) {
  // A null doc becomes {}. The id is checked only against the input documents.
  Json doc = normalize_doc(required(command, "doc", "insertOne 缺少 doc"));
  refuse_existing_id(w.docs, find_key(doc, "_id"), "insertOne");
  w.append(doc);
  return doc;
}

Json insert_many(Write& w, const Json& command) {
  const Json& given_docs = member_or_null(command, "docs");
  if (!given_docs.is_array()) fail("insertMany 需要 docs 数组");
  Array batch;
  batch.reserve(given_docs.size());
  // Every document is normalized before any is appended, so a bad one leaves the write list
  // unchanged.
  for (const Json& d : given_docs.get_ref<const Array&>()) batch.push_back(normalize_doc(d));
  const Json* upsert = find_key(command, "upsertById");
  // Input positions equal written-list positions here, since nothing has changed the list yet.
  IdIndex existing = index_ids(w.docs);
  if (upsert != nullptr && upsert->is_boolean() && upsert->get<bool>()) {
    for (Json& d : batch) {
      const Json* id = find_key(d, "_id");
      if (id != nullptr) {
        // A new id is recorded at the position its append will take, so a later batch document
        // with the same id replaces it. With stored id 1 at 0 and batch [{_id:1},{_id:5},{_id:5}]
        // over n documents: the first replaces 0, the second appends at n, the third replaces n.
        auto [it, fresh] = existing.try_emplace(*id, w.out.written.size());
        if (!fresh) {
          w.replace(it->second, std::move(d));
          continue;
        }
      }
      w.append(std::move(d));
    }
  } else {
    // Without upsert, every id is checked before any append, against both the stored documents and
    // earlier batch documents.
    IdIndex seen;
    for (const Json& d : batch) {
      const Json* id = find_key(d, "_id");
      if (id == nullptr) continue;
      if (existing.count(*id) != 0) fail("insertMany: _id 冲突（{}）", {id->dump()});
      if (!seen.emplace(*id, 0).second) fail("insertMany: 批内 _id 重复（{}）", {id->dump()});
    }
    for (Json& d : batch) w.append(std::move(d));
  }
  // Counts the whole batch, replacements included.
  return Json{{"insertedCount", static_cast<std::uint64_t>(given_docs.size())}};
}

Json delete_many(Write& w, const Json& command) {
  Matcher matcher;
  const Json& filter = member_or_null(command, "filter");
  // The written list is rebuilt from the non-matching input documents, in order.
  Origins kept;
  kept.reserve(w.out.written.size());
  std::uint64_t removed = 0;
  for (std::size_t i = 0; i < w.docs.size(); ++i) {
    if (matcher.matches(w.docs.scan(i), filter)) {
      ++removed;
    } else {
      kept.push_back(given(i));
    }
  }
  w.out.written = std::move(kept);
  return Json{{"deletedCount", removed}};
}

// Updates document i, which the filter selected, leaving its previous
// content in `before` when that is given. Returns the updated document,
// valid until the next use of the documents, and whether the update
// changed some path it writes (see apply_update).
std::pair<const Json*, bool> update_document(Write& w, std::size_t i, const Json& update,
                                             Json* before) {
  // The document is loaded for writing and changed in place. written(i) is then reported to the
  // source, and the list entry becomes updated(i).
  Json& doc = w.docs.load(i);
  if (before != nullptr) copy_into(*before, doc);
  bool changed = apply_update(doc, update, false);
  w.docs.written(i);
  w.out.written[i] = updated(i);
  return {&doc, changed};
}

Json update_many(Write& w, const Json& command) {
  const Json& update = required(command, "update", "updateMany 缺少 update");
  Matcher matcher;
  const Json& filter = member_or_null(command, "filter");
  // Only when one write may undo another is the whole document compared
  // with its previous content.
  const bool compare_whole = paths_overlap(update);
  // An update that may change ids must not give two documents the same one.
  std::optional<IdsAfterUpdate> ids;
  if (writes_id(update)) ids.emplace(w.docs.size());
  std::uint64_t modified = 0;
  Json before;
  for (std::size_t i = 0; i < w.docs.size(); ++i) {
    const Json& scanned = w.docs.scan(i);
    if (!matcher.matches(scanned, filter)) {
      // Unmatched documents record their current id, so duplicate counting covers the whole
      // collection.
      if (ids) ids->keep(scanned);
      continue;
    }
    std::optional<Json> id_before = ids ? id_of(scanned) : std::nullopt;
    auto [doc, changed] = update_document(w, i, update, compare_whole ? &before : nullptr);
    // With overlapping paths, apply_update's flag is not used. The document counts as modified
    // only when it differs from its copy taken before the update.
    if (compare_whole ? !equal(before, *doc) : changed) ++modified;
    if (ids) ids->change(std::move(id_before), *doc);
  }
  // Duplicates are judged after the loop, once every document's new id is known.
  if (ids) ids->refuse_duplicates("updateMany");
  return Json{{"modifiedCount", modified}};
}

// The document an upsert starts from: the filter's top-level equality
// conditions ("$eq" operands and literals, objects and extended-JSON
// literals included).
Json upsert_seed(const Json& filter) {
  Json seed = Json::object();
  if (filter.is_null()) return seed;
  if (!filter.is_object()) {
    fail("filter 必须是对象或 null，收到 {}（拒绝静默按「无过滤」处理）", {type_name(filter)});
  }
  // Top-level operators such as $and are skipped, and operator objects other than $eq add nothing:
  // {"a":1,"b":{"$eq":2},"c":{"$gt":3}} seeds {"a":1,"b":2}.
  for (const auto& [key, cond] : filter.get_ref<const Json::object_t&>()) {
    if (!key.empty() && key[0] == '$') continue;
    if (!is_operator_object(cond)) {
      seed[key] = cond;
    } else if (const Json* eq = find_key(cond, "$eq")) {
      seed[key] = *eq;
    }
  }
  return seed;
}

Json find_one_and_update(Write& w, const Json& command) {
  const Json& update = required(command, "update", "findOneAndUpdate 缺少 update");
  const Json& options = member_or_null(command, "options");
  const Json* upsert_flag = find_key(options, "upsert");
  bool upsert = upsert_flag != nullptr && upsert_flag->is_boolean() && upsert_flag->get<bool>();
  const Json* mode = find_key(options, "returnDocument");
  bool before =
      mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "before";
  const Json& filter = member_or_null(command, "filter");
  Matcher matcher;
  const bool ids_written = writes_id(update);
  // Only the first matching document is updated.
  for (std::size_t i = 0; i < w.docs.size(); ++i) {
    const Json& scanned = w.docs.scan(i);
    if (!matcher.matches(scanned, filter)) continue;
    std::optional<Json> id_before = ids_written ? id_of(scanned) : std::nullopt;
    Json previous;
    const Json* doc = update_document(w, i, update, before ? &previous : nullptr).first;
    // A before-image is traced as the input document; an after-image is traced as the updated one.
    w.out.result_origins.push_back(before ? given(i) : updated(i));
    Json result = before ? std::move(previous) : *doc;
    if (ids_written) {
      std::optional<Json> id_after = id_of(*doc);  // the documents are scanned below
      // Only a changed id is checked, and it is checked against every other document.
      if (!same_id(id_before, id_after)) {
        refuse_existing_id(w.docs, id_after ? &*id_after : nullptr, "findOneAndUpdate", i);
      }
    }
    return result;
  }
  // With no match, one default origin is recorded, so run_command adds none.
  w.out.result_origins.emplace_back();
  if (!upsert) return Json();
  Json seed = upsert_seed(filter);
  // The update is applied to the filter's equalities, and the result must not reuse a stored id.
  apply_update(seed, update, true);
  refuse_existing_id(w.docs, find_key(seed, "_id"), "findOneAndUpdate");
  w.append(seed);
  return before ? Json() : seed;
}

bool is_read(std::string_view kind) {
  return kind == "find" || kind == "findOne" || kind == "countDocuments" || kind == "aggregate";
}

bool is_write(std::string_view kind) {
  return kind == "insertOne" || kind == "insertMany" || kind == "updateMany" ||
         kind == "findOneAndUpdate" || kind == "deleteMany";
}

Json run_write(std::string_view kind, Write& w, const Json& command) {
  if (kind == "insertOne") return insert_one(w, command);
  if (kind == "insertMany") return insert_many(w, command);
  if (kind == "updateMany") return update_many(w, command);
  if (kind == "findOneAndUpdate") return find_one_and_update(w, command);
  // Reached only for deleteMany, since run_command calls this after is_write.
  return delete_many(w, command);
}

struct Target {
  const std::string& kind;
  const std::string& collection;
};

Target command_target(const Json& command) {
  if (!command.is_object()) fail("command 必须是对象，收到 {}", {type_name(command)});
  const Json* kind = find_key(command, "kind");
  if (kind == nullptr || !kind->is_string()) fail("command 缺少 kind");
  const Json* name = find_key(command, "collection");
  if (name == nullptr || !name->is_string()) fail("command 缺少 collection");
  return {kind->get_ref<const std::string&>(), name->get_ref<const std::string&>()};
}

}  // namespace

Json envelope(Json result, Json changed, Json collections) {
  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  obj.emplace("changed", std::move(changed));
  obj.emplace("collections", std::move(collections));
  obj.emplace("result", std::move(result));
  return out;
}

Json normalize_doc(const Json& value) {
  if (value.is_null()) return Json::object();
  if (!value.is_object()) {
    fail("文档必须是对象，收到 {}（拒绝静默按空文档写入）", {type_name(value)});
  }
  return value;
}

void guard_docs(std::string_view name, std::size_t count) {
  // Only a count above kMaxLocalCollectionDocs fails; an equal count is allowed.
  if (count > kMaxLocalCollectionDocs) {
    fail("集合 \"{}\" 文档数 {} 超过护栏 MAX_LOCAL_COLLECTION_DOCS={}（拒绝静默截断）",
         {name, std::to_string(count), std::to_string(kMaxLocalCollectionDocs)});
  }
}

Outcome run_command(const Json& command, Documents& docs, const Json& collections) {
  Target target = command_target(command);
  const std::string& kind = target.kind;
  Outcome out;
  if (is_read(kind)) {
    // find and aggregate return arrays of rows; findOne and countDocuments return a single value.
    out.rows = kind == "find" || kind == "aggregate";
    if (kind == "find" || kind == "findOne") {
      find(docs, command, kind == "findOne", out);
    } else if (kind == "countDocuments") {
      out.result = count_documents(docs, command);
      out.result_origins.emplace_back();
    } else {
      aggregate(docs, command, collections, out);
    }
    return out;
  }
  if (!is_write(kind)) {
    fail(
        "未支持的命令: {}（本地求值器拒绝静默；支持 "
        "find/aggregate/countDocuments/findOne/insertOne/insertMany/updateMany/findOneAndUpdate/"
        "deleteMany）",
        {kind});
  }
  out.write = true;
  out.written.reserve(docs.size());
  // The write functions rely on list position i starting as document i.
  for (std::size_t i = 0; i < docs.size(); ++i) out.written.push_back(given(i));
  Write w{docs, out};
  out.result = run_write(kind, w, command);
  if (out.result_origins.empty()) out.result_origins.emplace_back();
  // The guard applies to the collection as it stands after the write.
  guard_docs(target.collection, out.written.size());
  return out;
}

Json::array_t* command_rows(Json& collections, const Json& command) {
  Target target = command_target(command);
  if (!collections.is_object()) {
    fail("collections 必须是对象 {集合名: [文档…]}，收到 {}", {type_name(collections)});
  }
  collection_rows(collections, target.collection);  // refuses a collection that is not an array
  auto it = collections.find(target.collection);
  // A collection absent from the object gives null, which eval_command treats as empty.
  return it == collections.end() ? nullptr : &it->get_ref<Array&>();
}

Json eval_command(Json collections, const Json& command) {
  Array* rows = command_rows(collections, command);
  // command_rows has already checked kind and collection, so these lookups are not null.
  const std::string& name = find_key(command, "collection")->get_ref<const std::string&>();
  Array docs;
  bool write = is_write(find_key(command, "kind")->get_ref<const std::string&>());
  // A write works on the collection taken out of the others.
  if (rows != nullptr && write) docs = std::move(*rows);
  // A read views the stored array in place. A missing collection reads the empty docs.
  JsonDocuments source(rows != nullptr && !write ? *rows : docs);
  Outcome out = run_command(command, source, collections);
  if (!out.write) return envelope(std::move(out.result), Json::array(), std::move(collections));
  Array stored;
  stored.reserve(out.written.size());
  // Given and updated origins both index docs, which the updates changed in place through source.
  // Each index appears at most once, so its document can be moved out.
  for (const Origin& o : out.written) {
    stored.push_back(std::move(o.kind == Origin::kMade ? out.made[o.index] : docs[o.index]));
  }
  // The collection is created when absent and is listed as the only changed name.
  collections[name] = std::move(stored);
  return envelope(std::move(out.result), Json::array({name}), std::move(collections));
}

}  // namespace varnel::local
