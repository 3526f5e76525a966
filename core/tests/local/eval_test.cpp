/*
 * Tests `eval_command` and the update helpers. `eval_command` applies one command to a JSON object
 * of named collections and returns an envelope with the result, the full collections afterwards
 * and the names of changed collections. Reads, inserts, deletes, updateMany and findOneAndUpdate
 * are checked, including upserts seeded from the filter, _id uniqueness and the document-count
 * guard. Refusals are compared against their exact message text. `apply_update` is tested directly
 * for operator behaviour and exact 64-bit integer arithmetic, and `paths_overlap` for conflicts
 * between written paths.
 */
#include "local/eval.h"

#include "local/update.h"
#include "test_util.h"

namespace varnel::local {
namespace {

using testing::error_of;
using testing::J;

// Both arguments are JSON text, parsed with J before evaluation.
Json eval(const std::string& collections, const std::string& command) {
  return eval_command(J(collections), J(command));
}

std::string eval_error(const std::string& collections, const std::string& command) {
  // Yields the thrown message, or an empty string when evaluation succeeds.
  return error_of([&] { eval(collections, command); });
}

TEST(EvalCommand, ReadsLeaveTheCollectionsAsGiven) {
  // Reading a collection that does not exist gives an empty result and does not create it in the
  // output.
  EXPECT_EQ(eval("{}", R"({"kind": "find", "collection": "c"})"),
            J(R"({"changed": [], "collections": {}, "result": []})"));
  const char* colls = R"({"c": [{"_id": 1, "a": 1, "b": 2}, {"_id": 2, "a": 2}, {"_id": 3, "a": 1}],
                         "other": 7})";
  // Unknown fields such as source and database are accepted. The inclusion projection keeps _id,
  // and document 3, which lacks b, comes back as only its _id.
  Json env =
      eval(colls, R"({"kind": "find", "collection": "c", "filter": {"a": 1}, "projection": {"b": 1},
                             "source": "default", "database": null})");
  EXPECT_EQ(env["result"], J(R"([{"_id": 1, "b": 2}, {"_id": 3}])"));
  // Members that are not collections, such as "other": 7, are returned untouched.
  EXPECT_EQ(env["collections"], J(colls));
  EXPECT_EQ(env["changed"], J("[]"));
  EXPECT_EQ(
      eval(colls,
           R"({"kind": "findOne", "collection": "c", "filter": {"a": 1}, "projection": {"a": 0}})")
          ["result"],
      J(R"({"_id": 1, "b": 2})"));
  // findOne with no match returns null rather than an empty object.
  EXPECT_EQ(eval(colls, R"({"kind": "findOne", "collection": "c", "filter": {"a": 9}})")["result"],
            Json());
  Json count =
      eval(colls, R"({"kind": "countDocuments", "collection": "c", "filter": {"a": 1}})")["result"];
  EXPECT_EQ(count, 2);
  // The count is stored as an unsigned integer, not as a double.
  EXPECT_TRUE(count.is_number_unsigned());
  // $lookup may read the collection it runs on. Document 1 has a = 1, which matches documents 1
  // and 3, so n = 2.
  EXPECT_EQ(eval(colls, R"({"kind": "aggregate", "collection": "c",
                            "pipeline": [{"$lookup": {"from": "c", "localField": "a", "foreignField": "a", "as": "m"}},
                                         {"$project": {"n": {"$size": "$m"}}}]})")["result"],
            J(R"([{"_id": 1, "n": 2}, {"_id": 2, "n": 1}, {"_id": 3, "n": 2}])"));
}

