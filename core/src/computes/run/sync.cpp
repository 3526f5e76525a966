/*
 * Post-processes query result documents one selection level at a time. A Level is built once per
 * selection: it flattens the selection, adds the synchronous computes' dependencies for
 * defaulting, and derives a keep set from the selection and the caller's readable names.
 * Level::run fills defaults, runs the computes, descends into related documents through child
 * Levels (or a trim alone for relations kept whole), then trims and prunes. Child levels, related
 * schemas and whole keep sets are made when a document first reaches them and reused afterwards.
 */
#include "computes/run/sync.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "computes/defaults.h"
#include "computes/run/call.h"
#include "pipeline/projection.h"
#include "policy/rbac.h"

namespace varnel::computes {

namespace {

using policy::Context;
using schema::Schema;
using Keys = std::set<std::string, std::less<>>;

// The first segment of a dotted path, or the whole path when it has no dot: "addr.city" gives
// "addr".
std::string_view head_of(std::string_view path) {
  return path.substr(0, path.find('.'));
}

void erase_key(Keys& keys, std::string_view name) {
  if (auto it = keys.find(name); it != keys.end()) keys.erase(it);
}

// Precondition: `set` holds a value. Every caller tests this first, and an absent set is treated
// as no restriction.
bool has_name(const std::optional<policy::Names>& set, std::string_view name) {
  return set->contains(std::string(name));
}

// Shared by every level of one processor. A null ctx turns off all read checks, so only unselected
// keys are removed.
struct Env {
  const Context* ctx;
  const schema::Registry& registry;
  FnRegistry* callbacks;
};

// What survives trimming in every document of a level, and the rules that
// decide the rest document by document.
struct KeepSet {
  struct DocRule {
    const schema::Rule* rule;
    std::vector<std::string> names;  // removed when the rule refuses
  };
  Keys names;
  // Set for related documents kept as fetched: only these names are
  // judged, every other key stays.
  std::optional<Keys> judged;
  std::vector<DocRule> doc_rules;
};

// The selected names, dotted-field heads, relation names and "_id", less
// what the caller may not read. A dotted field is judged by the field it
// starts with, and an unreadable field takes its dotted selections with it.
KeepSet make_keep_set(const std::vector<std::string>& fields, const std::vector<std::string>& heads,
                      const std::vector<std::string>& relations, const Schema& schema,
                      const Env& env) {
  KeepSet keep;
  keep.names.insert(fields.begin(), fields.end());
  keep.names.insert(heads.begin(), heads.end());
  keep.names.insert(relations.begin(), relations.end());
  keep.names.insert("_id");
  // Without a context every selected name stays and no rule is recorded.
  if (env.ctx == nullptr) return keep;

  const policy::RoleRules& rules = policy::settings(env.registry).role_rules;
  auto readable_fields = policy::overlay_readable_fields(
      env.registry, schema.name, env.ctx, policy::get_readable_fields(rules, schema, env.ctx));
  auto readable_computes = policy::overlay_readable_fields(
      env.registry, schema.name, env.ctx, policy::get_readable_computes(rules, schema, env.ctx));
  auto readable_relations = policy::get_readable_relations(rules, schema, env.ctx);

  // An unreadable head takes both the dotted selection and the head with it: with "addr.city"
  // selected and "addr" unreadable, nothing of addr survives. A compute is judged by its full
  // name.
  for (const std::string& f : fields) {
    if (f == "_id") continue;
    std::string_view head = head_of(f);
    if (readable_fields && schema.fields.contains(head) && !has_name(readable_fields, head)) {
      erase_key(keep.names, f);
      erase_key(keep.names, head);
    }
    if (readable_computes && schema.find_compute(f) != nullptr && !has_name(readable_computes, f)) {
      erase_key(keep.names, f);
    }
  }
  if (readable_relations) {
    for (const std::string& rel : relations) {
      if (!has_name(readable_relations, rel)) erase_key(keep.names, rel);
    }
  }

  // Rules are recorded only for names still kept. A dotted field carries its head's rule, and a
  // refusal removes both the field and the head.
  for (const std::string& f : fields) {
    if (f == "_id" || !keep.names.contains(f)) continue;
    auto it = schema.fields.find(head_of(f));
    if (it == schema.fields.end() || !it->second.read) continue;
    keep.doc_rules.push_back({&it->second.read, {f, it->first}});
  }
  for (const auto& [name, compute] : schema.computes) {
    if (compute.read && keep.names.contains(name))
      keep.doc_rules.push_back({&compute.read, {name}});
  }
  for (const std::string& rel : relations) {
    auto it = schema.relations.find(rel);
    if (it != schema.relations.end() && it->second.read && keep.names.contains(rel)) {
      keep.doc_rules.push_back({&it->second.read, {rel}});
    }
  }
  return keep;
}

// Removes from the object `doc` every key the keep set does not keep for it.
void trim(Json& doc, const KeepSet& keep, const Env& env) {
  // Every rule is evaluated before any key is erased, so each rule sees the document as it came
  // in.
  std::vector<std::string_view> refused;
  for (const auto& rule : keep.doc_rules) {
    if (!policy::evaluate(policy::settings(env.registry).role_rules, env.ctx, *rule.rule, true,
                          &doc)) {
      refused.insert(refused.end(), rule.names.begin(), rule.names.end());
    }
  }
  // A key stays when it is outside the judged set or is selected, and no rule refused it. For
  // example, selection {"name"} turns {"_id":1,"name":"x","age":3} into {"_id":1,"name":"x"}.
  for (auto it = doc.begin(); it != doc.end();) {
    const std::string& key = it.key();
    bool kept = ((keep.judged && !keep.judged->contains(key)) || keep.names.contains(key)) &&
                std::find(refused.begin(), refused.end(), key) == refused.end();
    it = kept ? std::next(it) : doc.erase(it);
  }
}

// Keeps, in the object `obj`, only what `paths` name: "a" keeps the member
// a whole, "a.b" keeps a and prunes it in turn to b.
void prune_to_paths(Json& obj, const std::vector<std::string_view>& paths) {
  // Example: {"a":{"b":1,"c":2},"d":3} with paths {"a.b"} becomes {"a":{"b":1}}. A member named
  // only by deeper paths that is not an object is kept as it is.
  for (auto it = obj.begin(); it != obj.end();) {
    bool named = false;
    bool whole = false;
    std::vector<std::string_view> deeper;
    for (std::string_view path : paths) {
      std::size_t dot = path.find('.');
      if (path.substr(0, dot) != it.key()) continue;
      named = true;
      if (dot == std::string_view::npos) {
        whole = true;
      } else {
        deeper.push_back(path.substr(dot + 1));
      }
    }
    if (!named) {
      it = obj.erase(it);
      continue;
    }
    if (!whole && it->is_object()) prune_to_paths(*it, deeper);
    ++it;
  }
}

// Related documents kept as fetched: every declared field, compute and
// relation counts as selected, so only what the caller may not read goes;
// keys the schema does not declare stay.
KeepSet whole_keep_set(const Schema& schema, const Env& env) {
  std::vector<std::string> fields;
  std::vector<std::string> relations;
  for (const auto& [name, field] : schema.fields) fields.push_back(name);
  // Computes go in with the fields, so make_keep_set judges them against the readable computes and
  // their read rules.
  for (const auto& [name, compute] : schema.computes) fields.push_back(name);
  for (const auto& [name, relation] : schema.relations) relations.push_back(name);
  KeepSet keep = make_keep_set(fields, {}, relations, schema, env);
  keep.judged.emplace(fields.begin(), fields.end());
  keep.judged->insert(relations.begin(), relations.end());
  return keep;
}

}  // namespace

void run_computes(Json& doc, const Cache& cache, FnRegistry* callbacks) {
  // Returns before require_callbacks, so a null registry is fine when there is nothing to run.
  if (cache.sync.empty()) return;
  require_callbacks(cache, callbacks);
  // Computes run in cache order, and each one receives the document with the earlier results
  // already stored. On a non-object document the results are computed but dropped.
  for (const ComputeEntry& entry : cache.sync) {
    Json value = call_sync(*callbacks, entry, doc);
    if (doc.is_object()) doc[entry.name] = std::move(value);
  }
  if (!doc.is_object()) return;
  for (const ComputeEntry& entry : cache.sync) {
    // Every result was stored above, so this replaces only null results, and only for names that
    // have an entry in compute_defaults.
    Json& value = doc[entry.name];
    if (!value.is_null()) continue;
    auto zero = cache.compute_defaults.find(entry.name);
    if (zero != cache.compute_defaults.end()) value = zero->second;
  }
}

struct NodeProcessor::Level {
  // A selected relation. Its schema and processor are made when a document
  // first reaches it.
  struct Rel {
    // Points into the relations passed to the constructor, which must outlive the processor.
    pipeline::RelEntry* entry = nullptr;
    const schema::RelationDef* def = nullptr;  // nullptr: not a relation of the schema
    bool readable = true;
    bool whole = false;
    // Decides whether the related "_id" survives descend. It is fixed when the target is first
    // resolved.
    bool keep_id = false;
    const Schema* target = nullptr;
    std::unique_ptr<Level> level;
    std::optional<KeepSet> whole_keep;  // with a context, for whole documents
  };

