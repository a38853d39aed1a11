// Builds the application context's constant tables: the application
// configuration, the permission manifests of the plugins and the command
// tables that the capability files resolve to.
//
//   context_gen <out.cc> <header include> <app config>
//               --manifests <file>... --capabilities <file>...
//
// A manifest file lists plugins with their commands and default set; every
// command gets the permissions "allow-" and "deny-" followed by its name with
// underscores turned into hyphens. A capability grants permissions or sets
// ("<manifest key>:<identifier>") to windows; every grant is resolved here, so
// an unknown reference fails the build instead of a page call.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "context_gen: %s\n", message.c_str());
  std::exit(1);
}

json ReadJson(const std::string& path) {
  std::ifstream in(path);
  if (!in) Die("cannot read " + path);
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    Die(path + ": " + e.what());
  }
}

void RequireKeys(const json& object, const std::string& where, std::initializer_list<const char*> allowed) {
  if (!object.is_object()) Die(where + " must be an object");
  for (const auto& [key, value] : object.items()) {
    if (std::find_if(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; }) == allowed.end()) {
      Die(where + " has the unknown key \"" + key + "\"");
    }
  }
}

std::string String(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) {
    Die(where + ": \"" + key + "\" must be a non-empty string");
  }
  return it->get<std::string>();
}

