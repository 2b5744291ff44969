#include "tw2/asset_table/asset_table.hpp"

#include <brotli/decode.h>

#include "tw2/logging/event.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace tw2::asset_table {

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(compressed.size());
  // Slices of at most 4096 bytes in and out keep the decoder's working set
  // small however large the file is.
  constexpr std::size_t kSlice = 4096;
  std::array<std::uint8_t, kSlice> buffer;
  std::size_t offset = 0;
  for (;;) {
    std::size_t slice = std::min(kSlice, compressed.size() - offset);
    std::size_t available_in = slice;
    const std::uint8_t* next_in = compressed.data() + offset;
    BrotliDecoderResult result;
    do {
      std::size_t available_out = buffer.size();
      std::uint8_t* next_out = buffer.data();
      result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += slice - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not what was stored.
      if (offset != compressed.size() || available_in != 0) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input: a truncated stream when nothing is left.
    if (offset >= compressed.size()) return std::nullopt;
  }
}

std::optional<std::string> FrontEndAssetTable::lookup_asset(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return std::nullopt;
  return brotli_decompress(it->data);
}

std::vector<std::string_view> FrontEndAssetTable::script_hashes_for_page(std::string_view page) const {
  std::vector<std::string_view> out;
  for (const auto& p : page_hashes_)
    if (p.page == page) out.assign(p.hashes.begin(), p.hashes.end());
  out.insert(out.end(), script_hashes_.begin(), script_hashes_.end());
  return out;
}

std::string_view content_type_for(std::string_view key) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                   {".hdr", "image/vnd.radiance"},
      {".png", "image/png"},                  {".json", "application/json"},
  };
  for (const auto& k : kinds)
    if (key.ends_with(k.extension)) return k.type;
  return "application/octet-stream";
}

std::optional<ResolvedAsset> resolve_request(const FrontEndAssetTable& table, std::string_view path) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string base = path.empty() ? std::string("index.html") : std::string(path);
  const std::string candidates[] = {"/" + base, "/" + base + ".html", "/" + base + "/index.html", "/index.html"};
  const std::size_t count = std::size(candidates);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& key = candidates[i];
    if (auto body = table.lookup_asset(key))
      return ResolvedAsset{key, std::string(content_type_for(key)), std::move(*body)};
    // Which route fell through to which file is what a page that comes up
    // wrong needs explained.
    if (i + 1 < count)
      logging::log(logging::Level::Debug, "app", "asset not found, trying the next candidate",
                   {{"path", key}, {"next", candidates[i + 1]}});
  }
  return std::nullopt;
}

std::string content_security_policy(const FrontEndAssetTable& table, std::string_view page) {
  std::string policy = "default-src 'self'; script-src 'self'";
  // The table's own scripts are covered by 'self'; only the page's inline
  // scripts need their hashes, and they come first in the page's list.
  std::vector<std::string_view> hashes = table.script_hashes_for_page(page);
  hashes.resize(hashes.size() - table.script_hashes().size());
  for (auto h : hashes) {
    policy += ' ';
    policy += h;
  }
  // Previews read their files as "tw2-file:" addresses: pictures, played
  // media and the 3D viewer's model.
  policy += "; style-src 'self'; img-src 'self' data: tw2-file:; media-src 'self' tw2-file:; font-src 'self';"
            " connect-src 'self' tw2-file:;"
            " object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";
  return policy;
}

}  // namespace tw2::asset_table
