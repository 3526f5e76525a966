/*
 * Keeps the catalog of registered schemas: entries by name, the names in registration order, and a
 * slot map telling which name owns each (source, database, schema, collection). Registration
 * classifies a batch, builds each schema and its archive companion, and checks the resulting slots
 * with SlotChanges before the catalog is touched. Only then is the catalog taken for change,
 * copied first when another registry still shares it, and the prepared changes are applied in
 * steps that do not allocate. Views made by make_view refuse every change; read links and location
 * and command lookups only read the catalog.
 */
#include "schema/registry.h"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <limits>
#include <set>
#include <type_traits>

#include "error.h"

namespace varnel::schema {

namespace {

constexpr std::string_view kProfileTexts[] = {"standard", "text2query"};
constexpr std::string_view kWriteLinkTexts[] = {"reject", "primaryOnly"};

// Maps a text to the enum value equal to its index in texts; the *_text functions index the same
// arrays, so each table's order is the enum's order.
template <typename E, std::size_t N>
bool lookup(const std::string_view (&texts)[N], std::string_view text, E& out) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

// An empty text counts as absent.
std::optional<std::string_view> present(std::optional<std::string_view> text) {
  // Lets a placement whose database is "" match a lookup that gives none, and the other way round.
  return text && !text->empty() ? text : std::nullopt;
}

std::string location_conflict_message(const LocationConflict& c) {
  return format(
      "定位冲突: ({}, {}, {}, {}) 已被 schema `{}` 占用",
      {c.source, debug_optional(c.database), debug_optional(c.schema), c.collection, c.first});
}

// The same forms as batch_err_to_load, without file paths: a plain message, a duplicate primary,
// or otherwise a location conflict.
std::string batch_error_message(const BatchError& error) {
  const auto& form = error.form();
  if (const auto* plain = std::get_if<std::string>(&form)) return *plain;
  if (const auto* dup = std::get_if<DuplicatePrimary>(&form)) {
    return format("同名主定义重复: {}（同一装载批次内 name 必须唯一，从定义请用 replica: true）",
                  {dup->name});
  }
  return location_conflict_message(std::get<LocationConflict>(form));
}

// One pending catalog change of a batch.
struct Planned {
  std::string name;
  Schema schema;
  // The primary's or the registered placements first, then this batch's replicas in batch order.
  std::vector<Location> locations;
};

// New placements of one name about to be committed.
struct Pending {
  // Borrowed from a Planned or scheduled entry, which must outlive the SlotChanges built from it.
  std::string_view name;
  std::string_view collection;
  const std::vector<Location>* locations;
};

// The slot a placement of a schema stored in `collection` occupies.
StorageSlot slot_of(const Location& loc, std::string_view collection) {
  return {loc.source, loc.database, loc.schema, std::string(collection)};
}

// The changes of Catalog::slots that pending placements make, checked and
// made ready before the catalog is touched, so that applying them can
// neither fail nor allocate.
class SlotChanges {
 public:
  // Checks every storage slot of the catalog as it would be after the
  // pending changes: each pending placement in order against the names
  // left as they are, then against the pending placements before it.
  // Fails with the conflict message. A name pending more than once keeps
  // its last placements.
  SlotChanges(const Catalog& catalog, const std::vector<Pending>& pending) {
    // Names being changed release their current slots, so their catalog holdings are not counted
    // as taken.
    std::set<std::string_view, std::less<>> changed;
    for (const Pending& p : pending) changed.insert(p.name);
    std::map<StorageSlot, std::string_view> taken;
    for (const Pending& p : pending) {
      for (const Location& loc : *p.locations) {
        StorageSlot slot = slot_of(loc, p.collection);
        auto held = catalog.slots.find(slot);
        // A slot held in the catalog by an unchanged name stays that name's; otherwise the first
        // pending name to reach it claims it. With A holding S, pending B at S fails naming A,
        // unless A is also pending, in which case S is free for B.
        std::string_view first = held != catalog.slots.end() && !changed.contains(held->second)
                                     ? std::string_view(held->second)
                                     : taken.try_emplace(std::move(slot), p.name).first->second;
        if (first != p.name) {
          throw CoreError(location_conflict_message(
              LocationConflict{std::string(p.collection), std::string(first), std::string(p.name),
                               loc.source, loc.database, loc.schema}));
        }
      }
    }
    // Every slot a changed name holds now is dropped, including ones it keeps; those are added
    // back below.
    for (std::string_view name : changed) {
      auto it = catalog.entries.find(name);
      if (it == catalog.entries.end()) continue;
      for (const Location& loc : it->second.locations) {
        dropped_.push_back(slot_of(loc, it->second.schema.collection));
      }
    }
    // Walking backwards, erase succeeds only at the last pending entry of each name, so only that
    // entry's placements are added.
    for (auto p = pending.rbegin(); p != pending.rend(); ++p) {
      if (changed.erase(p->name) == 0) continue;  // a later change of the name replaces it
      for (const Location& loc : *p->locations) {
        added_.try_emplace(slot_of(loc, p->collection), p->name);
      }
    }
  }

