// Registry.local_eval: commands run against in-memory collections (the
// conversion of the caller's collections is local/documents).
#include <optional>

#include "lib.h"
#include "local/access.h"
#include "local/documents.h"
#include "local/eval.h"

namespace varnel::py {

namespace pyb = pybind11;
using pyb::arg;

void bind_local(RegistryClass& cls) {
  def_method(
      cls, "local_eval($self, collections, command)",
      [](PyRegistry& self, pyb::handle collections, pyb::handle command) {
        SharedAccess guard(self);
        Json cmd;
        try {
          cmd = py_to_json_finite(command, "command");
        } catch (const pyb::error_already_set&) {
          // The collections convert first when both are refused.
          py_to_json(collections);
          throw;
        }
        local::Access access = local::command_access(cmd);
        const Json* name_value = find_key(cmd, "collection");
        std::string name =
            name_value != nullptr && name_value->is_string() ? name_value->get<std::string>() : "";
        // First with the command's documents checked as it uses them; when
        // one does not convert without loss, again with all of them checked
        // (and those converted) up front.
        auto attempt = [&](bool defer) -> std::optional<pyb::object> {
          Input input(collections.ptr(), access, name, defer);
          PyDocuments docs(input.find(name), access, input.budget());
          // From here on no Python code runs (the envelope's objects are
          // made without any), so the documents stay as they were checked.
          CollectorPause pause;
          docs.bind();
          local::Outcome out;
          try {
            if (input.lazy()) {
              out = local::run_command(cmd, docs, input.json());
            } else {
              Json::array_t* rows = local::command_rows(input.json(), cmd);
              Json::array_t none;
              local::JsonDocuments stored(rows != nullptr ? *rows : none);
              out = local::run_command(cmd, stored, input.json());
            }
            docs.check_rest();
          } catch (const Lossy&) {
            return std::nullopt;
          } catch (const CoreError&) {
            // Converting comes first: the command's error stands only when
            // every document converts without loss.
            try {
              docs.check_rest();
            } catch (const Lossy&) {
              return std::nullopt;
            }
            throw;
          }
          return envelope(input, docs, out, name);
        };
        if (auto env = attempt(true)) return *env;
        return attempt(false).value();
      },
      arg("collections"), arg("command"));
}

}  // namespace varnel::py
