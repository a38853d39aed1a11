// Builds the embedded front-end table from a front-end build folder: every
// file compressed with brotli, a script hash per ".js" file, the inline script
// hashes of each HTML document, and the two perfect-hash maps over them.
//
//   asset_table_gen <folder> <out.cc> <out.h> <header include> <namespace> <function> [/path=file ...]
//
// Each /path=file adds file to the table under /path, beside the folder's own
// files (a file made by the build, such as the front-end's build record).
// writes C++ that defines `const brindlex::shell::FrontendAssetTable& <function>()`
// in <namespace>. Output files are rewritten only when their text changes.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "shell/perfect_hash.h"

namespace fs = std::filesystem;
using brindlex::shell::Displacement;
using brindlex::shell::Displace;
using brindlex::shell::HashKey;
using brindlex::shell::PhfHashes;

namespace {

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "asset_table_gen: %s\n", message.c_str());
  std::exit(1);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  if (!in.good() && !in.eof()) Die("cannot read " + path.string());
  return out.str();
}

std::string Compress(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    Die("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// 'sha256-<base64>' of bytes.
std::string PolicyHashText(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) Die("SHA-256 failed");
  return "'sha256-" + brindlex::encoding::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), length)) +
         "'";
}

bool EqualsFold(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The texts of the document's inline scripts: script elements without a src
// attribute, outside comments, in document order.
std::vector<std::string> InlineScripts(std::string_view html) {
  std::vector<std::string> scripts;
  size_t i = 0;
  while (i < html.size()) {
    if (html.compare(i, 4, "<!--") == 0) {
      size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    bool opens = EqualsFold(html, i, "<script") &&
                 (i + 7 == html.size() || IsHtmlSpace(html[i + 7]) || html[i + 7] == '>' || html[i + 7] == '/');
    if (!opens) {
      ++i;
      continue;
    }
    // Attributes up to the tag's end, quoted values kept whole.
    size_t p = i + 7;
    bool has_src = false;
    while (p < html.size() && html[p] != '>') {
      if (IsHtmlSpace(html[p]) || html[p] == '/') {
        ++p;
        continue;
      }
      size_t name_start = p;
      while (p < html.size() && !IsHtmlSpace(html[p]) && html[p] != '=' && html[p] != '>' && html[p] != '/') ++p;
      std::string name(html.substr(name_start, p - name_start));
      std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      });
      if (name == "src") has_src = true;
      while (p < html.size() && IsHtmlSpace(html[p])) ++p;
      if (p < html.size() && html[p] == '=') {
        ++p;
        while (p < html.size() && IsHtmlSpace(html[p])) ++p;
        if (p < html.size() && (html[p] == '"' || html[p] == '\'')) {
          size_t close = html.find(html[p], p + 1);
          p = close == std::string_view::npos ? html.size() : close + 1;
        } else {
          while (p < html.size() && !IsHtmlSpace(html[p]) && html[p] != '>') ++p;
        }
      }
    }
    if (p >= html.size()) break;
    size_t body = p + 1;
    size_t end = body;
    while (end < html.size() && !EqualsFold(html, end, "</script")) ++end;
    if (!has_src) scripts.emplace_back(html.substr(body, end - body));
    i = end;
  }
  return scripts;
}

// A perfect-hash map: the displacement of each bucket and, per slot, the
// index of the key stored there.
struct PhfMap {
  std::vector<Displacement> displacements;
  std::vector<size_t> slots;
};

constexpr size_t kKeysPerBucket = 5;