  void apply(Catalog& catalog) {
    // Dropping must come first: a slot a name keeps is both dropped and added, and erasing after
    // inserting would lose it. Extracting nodes moves them without allocating, which needs added_
    // and Catalog::slots to share key and mapped types.
    for (const StorageSlot& slot : dropped_) catalog.slots.erase(slot);
    while (!added_.empty()) catalog.slots.insert(added_.extract(added_.begin()));
  }

 private:
  std::vector<StorageSlot> dropped_;  // the current placements of the changed names
  // Holds copies, not views, so apply works even on a catalog copied after construction.
  std::map<StorageSlot, std::string> added_;
};

bool same_place(const Location& a, const Location& b) {
  // Role and priority are ignored, so a link at the same place updates the existing placement.
  return a.source == b.source && a.database == b.database && a.schema == b.schema;
}

// Read order: role rank (absent after archive), then priority (absent last).
std::pair<int, std::int64_t> link_order(const Location& loc) {
  // A primary without priority gives (0, max) and sorts before a replica with priority 1 at (1,
  // 1); an explicit maximum priority ties with an absent one.
  return {loc.role ? static_cast<int>(*loc.role) : 4,
          loc.priority.value_or(std::numeric_limits<std::int64_t>::max())};
}

Json read_link_warning(std::string_view schema, std::string_view source) {
  Json w = Json::object();
  w["code"] = "readLinkUnreachable";
  w["hint"] = "检查该数据源连接；或调整 store.config.json 的 links 优先级";
  w["layer"] = "schema";
  w["message"] = format("schema {} 的链路 {} 不可达，已跳过", {schema, source});
  w["schema"] = schema;
  w["source"] = source;
  return w;
}

bool at_place(const Location& loc, std::string_view source,
              std::optional<std::string_view> database, std::optional<std::string_view> schema) {
  // Source is compared exactly; the placement's database and schema count as absent when empty,
  // and the caller passes its own already normalised.
  return loc.source == source && present(loc.database) == database && present(loc.schema) == schema;
}

// A NUL in a model or collection name would cut the name short wherever it
// is handed on as a C string (drivers, file paths): another collection than
// the one written.
void refuse_nul(const std::string& name, std::string_view key) {
  if (name.find('\0') != std::string::npos) {
    throw BatchError(
        format("schema 的 {} 含 NUL 字符：{}（名称在数据源与文件路径处会被截断，请去掉 NUL）",
               {key, debug_quoted(name)}));
  }
}

}  // namespace

// The first holder wins each slot, and a later placement of the same name on that slot is
// accepted. Only the first conflict in placement order is reported, and only among these
// placements.
std::optional<LocationConflict> detect_location_conflict(const std::vector<Placement>& placements) {
  std::map<StorageSlot, std::string_view> taken;
  for (const Placement& p : placements) {
    const Location& loc = *p.location;
    auto [it, inserted] = taken.try_emplace(slot_of(loc, p.collection), p.name);
    if (inserted || it->second == p.name) continue;
    return LocationConflict{std::string(p.collection),
                            std::string(it->second),
                            std::string(p.name),
                            loc.source,
                            loc.database,
                            loc.schema};
  }
  return std::nullopt;
}

BatchClass classify_batch(const std::vector<LoadItem>& items) {
  BatchClass out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& defn = items[i].defn;
    // Items are checked in order and the first bad one throws; name and collection are checked for
    // NUL before names records them.
    if (!defn.is_object()) throw BatchError(std::string("schema 定义必须是对象"));
    const Json* name_value = find_key(defn, "name");
    if (name_value == nullptr || !name_value->is_string()) {
      throw BatchError(std::string("schema 缺少 name"));
    }
    const auto& name = name_value->get_ref<const std::string&>();
    const std::string* collection = non_empty_string(find_key(defn, "collection"));
    refuse_nul(name, "name");
    if (collection != nullptr) refuse_nul(*collection, "collection");
    // names keeps each name once, at its first appearance, whether that is a primary or a replica.
    if (!out.primaries.contains(name) && !out.replicas.contains(name)) out.names.push_back(name);
    // Any truthy replica key makes the item a replica; its index is recorded, and it takes no part
    // in the duplicate check.
    if (is_truthy_key(defn, "replica")) {
      out.replicas[name].push_back(i);
      continue;
    }
    if (auto it = out.primaries.find(name); it != out.primaries.end()) {
      throw BatchError(DuplicatePrimary{name, it->second.item, i});
    }
    // A missing or empty collection falls back to the model name.
    out.primaries.emplace(name, BatchClass::Primary{i, collection ? *collection : name});
  }

