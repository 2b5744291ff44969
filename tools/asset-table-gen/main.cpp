// tw2-asset-table-gen <front-end folder> <output .cpp> <namespace>
//
// Writes a C++ source that defines `<namespace>::asset_table()`, the
// front-end asset table: the top-level pages under their own names, every
// other file under "/assets/<name>-<tag>.<ext>" where the tag is taken from the
// file's content after its own references were rewritten, so a changed file
// (or a file whose dependency changed) gets a new key. References are written
// in the sources as "./<path>" inside quotes or url(...) and are replaced by
// the tagged key. Each entry is Brotli-compressed; scripts get the SHA-256
// hash of their bytes, and each page the hashes of its inline scripts.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Nothing when the file cannot be read whole: a packed empty file would
// pass for the real one.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  if (in.peek() != std::ifstream::traits_type::eof() && !(s << in.rdbuf())) return std::nullopt;
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::string sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string script_hash(const std::string& bytes) { return "'sha256-" + base64(sha256(bytes)) + "'"; }

// Eight characters of [A-Za-z0-9_-] from the content's digest.
std::string content_tag(const std::string& bytes) {
  std::string b = base64(sha256(bytes)).substr(0, 8);
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b;
}

bool is_text(const std::string& rel) {
  for (const char* ext : {".html", ".js", ".mjs", ".css", ".svg", ".json"})
    if (rel.ends_with(ext)) return true;
  return false;
}

