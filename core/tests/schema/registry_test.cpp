/*
 * Tests Registry, whose Catalog keeps schema names in registration order and holds, for each name,
 * an Entry with a Schema and its list of Locations. register_batch classifies items into primaries
 * and replicas, checks the Gate, normalises each definition and adds an archive companion named
 * with a Deleted suffix. It also keeps each storage slot held by a single name, and when any step
 * fails it leaves the catalog exactly as it was. make_view gives a registry that keeps the catalog
 * as it stood and refuses registration, clearing and non-empty link declarations. apply_link_decls
 * re-roles or adds locations afterwards, and resolve_read_links, get_by_location and
 * get_for_command read schemas back through those locations.
 */
#include "schema/registry.h"

#include <gtest/gtest.h>

#include "error.h"
#include "support.h"

namespace varnel::schema {
namespace {

// Writes a bare schema straight into the catalog through catalog_for_change, bypassing
// register_batch, so no companion and no locations are made. It sets both the name list, which
// gives list() its order, and the entries map.
void add(Registry& r, const std::string& name) {
  Catalog& c = r.catalog_for_change();
  c.names.push_back(name);
  Schema s;
  s.name = name;
  c.entries[name] = Entry{s, {}};
}

// Gives a CoreError's message, or an empty string when f returns normally; exceptions of other
// types propagate.
std::string message_of(auto&& f) {
  try {
    f();
    return "";
  } catch (const CoreError& e) {
    return e.message();
  }
}

// A fresh Registry is the base, with the Standard profile, no required context, the Reject
// write-link policy and an empty catalog. get on an unknown name throws.
TEST(Registry, FreshDefaults) {
  Registry r;
  EXPECT_TRUE(r.is_base());
  EXPECT_EQ(r.profile, Profile::Standard);
  EXPECT_FALSE(r.require_context);
  EXPECT_EQ(r.writeLinkPolicy, WriteLinkPolicy::Reject);
  EXPECT_TRUE(r.list().empty());
  EXPECT_FALSE(r.has("User"));
  EXPECT_EQ(message_of([&] { r.get("User"); }), "Schema 未注册: User");
}

// The view stays at User alone: adding Post to base and even calling base.clear() leave the view's
// list and lookups unchanged.
TEST(Registry, ViewKeepsTheCatalogItWasMadeFrom) {
  Registry base;
  add(base, "User");
  Registry view = base.make_view();
  add(base, "Post");
  EXPECT_EQ(base.list(), (std::vector<std::string>{"User", "Post"}));
  EXPECT_EQ(view.list(), (std::vector<std::string>{"User"}));
  base.clear();
  EXPECT_TRUE(base.list().empty());
  EXPECT_TRUE(view.has("User"));
  EXPECT_FALSE(view.is_base());
}

// On a view, both clear and catalog_for_change throw the read-only policy error, even while the
// catalog is empty.
TEST(Registry, ViewRefusesCatalogChanges) {
  Registry base;
  Registry view = base.make_view();
  const std::string expected =
      "ERR_POLICY_VIEW_READONLY: 非 base 策略视图禁止注册/清空 schema（目录唯一真源在 base "
      "Registry）";
  EXPECT_EQ(message_of([&] { view.clear(); }), expected);
  EXPECT_EQ(message_of([&] { view.catalog_for_change(); }), expected);
}

// Profile names match exactly, so "Standard" fails. The text form of PrimaryOnly is the camel-case
// primaryOnly.
TEST(PolicyTexts, ParseExactly) {
  EXPECT_EQ(profile_from_str_or_err("text2query"), Profile::Text2Query);
  EXPECT_EQ(profile_text(Profile::Standard), "standard");
  EXPECT_EQ(message_of([] { profile_from_str_or_err("Standard"); }),
            "未知 profile: Standard（仅 standard / text2query）");
  EXPECT_EQ(write_link_policy_text(WriteLinkPolicy::PrimaryOnly), "primaryOnly");
}

// Role text is case-sensitive, like profiles. A default Schema's location() equals a default
// Location. After source and schema are set, location() carries both and leaves role unset. An _id
// field with type number and strategy autoincrement turns id_is_autoincrement on.
TEST(Records, RoleLocationAndAutoincrement) {
  EXPECT_EQ(parse_role("cache"), Role::Cache);
  EXPECT_EQ(role_text(Role::Archive), "archive");
  EXPECT_EQ(message_of([] { parse_role("Primary"); }),
            "未知链路角色: Primary（仅 primary/replica/cache/archive）");

  Schema s;
  EXPECT_EQ(s.location(), Location{});
  s.source = "pg";
  s.schema = "app";
  Location loc = s.location();
  EXPECT_EQ(loc.source, "pg");
  EXPECT_EQ(loc.schema, "app");
  EXPECT_FALSE(loc.role.has_value());

  EXPECT_FALSE(s.id_is_autoincrement());
  FieldDef id;
  id.type = "number";
  id.strategy = "autoincrement";
  s.fields["_id"] = id;
  EXPECT_TRUE(s.id_is_autoincrement());
}

// ---- batch registration ----

using testing::parse;

// A Location with no role and no priority, where database and schema default to absent.
Location at(const char* source, std::optional<std::string> db = std::nullopt,
            std::optional<std::string> schema = std::nullopt) {
  return Location{source, std::move(db), std::move(schema), std::nullopt, std::nullopt};
}

// With no location given, the item gets a default Location, which sources() prints as default/-.
LoadItem item(const char* defn, Location loc = {}) {
  return {parse(defn), std::move(loc)};
}

// Goes through register_one with the gate passed and no location, so the schema and its companion
// each end up with a single default location.
void reg(Registry& r, const char* defn) {
  r.register_one(parse(defn), Gate::Passed);
}

// Everything a batch may change, as text, to compare catalogs whole.
std::string dump(const Registry& r) {
  // Writes one line per name: name|collection|timestamps as 0 or 1|type of each field, followed by
  // @source/database/schema for each location, with /role and /priority added only when set and -
  // for an absent database or schema. For example:
  // Order|Order|1|createdAt:number,updatedAt:number,@my/crm/-/replica/2.
  std::string out;
  for (const auto& name : r.list()) {
    const Entry& e = r.get_entry(name);
    out += name + "|" + e.schema.collection + "|" + std::to_string(e.schema.timestamps) + "|";
    for (const auto& [f, def] : e.schema.fields) out += f + ":" + def.type + ",";
    for (const Location& loc : e.locations) {
      out += "@" + loc.source + "/" + loc.database.value_or("-") + "/" + loc.schema.value_or("-");
      if (loc.role) out += "/" + std::string(role_text(*loc.role));
      if (loc.priority) out += "/" + std::to_string(*loc.priority);
    }
    out += "\n";
  }
  return out;
}

// Reduces locations to source/database for order checks, ignoring schema, role and priority.
std::vector<std::string> sources(const std::vector<Location>& locs) {
  std::vector<std::string> out;
  for (const auto& l : locs) out.push_back(l.source + "/" + l.database.value_or("-"));
  return out;
}

// Each registration adds an archive companion right after the schema. The name gains Deleted, the
// collection gains _deleted (Plain has no collection, so Plain_deleted is built from the name),
// and the fields gain deletedAt. A definition marked _isArchive gets no companion, and neither
// does a name that already ends in Deleted, as TrashDeleted shows.
TEST(RegisterBatch, OneDefinitionWithItsArchiveCompanion) {
  Registry r;
  reg(r, R"({"name": "Order", "collection": "order", "fields": {"total": "number"}})");
  EXPECT_EQ(r.list(), (std::vector<std::string>{"Order", "OrderDeleted"}));
  const Entry& archive = r.get_entry("OrderDeleted");
  EXPECT_EQ(archive.schema.collection, "order_deleted");
  EXPECT_TRUE(archive.schema.fields.contains("deletedAt"));
  EXPECT_EQ(archive.locations, std::vector<Location>{Location{}});
  EXPECT_EQ(r.get("Order").collection, "order");

  reg(r, R"({"name": "Plain"})");
  EXPECT_EQ(r.get("Plain").collection, "Plain");
  EXPECT_EQ(r.get("PlainDeleted").collection, "Plain_deleted");
  reg(r, R"({"name": "Log", "_isArchive": true})");
  reg(r, R"({"name": "TrashDeleted"})");
  EXPECT_FALSE(r.has("LogDeleted"));
  EXPECT_FALSE(r.has("TrashDeletedDeleted"));
}

// Registering A again replaces its schema, so timestamps false and field x take effect, but A and
// ADeleted keep their place ahead of B.
TEST(RegisterBatch, ReRegisteringKeepsThePositionAndReplacesTheSchema) {
  Registry r;
  reg(r, R"({"name": "A"})");
  reg(r, R"({"name": "B"})");
  reg(r, R"({"name": "A", "timestamps": false, "fields": {"x": "string"}})");
  EXPECT_EQ(r.list(), (std::vector<std::string>{"A", "ADeleted", "B", "BDeleted"}));
  EXPECT_FALSE(r.get("A").timestamps);
  EXPECT_TRUE(r.get("A").fields.contains("x"));
}

// The replica may come before its primary in the batch. The primary's location still leads the
// list, replicas follow, and the companion gets the same list. The schema's own database stays the
// primary's crm.
TEST(RegisterBatch, ReplicasJoinTheirPrimary) {
  Registry r;
  r.register_batch({item(R"({"name": "Order", "replica": true})", at("my", "crm_eu")),
                    item(R"({"name": "Order"})", at("my", "crm"))},
                   Gate::Passed);
  EXPECT_EQ(r.list(), (std::vector<std::string>{"Order", "OrderDeleted"}));
  EXPECT_EQ(sources(r.get_entry("Order").locations),
            (std::vector<std::string>{"my/crm", "my/crm_eu"}));
  EXPECT_EQ(sources(r.get_entry("OrderDeleted").locations),
            (std::vector<std::string>{"my/crm", "my/crm_eu"}));
  EXPECT_EQ(r.get("Order").database, "crm");
  EXPECT_EQ(r.get("OrderDeleted").database, "crm");
}

// A batch holding only a replica needs its name already registered; when it fails, nothing is
// added. Once Order exists, the replica appends eu to its locations and leaves the schema (field
// a, database us) untouched.
TEST(RegisterBatch, ReplicaAloneNeedsARegisteredPrimary) {
  Registry r;
  std::vector<LoadItem> replica = {item(R"({"name": "Order", "replica": 1})", at("my", "eu"))};
  EXPECT_EQ(testing::error_of([&] { r.register_batch(replica, Gate::Passed); }),
            "未找到主 schema: Order（从定义 `replica` 必须伴随同批主定义，或该 name 已注册）");
  EXPECT_TRUE(r.list().empty());

  r.register_batch({item(R"({"name": "Order", "fields": {"a": "string"}})", at("my", "us"))},
                   Gate::Passed);
  r.register_batch(replica, Gate::Passed);
  EXPECT_EQ(sources(r.get_entry("Order").locations), (std::vector<std::string>{"my/us", "my/eu"}));
  EXPECT_TRUE(r.get("Order").fields.contains("a"));
  EXPECT_EQ(r.get("Order").database, "us");
  // The archive companion is not touched by a replica batch.
  EXPECT_EQ(sources(r.get_entry("OrderDeleted").locations), (std::vector<std::string>{"my/us"}));

  // A primary registration replaces the whole location list again.
  r.register_batch({item(R"({"name": "Order"})", at("my", "us"))}, Gate::Passed);
  EXPECT_EQ(sources(r.get_entry("Order").locations), (std::vector<std::string>{"my/us"}));
}

// A slot is (source, database, schema, collection). A second name on a held slot fails and changes
// nothing. The holder may register there again, and a different database is a different slot. When
// the clash is inside one batch, the error names the earlier item.
TEST(RegisterBatch, StorageSlotsStayUnique) {
  Registry r;
  r.register_batch({item(R"({"name": "A", "collection": "items"})", at("s", "d"))}, Gate::Passed);
  const std::string before = dump(r);
  EXPECT_EQ(testing::error_of([&] {
              r.register_batch({item(R"({"name": "B", "collection": "items"})", at("s", "d"))},
                               Gate::Passed);
            }),
            "定位冲突: (s, Some(\"d\"), None, items) 已被 schema `A` 占用");
  EXPECT_EQ(dump(r), before);
  // Its own slot is no conflict, and neither is another database.
  r.register_batch({item(R"({"name": "A", "collection": "items"})", at("s", "d"))}, Gate::Passed);
  r.register_batch({item(R"({"name": "B", "collection": "items"})", at("s", "d2"))}, Gate::Passed);
  // Inside one batch the earlier name is the one named.
  EXPECT_EQ(testing::error_of([&] {
              r.register_batch({item(R"({"name": "C", "collection": "c"})", at("x", "y", "z")),
                                item(R"({"name": "D", "collection": "c"})", at("x", "y", "z"))},
                               Gate::Passed);
            }),
            "定位冲突: (x, Some(\"y\"), Some(\"z\"), c) 已被 schema `C` 占用");
}

TEST(RegisterBatch, ClassificationMessages) {
  Registry r;
  auto error = [&](std::vector<LoadItem> items) {
    return testing::error_of([&] { r.register_batch(items, Gate::Passed); });
  };
  EXPECT_EQ(error({item(R"({"name": "A"})"), item("[]")}), "schema 定义必须是对象");
  EXPECT_EQ(error({item(R"({"name": null})")}), "schema 缺少 name");
  EXPECT_EQ(
      error({item(R"({"name": "A\u0000B"})")}),
      "schema 的 name 含 NUL 字符：\"A\\u{0}B\"（名称在数据源与文件路径处会被截断，请去掉 NUL）");
  EXPECT_EQ(
      error({item(R"({"name": "A", "collection": "a\u0000"})")}),
      "schema 的 collection 含 NUL 字符：\"a\\u{0}\"（名称在数据源与文件路径处会被截断，请去掉 "
      "NUL）");
  EXPECT_EQ(error({item(R"({"name": "A"})", at("a")), item(R"({"name": "A"})", at("b"))}),
            "同名主定义重复: A（同一装载批次内 name 必须唯一，从定义请用 replica: true）");
  EXPECT_TRUE(r.list().empty());
}

// A non-object item is reported before the gate is checked. A refused gate names the first
// definition of the batch, and it does so even for Bad, whose _id declaration is never looked at.
TEST(RegisterBatch, GateRefusalComesAfterClassificationAndBeforeNormalising) {
  Registry r;
  std::vector<LoadItem> batch = {item(R"({"name": "First"})"), item(R"({"name": "Second"})")};
  EXPECT_EQ(testing::error_of([&] { r.register_batch(batch, Gate::Refused); }),
            "ERR_PERMISSION: 无权注册或覆盖定义 First");
  // A malformed batch is reported as such before the gate; a definition
  // that does not normalise is never reached.
  EXPECT_EQ(testing::error_of([&] { r.register_batch({item("5")}, Gate::Refused); }),
            "schema 定义必须是对象");
  EXPECT_EQ(testing::error_of([&] {
              r.register_batch({item(R"({"name": "Bad", "fields": {"_id": {"type": "int",
                  "strategy": "uuid"}}})")},
                               Gate::Refused);
            }),
            "ERR_PERMISSION: 无权注册或覆盖定义 Bad");
  r.register_batch({}, Gate::Refused);  // an empty batch names nobody
  EXPECT_TRUE(r.list().empty());
  r.register_batch(batch, Gate::Passed);
  // First and Second, each with a companion.
  EXPECT_EQ(r.list().size(), 4u);
}