  std::vector<Placement> placements;
  placements.reserve(items.size());
  // Placements are gathered per name in first-appearance order, primary before replicas, and that
  // order decides which name a conflict reports as first.
  for (const std::string& name : out.names) {
    if (auto p = out.primaries.find(name); p != out.primaries.end()) {
      placements.push_back({name, p->second.collection, &items[p->second.item].location});
    }
    if (auto r = out.replicas.find(name); r != out.replicas.end()) {
      // A replica's slot is named by its definition's name.
      for (std::size_t i : r->second) placements.push_back({name, name, &items[i].location});
    }
  }
  if (auto conflict = detect_location_conflict(placements)) throw BatchError(std::move(*conflict));
  return out;
}

// Exact, case-sensitive match; an unknown text fails.
Profile profile_from_str_or_err(std::string_view text) {
  Profile p{};
  if (!lookup(kProfileTexts, text, p)) fail("未知 profile: {}（仅 standard / text2query）", {text});
  return p;
}

WriteLinkPolicy write_link_policy_from_str_or_err(std::string_view text) {
  WriteLinkPolicy p{};
  if (!lookup(kWriteLinkTexts, text, p)) {
    fail("未知 writeLinkPolicy: {}（仅 reject / primaryOnly）", {text});
  }
  return p;
}

std::string_view profile_text(Profile p) {
  return kProfileTexts[static_cast<std::size_t>(p)];
}
std::string_view write_link_policy_text(WriteLinkPolicy p) {
  return kWriteLinkTexts[static_cast<std::size_t>(p)];
}

std::string view_readonly_message() {
  return format("{} 非 base 策略视图禁止注册/清空 schema（目录唯一真源在 base Registry）",
                {"ERR_POLICY_VIEW_READONLY:"});
}

// A new registry has its own empty catalog.
Registry::Registry() : catalog_(std::make_shared<Catalog>()) {}

