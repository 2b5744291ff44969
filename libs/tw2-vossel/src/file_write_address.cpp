/*
 * Writes stored content to an output file, either straight from a full content address or from a
 * revision, a path and a content id. The second way is a lookup in front of the first: it resolves
 * the revision, dumps the path there, finds the entry whose hash matches, and takes that node's
 * full address from the same events. Hashes are compared in lower case and without what follows
 * the first dash. Failures of the earlier steps are handed on unchanged, and nothing is written
 * before an address has been found.
 */
#include "tw2/vossel/file_write_address.hpp"

#include <algorithm>
#include <cctype>

#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_file_head.hpp"
#include "tw2/vossel/read_history_walks.hpp"
#include "tw2/vossel/shared.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/repository.hpp"

namespace tw2::vossel {

namespace vc = ::vossel::client;

namespace {

// Gives the part before the first '-' in lower case, so "AB12-7F" and "ab12" both become "ab12".
// Without a dash, find returns npos and substr keeps the whole text.
std::string lower_hash_of(std::string_view address) {
  std::string hash(address.substr(0, address.find('-')));
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char may hold.
  std::transform(hash.begin(), hash.end(), hash.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return hash;
}

}  // namespace

std::expected<void, vcs::VcsError> backend_file_write_address(const std::filesystem::path& repository_root,
                                                              const std::string& identity, const std::string& address,
                                                              const std::filesystem::path& output,
                                                              const LogScope& log_scope) {
  // Both checks come before the engine call, so a malformed address or a bare hash leaves the
  // output untouched.
  if (!parse_content_address(address))
    return std::unexpected(vcs::VcsError::internal("not a content address: " + address));
  // The engine would refuse it with a text that does not tell why.
  if (address.find('-') == std::string::npos)
    return std::unexpected(vcs::VcsError::internal(
        "a content hash alone names no stored content (its full address is needed): " + address));
  vc::VosselGlobals globals =
      build_interface_string_args(repository_root, identity, call_must_run_local_only(repository_root));
  vc::file::VosselFileWriteArgs args;
  args.address = address;
  args.output = output.string();
  auto events = run_backend_engine_call("file-write-address", log_scope, EngineCallEffect::Writes,
                                        [&globals, &args](vc::VosselEventCallback cb) {
                                          return vc::file::write(globals, args, std::move(cb));
                                        });
  if (!events) return std::unexpected(std::move(events.error()));
  return {};
}

std::expected<void, vcs::VcsError> backend_file_write_version(const BackendReadContext& context,
                                                              std::string_view revision, std::string_view file_path,
                                                              const std::string& content_id,
                                                              const std::filesystem::path& output) {
  // The dump below works on the resolved revision; the caller's text is kept only for the final
  // error message.
  auto resolved = backend_local_head(context, revision);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  auto events = dump_path_at_revision(context, read_globals(context), *resolved, file_path);
  if (!events) return std::unexpected(std::move(events).error());
  // The entry's address is the hash alone; the node's own event text holds
  // the full address the engine reads back.
  const std::string wanted = lower_hash_of(content_id);
  for (const DumpEntry& entry : dump_entries_from_events(*events)) {
    const std::string* hash = entry.address();
    // An entry without an address can't match and is passed over, not treated as an error.
    if (hash == nullptr || lower_hash_of(*hash) != wanted) continue;
    // The node's address comes from the same event list as the entry. It is compared again, so a
    // node with no address, or with one of another hash, moves the search on to the next entry.
    auto address = address_for_node(*events, entry.node);
    if (!address || lower_hash_of(*address) != wanted) continue;
    // The first match decides: if this write fails, its error is returned and later entries with
    // the same hash are not tried.
    return backend_file_write_address(context.repository_path, context.identity, *address, output, context.log_scope);
  }
  return std::unexpected(vcs::VcsError::internal("no content " + content_id + " at " + std::string(file_path) + " in " +
                                                 std::string(revision)));
}

}  // namespace tw2::vossel