TEST(EvalCommand, Refusals) {
  struct Case {
    const char* collections;
    const char* command;
    const char* message;
  };
  // Each malformed command or collection set must fail with exactly this message. Several messages
  // refuse to fall back to a silent default, such as an empty document, no filter or truncation.
  const Case cases[] = {
      {"{}", "5", "command 必须是对象，收到 number"},
      {"{}", R"({"collection": "c"})", "command 缺少 kind"},
      {"{}", R"({"kind": 1, "collection": "c"})", "command 缺少 kind"},
      {"{}", R"({"kind": "find"})", "command 缺少 collection"},
      {"[]", R"({"kind": "find", "collection": "c"})",
       "collections 必须是对象 {集合名: [文档…]}，收到 array"},
      {R"({"c": 5})", R"({"kind": "find", "collection": "c"})",
       "集合 \"c\" 必须是文档数组，收到 number"},
      {"{}", R"({"kind": "update", "collection": "c"})",
       "未支持的命令: update（本地求值器拒绝静默；支持 "
       "find/aggregate/countDocuments/findOne/insertOne/insertMany/updateMany/findOneAndUpdate/"
       "deleteMany）"},
      {"{}", R"({"kind": "aggregate", "collection": "c"})", "aggregate 需要 pipeline 数组"},
      {"{}", R"({"kind": "insertOne", "collection": "c"})", "insertOne 缺少 doc"},
      {"{}", R"({"kind": "insertOne", "collection": "c", "doc": [1]})",
       "文档必须是对象，收到 array（拒绝静默按空文档写入）"},
      {"{}", R"({"kind": "insertMany", "collection": "c", "docs": {}})",
       "insertMany 需要 docs 数组"},
      {"{}", R"({"kind": "updateMany", "collection": "c"})", "updateMany 缺少 update"},
      {"{}", R"({"kind": "findOneAndUpdate", "collection": "c"})", "findOneAndUpdate 缺少 update"},
      {R"({"c": [{"_id": 1.0}]})", R"({"kind": "insertOne", "collection": "c", "doc": {"_id": 1}})",
       "insertOne: _id 冲突（1）"},
      {R"({"c": [{"_id": {"$oid": "a"}}]})",
       R"({"kind": "insertMany", "collection": "c", "docs": [{"_id": 2}, {"_id": {"$oid": "a"}}]})",
       "insertMany: _id 冲突（{\"$oid\":\"a\"}）"},
      {"{}", R"({"kind": "insertMany", "collection": "c", "docs": [{"_id": 1}, {"_id": 1.0}]})",
       "insertMany: 批内 _id 重复（1.0）"},
      {R"({"c": [{"a": 1}]})", R"({"kind": "updateMany", "collection": "c", "update": {}})",
       "没有提供要更新的字段"},
      {R"({"c": [{"a": 1}]})", R"({"kind": "find", "collection": "c", "projection": {"a": 5}})",
       "投影值必须是 0/1 或 false/true，收到 5"},
      {"{}", R"({"kind": "find", "collection": "c", "limit": 1})",
       "find 命令不支持 limit：本地求值器的 find/findOne 不排序、不跳过、不截断（请改用 aggregate "
       "命令的 $sort/$skip/$limit 阶段）"},
      {"{}", R"({"kind": "findOne", "collection": "c", "skip": 0, "sort": {"a": -1}})",
       "findOne 命令不支持 sort：本地求值器的 find/findOne 不排序、不跳过、不截断（请改用 "
       "aggregate "
       "命令的 $sort/$skip/$limit 阶段）"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(eval_error(c.collections, c.command), c.message) << c.command;
  // Errors of filters and updates are only met where evaluation reaches them.
  EXPECT_EQ(eval_error("{}", R"({"kind": "updateMany", "collection": "c", "update": {}})"), "");
  EXPECT_EQ(eval_error("{}", R"({"kind": "find", "collection": "c", "filter": 5})"), "");
}

TEST(EvalCommand, Inserts) {
  Json env = eval("{}", R"({"kind": "insertOne", "collection": "c", "doc": {"_id": 1}})");
  // insertOne returns the inserted document and lists the collection as changed.
  EXPECT_EQ(env,
            J(R"({"changed": ["c"], "collections": {"c": [{"_id": 1}]}, "result": {"_id": 1}})"));
  // A null doc is stored as an empty object.
  EXPECT_EQ(eval("{}", R"({"kind": "insertOne", "collection": "c", "doc": null})")["collections"],
            J(R"({"c": [{}]})"));
  // With upsertById, a document whose _id equals one already present replaces it in place, and 1
  // and 1.0 count as equal. Traced: {1,a} replaces the first, {3} is appended, {1.0,b} replaces
  // the first again, {3,c} replaces the appended one, and null appends {}. insertedCount still
  // counts all five inputs.
  env = eval(R"({"c": [{"_id": 1, "v": "old"}, {"_id": 2}]})",
             R"({"kind": "insertMany", "collection": "c", "upsertById": true,
                 "docs": [{"_id": 1, "v": "a"}, {"_id": 3}, {"_id": 1.0, "v": "b"}, {"_id": 3, "v": "c"}, null]})");
  EXPECT_EQ(env["result"], J(R"({"insertedCount": 5})"));
  EXPECT_EQ(env["collections"]["c"],
            J(R"([{"_id": 1.0, "v": "b"}, {"_id": 2}, {"_id": 3, "v": "c"}, {}])"));
  env = eval(
      "{}",
      R"({"kind": "insertMany", "collection": "c", "upsertById": 1, "docs": [{"_id": 1}, {"a": 1}]})");
  // A document without _id is stored as given, and no _id is added.
  EXPECT_EQ(env["collections"]["c"], J(R"([{"_id": 1}, {"a": 1}])"));
}

TEST(EvalCommand, DeleteAndUpdateMany) {
  const char* colls = R"({"c": [{"_id": 1, "a": 1}, {"_id": 2, "a": 2}, {"_id": 3, "a": 1}]})";
  Json env = eval(colls, R"({"kind": "deleteMany", "collection": "c", "filter": {"a": 1}})");
  EXPECT_EQ(env["result"], J(R"({"deletedCount": 2})"));
  EXPECT_EQ(env["collections"]["c"], J(R"([{"_id": 2, "a": 2}])"));
  // Both documents match, but _id 1 already has a = 1, so only one is counted as modified.
  env = eval(colls, R"({"kind": "updateMany", "collection": "c", "filter": {"_id": {"$in": [1, 2]}},
                        "update": {"$set": {"a": 1}}})");
  EXPECT_EQ(env["result"], J(R"({"modifiedCount": 1})"));
  EXPECT_EQ(env["changed"], J(R"(["c"])"));
  env = eval(
      colls,
      R"({"kind": "updateMany", "collection": "c", "filter": {"a": 7}, "update": {"$set": {"a": 1}}})");
  EXPECT_EQ(env["result"], J(R"({"modifiedCount": 0})"));
  // The collection is listed as changed even when nothing matched.
  EXPECT_EQ(env["changed"], J(R"(["c"])"));
}