// Marked non-base, so every change through it is refused; while it holds the same catalog as the
// base, the copy-on-write in catalog_for_change and clear leaves the view's catalog unchanged.
Registry Registry::make_view() const {
  Registry view = *this;
  view.is_base_ = false;
  return view;
}

bool Registry::has(std::string_view name) const {
  return catalog_->entries.contains(name);
}

const Entry& Registry::get_entry(std::string_view name) const {
  auto it = catalog_->entries.find(name);
  if (it == catalog_->entries.end()) fail("Schema 未注册: {}", {name});
  return it->second;
}

void Registry::check_base() const {
  if (!is_base_) throw CoreError(view_readonly_message());
}

Catalog& Registry::catalog_for_change() {
  check_base();
  // A catalog also held elsewhere, such as by a view, is copied, so only this registry sees the
  // change.
  if (catalog_.use_count() > 1) catalog_ = std::make_shared<Catalog>(*catalog_);
  return *catalog_;
}

void Registry::register_batch(const std::vector<LoadItem>& items, Gate gate) {
  check_base();
  BatchClass batch;
  try {
    batch = classify_batch(items);
  } catch (const BatchError& e) {
    throw CoreError(batch_error_message(e));
  }
  // The gate does not depend on the item, so the first one is named.
  if (!items.empty() && gate == Gate::Refused) {
    fail("ERR_PERMISSION: 无权注册或覆盖定义 {}",
         {items.front().defn["name"].get_ref<const std::string&>()});
  }

  std::vector<Planned> planned;
  // Room for each name plus an archive companion.
  planned.reserve(batch.names.size() * 2);
  for (const std::string& name : batch.names) {
    std::vector<Location> replica_locations;
    if (auto r = batch.replicas.find(name); r != batch.replicas.end()) {
      for (std::size_t i : r->second) replica_locations.push_back(items[i].location);
    }
    auto move_replicas_after = [&](std::vector<Location> locations) {
      locations.insert(locations.end(), std::make_move_iterator(replica_locations.begin()),
                       std::make_move_iterator(replica_locations.end()));
      return locations;
    };

    if (auto p = batch.primaries.find(name); p != batch.primaries.end()) {
      const LoadItem& item = items[p->second.item];
      const std::string& collection = p->second.collection;
      // Built at the primary's location; a build failure leaves the catalog as it was, since
      // nothing has changed yet.
      Schema schema = build_schema(item.defn, name, collection, item.location);
      auto locations = move_replicas_after({item.location});
      // The companion shares every placement of its model but has its own collection (Order in
      // orders gives OrderDeleted in orders_deleted), so its slots differ from the model's.
      if (derives_archive(item.defn, name)) {
        ArchiveDefinition archive = archive_definition(item.defn, name, collection);
        Schema archived =
            build_schema(archive.defn, archive.name, archive.collection, locations.front());
        // locations is copied for the model and then moved into the companion, so this push must
        // come first.
        planned.push_back({name, std::move(schema), locations});
        planned.push_back({std::move(archive.name), std::move(archived), std::move(locations)});
      } else {
        planned.push_back({name, std::move(schema), std::move(locations)});
      }
    } else if (auto e = catalog_->entries.find(name); e != catalog_->entries.end()) {
      // Replicas alone add placements to the registered schema.
      planned.push_back({name, e->second.schema, move_replicas_after(e->second.locations)});
    } else {
      fail("未找到主 schema: {}（从定义 `replica` 必须伴随同批主定义，或该 name 已注册）", {name});
    }
  }

  std::vector<Pending> pending;
  pending.reserve(planned.size());
  for (const Planned& p : planned) pending.push_back({p.name, p.schema.collection, &p.locations});
  // Slot conflicts are found here, before the catalog is taken for change, so a refused batch
  // changes nothing.
  SlotChanges slots(*catalog_, pending);

  // Everything that allocates comes first: the entries of new names are
  // made as nodes of their own and spliced in, so that once the catalog
  // changes nothing can fail.
  Catalog& catalog = catalog_for_change();
  // Its nodes are spliced into catalog.entries after the catalog changes, so no allocation happens
  // then.
  std::map<std::string, Entry, std::less<>> added;
  std::vector<std::string> new_names;  // in batch order, for the name list
  std::vector<std::pair<Entry*, Entry>> replaced;
  for (Planned& p : planned) {
    Entry entry{std::move(p.schema), std::move(p.locations)};
    // A name planned twice, such as a batch name that is also another name's archive companion,
    // ends with its last entry, as SlotChanges assumes; new_names records it once.
    if (auto it = catalog.entries.find(p.name); it != catalog.entries.end()) {
      replaced.emplace_back(&it->second, std::move(entry));
    } else if (added.insert_or_assign(p.name, std::move(entry)).second) {
      new_names.push_back(std::move(p.name));
    }
  }
  // Reserving here keeps the push_backs after the catalog changes from allocating.
  catalog.names.reserve(catalog.names.size() + new_names.size());

  static_assert(std::is_nothrow_move_assignable_v<Entry>);
  slots.apply(catalog);
  for (auto& [target, entry] : replaced) *target = std::move(entry);  // keeps its place in the list
  while (!added.empty()) catalog.entries.insert(added.extract(added.begin()));
  for (std::string& name : new_names) catalog.names.push_back(std::move(name));
}