// A view refuses register_batch even for an empty batch, and it refuses register_one too. The base
// accepts both, and the view never sees B.
TEST(RegisterBatch, ViewsNeverRegister) {
  Registry base;
  reg(base, R"({"name": "A"})");
  Registry view = base.make_view();
  const std::string refused =
      "ERR_POLICY_VIEW_READONLY: 非 base 策略视图禁止注册/清空 schema（目录唯一真源在 base "
      "Registry）";
  EXPECT_EQ(testing::error_of([&] { view.register_batch({}, Gate::Passed); }), refused);
  EXPECT_EQ(testing::error_of([&] { reg(view, R"({"name": "B"})"); }), refused);
  base.register_batch({}, Gate::Passed);
  reg(base, R"({"name": "B"})");
  EXPECT_TRUE(base.has("B"));
  EXPECT_FALSE(view.has("B"));
}

// Each failing item comes last, after 300 valid definitions, so a failure this late must still
// leave the catalog and the view sharing it exactly as they were dumped before.
TEST(RegisterBatch, AllOrNothing) {
  Registry r;
  reg(r, R"({"name": "Keep", "collection": "keep", "fields": {"a": "string"}})");
  Registry view = r.make_view();  // shares the catalog: a failure must not copy or change it
  const std::string before = dump(r);

  auto long_batch = [](LoadItem last) {
    std::vector<LoadItem> items;
    for (int i = 0; i < 300; ++i) {
      std::string defn = R"({"name": "M)" + std::to_string(i) + R"(", "fields": {"f": "number"}})";
      items.push_back({parse(defn.c_str()), at("s", "db")});
    }
    items.push_back(std::move(last));
    return items;
  };
  // The failing items are: timestamps as a string; a field whose type is a number; a bad compute;
  // an empty trigger fnRef; a user field that meets the companion's deletedAt; a replica with no
  // primary; collection keep on the default slot Keep already holds; and a second primary M3
  // within the batch.
  const LoadItem failing_last[] = {
      item(R"({"name": "Bad", "timestamps": "days"})", at("s", "db")),
      item(R"({"name": "Bad", "fields": {"x": 5}})", at("s", "db")),
      item(R"({"name": "Bad", "computes": {"c": {"agg": {"$sum": "r"}}}})", at("s", "db")),
      item(R"({"name": "Bad", "triggers": {"insert": [{"fnRef": ""}]}})", at("s", "db")),
      // Only the archive companion fails: its deletedAt meets deleted_at.
      item(R"({"name": "Bad", "fields": {"deleted_at": "number"}})", at("s", "db")),
      item(R"({"name": "Ghost", "replica": true})", at("s", "db")),
      item(R"({"name": "Bad", "collection": "keep"})", at("default")),
      item(R"({"name": "M3"})", at("s", "db")),
  };
  for (const LoadItem& last : failing_last) {
    EXPECT_NE(testing::error_of([&] { r.register_batch(long_batch(last), Gate::Passed); }), "")
        << last.defn.dump();
    EXPECT_EQ(dump(r), before) << last.defn.dump();
  }
  EXPECT_EQ(dump(view), before);
  r.register_batch(long_batch(item(R"({"name": "Good"})", at("s", "db"))), Gate::Passed);
  // Keep and its companion make 2, and the 301 new definitions with a companion each make 602, so
  // 604 in all.
  EXPECT_EQ(r.list().size(), 2u + 2u * 301u);
  // New names follow the existing ones, each immediately followed by its companion.
  EXPECT_EQ(r.list()[2], "M0");
  EXPECT_EQ(r.list()[3], "M0Deleted");
}