TEST(EvalCommand, ModifiedCountComparesTheDocumentBeforeAndAfter) {
  struct Case {
    const char* doc;
    const char* update;
    std::uint64_t modified;
  };
  // Each case is a single document and an update, with the expected modifiedCount. 1 and 1.0
  // compare equal, $inc by 0 changes nothing, and $inc on a missing field creates it with value 0,
  // which counts as a change. $unset of a missing path does not count. "a.c" reaches into each
  // object in the array a.
  const Case cases[] = {
      {R"({"n": 1})", R"({"$set": {"n": 1.0}})", 0},
      {R"({"n": 1})", R"({"$set": {"n": 2}})", 1},
      {R"({"n": 1})", R"({"$inc": {"n": 0}})", 0},
      {R"({"n": 1})", R"({"$inc": {"n": 0.5}})", 1},
      // Sums past 2^53 differ from the value they replace.
      {R"({"n": 9223372036854775807})", R"({"$inc": {"n": 1}})", 1},
      {R"({"n": 9007199254740992})", R"({"$inc": {"n": 1}})", 1},
      {R"({"n": 1})", R"({"$inc": {"m": 0}})", 1},
      {R"({"n": 1})", R"({"$unset": {"m": 1, "n.x": 1}})", 0},
      {R"({"n": {"x": 1}})", R"({"$unset": {"n.x": 1}})", 1},
      {R"({"a": [{"b": 1}, {"c": 1}]})", R"({"$unset": {"a.c": 1}})", 1},
      {R"({"n": 1})", R"({"$set": {"o.p": 1}})", 1},
      {R"({"o": {"p": 1}})", R"({"$set": {"o.p": 1, "q": {}}, "$unset": {"r": 1}})", 1},
      {R"({"o": {"p": 1}})", R"({"$set": {"o.p": 1}, "$unset": {"r": 1}})", 0},
      // One write undoes another: only the whole document tells.
      {R"({"n": 5})", R"({"$inc": {"n": 1}, "$set": {"n": 5}})", 0},
      {R"({"o": {"p": 1}})", R"({"$set": {"o.p": 2}, "$unset": {"o.p": 1}})", 1},
      {R"({"o": {"p": 1}})", R"({"$inc": {"o.p": 1}, "$set": {"o": {"p": 1}}})", 0},
      {R"({"o": {"p": 1}})", R"({"$set": {"o.q": 1}, "$unset": {"o.q": 1}})", 0},
  };
  for (const auto& c : cases) {
    // Each case runs as updateMany over a one-document collection with no filter.
    Json collections = {{"c", Json::array({J(c.doc)})}};
    Json command = {{"kind", "updateMany"}, {"collection", "c"}, {"update", J(c.update)}};
    EXPECT_EQ(eval_command(collections, command)["result"]["modifiedCount"], c.modified)
        << c.doc << " " << c.update;
  }
}