void Registry::register_one(Json defn, Gate gate) {
  std::vector<LoadItem> items;
  // A single definition placed at a default Location: source "default", nothing else set.
  items.push_back({std::move(defn), Location{}});
  register_batch(items, gate);
}

void Registry::apply_link_decls(const LinkDecls& links) {
  // An empty list returns before the base check, so it is accepted even on a view.
  if (links.empty()) return;
  check_base();
  auto declared = [&](std::string_view name) {
    return std::any_of(links.begin(), links.end(), [&](const auto& l) { return l.first == name; });
  };
  std::vector<std::pair<std::string, std::vector<Location>>> scheduled;
  for (const auto& [name, decls] : links) {
    auto it = catalog_->entries.find(name);
    if (it == catalog_->entries.end()) {
      fail("未注册 schema: {}（config.links 引用了不存在的 schema）", {name});
    }
    // Declarations merge into a copy of the current placements: one at the same place overwrites
    // role and priority, and any other is appended.
    std::vector<Location> locations = it->second.locations;
    for (const Location& decl : decls) {
      auto same = std::find_if(locations.begin(), locations.end(),
                               [&](const Location& loc) { return same_place(loc, decl); });
      if (same != locations.end()) {
        same->role = decl.role;
        same->priority = decl.priority;
      } else {
        locations.push_back(decl);
      }
    }
    scheduled.emplace_back(name, std::move(locations));
    // A registered archive companion that the links do not name takes its model's merged
    // placements.
    if (!name.ends_with(kArchiveSuffix)) {
      std::string archive = name + std::string(kArchiveSuffix);
      if (has(archive) && !declared(archive)) {
        std::vector<Location> same = scheduled.back().second;
        scheduled.emplace_back(std::move(archive), std::move(same));
      }
    }
  }
  // Links must not put two names on one slot: every later registration
  // would be refused for it.
  std::vector<Pending> pending;
  pending.reserve(scheduled.size());
  for (const auto& [name, locations] : scheduled) {
    // Pending borrows the names and lists of scheduled, which lives until the end of this call.
    pending.push_back({name, get(name).collection, &locations});
  }
  SlotChanges slots(*catalog_, pending);

  Catalog& catalog = catalog_for_change();
  slots.apply(catalog);
  for (auto& [name, locations] : scheduled) {
    // The lookup cannot miss: every scheduled name was found in the catalog above, and a copied
    // catalog has the same entries.
    catalog.entries.find(name)->second.locations = std::move(locations);
  }
}