// names lists each name once, in order of first appearance, replicas included, so B comes before
// A. The non-replica item is the primary, stored with its index, and an empty collection falls
// back to the name. [0] and "r" both count as replica. A repeated primary throws a BatchError
// whose form is DuplicatePrimary, carrying both indices.
TEST(ClassifyBatch, NamesPrimariesReplicas) {
  std::vector<LoadItem> items = {item(R"({"name": "B", "replica": [0]})", at("x")),
                                 item(R"({"name": "A", "collection": ""})", at("y")),
                                 item(R"({"name": "B", "collection": "bees"})", at("z")),
                                 item(R"({"name": "B", "replica": "r"})", at("w"))};
  BatchClass c = classify_batch(items);
  EXPECT_EQ(c.names, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(c.primaries.at("A").collection, "A");
  EXPECT_EQ(c.primaries.at("B").collection, "bees");
  EXPECT_EQ(c.primaries.at("B").item, 2u);
  EXPECT_EQ(c.replicas.at("B"), (std::vector<std::size_t>{0, 3}));
  try {
    classify_batch({item(R"({"name": "A"})", at("a")), item(R"({"name": "x"})"),
                    item(R"({"name": "A"})", at("b"))});
    FAIL();
  } catch (const BatchError& e) {
    const auto& dup = std::get<DuplicatePrimary>(e.form());
    EXPECT_EQ(dup.name, "A");
    EXPECT_EQ(dup.first, 0u);
    EXPECT_EQ(dup.second, 2u);
  }
}

// Entries are (name, collection, location). One name repeated on a slot is fine, and so are
// different schemas or collections. Role and priority do not change the slot, so prioritized still
// clashes with a, and the result reports A first, B second, database d and no schema.
TEST(DetectLocationConflict, OneNameMayRepeatTwoMayNotShare) {
  Location a = at("s", "d");
  Location b = at("s", "d", "x");
  Location prioritized = a;
  prioritized.role = Role::Replica;
  prioritized.priority = 3;
  EXPECT_FALSE(detect_location_conflict(
      {{"A", "c", &a}, {"A", "c", &a}, {"B", "c", &b}, {"B", "other", &a}}));
  auto c = detect_location_conflict({{"A", "c", &a}, {"B", "c", &prioritized}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, "A");
  EXPECT_EQ(c->second, "B");
  EXPECT_EQ(c->database, "d");
  EXPECT_FALSE(c->schema);
}

// ---- link declarations, read links, lookup by location ----

LinkDecls links(std::initializer_list<std::pair<const char*, std::vector<Location>>> l) {
  LinkDecls out;
  for (const auto& [name, decls] : l) out.emplace_back(name, decls);
  return out;
}

// A link location with no schema; role and priority are optional.
Location link(const char* source, const char* db, std::optional<Role> role,
              std::optional<std::int64_t> priority = std::nullopt) {
  return Location{source, db, std::nullopt, role, priority};
}

// A declaration matching an existing location (my/crm) changes its role and priority in place, and
// an unmatched one (pg/wh) is appended. The companion receives the same list. The dump also shows
// that default timestamps add createdAt and updatedAt fields.
TEST(ApplyLinkDecls, ReRolesOrAppends) {
  Registry r;
  r.register_batch({item(R"({"name": "Order"})", at("my", "crm"))}, Gate::Passed);
  r.apply_link_decls(
      links({{"Order", {link("my", "crm", Role::Replica, 2), link("pg", "wh", Role::Primary)}}}));
  EXPECT_EQ(dump(r),
            "Order|Order|1|createdAt:number,updatedAt:number,@my/crm/-/replica/2@pg/wh/-/primary\n"
            "OrderDeleted|Order_deleted|1|createdAt:number,deletedAt:number,updatedAt:number,"
            "@my/crm/-/replica/2@pg/wh/-/primary\n");
  // An absent role or priority clears the stored one.
  r.apply_link_decls(links({{"Order", {link("my", "crm", std::nullopt)}}}));
  EXPECT_EQ(r.get_entry("Order").locations[0], at("my", "crm"));
}

// Order's declarations are also applied to OrderDeleted unless the companion has its own, which
// then applies instead. Each is appended after the default location that reg gave.
TEST(ApplyLinkDecls, ArchiveFollowsUnlessDeclaredItself) {
  Registry r;
  reg(r, R"({"name": "Order"})");
  r.apply_link_decls(links({{"Order", {link("a", "x", Role::Primary)}},
                            {"OrderDeleted", {link("b", "y", Role::Primary)}}}));
  EXPECT_EQ(sources(r.get_entry("Order").locations),
            (std::vector<std::string>{"default/-", "a/x"}));
  EXPECT_EQ(sources(r.get_entry("OrderDeleted").locations),
            (std::vector<std::string>{"default/-", "b/y"}));
}

// An unknown name fails the whole call, even after a valid declaration for Order, and nothing is
// applied. A view accepts an empty list but refuses a non-empty one.
TEST(ApplyLinkDecls, RefusalsChangeNothing) {
  Registry r;
  reg(r, R"({"name": "Order"})");
  Registry view = r.make_view();
  view.apply_link_decls({});  // nothing declared: not even the view rule applies
  const std::string before = dump(r);
  EXPECT_EQ(testing::error_of([&] {
              r.apply_link_decls(links({{"Order", {link("a", "x", Role::Primary)}},
                                        {"Zed", {link("a", "x", Role::Primary)}}}));
            }),
            "未注册 schema: Zed（config.links 引用了不存在的 schema）");
  EXPECT_EQ(dump(r), before);
  EXPECT_EQ(testing::error_of([&] {
              view.apply_link_decls(links({{"Order", {link("a", "x", Role::Primary)}}}));
            }),
            "ERR_POLICY_VIEW_READONLY: 非 base 策略视图禁止注册/清空 schema（目录唯一真源在 base "
            "Registry）");
}

// Adding s/d to B would put B's collection c on A's slot, so the call fails with no change. C,
// whose collection defaults to C, can still use s/d.
TEST(ApplyLinkDecls, NeverPutsTwoNamesOnOneSlot) {
  Registry r;
  r.register_batch({item(R"({"name": "A", "collection": "c"})", at("s", "d")),
                    item(R"({"name": "B", "collection": "c"})", at("s", "e"))},
                   Gate::Passed);
  const std::string before = dump(r);
  EXPECT_EQ(testing::error_of([&] {
              r.apply_link_decls(links({{"B", {link("s", "d", Role::Replica)}}}));
            }),
            "定位冲突: (s, Some(\"d\"), None, c) 已被 schema `A` 占用");
  EXPECT_EQ(dump(r), before);
  r.register_batch({item(R"({"name": "C"})", at("s", "d"))}, Gate::Passed);  // still possible
}

// A slot is free again once its name moves elsewhere or the catalog is
// cleared, and taken by what moves into it; a name registered again holds
// just the slots of its new placements.
TEST(RegisterBatch, SlotsFollowTheCatalog) {
  // Expected when B tries the items slot on s/d while A holds it.
  const std::string taken_by_a = "定位冲突: (s, Some(\"d\"), None, items) 已被 schema `A` 占用";
  auto place = [](Registry& r, const char* defn, Location loc) {
    return testing::error_of([&] { r.register_batch({item(defn, loc)}, Gate::Passed); });
  };
  // _isArchive keeps companions out, so the items slot is the only one in play.
  const char* a_items = R"({"name": "A", "collection": "items", "_isArchive": true})";
  const char* b_items = R"({"name": "B", "collection": "items", "_isArchive": true})";
  Registry r;
  EXPECT_EQ(place(r, a_items, at("s", "d")), "");
  EXPECT_EQ(place(r, b_items, at("s", "d")), taken_by_a);
  // Moving A to collection other frees items on s/d, so B takes it and A is then refused there.
  EXPECT_EQ(place(r, R"({"name": "A", "collection": "other", "_isArchive": true})", at("s", "d")),
            "");
  EXPECT_EQ(place(r, b_items, at("s", "d")), "");
  EXPECT_EQ(place(r, a_items, at("s", "d")),
            "定位冲突: (s, Some(\"d\"), None, items) 已被 schema `B` 占用");
  // clear frees every slot, so A can take items again.
  r.clear();
  EXPECT_EQ(place(r, a_items, at("s", "d")), "");
  // A replica on its primary's own slot and a link elsewhere; registered
  // again, A keeps just its primary's slot.
  EXPECT_EQ(place(r, R"({"name": "A", "replica": true})", at("s", "d")), "");
  r.apply_link_decls(links({{"A", {link("t", "d", Role::Replica)}}}));
  // The link put A on t/d, so B is refused there. Registering A again as a primary drops that link
  // and its slot, so B is then refused at s/d but placed at t/d.
  EXPECT_EQ(place(r, b_items, at("t", "d")),
            "定位冲突: (t, Some(\"d\"), None, items) 已被 schema `A` 占用");
  EXPECT_EQ(place(r, a_items, at("s", "d")), "");
  EXPECT_EQ(place(r, b_items, at("s", "d")), taken_by_a);
  EXPECT_EQ(place(r, b_items, at("t", "d")), "");
}

// A failing batch that would have moved, re-placed and extended registered
// schemas leaves names, placements, roles, priorities and read order alone.
TEST(RegisterBatch, AFailureLastKeepsPlacementsAndReadLinks) {
  Registry r;
  r.register_batch({item(R"({"name": "Order", "collection": "orders"})", at("my", "crm")),
                    item(R"({"name": "Order", "replica": true})", at("my", "eu")),
                    item(R"({"name": "User"})", at("pg", "shop", "app"))},
                   Gate::Passed);
  r.apply_link_decls(
      links({{"Order", {link("wh", "dw", Role::Replica, 2), link("my", "crm", Role::Primary)}}}));
  Registry view = r.make_view();
  const std::string before = dump(r);
  // Lists read links as source/database in resolve order, with no source marked unreachable.
  auto read_order = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const Location& loc : r.resolve_read_links(name, nullptr).locations) {
      out.push_back(loc.source + "/" + loc.database.value_or("-"));
    }
    return out;
  };
  // Read order is the primary (my/crm, declared Primary), then the replica with priority 2, then
  // the batch replica eu, which has no role.
  const std::vector<std::string> order_links = {"my/crm", "wh/dw", "my/eu"};
  ASSERT_EQ(read_order("Order"), order_links);

  // This batch would add a User replica, move Order to crm2 with a new field, and add 200 N names.
  auto batch = [](std::optional<LoadItem> last) {
    std::vector<LoadItem> items = {
        item(R"({"name": "User", "replica": true})", at("pg", "shop", "eu")),
        item(R"({"name": "Order", "collection": "orders", "fields": {"n": "number"}})",
             at("my", "crm2"))};
    for (int i = 0; i < 200; ++i) {
      items.push_back({parse(("{\"name\": \"N" + std::to_string(i) + "\"}").c_str()), at("s")});
    }
    if (last) items.push_back(std::move(*last));
    return items;
  };
  // The failing items are: a bad count compute, a relation with an empty body, collection User on
  // User's own slot at pg/shop/app (User's collection defaults to its name), and a second primary
  // N0 within the batch.
  const LoadItem failing_last[] = {
      item(R"({"name": "Bad", "computes": {"c": {"agg": {"$count": "nope"}}}})", at("s")),
      item(R"({"name": "Bad", "relations": {"Type": {}}})", at("s")),
      item(R"({"name": "Bad", "collection": "User"})", at("pg", "shop", "app")),
      item(R"({"name": "N0"})", at("s")),
  };
  for (const LoadItem& last : failing_last) {
    EXPECT_NE(testing::error_of([&] { r.register_batch(batch(last), Gate::Passed); }), "")
        << last.defn.dump();
    EXPECT_EQ(dump(r), before) << last.defn.dump();
    EXPECT_EQ(read_order("Order"), order_links);
    EXPECT_EQ(read_order("OrderDeleted"), order_links);
  }
  EXPECT_EQ(dump(view), before);

  // Without the failing item the same batch moves Order (dropping its links)
  // and gives User a second placement.
  r.register_batch(batch(std::nullopt), Gate::Passed);
  EXPECT_EQ(read_order("Order"), std::vector<std::string>{"my/crm2"});
  // The replica's schema eu is not shown by read_order, so both entries print as pg/shop.
  EXPECT_EQ(read_order("User"), (std::vector<std::string>{"pg/shop", "pg/shop"}));
  EXPECT_EQ(r.list()[0], "Order");
  // Order keeps first place, and N0 follows Order, OrderDeleted, User and UserDeleted.
  EXPECT_EQ(r.list()[4], "N0");
}

