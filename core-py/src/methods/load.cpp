// Load planning and registration: plan_load, register*, can_register,
// apply_link_decls.
#include "schema/load.h"
#include "lib.h"
#include "policy/registration.h"

namespace varnel::py {

namespace pyb = pybind11;
using pyb::arg;

namespace {

// A converted list argument whose elements must be objects holding the
// required keys. The elements are checked one after the other, so the first
// bad element is the one reported; each refusal is a TypeError with its own
// text.
Json::array_t& array_elements(Json& value, const char* not_array) {
  // Refuses a non-array value with a TypeError carrying the caller's message.
  if (!value.is_array()) throw pyb::type_error(not_array);
  // Returns a reference into `value`, so callers can move elements out of it without copying.
  return value.get_ref<Json::array_t&>();
}

Json& object_element(Json& element, const char* not_object) {
  if (!element.is_object()) throw pyb::type_error(not_object);
  return element;
}

// Returns a reference to the value stored under `key`. An absent key raises a TypeError with the
// `missing` text.
Json& required_key(Json& obj, const char* key, const char* missing) {
  auto it = obj.find(key);
  if (it == obj.end()) throw pyb::type_error(missing);
  return *it;
}

// Each element must be an object with a string "rel" and any "defn". Both are moved out of the
// local converted copy.
std::vector<schema::FileEntry> file_entries(pyb::handle files) {
  Json value = py_to_json(files);
  auto& list = array_elements(value, "files 必须是数组");
  std::vector<schema::FileEntry> out;
  out.reserve(list.size());
  for (Json& element : list) {
    Json& e = object_element(element, "files 项必须是 {rel, defn} 对象");
    Json& rel = required_key(e, "rel", "files 项缺 rel");
    // A "rel" that is not a string gets the same message as a missing one.
    if (!rel.is_string()) throw pyb::type_error("files 项缺 rel");
    Json& defn = required_key(e, "defn", "files 项缺 defn");
    out.push_back({std::move(rel.get_ref<std::string&>()), std::move(defn)});
  }
  return out;
}

// A location read by the core; a value of the wrong type is a TypeError.
schema::Location location_arg(const Json& value) {
  // Only LocationTypeError becomes a TypeError. Any other exception from the core passes through
  // unchanged.
  try {
    return schema::location_from_json(value);
  } catch (const schema::LocationTypeError& e) {
    throw pyb::type_error(e.what());
  }
}

// Each element must be an object with "defn" and "location". The location must read as a
// schema::Location.
std::vector<schema::LoadItem> load_items(pyb::handle items) {
  Json value = py_to_json(items);
  auto& list = array_elements(value, "items 必须是数组");
  std::vector<schema::LoadItem> out;
  out.reserve(list.size());
  for (Json& element : list) {
    Json& e = object_element(element, "items 项必须是 {defn, location} 对象");
    Json& defn = required_key(e, "defn", "items 项缺 defn");
    const Json& location = required_key(e, "location", "items 项缺 location");
    // The location is only read, while defn is moved into the item.
    out.push_back({std::move(defn), location_arg(location)});
  }
  return out;
}

}  // namespace

// register, register_with_ctx, register_batch and apply_link_decls change the registry and take
// ExclusiveAccess. plan_load and can_register only read it.
void bind_load(RegistryClass& cls) {
  def_method(
      cls, "plan_load($self, config, files)",
      [](PyRegistry& self, pyb::handle config, pyb::handle files) {
        SharedAccess guard(self);
        // The config is read before the files, so a bad config is reported ahead of a bad file
        // list.
        auto cfg = schema::LoadConfig::from_json(py_to_json(config));
        auto entries = file_entries(files);
        pyb::list out;
        // Each planned item becomes a dict with "defn" and its location in JSON form.
        for (const auto& item : schema::plan_load(cfg, entries)) {
          pyb::dict d;
          d["defn"] = json_to_py(item.defn);
          d["location"] = json_to_py(schema::location_to_json(item.location));
          out.append(std::move(d));
        }
        return out;
      },
      arg("config"), arg("files"));

  def_method(
      cls, "register($self, defn)",
      [](PyRegistry& self, pyb::handle defn) {
        ExclusiveAccess guard(self);
        // Same as register_with_ctx, with no context.
        policy::register_with_ctx(self.core, py_to_json(defn), nullptr);
      },
      arg("defn"));

  def_method(
      cls, "register_with_ctx($self, defn, ctx)",
      [](PyRegistry& self, pyb::handle defn, pyb::handle ctx) {
        ExclusiveAccess guard(self);
        // defn is converted before ctx, so a bad defn is reported first.
        Json value = py_to_json(defn);
        auto context = context_arg(ctx);
        policy::register_with_ctx(self.core, std::move(value), context_ptr(context));
      },
      arg("defn"), arg("ctx"));

  def_method(
      cls, "can_register($self, ctx)",
      [](PyRegistry& self, pyb::handle ctx) {
        SharedAccess guard(self);
        auto context = context_arg(ctx);
        return policy::can_register(self.core, context_ptr(context));
      },
      arg("ctx"));

  def_method(
      cls, "register_batch($self, items, ctx)",
      [](PyRegistry& self, pyb::handle items, pyb::handle ctx) {
        ExclusiveAccess guard(self);
        // The whole batch is converted and checked before the context is read and before
        // register_batch is called.
        auto batch = load_items(items);
        auto context = context_arg(ctx);
        policy::register_batch(self.core, batch, context_ptr(context));
      },
      arg("items"), arg("ctx"));

  def_method(
      cls, "apply_link_decls($self, config)",
      [](PyRegistry& self, pyb::handle config) {
        ExclusiveAccess guard(self);
        // Only the links part of the config is used.
        self.core.apply_link_decls(schema::LoadConfig::from_json(py_to_json(config)).links);
      },
      arg("config"));
}

}  // namespace varnel::py