  struct NestedDefault {
    std::string head;
    std::string rest;
    Json value;
  };

  Level(std::vector<std::string>& fields, pipeline::Relations& relations, const Schema& schema,
        const Env& env);

  void run(Json& doc);
  void descend(Json& doc);
  void descend_one(Rel& rel, Json& value);

  const Schema& schema;
  Env env;
  Cache cache;
  // Names filled from the field defaults when missing or null.
  std::vector<std::pair<std::string, Json>> defaults;
  std::vector<NestedDefault> nested_defaults;
  std::vector<Rel> relations;
  // Built from the flattened selection alone, so dependencies added only for the computes are
  // removed after the computes run.
  KeepSet keep;
  // Dotted selections under heads not selected whole: head -> rests.
  std::vector<std::pair<std::string, std::vector<std::string_view>>> prune_groups;
};

NodeProcessor::Level::Level(std::vector<std::string>& fields, pipeline::Relations& rels,
                            const Schema& schema_, const Env& env_)
    : schema(schema_), env(env_) {
  pipeline::flatten_object_fields_impl(fields, rels, schema);
  cache = ensure_cache(schema);

  // Dependencies join the selection only for defaulting, so each compute sees its inputs filled.
  // Selecting just "total", with a compute that depends on "price", also defaults "price".
  std::vector<std::string> selected = fields;
  for (const ComputeEntry& entry : cache.sync) {
    for (const std::string& dep : entry.depends) {
      if (!contains_name(selected, dep)) selected.push_back(dep);
    }
  }

  // Groups the rest of each dotted field under its head in first-seen order. For example,
  // "addr.city", "addr.zip", "name" give heads {"addr"} and the group addr -> {"city","zip"}.
  std::vector<std::string> heads;
  for (const std::string& f : fields) {
    std::size_t dot = f.find('.');
    if (dot == std::string::npos) continue;
    std::string head = f.substr(0, dot);
    auto group = std::find_if(prune_groups.begin(), prune_groups.end(),
                              [&](const auto& g) { return g.first == head; });
    if (group == prune_groups.end()) {
      heads.push_back(head);
      group = prune_groups.insert(prune_groups.end(), {head, {}});
    }
    group->second.push_back(std::string_view(f).substr(dot + 1));
  }

  // Heads get their field defaults too, so a missing head can receive its default before the
  // nested defaults look inside it.
  for (const auto* names : {&selected, &heads}) {
    for (const std::string& name : *names) {
      auto it = cache.field_defaults.find(name);
      if (it != cache.field_defaults.end()) defaults.emplace_back(name, it->second);
    }
  }

  // Only a dotted name whose head is an object field declaring sub-fields gets a nested default.
  // The part after the first dot is looked up as one key of those sub-fields.
  for (const std::string& name : selected) {
    std::size_t dot = name.find('.');
    if (dot == std::string::npos) continue;
    auto field = schema.fields.find(std::string_view(name).substr(0, dot));
    if (field == schema.fields.end() || field->second.type != "object" || !field->second.fields) {
      continue;
    }
    std::string rest = name.substr(dot + 1);
    const Json* member = find_key(*field->second.fields, rest);
    if (member == nullptr) continue;
    if (auto value = raw_field_default(*member)) {
      nested_defaults.push_back({field->first, std::move(rest), std::move(*value)});
    }
  }

  std::optional<policy::Names> readable;
  if (env.ctx != nullptr) {
    readable =
        policy::get_readable_relations(policy::settings(env.registry).role_rules, schema, env.ctx);
  }
  std::vector<std::string> relation_names;
  relations.reserve(rels.size());
  // One Rel per selected relation, in selection order. A name the schema does not declare gets a
  // null def and is never descended into.
  for (pipeline::RelEntry& entry : rels) {
    relation_names.push_back(entry.name);
    auto def = schema.relations.find(entry.name);
    Rel& rel = relations.emplace_back();
    rel.entry = &entry;
    rel.def = def == schema.relations.end() ? nullptr : &def->second;
    rel.readable = !readable || has_name(readable, entry.name);
  }

  // Heads enter the keep set so that the top-level keys of dotted selections survive trim.
  keep = make_keep_set(fields, heads, relation_names, schema, env);
  // A head selected whole keeps all of its value.
  std::erase_if(prune_groups, [&](const auto& g) { return contains_name(fields, g.first); });
}

void NodeProcessor::Level::run(Json& doc) {
  // A null document gets no defaults, computes or relation placeholders.
  if (doc.is_null()) return;
  if (doc.is_object()) {
    for (const auto& [name, value] : defaults) {
      if (missing_or_null(doc, name)) doc[name] = value;
    }
    for (const NestedDefault& nested : nested_defaults) {
      auto head = doc.find(nested.head);
      if (head != doc.end() && head->is_object() && missing_or_null(*head, nested.rest)) {
        (*head)[nested.rest] = nested.value;
      }
    }
  }
  // Computes run after defaults and before related documents are processed, so they see related
  // documents as fetched. Non-object documents still reach the callbacks.
  run_computes(doc, cache, env.callbacks);
  descend(doc);
  if (!doc.is_object()) return;
  // Trim comes after descend, so kept relation members hold processed content. The prune groups
  // then cut partly selected heads down to their dotted members.
  trim(doc, keep, env);
  for (const auto& [head, rests] : prune_groups) {
    auto value = doc.find(head);
    if (value != doc.end() && value->is_object()) prune_to_paths(*value, rests);
  }
}

void NodeProcessor::Level::descend(Json& doc) {
  for (Rel& rel : relations) {
    if (!rel.readable || rel.def == nullptr) continue;
    // The target schema and keep_id are resolved once, on the first document, even when that
    // document is not an object.
    if (rel.target == nullptr) {
      rel.target = &env.registry.get(rel.def->model);
      rel.keep_id = rel.whole || contains_name(rel.entry->ast.fields, "_id");
    }
    if (!doc.is_object()) continue;
    // A missing or null member becomes null for a "one" relation and an empty array otherwise.
    // Other scalars are left as they are.
    Json& value = doc[rel.entry->name];
    if (value.is_null()) {
      value = rel.def->type == "one" ? Json() : Json::array();
    } else if (value.is_array()) {
      for (Json& element : value) descend_one(rel, element);
      // The child level always keeps "_id", so it is erased here unless it was selected or the
      // relation is kept whole.
      if (!rel.keep_id) {
        for (Json& element : value) {
          if (element.is_object()) element.erase("_id");
        }
      }
    } else if (value.is_object()) {
      descend_one(rel, value);
      if (!rel.keep_id) value.erase("_id");
    }
  }
}

void NodeProcessor::Level::descend_one(Rel& rel, Json& value) {
  if (rel.whole) {
    // Without a context, a whole related document stays exactly as fetched.
    if (env.ctx == nullptr || !value.is_object()) return;
    if (!rel.whole_keep) rel.whole_keep = whole_keep_set(*rel.target, env);
    trim(value, *rel.whole_keep, env);
    return;
  }
  // The child level is made on first use and flattens the relation's own selection in place, so
  // nested levels are built only as deep as the data goes.
  if (!rel.level) {
    rel.level =
        std::make_unique<Level>(rel.entry->ast.fields, rel.entry->ast.relations, *rel.target, env);
  }
  rel.level->run(value);
}

NodeProcessor::NodeProcessor(std::vector<std::string>& fields, pipeline::Relations& relations,
                             const Schema& schema, const Context* ctx,
                             const schema::Registry& registry, FnRegistry* callbacks)
    : level_(std::make_unique<Level>(fields, relations, schema, Env{ctx, registry, callbacks})) {}

NodeProcessor::~NodeProcessor() = default;

// Must be called before the first run, because keep_id is derived from `whole` when a target is
// first resolved and is not updated afterwards. Only relations of the top level are affected.
void NodeProcessor::keep_whole(std::span<const std::string> names) {
  for (Level::Rel& rel : level_->relations) {
    if (std::find(names.begin(), names.end(), rel.entry->name) != names.end()) rel.whole = true;
  }
}

void NodeProcessor::run(Json& doc) {
  level_->run(doc);
}

void process_node(Json& doc, std::vector<std::string>& fields, pipeline::Relations& relations,
                  const Schema& schema, const Context* ctx, const schema::Registry& registry,
                  FnRegistry* callbacks) {
  // A null document returns before the processor is built, leaving `fields` and `relations`
  // unflattened.
  if (doc.is_null()) return;
  NodeProcessor(fields, relations, schema, ctx, registry, callbacks).run(doc);
}

}  // namespace varnel::computes
