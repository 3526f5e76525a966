/*
 * Tests `command_access`, which reads one command and reports four things: the top-level keys a
 * run must scan to choose documents, the keys it must load to produce output or apply updates, the
 * paths it writes, and whether it stays bounded to its own collection. The first test renders
 * those sets as text and compares them with expected strings. The second test cuts every document
 * down to the reported keys through a Documents implementation and runs `run_command` on that
 * source. It completes each outcome from the full inputs and requires the result, errors and
 * stored collection to equal what `eval_command` gives on the uncut collection.
 */
#include "local/access.h"

#include <deque>

#include "local/eval.h"
#include "test_util.h"

namespace varnel::local {
namespace {

using testing::error_of;
using testing::J;

// Renders "*" when every key is needed; otherwise it joins the keys with commas, and an empty set
// gives "". The expected strings list keys in byte order, for example "_id,a,c", so they rely on
// keys() yielding that order.
std::string text(const KeySet& keys) {
  if (keys.all()) return "*";
  std::string out;
  for (const std::string& k : keys.keys()) out += (out.empty() ? "" : ",") + k;
  return out;
}

// Walks the tree depth first and prints each whole subtree as its dotted path, or "*" when the
// root itself is whole. For example, written {"$set": {"a.b"}, "$unset": {"u.v"}} prints
// "a.b,…,u.v". A tree with no children that is not whole gives "".
std::string text(const PathTree& paths, const std::string& prefix = "") {
  if (paths.whole) return prefix.empty() ? "*" : prefix;
  std::string out;
  for (const auto& [key, below] : paths.children) {
    out += (out.empty() ? "" : ",") + text(below, prefix.empty() ? key : prefix + "." + key);
  }
  return out;
}

TEST(CommandAccess, KeySets) {
  struct Case {
    const char* command;
    const char* scan;
    const char* load;
    const char* written;
  };
  // Each case gives a command and the expected scan, load and written sets. Only the first segment
  // of a dotted filter key is scanned, every nested $or/$and/$not/$nor/$expr is searched, "$$v"
  // names no key, and "$" or an empty key scans everything. Inclusion projections add _id.
  // Exclusion projections load "*", while empty or mixed projections load nothing. Inserts scan
  // only _id. Updates load the top keys they touch and write the full paths. In aggregate
  // pipelines, only the leading $match stages scan, and later stages load instead.
  const Case cases[] = {
      {R"({"kind": "find", "collection": "c"})", "", "", ""},
      {R"({"kind": "find", "collection": "c", "filter": {"a.b": 1, "$or": [{"c": 1}, {"$and": [{"d": {"$not": {"$gt": 1}}}]}],
                                                        "$nor": [{"e.f.g": 1}], "$expr": {"$eq": ["$h.i", "$$v"]}}})",
       "a,c,d,e,h", "", ""},
      {R"({"kind": "find", "collection": "c", "filter": {"$expr": {"$eq": ["$", 1]}}})", "*", "",
       ""},
      {R"({"kind": "find", "collection": "c", "filter": {"": 1}})", "*", "", ""},
      {R"({"kind": "find", "collection": "c", "filter": {".a": 1}})", "", "", ""},
      {R"({"kind": "findOne", "collection": "c", "projection": {"a.b": 1, "c": true}})", "",
       "_id,a,c", ""},
      {R"({"kind": "find", "collection": "c", "projection": {"a": 0}})", "", "*", ""},
      {R"({"kind": "find", "collection": "c", "projection": {"_id": 0}})", "", "*", ""},
      {R"({"kind": "find", "collection": "c", "projection": {}})", "", "", ""},
      {R"({"kind": "find", "collection": "c", "projection": {"a": 1, "b": 0}})", "", "", ""},
      {R"({"kind": "countDocuments", "collection": "c", "filter": {"n": {"$in": [1]}}})", "n", "",
       ""},
      {R"({"kind": "deleteMany", "collection": "c", "filter": {"n": 1}})", "n", "", ""},
      {R"({"kind": "insertOne", "collection": "c", "doc": {"a": 1}})", "_id", "", ""},
      {R"({"kind": "insertMany", "collection": "c", "docs": []})", "_id", "", ""},
      {R"({"kind": "updateMany", "collection": "c", "filter": {"f": 1},
           "update": {"$set": {"a.b": 1, "s": 2}, "$inc": {"n": 1}, "$unset": {"u.v": ""}, "$setOnInsert": {"o": 1}}})",
       "f", "a,n,o,s,u", "a.b,n,o,s,u.v"},
      {R"({"kind": "updateMany", "collection": "c", "update": {"$set": {"": 1}}})", "", "*", "*"},
      {R"({"kind": "updateMany", "collection": "c", "update": {"$push": {"a": 1}, "$set": 3}})", "",
       "", ""},
      {R"({"kind": "findOneAndUpdate", "collection": "c", "filter": {"f": 1}, "update": {"$set": {"a": 1}}})",
       "_id,f", "a", "a"},
      {R"({"kind": "updateMany", "collection": "c", "filter": {"f": 1}, "update": {"$inc": {"_id.n": 1}}})",
       "_id,f", "_id", "_id.n"},
      {R"({"kind": "updateMany", "collection": "c", "update": {"$setOnInsert": {"_id": 1}}})", "",
       "_id", "_id"},
      {R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$match": {"a": 1}}, {"$match": {"b": 1}},
           {"$sort": {"s.t": -1}}, {"$skip": 1}, {"$match": {"m": 1}}, {"$limit": 2}]})",
       "a,b", "m,s", ""},
      {R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$sort": [["x", 1], ["y.z", -1]]}, {"$project": {}},
           {"$project": {"p": 1, "q": "$r.s"}}, {"$match": {"later": 1}}]})",
       "", "_id,p,r,x,y", ""},
      {R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$match": {"a": 1}},
           {"$group": {"_id": "$k", "n": {"$sum": {"$cond": ["$w", 1, 0]}}}}, {"$sort": {"n": 1}}]})",
       "a", "k,w", ""},
      {R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$replaceRoot": {"newRoot": {"x": "$y"}}}]})",
       "", "y", ""},
      {R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$match": {"a": 1}}, {"$project": {"a": 0}}]})",
       "a", "*", ""},
      {R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$match": {"a": 1}}, {"$addFields": {"x": 1}}, {"$project": {"a": 1}}]})",
       "a", "*", ""},
      {R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$match": {"a": 1}}, {"$unwind": {"path": "$t"}}]})",
       "a", "*", ""},
      {R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$match": {"a": 1}, "$limit": 1}]})",
       "", "", ""},
  };
  // Every command in this table must be bounded, so the three sets fully describe the data it
  // needs.
  for (const auto& c : cases) {
    Access a = command_access(J(c.command));
    EXPECT_TRUE(a.bounded) << c.command;
    EXPECT_EQ(text(a.scan), c.scan) << c.command;
    EXPECT_EQ(text(a.load), c.load) << c.command;
    EXPECT_EQ(text(a.written), c.written) << c.command;
  }
  // Commands that may read other collections, or that are not understood.
  for (
      const char* command : {
          R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$lookup": {"from": "o", "localField": "a", "as": "j"}}]})",
          R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$match": {}}, {"$facet": {"x": []}}]})",
          R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$match": {}, "$lookup": {"from": "o"}}]})",
          R"({"kind": "update", "collection": "c"})",
          R"({"kind": "find"})",
          R"(["find"])",
      }) {
    // These either name another collection ($lookup, $facet), put two stages in one object, have
    // an unknown kind, lack a collection, or are not an object. None of them may be run on
    // cut-down documents.
    EXPECT_FALSE(command_access(J(command)).bounded) << command;
  }
}

