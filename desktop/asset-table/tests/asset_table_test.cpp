/*
 * Checks the front-end asset table from two sides: the table built into the program, and small
 * tables assembled here from freshly compressed or deliberately damaged streams. The built-in one
 * is tested for its key order, page set, script hashes and references between files. Lookups,
 * request fallbacks and the content-security policy are then tested on top of those. Since the
 * content tags in keys change with the files, tests find a tagged key by its prefix. One test also
 * listens to the log to see which fallbacks were tried.
 */
#include "tw2/asset_table/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <mutex>
#include <regex>

#include "tw2/frontend_assets/frontend_assets.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::asset_table {
namespace {

const FrontEndAssetTable& table() { return tw2::frontend_assets::asset_table(); }

// `size` goes in as the buffer's capacity and comes back as the length written, so the final
// resize cuts the stream to its exact end. Leftover bytes would make the decompressor reject it.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

std::string sha256_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The 32-byte digest becomes 44 Base64 characters plus a terminating NUL, which the string
  // constructor below relies on.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Gives the first match in key order, or an empty string when no key has the prefix.
std::string key_of(std::string_view prefix) {
  for (const auto& e : table().list_assets())
    if (e.key.starts_with(prefix)) return std::string(e.key);
  return {};
}

TEST(AssetTable, KeysFollowTheSchemeAndAreSorted) {
  const std::regex tagged(R"(/assets/[A-Za-z0-9._-]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+)");
  std::set<std::string_view> pages;
  std::string_view previous;
  for (const auto& e : table().list_assets()) {
    // Strictly less, so a duplicate key fails as well as a misplaced one; lookup_asset's binary
    // search depends on this order.
    EXPECT_LT(previous, e.key);
    previous = e.key;
    if (!e.key.starts_with("/assets/")) {
      pages.insert(e.key);
      continue;
    }
    EXPECT_TRUE(std::regex_match(std::string(e.key), tagged)) << e.key;
  }
  EXPECT_EQ(pages, (std::set<std::string_view>{"/index.html", "/notice-popup.html", "/overlay.html"}));
}

TEST(AssetTable, EveryScriptHashIsTheSha256OfItsUncompressedBytes) {
  std::vector<std::string> expected;
  for (const auto& e : table().list_assets()) {
    auto body = table().lookup_asset(e.key);
    ASSERT_TRUE(body) << e.key;
    if (e.key.ends_with(".js") || e.key.ends_with(".mjs")) expected.push_back(sha256_hash(*body));
  }
  ASSERT_FALSE(expected.empty());
  // The hashes were gathered in key order, while the table stores them sorted by their own text.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> stored(table().script_hashes().begin(), table().script_hashes().end());
  EXPECT_EQ(stored, expected);
  // 8 characters for the opening quote and "sha256-", 44 of Base64 and the closing quote make 53.
  for (const auto& h : stored) EXPECT_EQ(h.size(), 53u);
}

TEST(AssetTable, PagesReferToTaggedKeysThatExist) {
  // A reference ends at a quote or a closing parenthesis, so the capture is the bare key.
  const std::regex ref(R"((/assets/[^"')]+))");
  for (std::string page : {"/index.html", "/notice-popup.html", "/overlay.html"}) {
    auto body = table().lookup_asset(page);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->find("./"), std::string::npos) << page << " keeps an untagged reference";
    int refs = 0;
    for (std::sregex_iterator it(body->begin(), body->end(), ref), end; it != end; ++it, ++refs)
      EXPECT_TRUE(table().lookup_asset((*it)[1].str())) << (*it)[1].str();
    EXPECT_GE(refs, 2) << page;
  }
  // Scripts import each other under tagged keys as well.
  auto main = table().lookup_asset(key_of("/assets/main-"));
  ASSERT_TRUE(main);
  EXPECT_NE(main->find(key_of("/assets/ipc-")), std::string::npos);
}

TEST(AssetTable, LookupIsByExactKey) {
  EXPECT_TRUE(table().lookup_asset("/index.html"));
  EXPECT_FALSE(table().lookup_asset("index.html"));
  EXPECT_FALSE(table().lookup_asset("/INDEX.HTML"));
  EXPECT_FALSE(table().lookup_asset("/index.html "));
}

TEST(AssetTable, RequestResolutionAndFallbacks) {
  const std::string main_script = key_of("/assets/main-");
  ASSERT_FALSE(main_script.empty());
  struct Case {
    std::string path;
    std::string key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/settings", "/index.html"},
      {"/projects/42/history", "/index.html"},
      {"/overlay.html?monitor=1&purpose=picture", "/overlay.html"},
      {"/overlay", "/overlay.html"},
      {"/notice-popup.html", "/notice-popup.html"},
      {main_script, main_script},
      {"/assets/main-AAAAAAAA.js", "/index.html"},  // a file of another build
  };
  // "/projects/42/history" misses as itself, with ".html" and with "/index.html" appended, then
  // gets the main page; "/overlay" already hits on its second candidate.
  for (const auto& c : cases) {
    auto resolved = resolve_request(table(), c.path);
    ASSERT_TRUE(resolved) << c.path;
    EXPECT_EQ(resolved->key, c.key) << c.path;
    EXPECT_EQ(resolved->body, *table().lookup_asset(c.key));
  }
  EXPECT_EQ(resolve_request(table(), "/")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(resolve_request(table(), main_script)->content_type, "text/javascript; charset=utf-8");
}

// The debug records of the "app" target, as (path, next) pairs.
class FallbackLog : public logging::Collector {
 public:
  void collect(const logging::Event& event) override {
    if (event.level != logging::Level::Debug || event.target != "app") return;
    std::string path, next;
    for (const auto& f : event.fields) {
      // A field that holds no string is passed over, leaving its half of the pair empty.
      if (const auto* text = std::get_if<std::string>(&f.value)) {
        if (f.name == "path") path = *text;
        if (f.name == "next") next = *text;
      }
    }
    std::lock_guard lock(mutex_);
    steps_.emplace_back(path, next);
  }
  // Returns a copy, so the caller can compare it after the lock is released.
  std::vector<std::pair<std::string, std::string>> steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> steps_;
};

TEST(AssetTable, EachFallbackIsLoggedWithTheMissingPathAndTheNextCandidate) {
  auto log = std::make_shared<FallbackLog>();
  ASSERT_TRUE(logging::install_collector(log));
  auto settings = resolve_request(table(), "/settings");
  auto overlay = resolve_request(table(), "/overlay.html");
  // Uninstalled before the next assertion, which leaves the test at once on failure and would
  // otherwise keep the collector installed for later tests.
  logging::uninstall_collector(log.get());
  ASSERT_TRUE(settings && overlay);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/settings", "/settings.html"},
      {"/settings.html", "/settings/index.html"},
      {"/settings/index.html", "/index.html"},
  };
  // "/settings" misses three times before "/index.html" answers, giving three pairs;
  // "/overlay.html" hits first time and adds none.
  EXPECT_EQ(log->steps(), expected) << "a key found at once logs nothing";
}

TEST(AssetTable, DamagedEntriesCountAsMissing) {
  auto good = brotli("<html>main</html>");
  auto other = brotli("body{}");
  // The decoder still asks for input when the bytes run out; the empty entry below ends the same
  // way.
  auto truncated = std::vector<std::uint8_t>(other.begin(), other.end() - 2);
  auto trailing = good;
  // Here the stream itself decodes, but one byte is left over, so the whole entry is refused.
  trailing.push_back(0x42);
  std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13};
  // The entries only view the vectors above, which must outlive the table, and they are listed in
  // key order for the binary search.
  const AssetEntry entries[] = {
      {"/assets/bad-AAAAAAAA.css", garbage},   {"/assets/cut-AAAAAAAA.css", truncated},
      {"/assets/long-AAAAAAAA.css", trailing}, {"/assets/none-AAAAAAAA.css", {}},
      {"/index.html", good},
  };
  FrontEndAssetTable t(entries, {}, {});
  EXPECT_EQ(t.lookup_asset("/index.html"), "<html>main</html>");
  for (const auto& e : entries) {
    if (e.key == "/index.html") continue;
    EXPECT_FALSE(t.lookup_asset(e.key)) << e.key;
    // The request falls back to the main page, as for a missing file.
    EXPECT_EQ(resolve_request(t, e.key)->key, "/index.html") << e.key;
  }
}