std::optional<PhfMap> TryBuild(const std::vector<std::string>& keys, uint64_t hash_key) {
  PhfMap map;
  if (keys.empty()) return map;
  std::vector<PhfHashes> hashes;
  for (const auto& k : keys) hashes.push_back(HashKey(k, hash_key));
  size_t bucket_count = (keys.size() + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<std::vector<size_t>> buckets(bucket_count);
  for (size_t i = 0; i < hashes.size(); ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<size_t> order(bucket_count);
  for (size_t b = 0; b < bucket_count; ++b) order[b] = b;
  // Fullest buckets first, while the table still has room for them.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

  size_t n = keys.size();
  std::vector<std::optional<size_t>> table(n);
  std::vector<uint64_t> tried(n, 0);
  uint64_t generation = 0;
  map.displacements.assign(bucket_count, Displacement{});
  for (size_t b : order) {
    bool placed = false;
    std::vector<std::pair<size_t, size_t>> pending;
    for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        pending.clear();
        ++generation;
        bool fits = true;
        for (size_t key : buckets[b]) {
          size_t slot = Displace(hashes[key].f1, hashes[key].f2, d1, d2) % n;
          if (table[slot] || tried[slot] == generation) {
            fits = false;
            break;
          }
          tried[slot] = generation;
          pending.emplace_back(slot, key);
        }
        if (!fits) continue;
        map.displacements[b] = Displacement{d1, d2};
        for (auto [slot, key] : pending) table[slot] = key;
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  for (auto& slot : table) map.slots.push_back(*slot);
  return map;
}

// Reproducible keys: the same folder always gives the same table.
uint64_t NextKey(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Bytes as the body of a C++ string literal: printable ASCII as itself, the
// rest as three-digit octal escapes (so a following digit is never taken in).
std::string Literal(std::string_view bytes) {
  std::string out = "\"";
  size_t line = 0;
  for (unsigned char c : bytes) {
    if (line >= 160) {
      out += "\"\n    \"";
      line = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      ++line;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      line += 4;
    }
  }
  return out + "\"";
}

std::string View(std::string_view bytes) {
  return "std::string_view(" + Literal(bytes) + ", " + std::to_string(bytes.size()) + ")";
}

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

struct File {
  std::string path;
  std::string bytes;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    Die("usage: asset_table_gen <folder> <out.cc> <out.h> <header include> <namespace> <function> [/path=file ...]");
  }
  fs::path root = argv[1];
  std::string out_cc = argv[2], out_h = argv[3], include = argv[4], ns = argv[5], function = argv[6];
  std::error_code ec;
  if (!fs::is_directory(root, ec)) Die("front-end folder " + root.string() + " is not a directory");

  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string relative = fs::relative(it->path(), root).generic_string();
    files.push_back(File{"/" + relative, ReadFile(it->path())});
  }
  if (ec) Die("cannot walk " + root.string() + ": " + ec.message());
  for (int i = 7; i < argc; ++i) {
    const std::string spec = argv[i];
    const size_t eq = spec.find('=');
    if (eq == std::string::npos || eq < 2 || spec[0] != '/') Die("added file " + spec + " is not /path=file");
    const std::string path = spec.substr(0, eq);
    for (const File& f : files) {
      if (f.path == path) Die("added file " + path + " is in the folder already");
    }
    if (!fs::is_regular_file(spec.substr(eq + 1), ec)) Die("added file " + spec.substr(eq + 1) + " is not a file");
    files.push_back(File{path, ReadFile(spec.substr(eq + 1))});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  // Compressed bodies, one per distinct content, laid end to end.
  std::string blob;
  std::map<std::string, std::pair<size_t, size_t>> stored;  // content -> (offset, length)
  std::vector<std::pair<size_t, size_t>> body_of(files.size());
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> documents;
  size_t uncompressed = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    uncompressed += f.bytes.size();
    auto found = stored.find(f.bytes);
    if (found == stored.end()) {
      std::string compressed = Compress(f.bytes);
      found = stored.emplace(f.bytes, std::make_pair(blob.size(), compressed.size())).first;
      blob += compressed;
    }
    body_of[i] = found->second;
    if (f.path.ends_with(".js")) script_hashes.push_back(PolicyHashText(f.bytes));
    if (f.path.ends_with(".html")) {
      std::vector<std::string> hashes;
      for (const auto& script : InlineScripts(f.bytes)) hashes.push_back(PolicyHashText(script));
      documents.emplace_back(f.path, std::move(hashes));
    }
  }

  std::vector<std::string> entry_keys, document_keys;
  for (const auto& f : files) entry_keys.push_back(f.path);
  for (const auto& d : documents) document_keys.push_back(d.first);
  uint64_t state = 0x6272696e646c6578ULL;
  uint64_t hash_key = 0;
  std::optional<PhfMap> entry_map, document_map;
  for (int attempt = 0; attempt < 1000 && !(entry_map && document_map); ++attempt) {
    hash_key = NextKey(state);
    entry_map = TryBuild(entry_keys, hash_key);
    document_map = entry_map ? TryBuild(document_keys, hash_key) : std::nullopt;
  }
  if (!entry_map || !document_map) Die("no perfect hash found for the front-end's paths");

  const std::string shell = "::brindlex::shell::";
  std::ostringstream cc;
  cc << "// Generated by tools/asset_table_gen from the front-end build output. Do not edit.\n"
     << "// " << files.size() << " files, " << blob.size() << " bytes compressed, " << uncompressed
     << " bytes uncompressed, " << script_hashes.size() << " script hashes.\n"
     << "#include \"" << include << "\"\n\n"
     << "namespace " << ns << " {\n\nnamespace {\n\n"
     << "using " << shell << "AssetEntry;\nusing " << shell << "Displacement;\nusing " << shell
     << "DocumentHashes;\nusing " << shell << "FrontendAssetTable;\nusing " << shell << "PolicyHash;\n\n";
  cc << "constexpr char kBodies[] =\n    " << Literal(blob) << ";\n\n";

  auto emit_displacements = [&](const char* name, const PhfMap& map) {
    if (map.displacements.empty()) return;
    cc << "constexpr Displacement " << name << "[] = {\n";
    for (const auto& d : map.displacements) cc << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
    cc << "};\n\n";
  };
  auto span_of = [](const char* name, bool empty, const std::string& type) {
    return empty ? "std::span<const " + type + ">()" : "std::span<const " + type + ">(" + name + ")";
  };
  emit_displacements("kEntryDisplacements", *entry_map);
  if (!files.empty()) {
    cc << "constexpr AssetEntry kEntries[] = {\n";
    for (size_t slot : entry_map->slots) {
      cc << "    {" << View(files[slot].path) << ",\n     std::string_view(kBodies + " << body_of[slot].first << ", "
         << body_of[slot].second << ")},\n";
    }
    cc << "};\n\n";
  }
  if (!script_hashes.empty()) {
    cc << "constexpr PolicyHash kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) cc << "    {PolicyHash::Kind::kScript, " << Literal(h) << "},\n";
    cc << "};\n\n";
  }
  for (size_t d = 0; d < documents.size(); ++d) {
    if (documents[d].second.empty()) continue;
    cc << "constexpr PolicyHash kDocumentHashes" << d << "[] = {\n";
    for (const auto& h : documents[d].second) cc << "    {PolicyHash::Kind::kScript, " << Literal(h) << "},\n";
    cc << "};\n\n";
  }
  emit_displacements("kDocumentDisplacements", *document_map);
  if (!documents.empty()) {
    cc << "constexpr DocumentHashes kDocuments[] = {\n";
    for (size_t slot : document_map->slots) {
      std::string name = "kDocumentHashes" + std::to_string(slot);
      cc << "    {" << View(documents[slot].first) << ", "
         << span_of(name.c_str(), documents[slot].second.empty(), "PolicyHash") << "},\n";
    }
    cc << "};\n\n";
  }
  cc << "constinit const FrontendAssetTable kTable{\n"
     << "    " << hash_key << "ULL,\n"
     << "    {" << span_of("kEntryDisplacements", entry_map->displacements.empty(), "Displacement") << ", "
     << span_of("kEntries", files.empty(), "AssetEntry") << "},\n"
     << "    " << span_of("kScriptHashes", script_hashes.empty(), "PolicyHash") << ",\n"
     << "    {" << span_of("kDocumentDisplacements", document_map->displacements.empty(), "Displacement") << ", "
     << span_of("kDocuments", documents.empty(), "DocumentHashes") << "},\n"
     << "};\n\n"
     << "}  // namespace\n\n"
     << "const FrontendAssetTable& " << function << "() { return kTable; }\n\n"
     << "}  // namespace " << ns << "\n";

  std::ostringstream h;
  h << "// Generated by tools/asset_table_gen. Do not edit.\n#pragma once\n\n"
    << "#include \"shell/frontend_assets.h\"\n\n"
    << "namespace " << ns << " {\n\n"
    << "const ::brindlex::shell::FrontendAssetTable& " << function << "();\n\n"
    << "}  // namespace " << ns << "\n";

  WriteIfChanged(out_cc, cc.str());
  WriteIfChanged(out_h, h.str());
  return 0;
}