// Only the top-level keys of a document that `keys` names.
Json restrict(const Json& doc, const KeySet& keys) {
  // A document that is not an object passes through whole. Named keys that the document lacks are
  // left out rather than added as null.
  if (keys.all() || !doc.is_object()) return doc;
  Json out = Json::object();
  for (const std::string& k : keys.keys()) {
    if (const Json* v = find_key(doc, k)) out[k] = *v;
  }
  return out;
}

// The input document with the written paths as the command left them.
Json merged(const Json& original, const Json& doc, const PathTree& written) {
  // Starts from the input document and takes from the command's output only the written subtrees.
  // A written key absent from the output is erased, as $unset does. A key the input lacked is
  // copied. Otherwise the walk goes down one level. For example, original d = {"e":0,"f":"v"},
  // written d.e, and output d = {"e":9} give d = {"e":9,"f":"v"}. A whole written tree means the
  // output replaces the document.
  if (written.whole || !original.is_object() || !doc.is_object()) return doc;
  Json out = original;
  for (const auto& [key, below] : written.children) {
    const Json* v = find_key(doc, key);
    const Json* o = find_key(original, key);
    if (v == nullptr) {
      out.erase(key);
    } else {
      out[key] = o == nullptr ? *v : merged(*o, *v, below);
    }
  }
  return out;
}