bool is_script(const std::string& key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

// Replaces "./<rel>" where it stands as a whole reference: after a quote or
// "(" and before a quote or ")".
bool rewrite_refs(std::string& text, const std::map<std::string, std::string>& keys,
                  const std::set<std::string>& pending, bool* has_pending) {
  bool changed = false;
  for (const auto& rel : pending) {
    std::string ref = "./" + rel;
    for (std::size_t pos = text.find(ref); pos != std::string::npos; pos = text.find(ref, pos + 1)) {
      char before = pos > 0 ? text[pos - 1] : '\0';
      std::size_t end = pos + ref.size();
      char after = end < text.size() ? text[end] : '\0';
      bool opens = before == '"' || before == '\'' || before == '(';
      bool closes = after == '"' || after == '\'' || after == ')';
      if (!opens || !closes) continue;
      auto key = keys.find(rel);
      if (key == keys.end()) {
        *has_pending = true;
        continue;
      }
      text.replace(pos, ref.size(), key->second);
      changed = true;
    }
  }
  return changed;
}

std::vector<std::string> inline_script_hashes(const std::string& page) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = page.find("<script", pos)) != std::string::npos) {
    std::size_t open_end = page.find('>', pos);
    if (open_end == std::string::npos) break;
    std::string open = page.substr(pos, open_end - pos);
    std::size_t close = page.find("</script>", open_end);
    if (close == std::string::npos) break;
    if (open.find("src=") == std::string::npos) out.push_back(script_hash(page.substr(open_end + 1, close - open_end - 1)));
    pos = close;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tw2-asset-table-gen <front-end folder> <output .cpp> <namespace>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  const std::string ns = argv[3];

  std::map<std::string, std::string> pages;   // key -> content
  std::map<std::string, std::string> assets;  // relative path -> content
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    if (rel.starts_with('.') || rel.find("/.") != std::string::npos) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    auto content = read_file(it->path());
    if (!content) {
      std::cerr << "tw2-asset-table-gen: cannot read " << it->path() << "\n";
      return 1;
    }
    if (rel.find('/') == std::string::npos && rel.ends_with(".html"))
      pages["/" + rel] = std::move(*content);
    else
      assets[rel] = std::move(*content);
  }
  if (ec) {
    std::cerr << "tw2-asset-table-gen: cannot read " << root << ": " << ec.message() << "\n";
    return 1;
  }

  // Tag files in dependency order: a file is tagged once every file it
  // refers to has its key, so its tag covers its dependencies' tags.
  std::set<std::string> all;
  for (const auto& [rel, _] : assets) all.insert(rel);
  std::map<std::string, std::string> keys;  // relative path -> key
  std::set<std::string> names;
  std::set<std::string> untagged = all;
  while (!untagged.empty()) {
    bool progress = false;
    for (auto it = untagged.begin(); it != untagged.end();) {
      std::string& content = assets[*it];
      bool has_pending = false;
      if (is_text(*it)) {
        std::string probe = content;
        rewrite_refs(probe, keys, all, &has_pending);
        if (!has_pending) content = probe;
      }
      if (has_pending) {
        ++it;
        continue;
      }
      fs::path p(*it);
      std::string name = p.stem().string();
      std::string ext = p.extension().string();
      if (!names.insert(name + ext).second) {
        std::cerr << "tw2-asset-table-gen: two files named " << name << ext << "\n";
        return 1;
      }
      keys[*it] = "/assets/" + name + "-" + content_tag(content) + ext;
      it = untagged.erase(it);
      progress = true;
    }
    if (!progress) {
      std::cerr << "tw2-asset-table-gen: files refer to each other in a cycle\n";
      return 1;
    }
  }

  std::map<std::string, std::string> entries;  // key -> uncompressed content
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (auto& [key, content] : pages) {
    bool has_pending = false;
    rewrite_refs(content, keys, all, &has_pending);
    page_hashes[key] = inline_script_hashes(content);
    entries[key] = content;
  }
  for (const auto& [rel, content] : assets) entries[keys[rel]] = content;

  std::vector<std::string> hashes;
  for (const auto& [key, content] : entries)
    if (is_script(key)) hashes.push_back(script_hash(content));
  std::sort(hashes.begin(), hashes.end());

  std::ostringstream out;
  out << "// Generated by tw2-asset-table-gen from the front-end folder; do not edit.\n"
      << "#include \"tw2/asset_table/asset_table.hpp\"\n\n#include <cstdint>\n\nnamespace {\n";
  std::size_t index = 0;
  for (const auto& [key, content] : entries) {
    std::string packed = compress(content);
    if (packed.empty()) {
      std::cerr << "tw2-asset-table-gen: cannot compress " << key << "\n";
      return 1;
    }
    out << "alignas(16) constexpr std::uint8_t data_" << index++ << "[] = {";
    for (std::size_t i = 0; i < packed.size(); ++i) {
      if (i % 24 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ",";
    }
    out << "\n};\n";
  }
  out << "constexpr tw2::asset_table::AssetEntry entries[] = {\n";
  index = 0;
  for (const auto& [key, _] : entries) {
    out << "  {" << cpp_string(key) << ", data_" << index << "},\n";
    ++index;
  }
  out << "};\nconstexpr std::string_view script_hashes[] = {\n";
  for (const auto& h : hashes) out << "  " << cpp_string(h) << ",\n";
  if (hashes.empty()) out << "  \"\",\n";
  out << "};\n";
  index = 0;
  for (const auto& [page, list] : page_hashes) {
    out << "constexpr std::string_view page_" << index++ << "[] = {";
    for (const auto& h : list) out << cpp_string(h) << ", ";
    if (list.empty()) out << "\"\"";
    out << "};\n";
  }
  out << "constexpr tw2::asset_table::PageScriptHashes pages[] = {\n";
  index = 0;
  for (const auto& [page, list] : page_hashes) {
    out << "  {" << cpp_string(page) << ", std::span<const std::string_view>(page_" << index++ << ", "
        << list.size() << ")},\n";
  }
  out << "};\n}  // namespace\n\nnamespace " << ns << " {\n\n"
      << "const tw2::asset_table::FrontEndAssetTable& asset_table() {\n"
      << "  static const tw2::asset_table::FrontEndAssetTable table(\n"
      << "      entries, std::span<const std::string_view>(script_hashes, " << hashes.size() << "), pages);\n"
      << "  return table;\n}\n\n}  // namespace " << ns << "\n";

  // Rewrite only on change so dependants are not rebuilt needlessly.
  std::string text = out.str();
  if (fs::exists(output) && read_file(output) == std::optional<std::string>(text)) return 0;
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();  // the last bytes reach the disk only here; a failure then must fail the build
  if (!file) {
    std::cerr << "tw2-asset-table-gen: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
