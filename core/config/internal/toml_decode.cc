/*
 * Reads a TOML text into a Config in stages: check the bounds, parse, gather the keys as entries,
 * sort them into file order, then store the values. Settings that the text leaves out keep what
 * the Config already held, so defaults must be in place before the call. A failure up to and
 * including parsing leaves the Config untouched; a type mismatch comes later, when entries earlier
 * in the file have already been stored.
 */
#include "core/config/internal/toml_decode.h"

#include "core/config/internal/toml_bounds.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace brindlex::config::internal {
namespace {

using Slot = std::variant<std::string*, int64_t*, bool*>;

// The slot points into the Config given to Fields, which must outlive it.
struct Field {
  std::string_view table;
  std::string_view key;
  Slot slot;
};

// Every key the file may set. The routing fields of cloud, source and the
// unknown keys are not here: the file cannot set them.
std::array<Field, 13> Fields(Config& c) {
  // A new setting needs a row here and a larger array size; one row too many does not compile. The
  // type of the member decides which TOML type the key accepts.
  return {{
      {"cloud", "base_url", &c.cloud.base_url},
      {"log", "format", &c.log.format},
      {"log", "level", &c.log.level},
      {"log", "output", &c.log.output},
      {"log", "dir", &c.log.dir},
      {"log", "retention_hours", &c.log.retention_hours},
      {"log", "rotation_interval", &c.log.rotation_interval},
      {"log", "max_file_bytes", &c.log.max_file_bytes},
      {"log", "max_total_bytes", &c.log.max_total_bytes},
      {"update", "early_access", &c.update.early_access},
      {"update", "feed_override", &c.update.feed_override},
      {"window", "use_system_title_bar", &c.window.use_system_title_bar},
      {"diagnostics", "interaction_flight_recorder", &c.diagnostics.interaction_flight_recorder},
  }};
}

// A table used in Fields must be named here too, or DecodeToml reports it as one unknown key and
// does not look inside.
bool IsKnownTable(std::string_view name) {
  return name == "cloud" || name == "log" || name == "update" || name == "window" ||
         name == "diagnostics";
}

std::string_view TypeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "none";
  }
}

// One key of the file, placed or not.
struct Entry {
  toml::source_position position;
  std::string path;           // dotted
  // Points into the parsed root table of DecodeToml, so an entry must not outlive it.
  const toml::node* node;
  const Slot* slot;           // null for an unknown key
  bool needs_table = false;   // a known table's own key
};

Error TypeMismatch(const Entry& entry, std::string_view want) {
  return NewError(fmt::format(
      "toml: line {} (key \"{}\"): incompatible types: TOML value has type {}; destination has "
      "type {}",
      entry.position.line, entry.path, TypeName(entry.node->type()), want));
}

// Stores the node's value in the slot when the types agree.
Error Place(const Entry& entry) {
  const toml::node& node = *entry.node;
  // The lambda is compiled once for each pointer type in Slot, and if constexpr keeps the one
  // branch that fits. Nothing is converted: "72" in quotes or 72.0 is refused for an integer, and
  // 1 for a boolean.
  return std::visit(
      [&](auto* target) -> Error {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!node.is_string()) return TypeMismatch(entry, "string");
          *target = node.as_string()->get();
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (!node.is_integer()) return TypeMismatch(entry, "integer");
          *target = node.as_integer()->get();
        } else {
          // This branch takes whatever is neither string nor integer, so another type added to
          // Slot needs its own branch before it.
          if (!node.is_boolean()) return TypeMismatch(entry, "boolean");
          *target = node.as_boolean()->get();
        }
        return {};
      },
      *entry.slot);
}

}  // namespace

Error DecodeToml(std::string_view text, Config& config) {
  if (Error err = CheckTomlBounds(text)) return err;
  toml::table root;
  try {
    // The library reports bad syntax by throwing; the catch turns that into an ordinary Error.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return NewError(fmt::format("toml: line {}, column {}: {}", e.source().begin.line,
                                e.source().begin.column, e.description()));
  }

  // Entries keep pointers to the slots in this array, so it has to stay in place until the last
  // loop is done.
  const std::array<Field, 13> fields = Fields(config);
  std::vector<Entry> entries;
  for (auto&& [key, node] : root) {
    std::string_view name = key.str();
    if (!IsKnownTable(name)) {
      // An unknown table is listed once by its own name: [extra] with two keys gives just "extra".
      entries.push_back({key.source().begin, std::string(name), &node, nullptr});
      continue;
    }
    if (!node.is_table()) {
      // The mismatch is noted and not returned yet. This loop does not run in file order, and the
      // error returned should be the first one in the file.
      entries.push_back({key.source().begin, std::string(name), &node, nullptr, true});
      continue;
    }
    for (auto&& [inner_key, inner_node] : *node.as_table()) {
      // Stays null when no field matches, which marks the key as unknown. A table nested in a
      // known one, such as [log.colour], ends up here too, as the single entry "log.colour".
      const Slot* slot = nullptr;
      for (const Field& f : fields) {
        if (f.table == name && f.key == inner_key.str()) slot = &f.slot;
      }
      entries.push_back({inner_key.source().begin,
                         fmt::format("{}.{}", name, inner_key.str()), &inner_node, slot});
    }
  }
  // The reader keeps keys sorted by name; the file's own order reads better.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // The column decides between keys on one line: in log = { level = "info", format = "json" }
    // level comes before format.
    return std::tie(a.position.line, a.position.column) <
           std::tie(b.position.line, b.position.column);
  });

  for (const Entry& entry : entries) {
    // This test must come before the one for a null slot. Such an entry has no slot either and
    // would otherwise pass as an unknown key.
    if (entry.needs_table) return TypeMismatch(entry, "table");
    if (entry.slot == nullptr) {
      // Unknown keys do not fail the load. They are added to what the list already holds, in file
      // order.
      config.unknown_keys.push_back(entry.path);
      continue;
    }
    if (Error err = Place(entry)) return err;
  }
  return {};
}

}  // namespace brindlex::config::internal