TEST(ApplyUpdate, PathsOverlapWhenOneIsAnotherOrBelowIt) {
  struct Case {
    const char* update;
    bool overlap;
  };
  // Paths overlap when they are equal, or when one is the other followed by "." and more. "ab" and
  // "a.bc" do not overlap "a" and "a.b". Operators are compared with each other, $setOnInsert
  // included, and the empty path overlaps any path. Operator values that are not objects are
  // skipped, and an update that is not an object gives false.
  const Case cases[] = {
      {R"({"$set": {"a": 1, "ab": 1, "b.a": 1}})", false},
      {R"({"$set": {"a": 1, "a.b": 1}})", true},
      {R"({"$inc": {"a.b": 1}, "$unset": {"a": 1}})", true},
      {R"({"$inc": {"a.b": 1}, "$unset": {"a.bc": 1, "a.c.b": 1}})", false},
      {R"({"$set": {"x": 1}, "$setOnInsert": {"x": 2}})", true},
      // "a-" and "a/" sort between "a" and "a.z" byte by byte.
      {R"({"$set": {"a": 1, "a-b": 1, "a/": 1}, "$unset": {"a.z": 1}})", true},
      {R"({"$set": {"a-": 1, "a.b": 1, "a.c": 1, "a/": 1}})", false},
      {R"({"$set": {"": 1, "a": 1}})", true},
      {R"({"$set": 5, "$inc": {"a": 1}})", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_overlap(J(c.update)), c.overlap) << c.update;
}

TEST(EvalCommand, FindOneAndUpdate) {
  const char* colls = R"({"c": [{"_id": 1, "n": 1}, {"_id": 2, "n": 1}]})";
  // Only the first match is updated. "before" returns it as it was, n = 1, while the stored copy
  // now has n = 2.
  Json env = eval(colls, R"({"kind": "findOneAndUpdate", "collection": "c", "filter": {"n": 1},
                             "update": {"$inc": {"n": 1}}, "options": {"returnDocument": "before"}})");
  EXPECT_EQ(env["result"], J(R"({"_id": 1, "n": 1})"));
  EXPECT_EQ(env["collections"]["c"], J(R"([{"_id": 1, "n": 2}, {"_id": 2, "n": 1}])"));
  env = eval(colls, R"({"kind": "findOneAndUpdate", "collection": "c", "filter": {"_id": 2},
                        "update": {"$inc": {"n": 1}}, "options": {"returnDocument": "after"}})");
  EXPECT_EQ(env["result"], J(R"({"_id": 2, "n": 2})"));
  // No match and no upsert: the result is null and the collections are unchanged, yet "changed"
  // still names c.
  env = eval(
      colls,
      R"({"kind": "findOneAndUpdate", "collection": "c", "filter": {"_id": 9}, "update": {"$set": {"n": 1}}})");
  EXPECT_EQ(env["result"], Json());
  EXPECT_EQ(env["changed"], J(R"(["c"])"));
  EXPECT_EQ(env["collections"], J(colls));
}

