/*
 * Checks minisign signatures with libsodium. Keys and signatures arrive as base64 of a whole text
 * file, so both are decoded, split into lines, and their inner base64 lines decoded again into
 * fixed binary layouts. Verification goes from cheap to costly: file shape, key id, the signature
 * of the data, and last the global signature that covers the trusted comment. Errors are returned
 * as text.
 */
#include "tw2/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace tw2::updater {

namespace {

// sodium_init returns 0 the first time, 1 when already done and -1 on failure. The static runs it
// once, even with several threads, and keeps the result, so a failure lasts for the life of the
// process.
bool init_sodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The lines of a text, without their line breaks.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
  // line break adds no empty line, while blank lines in between are kept.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (!init_sodium()) return std::unexpected(std::string("libsodium could not start"));
  // Four characters carry three bytes; the extra 3 makes up for the integer division rounding
  // down.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Spaces and line breaks are skipped. Because `end` is passed, libsodium reports success even
  // when it stops at a foreign character, so the comparison with the end of the text is what
  // rejects trailing rubbish.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected(std::string("invalid base64"));
  out.resize(len);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  init_sodium();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating null: 3 bytes need 4 characters plus 1, and the resize
  // drops that one.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return std::unexpected("public key: " + file.error());
  auto l = lines(*file);
  if (l.size() < 2 || !l[0].starts_with("untrusted comment:")) return std::unexpected(std::string("public key: not a minisign key file"));
  auto raw = base64_decode(l[1]);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::unexpected(std::string("public key: damaged key line"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<void, std::string> verify_minisign(const PublicKey& key, std::string_view base64_signature,
                                                 std::string_view data) {
  if (!init_sodium()) return std::unexpected(std::string("libsodium could not start"));
  auto file = base64_decode(base64_signature);
  if (!file) return std::unexpected("signature: " + file.error());
  auto l = lines(*file);
  if (l.size() < 4 || !l[0].starts_with("untrusted comment:") || !l[2].starts_with("trusted comment: "))
    return std::unexpected(std::string("signature: not a minisign signature file"));
  auto sig = base64_decode(l[1]);
  // Here 74 is 2 of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return std::unexpected(std::string("signature: damaged signature line"));
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected("signature: unknown algorithm " + algorithm);
  // Comparing ids first gives a signature by another key its own message instead of a plain
  // mismatch.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return std::unexpected(std::string("signature: made with another key"));
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  bool ok;
  if (algorithm == "ED") {
    // The longest digest is 64 bytes, which is BLAKE2b-512; the null key makes it an unkeyed hash.
    // For "ED" the signature covers this digest, not the data.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    ok = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data()) == 0;
  } else {
    ok = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.key.data()) == 0;
  }
  if (!ok) return std::unexpected(std::string("signature: does not match the data"));
  auto global = base64_decode(l[3]);
  if (!global || global->size() != 64) return std::unexpected(std::string("signature: damaged global signature"));
  // The global signature covers the 64 signature bytes followed by the comment text. "trusted
  // comment: " is 17 characters long, and the prefix check above keeps substr in range.
  std::string signed_part = sig->substr(10, 64) + std::string(l[2].substr(17));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("signature: the trusted comment was altered"));
  return {};
}

}  // namespace tw2::updater