// Hands out only the keys the command's access names, as a caller holding
// the documents in another form would.
class Restricted final : public Documents {
 public:
  // Only references are held, so the document array and the Access must outlive this object.
  Restricted(const Json::array_t& docs, const Access& access) : docs_(docs), access_(access) {}
  std::size_t size() const override { return docs_.size(); }
  // scan and load share one buffer, so each returned reference holds only until the next scan or
  // load call. load's reference is mutable so that the run can change the document in place.
  const Json& scan(std::size_t i) override { return buffer_ = restrict(docs_[i], access_.scan); }
  Json& load(std::size_t i) override { return buffer_ = restrict(docs_[i], access_.load); }
  // Copies the shared buffer, so it records the right document only if it is called after load(i)
  // and before any other scan or load.
  void written(std::size_t i) override { updated_[i] = buffer_; }
  const Json& keep(std::size_t i) override {
    // A deque never moves its elements on emplace_back, so references returned by earlier keep
    // calls remain valid as more documents are kept.
    return kept_.emplace_back(restrict(docs_[i], access_.load));
  }

  // A document of the outcome completed from the input, as the caller does.
  Json complete(const Origin& o, const Json& value) const {
    // kGiven means the run left the document unchanged, so the full input is returned. kUpdated
    // merges the written paths back into the input. Any other origin, that is a made document, is
    // complete as it stands.
    if (o.kind == Origin::kGiven) return docs_[o.index];
    if (o.kind == Origin::kUpdated) return merged(docs_[o.index], value, access_.written);
    return value;
  }
  // at() throws if written() was never called for this input index.
  const Json& updated(std::size_t i) const { return updated_.at(i); }

 private:
  // docs_ is the full input; every restriction and completion starts from it.
  const Json::array_t& docs_;
  const Access& access_;
  // buffer_ is the single scratch document shared by scan and load.
  Json buffer_;
  std::deque<Json> kept_;
  // updated_ maps an input index to the cut-down document captured by written().
  std::map<std::size_t, Json> updated_;
};

// Documents with many keys the commands below do not touch.
Json documents() {
  // Twelve documents with values that cycle, so filters on a, b, k and g each match a subset.
  // Nested d and z give dotted paths something to reach, and c is an array.
  Json docs = Json::array();
  for (int i = 0; i < 12; ++i) {
    Json d = {{"_id", i},
              {"a", i % 4},
              {"b", std::string(1, static_cast<char>('w' + i % 3))},
              {"c", Json::array({i, i + 1})},
              {"d", {{"e", i % 3}, {"f", "v"}}},
              {"g", i % 2 == 0},
              {"k", i % 3},
              {"z", {{"deep", Json::array({Json::object({{"q", i}})})}}}};
    // Gaps on purpose: h is null for documents 0, 5 and 10, b is missing for 1, 5 and 9, and
    // document 3 alone has an empty key. These test $exists, missing fields and the empty path.
    if (i % 5 == 0) d["h"] = nullptr;
    if (i % 4 == 1) d.erase("b");
    if (i == 3) d[""] = 7;
    docs.push_back(d);
  }
  return docs;
}