TEST(EvalCommand, UpsertSeedsFromEqualityConditions) {
  // The new document is seeded from equality conditions only: plain values, $eq, object values and
  // the empty object, with "d.e" kept as one literal key. $gt and $or add nothing. $set and
  // $setOnInsert are then applied on top.
  Json env = eval("{}", R"({"kind": "findOneAndUpdate", "collection": "c",
                            "filter": {"_id": "a", "n": {"$gt": 1}, "t": {"$eq": 5}, "o": {"x": 1}, "e": {},
                                       "d.e": 3, "$or": [{"z": 1}]},
                            "update": {"$set": {"x": 1}, "$setOnInsert": {"y": 2}},
                            "options": {"upsert": true}})");
  EXPECT_EQ(env["result"],
            J(R"({"_id": "a", "d.e": 3, "e": {}, "o": {"x": 1}, "t": 5, "x": 1, "y": 2})"));
  EXPECT_EQ(env["collections"]["c"],
            J(R"([{"_id": "a", "d.e": 3, "e": {}, "o": {"x": 1}, "t": 5, "x": 1, "y": 2}])"));
  // With upsert and "before", there was no prior document, so the result is null while the new one
  // is still stored.
  env = eval("{}",
             R"({"kind": "findOneAndUpdate", "collection": "c", "filter": {"_id": {"$oid": "65f0"}},
                       "update": {"$set": {"x": 1}}, "options": {"upsert": true, "returnDocument": "before"}})");
  EXPECT_EQ(env["result"], Json());
  EXPECT_EQ(env["collections"]["c"], J(R"([{"_id": {"$oid": "65f0"}, "x": 1}])"));
}

TEST(EvalCommand, UpsertRefusesAnIdThatExists) {
  // The filter fails on n, so an upsert is tried with _id 1. That id is already held, so the
  // command is refused rather than adding a second document with _id 1.
  EXPECT_EQ(
      eval_error(
          R"({"c": [{"_id": 1, "n": 0}]})",
          R"({"kind": "findOneAndUpdate", "collection": "c", "filter": {"_id": 1, "n": {"$gt": 5}},
                           "update": {"$set": {"n": 6}}, "options": {"upsert": true}})"),
      "findOneAndUpdate: _id 冲突（1）");
  // An id that arrives through $setOnInsert is checked the same way.
  EXPECT_EQ(eval_error(R"({"c": [{"_id": 2}]})",
                       R"({"kind": "findOneAndUpdate", "collection": "c", "filter": {"k": 1},
                           "update": {"$setOnInsert": {"_id": 2}}, "options": {"upsert": true}})"),
            "findOneAndUpdate: _id 冲突（2）");
  // With upsert, a filter that is neither an object nor null is refused even when the collection
  // is empty.
  EXPECT_EQ(eval_error("{}", R"({"kind": "findOneAndUpdate", "collection": "c", "filter": 3,
                                 "update": {"$set": {"n": 6}}, "options": {"upsert": true}})"),
            "filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）");
}

// Ids stay unique: an update may give a document a new "_id", but not one
// that another document holds once the update is done.
TEST(EvalCommand, UpdatesRefuseToGiveTwoDocumentsOneId) {
  struct Case {
    const char* docs;
    const char* command;
    const char* message;  // empty: the update goes through
  };
  // Each case gives documents, a command and the expected message. 2.0 clashes with 2. A document
  // without _id can still be given a clashing one. Unsetting _id.x turns {"x":1,"y":1} into
  // {"y":1}, which equals the other id.
  const Case cases[] = {
      {R"([{"_id": 1}, {"_id": 2}])",
       R"({"kind": "updateMany", "filter": {"_id": 1}, "update": {"$set": {"_id": 2.0}}})",
       "updateMany: _id 冲突（2.0）"},
      {R"([{"_id": 1}, {"_id": 2}])", R"({"kind": "updateMany", "update": {"$set": {"_id": 7}}})",
       "updateMany: _id 冲突（7）"},
      {R"([{"_id": 1}, {}])",
       R"({"kind": "updateMany", "filter": {"_id": {"$exists": false}}, "update": {"$set": {"_id": 1}}})",
       "updateMany: _id 冲突（1）"},
      {R"([{"_id": {"x": 1, "y": 1}}, {"_id": {"y": 1}}])",
       R"({"kind": "updateMany", "update": {"$unset": {"_id.x": 1}}})",
       "updateMany: _id 冲突（{\"y\":1}）"},
      {R"([{"_id": 1}, {"_id": 2}])",
       R"({"kind": "findOneAndUpdate", "filter": {"_id": 1}, "update": {"$inc": {"_id": 1}}})",
       "findOneAndUpdate: _id 冲突（2）"},
      // The ids after the whole update count, not those on the way.
      {R"([{"_id": 1}, {"_id": 2}])", R"({"kind": "updateMany", "update": {"$inc": {"_id": 1}}})",
       ""},
      // Removing the id is refused outright.
      {R"([{"_id": 1}, {"_id": 2}])", R"({"kind": "updateMany", "update": {"$unset": {"_id": 1}}})",
       "$unset 不能移除 _id（文档会失去标识；要换 _id 请用 $set 写入新值）"},
      // Ids the update leaves as they were are not checked, even when
      // already shared.
      {R"([{"_id": 1, "a": 1}, {"_id": 1}])",
       R"({"kind": "updateMany", "filter": {"a": 1}, "update": {"$set": {"_id": 1, "b": 1}}})", ""},
      {R"([{"_id": 1}, {"_id": 1}])",
       R"({"kind": "findOneAndUpdate", "filter": {"_id": 1}, "update": {"$set": {"_id": 1.0}}})",
       ""},
      {R"([{"_id": 1}, {"_id": 2}])",
       R"({"kind": "findOneAndUpdate", "filter": {"_id": 1}, "update": {"$setOnInsert": {"_id": 2}}})",
       ""},
  };
  for (const auto& c : cases) {
    Json command = J(c.command);
    // Every command targets collection "c", so the table omits it.
    command["collection"] = "c";
    Json collections = {{"c", J(c.docs)}};
    EXPECT_EQ(error_of([&] { eval_command(collections, command); }), c.message) << c.command;
  }
}