// Resolve order is: primary; replicas by ascending priority (-1 before 5, with the unprioritised
// one after); archive; the role-less link with priority 1; and last the default location that reg
// gave.
TEST(ResolveReadLinks, OrderAndUnreachableSources) {
  Registry r;
  reg(r, R"({"name": "Order"})");
  r.apply_link_decls(
      links({{"Order",
              {link("none", "a", std::nullopt, 1), link("arch", "a", Role::Archive),
               link("rep2", "a", Role::Replica), link("rep1", "a", Role::Replica, 5),
               link("rep0", "a", Role::Replica, -1), link("pri", "a", Role::Primary)}}}));
  auto names = [](const ReadLinks& l) {
    std::vector<std::string> out;
    for (const auto& loc : l.locations) out.push_back(loc.source);
    return out;
  };
  ReadLinks all = r.resolve_read_links("Order", nullptr);
  EXPECT_EQ(names(all),
            (std::vector<std::string>{"pri", "rep0", "rep1", "rep2", "arch", "none", "default"}));
  EXPECT_TRUE(all.warnings.empty());

  // Unreachable sources are skipped with one warning each, in read order (pri before rep1);
  // elsewhere, which matches no link, is ignored.
  std::vector<std::string> down = {"rep1", "pri", "elsewhere"};
  ReadLinks some = r.resolve_read_links("Order", &down);
  EXPECT_EQ(names(some), (std::vector<std::string>{"rep0", "rep2", "arch", "none", "default"}));
  ASSERT_EQ(some.warnings.size(), 2u);
  EXPECT_EQ(some.warnings[0], parse(R"({"code": "readLinkUnreachable",
    "hint": "检查该数据源连接；或调整 store.config.json 的 links 优先级", "layer": "schema",
    "message": "schema Order 的链路 pri 不可达，已跳过", "schema": "Order", "source": "pri"})"));
  EXPECT_EQ(some.warnings[1]["source"], "rep1");

  std::vector<std::string> everything = {"pri", "rep0", "rep1", "rep2", "arch", "default", "none"};
  // When every link is listed as unreachable, the call throws instead of returning an empty list.
  EXPECT_EQ(testing::error_of([&] { r.resolve_read_links("Order", &everything); }),
            "ERR_READ_NO_REACHABLE_LINK: Order 的全部链路不可达（已按 unreachable 跳过）");
  EXPECT_EQ(testing::error_of([&] { r.resolve_read_links("Nope", nullptr); }),
            "Schema 未注册: Nope");
}