ReadLinks Registry::resolve_read_links(std::string_view name,
                                       const std::vector<std::string>* unreachable) const {
  ReadLinks out;
  // The placements are copied, so sorting and dropping leave the catalog unchanged.
  out.locations = get_entry(name).locations;
  // stable_sort keeps registration order among equal (role, priority) pairs.
  std::stable_sort(
      out.locations.begin(), out.locations.end(),
      [](const Location& a, const Location& b) { return link_order(a) < link_order(b); });
  if (unreachable != nullptr) {
    // Placements a (primary) and b (replica) with unreachable ["a"] leave [b] and one warning for
    // a; each placement whose source is listed is dropped with its own warning.
    std::erase_if(out.locations, [&](const Location& loc) {
      bool dropped =
          std::find(unreachable->begin(), unreachable->end(), loc.source) != unreachable->end();
      if (dropped) out.warnings.push_back(read_link_warning(name, loc.source));
      return dropped;
    });
  }
  // Failing when none remain means a caller always gets at least one placement.
  if (out.locations.empty()) {
    fail("ERR_READ_NO_REACHABLE_LINK: {} 的全部链路不可达（已按 unreachable 跳过）", {name});
  }
  return out;
}

const Entry& Registry::get_by_location(std::string_view source,
                                       std::optional<std::string_view> database,
                                       std::optional<std::string_view> schema,
                                       std::string_view collection) const {
  // An empty database or schema counts as absent, like an empty one stored on a placement.
  database = present(database);
  schema = present(schema);
  // Entries are scanned in name order, and the first with this collection and an exact place wins.
  for (const auto& [name, entry] : catalog_->entries) {
    if (entry.schema.collection != collection) continue;
    for (const Location& loc : entry.locations) {
      if (at_place(loc, source, database, schema)) return entry;
    }
  }
  fail("Schema 未定位（source = {}, database = {}, schema = {}, collection = {}）",
       {source, debug_optional(database), debug_optional(schema), collection});
}

const Entry& Registry::get_for_command(std::string_view source,
                                       std::optional<std::string_view> database,
                                       std::optional<std::string_view> schema,
                                       std::string_view collection) const {
  std::vector<const Entry*> candidates;
  for (const auto& [name, entry] : catalog_->entries) {
    if (entry.schema.collection != collection) continue;
    // An exact place wins at once; otherwise entries of this collection with any placement on the
    // same source become candidates, such as when a tenant database is not declared itself.
    for (const Location& loc : entry.locations) {
      if (at_place(loc, source, present(database), present(schema))) return entry;
    }
    if (std::any_of(entry.locations.begin(), entry.locations.end(),
                    [&](const Location& loc) { return loc.source == source; })) {
      candidates.push_back(&entry);
    }
  }
  // No candidate: get_by_location repeats the exact search, which found nothing above, so it
  // reports the not-located error.
  if (candidates.empty()) return get_by_location(source, database, schema, collection);
  if (candidates.size() == 1) return *candidates.front();
  // Tenant databases share the structure declared without database and schema.
  for (const Entry* e : candidates) {
    if (!present(e->schema.database) && !present(e->schema.schema)) return *e;
  }
  fail(
      "命令定位 ({}, {}, {}, {}) 存在多个结构 schema（多租户 override 需唯一的 (source, "
      "collection) 结构声明）",
      {source, debug_optional(present(database)), debug_optional(present(schema)), collection});
}

void Registry::clear() {
  check_base();
  // A shared catalog is replaced by a new empty one, so a view holding the old one keeps it;
  // otherwise it is emptied in place.
  if (catalog_.use_count() > 1) {
    catalog_ = std::make_shared<Catalog>();
    return;
  }
  catalog_->names.clear();
  catalog_->entries.clear();
  catalog_->slots.clear();
}

}  // namespace varnel::schema