std::vector<std::string> Strings(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) Die(where + ": \"" + key + "\" must be an array of strings");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string() || v.get<std::string>().empty()) Die(where + ": \"" + key + "\" holds a non-string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Letters, digits, "-" and "_", starting with a letter: "en", "zh-Hans",
// "zh_CN".
bool IsLanguageTag(std::string_view s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return !s.empty() && s.size() <= 35 && letter(s[0]) && std::all_of(s.begin(), s.end(), [&](char c) {
           return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         (s.size() == 1 || s[0] != '0');
}

// MAJOR.MINOR.PATCH with optional "-pre" and "+build" parts.
bool IsSemanticVersion(std::string_view v) {
  size_t end = v.find_first_of("-+");
  std::string_view core = v.substr(0, end);
  int parts = 0;
  while (true) {
    size_t dot = core.find('.');
    if (!IsDigits(core.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    core = core.substr(dot + 1);
  }
  if (parts != 3) return false;
  if (end == std::string_view::npos) return true;
  std::string_view rest = v.substr(end + 1);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+';
  });
}

// A reverse-domain name that the session bus also accepts as an application
// identifier: two or more labels of letters, digits, "-" and "_", none empty
// or starting with a digit.
bool IsIdentifier(std::string_view id) {
  if (id.size() > 255) return false;
  int labels = 0;
  while (true) {
    size_t dot = id.find('.');
    std::string_view label = id.substr(0, dot);
    if (label.empty() || (label[0] >= '0' && label[0] <= '9')) return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    id = id.substr(dot + 1);
  }
  return labels >= 2;
}

struct Permission {
  std::string identifier;
  bool allows = true;
  std::string command;
};

struct Manifest;

struct Grant {
  const Manifest* manifest;
  const Permission* permission;
};

struct Manifest {
  std::string key;
  std::string plugin;  // invoke names use "plugin:<plugin>|<command>"
  std::vector<std::string> default_set;
  std::map<std::string, Permission> permissions;  // by identifier
};

std::string PermissionSuffix(std::string command) {
  std::replace(command.begin(), command.end(), '_', '-');
  return command;
}

void LoadManifests(const std::string& path, std::map<std::string, Manifest>& manifests) {
  json doc = ReadJson(path);
  RequireKeys(doc, path, {"manifests"});
  auto list = doc.find("manifests");
  if (list == doc.end() || !list->is_array()) Die(path + ": \"manifests\" must be an array");
  for (const auto& m : *list) {
    RequireKeys(m, path, {"key", "commands", "default"});
    Manifest manifest;
    manifest.key = String(m, "key", path);
    std::string where = path + ": manifest " + manifest.key;
    manifest.plugin = manifest.key.starts_with("core:") ? manifest.key.substr(5) : manifest.key;
    for (const auto& command : Strings(m, "commands", where)) {
      for (bool allows : {true, false}) {
        std::string id = std::string(allows ? "allow-" : "deny-") + PermissionSuffix(command);
        if (!manifest.permissions.emplace(id, Permission{id, allows, command}).second) {
          Die(where + ": the command " + command + " is declared twice");
        }
      }
    }
    manifest.default_set = Strings(m, "default", where);
    if (!manifests.emplace(manifest.key, std::move(manifest)).second) Die(where + " is declared twice");
  }
}

class Resolver {
 public:
  explicit Resolver(const std::map<std::string, Manifest>& manifests) : manifests_(manifests) {}

  // The permissions a reference stands for, made from inside `from` (a
  // manifest key, or empty for a capability).
  void Resolve(const std::string& reference, const std::string& from, std::vector<Grant>& out,
               std::vector<std::string>& stack) {
    std::string key = from;
    std::string id = reference;
    size_t colon = reference.rfind(':');
    if (colon != std::string::npos) {
      key = reference.substr(0, colon);
      id = reference.substr(colon + 1);
    }
    auto manifest = manifests_.find(key);
    if (manifest == manifests_.end()) Die("unknown permission reference \"" + reference + "\"");
    std::string full = key + ":" + id;
    if (std::find(stack.begin(), stack.end(), full) != stack.end()) Die("permission set cycle through " + full);
    if (id == "default") {
      stack.push_back(full);
      for (const auto& inner : manifest->second.default_set) Resolve(inner, key, out, stack);
      stack.pop_back();
      return;
    }
    auto permission = manifest->second.permissions.find(id);
    if (permission == manifest->second.permissions.end()) Die("unknown permission \"" + full + "\"");
    out.push_back(Grant{&manifest->second, &permission->second});
  }

 private:
  const std::map<std::string, Manifest>& manifests_;
};

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Entry {
  std::vector<std::string> windows;
};

void WriteIfChanged(const std::string& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      if (old.str() == text) return;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) Die("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Die("usage: context_gen <out.cc> <header include> <app config> --manifests ... --capabilities ...");
  std::string out_cc = argv[1], include = argv[2], config_path = argv[3];
  std::vector<std::string> manifest_files, capability_files;
  std::vector<std::string>* list = nullptr;
  for (int i = 4; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--manifests") list = &manifest_files;
    else if (arg == "--capabilities") list = &capability_files;
    else if (list == nullptr) Die("unexpected argument " + arg);
    else list->push_back(arg);
  }

  json config = ReadJson(config_path);
  RequireKeys(config, config_path,
              {"productName", "version", "identifier", "developmentRegion", "frontendDist", "security"});
  std::string product = String(config, "productName", config_path);
  std::string version = String(config, "version", config_path);
  std::string identifier = String(config, "identifier", config_path);
  // The language of the application's own texts, as a language tag.
  std::string region = String(config, "developmentRegion", config_path);
  String(config, "frontendDist", config_path);  // read by the build, checked here
  if (!config.contains("security")) Die(config_path + ": \"security\" is missing");
  RequireKeys(config["security"], config_path + ": security", {"csp"});
  std::string csp = String(config["security"], "csp", config_path + ": security");
  if (!IsSemanticVersion(version)) Die(config_path + ": version \"" + version + "\" is not a semantic version");
  if (!IsIdentifier(identifier)) Die(config_path + ": identifier \"" + identifier + "\" is not a reverse-domain name");
  if (!IsLanguageTag(region)) Die(config_path + ": developmentRegion \"" + region + "\" is not a language tag");
  if (csp.find_first_of("\r\n") != std::string::npos) Die(config_path + ": the policy must be one line");

  std::map<std::string, Manifest> manifests;
  for (const auto& file : manifest_files) LoadManifests(file, manifests);

  Resolver resolver(manifests);
  std::map<std::string, Entry> allowed, denied;
  std::set<std::string> capability_ids;
  for (const auto& file : capability_files) {
    json cap = ReadJson(file);
    RequireKeys(cap, file, {"identifier", "description", "windows", "permissions"});
    std::string id = String(cap, "identifier", file);
    if (!capability_ids.insert(id).second) Die(file + ": capability " + id + " is declared twice");
    std::vector<std::string> windows = Strings(cap, "windows", file);
    if (windows.empty()) Die(file + ": a capability needs at least one window");
    for (const auto& reference : Strings(cap, "permissions", file)) {
      std::vector<Grant> granted;
      std::vector<std::string> stack;
      resolver.Resolve(reference, "", granted, stack);
      for (const Grant& g : granted) {
        std::string invoke = "plugin:" + g.manifest->plugin + "|" + g.permission->command;
        Entry& entry = (g.permission->allows ? allowed : denied)[invoke];
        for (const auto& w : windows) {
          if (std::find(entry.windows.begin(), entry.windows.end(), w) == entry.windows.end()) {
            entry.windows.push_back(w);
          }
        }
      }
    }
  }

  std::ostringstream cc;
  cc << "// Generated by tools/context_gen from the application configuration, the capability files and\n"
     << "// the permission manifests. Do not edit.\n"
     << "#include \"" << include << "\"\n\n"
     << "namespace brindlex::shell {\n\nnamespace {\n\n";
  cc << "constexpr AppConfigData kAppConfig{" << Quote(product) << ", " << Quote(version) << ", " << Quote(identifier)
     << ",\n    " << Quote(csp) << ",\n    " << Quote(region) << "};\n\n";

  size_t index = 0;
  for (const auto& [key, m] : manifests) {
    if (!m.default_set.empty()) {
      cc << "constexpr std::string_view kDefaultSet" << index << "[] = {";
      for (const auto& r : m.default_set) cc << Quote(r) << ", ";
      cc << "};\n";
    }
    if (!m.permissions.empty()) {
      cc << "constexpr PermissionData kPermissions" << index << "[] = {\n";
      for (const auto& [id, p] : m.permissions) {
        cc << "    {" << Quote(id) << ", " << (p.allows ? "true" : "false") << ", " << Quote(p.command) << "},\n";
      }
      cc << "};\n";
    }
    ++index;
  }
  cc << "\nconstexpr ManifestData kManifests[] = {\n";
  index = 0;
  for (const auto& [key, m] : manifests) {
    std::string n = std::to_string(index++);
    cc << "    {" << Quote(key) << ", "
       << (m.default_set.empty() ? "{}" : "kDefaultSet" + n) << ", "
       << (m.permissions.empty() ? "{}" : "kPermissions" + n) << "},\n";
  }
  cc << "};\n\n";

  auto emit_table = [&](const char* name, const std::map<std::string, Entry>& table) {
    size_t i = 0;
    for (const auto& [invoke, entry] : table) {
      cc << "constexpr std::string_view k" << name << "Windows" << i++ << "[] = {";
      for (const auto& w : entry.windows) cc << Quote(w) << ", ";
      cc << "};\n";
    }
    if (table.empty()) return;
    cc << "constexpr ResolvedCommandData k" << name << "[] = {\n";
    i = 0;
    for (const auto& [invoke, entry] : table) cc << "    {" << Quote(invoke) << ", k" << name << "Windows" << i++ << "},\n";
    cc << "};\n\n";
  };
  emit_table("Allowed", allowed);
  emit_table("Denied", denied);
  cc << "}  // namespace\n\n"
     << "const AppConfigData& GeneratedAppConfig() { return kAppConfig; }\n"
     << "std::span<const ManifestData> GeneratedManifests() { return kManifests; }\n"
     << "std::span<const ResolvedCommandData> GeneratedAllowedCommands() { return "
     << (allowed.empty() ? "{}" : "kAllowed") << "; }\n"
     << "std::span<const ResolvedCommandData> GeneratedDeniedCommands() { return "
     << (denied.empty() ? "{}" : "kDenied") << "; }\n\n"
     << "}  // namespace brindlex::shell\n";
  WriteIfChanged(out_cc, cc.str());
  return 0;
}
