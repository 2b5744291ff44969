#pragma once
// The front end's files, carried Brotli-compressed inside the program.
//
// The table is constant data produced at build time (tools/asset-table-gen):
// entries sorted by key in byte order, each one complete Brotli stream; the
// SHA-256 hashes of every script ("'sha256-<base64>'", over the uncompressed
// bytes), sorted; and per page the hashes of that page's inline scripts.
// Keys are "/" plus the path: the pages at the top ("/index.html", ...), every
// other file as "/assets/<name>-<tag>.<ext>" with an eight-character content
// tag. Immutable: any number of threads may read it at once without a lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw2::asset_table {

struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> data;  // one complete Brotli stream
};

// The hashes of one page's own inline scripts, for its content-security policy.
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

class FrontEndAssetTable {
 public:
  // `entries` must be sorted by key (byte order) and outlive the table.
  FrontEndAssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes,
                     std::span<const PageScriptHashes> page_hashes)
      : entries_(entries), script_hashes_(script_hashes), page_hashes_(page_hashes) {}

  // The uncompressed bytes of the entry whose key equals `key` byte for byte.
  // A missing key and a stream the decoder rejects both give nothing.
  // Nothing is cached: each call decompresses again.
  std::optional<std::string> lookup_asset(std::string_view key) const;

  // Every entry with its compressed bytes, in stored order.
  std::span<const AssetEntry> list_assets() const { return entries_; }

  // The page's own inline-script hashes followed by every script hash.
  std::vector<std::string_view> script_hashes_for_page(std::string_view page) const;

  std::span<const std::string_view> script_hashes() const { return script_hashes_; }

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> script_hashes_;
  std::span<const PageScriptHashes> page_hashes_;
};

// Decompresses one complete Brotli stream; nothing when the stream is damaged
// or truncated.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

// What the shell answers for a request of its own scheme.
struct ResolvedAsset {
  std::string key;           // the entry that answered, e.g. "/index.html"
  std::string content_type;  // from the key's extension
  std::string body;          // uncompressed
};

// Resolves the path of a request address (the query already removed or not:
// anything from the first '?' or '#' is ignored). One leading "/" is removed,
// an empty path means "index.html"; then the path, the path + ".html", the
// path + "/index.html" and finally "index.html" are tried in turn, so routes
// of the single-page application that are not files get the main page.
// Nothing only when the table has no main page either.
std::optional<ResolvedAsset> resolve_request(const FrontEndAssetTable& table, std::string_view path);

// The content type for a key by its extension; "application/octet-stream"
// for an unknown one.
std::string_view content_type_for(std::string_view key);

// The content-security policy every page is served with: nothing but the
// program's own origin, scripts only from the table and the page's own inline
// scripts by hash.
std::string content_security_policy(const FrontEndAssetTable& table, std::string_view page);

}  // namespace tw2::asset_table