TEST(EvalCommand, SizeGuard) {
  Json docs = Json::array();
  // Filling to exactly the limit and then inserting one more makes 100001 documents, which is
  // refused. The expected text assumes the limit is 100000.
  for (std::size_t i = 0; i < kMaxLocalCollectionDocs; ++i) docs.push_back(Json::object());
  Json collections = {{"c", docs}};
  EXPECT_EQ(error_of([&] {
              eval_command(collections,
                           J(R"({"kind": "insertOne", "collection": "c", "doc": {}})"));
            }),
            "集合 \"c\" 文档数 100001 超过护栏 MAX_LOCAL_COLLECTION_DOCS=100000（拒绝静默截断）");
  // With one document removed, the insert brings the collection to exactly the limit, which is
  // allowed.
  collections["c"].erase(collections["c"].size() - 1);
  EXPECT_EQ(
      eval_command(collections,
                   J(R"({"kind": "insertOne", "collection": "c", "doc": {}})"))["collections"]["c"]
          .size(),
      kMaxLocalCollectionDocs);
}

TEST(ApplyUpdate, Operators) {
  struct Case {
    const char* doc;
    const char* update;
    const char* result;
  };
  // Integer $inc stays exact wherever the sum fits either signed or unsigned 64-bit. 2^63−1 + 1
  // becomes unsigned 2^63, 2^63+5 + (−2^63) = 5, and −2^63 + (2^64−1) = 2^63−1. $setOnInsert is
  // skipped, even when its value is not an object.
  const Case cases[] = {
      {"{}", R"({"$inc": {"n": 1}})", R"({"n": 1})"},
      {R"({"n": 1.5})", R"({"$inc": {"n": 1}})", R"({"n": 2.5})"},
      // Integer sums stay exact across the signed and unsigned ranges.
      {R"({"n": 9223372036854775807})", R"({"$inc": {"n": 1}})", R"({"n": 9223372036854775808})"},
      {R"({"n": 18446744073709551615})", R"({"$inc": {"n": -1}})",
       R"({"n": 18446744073709551614})"},
      {R"({"n": 9223372036854775813})", R"({"$inc": {"n": -9223372036854775808}})", R"({"n": 5})"},
      {R"({"n": -9223372036854775808})", R"({"$inc": {"n": 18446744073709551615}})",
       R"({"n": 9223372036854775807})"},
      {R"({"n": 9223372036854775806})", R"({"$inc": {"n": 1}})", R"({"n": 9223372036854775807})"},
      {R"({"n": 2})", R"({"$inc": {"n": -5}})", R"({"n": -3})"},
      {R"({"n": 2})", R"({"$inc": {"n": 0.5}})", R"({"n": 2.5})"},
      {R"({"a": {"b": 1}})", R"({"$set": {"a.c": 2}, "$unset": {"a.b": 1}})", R"({"a": {"c": 2}})"},
      {R"({"a": [{"b": 1, "c": 2}]})", R"({"$unset": {"a.b": ""}})", R"({"a": [{"c": 2}]})"},
      {R"({"n": 1})", R"({"$inc": {"n": 1}, "$set": {"m": 1}})", R"({"m": 1, "n": 2})"},
      {R"({"n": 1})", R"({"$set": {"n": 5}, "$setOnInsert": {"s": 1}})", R"({"n": 5})"},
      {R"({"n": 1})", R"({"$setOnInsert": 7})", R"({"n": 1})"},
  };
  for (const auto& c : cases) {
    Json doc = J(c.doc);
    // false marks an update of an existing document, so $setOnInsert entries are skipped, as the
    // cases above show.
    apply_update(doc, J(c.update), false);
    // The texts tell an integer from a double of about the same value.
    EXPECT_EQ(doc.dump(), J(c.result).dump()) << c.update;
  }
  Json seeded = J(R"({"a": 1})");
  // With true, $setOnInsert applies after $set, so b ends as 2, not 1.
  apply_update(
      seeded, J(R"({"$inc": {"a": 1}, "$set": {"b": 1}, "$setOnInsert": {"b": 2, "c": 3}})"), true);
  EXPECT_EQ(seeded, J(R"({"a": 2, "b": 2, "c": 3})"));
}