TEST(AssetTable, LargeEntriesDecompressWhole) {
  std::string big;
  // With over 300,000 bytes and a 4096-byte output buffer, the decoder must be called at least 74
  // times, so lost or repeated slices would show.
  for (int i = 0; big.size() < 300'000; ++i) big += "let v" + std::to_string(i) + " = " + std::to_string(i * 7919) + ";\n";
  auto packed = brotli(big);
  const AssetEntry entries[] = {{"/assets/big-AAAAAAAA.js", packed}};
  FrontEndAssetTable t(entries, {}, {});
  EXPECT_EQ(t.lookup_asset("/assets/big-AAAAAAAA.js"), big);
}

TEST(AssetTable, PolicyAllowsOnlyOwnScriptsAndThePageInlineScripts) {
  auto page = table().lookup_asset("/index.html");
  ASSERT_TRUE(page);
  auto open = page->find("<script>");
  auto close = page->find("</script>", open);
  ASSERT_NE(open, std::string::npos);
  // "<script>" is 8 characters long; the hash covers exactly what lies between the tags,
  // whitespace included.
  std::string inline_hash = sha256_hash(page->substr(open + 8, close - open - 8));
  auto hashes = table().script_hashes_for_page("/index.html");
  ASSERT_EQ(hashes.size(), table().script_hashes().size() + 1);
  // The page's own hashes must come first, because content_security_policy drops the shared ones
  // by cutting the list's tail.
  EXPECT_EQ(hashes.front(), inline_hash);

  std::string policy = content_security_policy(table(), "/index.html");
  // The semicolon right after the inline hash shows that no shared script hash follows it.
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' " + inline_hash + ";")) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  // An unknown page is no error: it simply gets the shared hashes alone.
  EXPECT_EQ(table().script_hashes_for_page("/no-page.html").size(), table().script_hashes().size());
}

}  // namespace
}  // namespace tw2::asset_table