TEST(CommandAccess, RestrictedDocumentsGiveTheSameOutcome) {
  // Reads, pipelines, updates that add, unset, nest or collide, upserts, id changes, deletes and
  // inserts. Several are expected to fail, so error messages are compared as well as outcomes.
  const char* commands[] = {
      R"({"kind": "find", "collection": "c", "filter": {"a": {"$gte": 2}}})",
      R"({"kind": "find", "collection": "c", "filter": {"$or": [{"b": "x"}, {"d.e": 0}], "c": {"$in": [3, 4]}}})",
      R"({"kind": "find", "collection": "c", "filter": {"$nor": [{"g": true}], "h": {"$exists": false}}})",
      R"({"kind": "find", "collection": "c", "filter": {"$expr": {"$eq": ["$a", "$k"]}}})",
      R"({"kind": "find", "collection": "c", "filter": {"": 7}})",
      R"({"kind": "find", "collection": "c", "filter": {"b": {"$regex": "^[wx]", "$options": "i"}}, "projection": {"d.e": 1}})",
      R"({"kind": "find", "collection": "c", "filter": {"a": 1}, "projection": {"d": 0, "_id": 0}})",
      R"({"kind": "find", "collection": "c", "projection": {"_id": 0, "z.deep.q": 1}})",
      R"({"kind": "find", "collection": "c", "filter": {"a": 2}, "projection": {}})",
      R"({"kind": "findOne", "collection": "c", "filter": {"k": 2, "a": {"$ne": 0}}})",
      R"({"kind": "findOne", "collection": "c", "filter": {"k": 9}})",
      R"({"kind": "countDocuments", "collection": "c", "filter": {"c": 5}})",
      R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$match": {"a": {"$lt": 3}}}, {"$sort": {"d.e": -1, "k": 1}}, {"$limit": 4}]})",
      R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$match": {"g": true}}, {"$match": {"k": {"$ne": 1}}}, {"$skip": 1}]})",
      R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$sort": [["b", 1], ["_id", -1]]}, {"$match": {"a": 1}}]})",
      R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$match": {"a": {"$gt": 0}}},
          {"$group": {"_id": "$d.e", "n": {"$sum": 1}, "t": {"$max": "$c"}, "m": {"$avg": "$k"}}}, {"$sort": {"_id": 1}}]})",
      R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$project": {"a": 1, "s": {"$size": "$c"}, "x": "$d.f"}}, {"$match": {"s": 2}}]})",
      R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$project": {}}, {"$match": {"k": 0}}, {"$project": {"c": 0}}]})",
      R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$replaceRoot": {"newRoot": "$d"}}, {"$sort": {"e": 1}}]})",
      R"({"kind": "aggregate", "collection": "c", "pipeline": [{"$match": {"a": 3}}, {"$unwind": {"path": "$c"}}, {"$addFields": {"y": "$k"}}]})",
      R"({"kind": "updateMany", "collection": "c", "filter": {"a": {"$in": [1, 2]}},
          "update": {"$inc": {"k": 1}, "$set": {"d.e": 9, "new": "n", "a": 2}, "$unset": {"b": "", "c": ""}}})",
      R"({"kind": "updateMany", "collection": "c", "filter": {"g": false}, "update": {"$set": {"": {"x": 1}}}})",
      R"({"kind": "updateMany", "collection": "c", "filter": {"k": 0}, "update": {"$set": {"c.0": 1}}})",
      R"({"kind": "updateMany", "collection": "c", "filter": {"k": 0}, "update": {"$inc": {"b": 1}}})",
      R"({"kind": "updateMany", "collection": "c", "update": {"$unset": {"z.deep.q": 1, "h": 1}}})",
      R"({"kind": "updateMany", "collection": "c", "filter": {"a": 0}, "update": {"$set": {"d.a": 1, "z.deep": 2, "d.f": "w"}, "$unset": {"d.e": 1}}})",
      R"({"kind": "updateMany", "collection": "c", "filter": {"a": 1}, "update": {"$set": {"d.e.x": 1}}})",
      R"({"kind": "updateMany", "collection": "c", "filter": {"a": 1}, "update": {"$set": {"d": {"n": 1}, "d.n": 2}}})",
      R"({"kind": "findOneAndUpdate", "collection": "c", "filter": {"k": 2}, "update": {"$set": {"aa": 1}},
          "options": {"returnDocument": "before"}})",
      R"({"kind": "findOneAndUpdate", "collection": "c", "filter": {"k": 2, "a": 3}, "update": {"$inc": {"a": 1}, "$set": {"0": 0}}})",
      R"({"kind": "findOneAndUpdate", "collection": "c", "filter": {"_id": 40, "k": 7}, "update": {"$set": {"x": 1}},
          "options": {"upsert": true}})",
      R"({"kind": "findOneAndUpdate", "collection": "c", "filter": {"k": 7}, "update": {"$setOnInsert": {"_id": 3}},
          "options": {"upsert": true}})",
      R"({"kind": "updateMany", "collection": "c", "filter": {"a": 1}, "update": {"$inc": {"_id": 100}}})",
      R"({"kind": "updateMany", "collection": "c", "filter": {"a": 1}, "update": {"$inc": {"_id": 1}}})",
      R"({"kind": "updateMany", "collection": "c", "filter": {"a": 1}, "update": {"$set": {"_id": 0}}})",
      R"({"kind": "findOneAndUpdate", "collection": "c", "filter": {"k": 2}, "update": {"$set": {"_id": 2}}})",
      R"({"kind": "findOneAndUpdate", "collection": "c", "filter": {"k": 2}, "update": {"$set": {"_id": 70}},
          "options": {"returnDocument": "before"}})",
      R"({"kind": "deleteMany", "collection": "c", "filter": {"d.e": {"$in": [0, 2]}}})",
      R"({"kind": "insertOne", "collection": "c", "doc": {"_id": 99, "a": 1}})",
      R"({"kind": "insertOne", "collection": "c", "doc": {"_id": 4.0}})",
      R"({"kind": "insertMany", "collection": "c", "docs": [{"_id": 50}, {"b": 1}]})",
      R"({"kind": "insertMany", "collection": "c", "upsertById": true, "docs": [{"_id": 2, "a": 9}, {"_id": 60}, {"_id": 60, "b": 2}]})",
  };
  const Json docs = documents();
  const Json collections = {{"c", docs}};
  for (const char* text : commands) {
    Json command = J(text);
    Access access = command_access(command);
    ASSERT_TRUE(access.bounded) << text;
    Json expected;
    // The reference answer comes from evaluating the command on the full, uncut collections.
    std::string expected_error = error_of([&] { expected = eval_command(collections, command); });
    Restricted source(docs.get_ref<const Json::array_t&>(), access);
    Outcome out;
    std::string error = error_of([&] { out = run_command(command, source, Json::object()); });
    // Both runs must fail with the same text, or both must succeed with an empty error.
    EXPECT_EQ(error, expected_error) << text;
    if (!error.empty()) continue;
    Json result;
    // A row result has one origin per row. A single result, such as findOne or a count, uses
    // origins[0].
    if (out.rows) {
      result = Json::array();
      for (std::size_t i = 0; i < out.result.size(); ++i) {
        result.push_back(source.complete(out.result_origins[i], out.result[i]));
      }
    } else {
      result = source.complete(out.result_origins.at(0), out.result);
    }
    EXPECT_EQ(result, expected["result"]) << text;
    // out.written lists, in stored order, the origin of every document the collection holds after
    // the write. Made documents come from out.made, and unchanged ones need no value because
    // complete returns the input.
    if (!out.write) continue;
    Json stored = Json::array();
    for (const Origin& o : out.written) {
      if (o.kind == Origin::kMade) {
        stored.push_back(out.made[o.index]);
      } else {
        stored.push_back(
            source.complete(o, o.kind == Origin::kUpdated ? source.updated(o.index) : Json()));
      }
    }
    EXPECT_EQ(stored, expected["collections"]["c"]) << text;
  }
}

}  // namespace
}  // namespace varnel::local