TEST(ApplyUpdate, Refusals) {
  struct Case {
    const char* doc;
    const char* update;
    const char* message;
  };
  // Each case is a document, an update and the exact refusal. Integer sums beyond both 64-bit
  // ranges and non-finite double sums are refused rather than approximated. Write paths that pass
  // through an array, the empty path, a document that is not an object, and removing _id are all
  // refused.
  const Case cases[] = {
      {"{}", "[]", "update 必须是对象，收到 array"},
      {"{}", "{}", "没有提供要更新的字段"},
      {"{}", R"({"$set": 1})", "$set 需要对象，收到 number"},
      {"{}", R"({"$unset": []})", "$unset 需要对象，收到 array"},
      {"{}", R"({"$inc": "x"})", "$inc 需要对象，收到 string"},
      {"{}", R"({"$inc": {"n": "1"}})", "$inc 的增量必须是数字，字段 \"n\" 收到 string"},
      {R"({"n": "x"})", R"({"$inc": {"n": 1}})",
       "$inc 目标字段 \"n\" 非数值（string）：Mongo 语义要求对数值字段自增"},
      {R"({"n": 18446744073709551615})", R"({"$inc": {"n": 1}})",
       "$inc 字段 \"n\" 的结果 18446744073709551615 + 1 超出 64 位整数范围（有符号与无符号），"
       "拒绝以浮点数近似写入；请减小增量"},
      {R"({"n": -9223372036854775808})", R"({"$inc": {"n": -1}})",
       "$inc 字段 \"n\" 的结果 -9223372036854775808 + -1 超出 64 位整数范围（有符号与无符号），"
       "拒绝以浮点数近似写入；请减小增量"},
      {R"({"n": 1e308})", R"({"$inc": {"n": 1e308}})",
       "$inc 字段 \"n\" 的结果 1e+308 + 1e+308 超出浮点数范围（不是有限数），拒绝写入；请减小增量"},
      {"{}", R"({"$push": {"a": 1}})",
       "不支持的更新操作符: $push（本地求值器仅支持 $set/$inc/$unset/$setOnInsert，拒绝静默）"},
      {R"({"tags": ["a"]})", R"({"$set": {"tags.0": "x"}})",
       "写入路径 \"tags.0\" 途经的 \"tags\" 是 array 而不是对象（拒绝静默覆盖已有数据）"},
      {R"({"a": [1]})", R"({"$inc": {"a.0": 1}})",
       "写入路径 \"a.0\" 途经的 \"a\" 是 array 而不是对象（拒绝静默覆盖已有数据）"},
      {R"({"a": 1})", R"({"$set": {"": 5}})",
       "写入路径不能为空（空路径会整体替换文档，拒绝静默覆盖）"},
      {"5", R"({"$set": {"a": 1}})", "要更新的文档必须是对象，收到 number（拒绝静默替换为空文档）"},
      {R"({"_id": 1, "a": 1})", R"({"$unset": {"a": 1, "_id": 1}})",
       "$unset 不能移除 _id（文档会失去标识；要换 _id 请用 $set 写入新值）"},
  };
  for (const auto& c : cases) {
    Json doc = J(c.doc);
    // apply_update works on the document in place. Only the thrown message is compared here.
    EXPECT_EQ(error_of([&] { apply_update(doc, J(c.update), false); }), c.message) << c.update;
  }
}

}  // namespace
}  // namespace varnel::local