// An empty database or schema string counts as absent, and the companion is found by its _deleted
// collection. A database that is given must match, so d with an empty schema cannot find B at d/x,
// and source t has nothing.
TEST(GetByLocation, EmptyCountsAsAbsent) {
  Registry r;
  r.register_batch({item(R"({"name": "A", "collection": "a"})", at("s")),
                    item(R"({"name": "B", "collection": "b"})", at("s", "d", "x"))},
                   Gate::Passed);
  EXPECT_EQ(r.get_by_location("s", "", std::nullopt, "a").schema.name, "A");
  EXPECT_EQ(r.get_by_location("s", "d", "x", "b").schema.name, "B");
  EXPECT_EQ(r.get_by_location("s", std::nullopt, "", "a_deleted").schema.name, "ADeleted");
  EXPECT_EQ(testing::error_of([&] { r.get_by_location("s", "d", "", "b"); }),
            "Schema 未定位（source = s, database = Some(\"d\"), schema = None, collection = b）");
  EXPECT_EQ(testing::error_of([&] { r.get_by_location("t", "", "", "a"); }),
            "Schema 未定位（source = t, database = None, schema = None, collection = a）");
}

// With no exact slot, lookup falls back by source and collection, ignoring the given schema (app).
// Here it lands on Tenant, which was declared without a database, while source my has nothing.
TEST(GetForCommand, FallsBackToTheStructureDeclaration) {
  Registry r;
  r.register_batch({item(R"({"name": "Tenant", "collection": "t"})", at("pg")),
                    item(R"({"name": "TenantEu", "collection": "t"})", at("pg", "eu"))},
                   Gate::Passed);
  EXPECT_EQ(r.get_for_command("pg", "eu", std::nullopt, "t").schema.name, "TenantEu");
  // Another tenant database shares the structure declared without one.
  EXPECT_EQ(r.get_for_command("pg", "us", std::nullopt, "t").schema.name, "Tenant");
  EXPECT_EQ(r.get_for_command("pg", "us", "app", "t_deleted").schema.name, "TenantDeleted");
  EXPECT_EQ(testing::error_of([&] { r.get_for_command("my", "us", std::nullopt, "t"); }),
            "Schema 未定位（source = my, database = Some(\"us\"), schema = None, collection = t）");

  Registry two;
  two.register_batch({item(R"({"name": "X", "collection": "t"})", at("pg", "a")),
                      item(R"({"name": "Y", "collection": "t"})", at("pg", "b"))},
                     Gate::Passed);
  // X and Y both name a database on pg with collection t and neither is declared without one, so
  // database c finds no single structure and fails as ambiguous.
  EXPECT_EQ(testing::error_of([&] { two.get_for_command("pg", "c", "", "t"); }),
            "命令定位 (pg, Some(\"c\"), None, t) 存在多个结构 schema（多租户 override 需唯一的 "
            "(source, collection) 结构声明）");
}

}  // namespace
}  // namespace varnel::schema
