/*
 * Turns JSON command arguments into reads and writes of one repository's store file. Each command
 * reads its target arguments, resolves the repository and locates the store; the refresh also
 * loads the working-copy status and builds a reply from both, while the other three share one
 * template that is handed the store call to make. Required arguments that are missing or mistyped
 * are refused before the repository is resolved. Store calls that touch the file run under the
 * mutex obtained for its path. Inside, paths are relative to the repository, and the prefix is put
 * back only while the reply is written.
 */
#include "tw2/commands/merge_store/merge_store_commands.hpp"

#include <mutex>

#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/git_service/working_copy_status.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/merge_store/merge_store.hpp"
#include "tw2/operations/helpers.hpp"
#include "tw2/vcs/repo_paths.hpp"

namespace tw2::commands::merge_store {
namespace {

namespace store = tw2::merge_store;
using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;
using operations::RepoHandle;

// Errors made here are bare JSON strings, not objects.
std::unexpected<json> fail(std::string text) { return std::unexpected(json(std::move(text))); }


// The arguments every command starts with; the repository id "" is the root.
struct Target {
  RepoHandle repo;
  // Used to take the prefix off incoming paths and to put it back on outgoing ones.
  std::string repo_id;
};

struct TargetArgs {
  std::string project_id;
  std::optional<std::string> repo_id;
};

std::expected<TargetArgs, json> read_target(const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto repo = dispatch::read_opt_string(a, "repo");
  if (!repo) return std::unexpected(repo.error());
  std::optional<std::string> repo_id = *repo;
  // An empty id is passed on as no id, so both ways of naming the root take the same route through
  // the resolver.
  if (repo_id && repo_id->empty()) repo_id.reset();
  return TargetArgs{*id, std::move(repo_id)};
}

std::expected<Target, json> resolve(const vcs::VcsCommandEnv& env, const TargetArgs& args) {
  auto handle = vcs::resolve_project_repo(env, args.project_id, args.repo_id);
  if (!handle) return vcs::reply_plain_error(handle.error());
  // The resolved id, not the argument as written ("libs\\mid" names libs/mid).
  std::string repo_id = handle->repo_id;
  // The handle is moved from here, so its id has to be copied out beforehand.
  return Target{std::move(*handle), std::move(repo_id)};
}

// --- the seed -----------------------------------------------------------------

std::expected<store::ResolvedBlobs, std::string> blobs_dto(const json& v) {
  // Two shapes are read: an array in the order base, ours, theirs, or an object with named
  // members. What is left out stays unset, so ["x"] gives a base id only.
  store::ResolvedBlobs b;
  // Pointers to the three fields let both shapes be filled by index. The order must match `names`
  // below, or ids would land on the wrong side.
  std::optional<std::string>* slots[] = {&b.base_oid, &b.ours_oid, &b.theirs_oid};
  auto one = [](const json& x, std::optional<std::string>& out) -> bool {
    // Null is a valid value that leaves the id unset; false is returned only for a value that is
    // neither null nor a string.
    if (x.is_null()) return true;
    if (!x.is_string()) return false;
    out = x.get<std::string>();
    return true;
  };
  if (v.is_array()) {
    // This bound also protects the slot index: a fourth element would reach past the end of
    // `slots`.
    if (v.size() > 3) return std::unexpected(std::string("invalid length ") + std::to_string(v.size()) + ", expected at most 3 ids");
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!one(v[i], *slots[i])) return std::unexpected(std::string("invalid type: expected a string or null"));
    return b;
  }
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  const char* names[] = {"baseOid", "oursOid", "theirsOid"};
  // A missing member is skipped and a member with another name is not looked at, so {} gives three
  // unset ids.
  for (int i = 0; i < 3; ++i)
    if (auto it = v.find(names[i]); it != v.end() && !one(*it, *slots[i]))
      return std::unexpected(std::string("invalid type for ") + names[i] + ": expected a string or null");
  return b;
}

// Unlike the blob ids, both revisions are required here: an array must have exactly two strings,
// and an object must have both members, neither of them null.
std::expected<store::ConflictSideRevs, std::string> side_revs_dto(const json& v) {
  auto text = [](const json& x) { return x.is_string(); };
  if (v.is_array()) {
    if (v.size() != 2 || !text(v[0]) || !text(v[1]))
      return std::unexpected(std::string("sideRevs: expected two strings"));
    return store::ConflictSideRevs{v[0].get<std::string>(), v[1].get<std::string>()};
  }
  if (!v.is_object()) return std::unexpected(std::string("sideRevs: expected an object"));
  auto o = v.find("oursRev"), t = v.find("theirsRev");
  if (o == v.end()) return std::unexpected(std::string("missing field `oursRev`"));
  if (t == v.end()) return std::unexpected(std::string("missing field `theirsRev`"));
  if (!text(*o) || !text(*t)) return std::unexpected(std::string("sideRevs: expected strings"));
  return store::ConflictSideRevs{o->get<std::string>(), t->get<std::string>()};
}

// The pointer leads into `op` itself, so the caller can rewrite the paths in place; it holds only
// while `op` keeps its current alternative. Null means that no operation is in progress and there
// is no list at all.
std::vector<std::string>* conflict_paths_of(store::InProgressOp& op) {
  return std::visit(
      [](auto& v) -> std::vector<std::string>* {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, git::in_progress_ops::None>)
          return nullptr;
        else
          return &v.conflict_paths;
      },
      op);
}

// The front end's copy of the store, with its paths made repository-relative.
std::expected<store::StoreFile, std::string> seed_to_fallback(const json& seed, const std::string& repo_id) {
  // These point into `seed` and own nothing. A null pointer marks a part that was not given,
  // whichever shape the seed has.
  const json *in_progress = nullptr, *conflict_set = nullptr, *side_revs = nullptr;
  if (seed.is_array()) {
    // Side revisions are the optional third element, so a two-element array reads like an object
    // without `sideRevs`.
    if (seed.size() < 2 || seed.size() > 3)
      return std::unexpected("invalid length " + std::to_string(seed.size()) + ", expected 2 or 3 elements");
    in_progress = &seed[0];
    conflict_set = &seed[1];
    if (seed.size() == 3) side_revs = &seed[2];
  } else if (seed.is_object()) {
    if (auto it = seed.find("inProgress"); it != seed.end()) in_progress = &*it;
    if (auto it = seed.find("conflictSet"); it != seed.end()) conflict_set = &*it;
    if (auto it = seed.find("sideRevs"); it != seed.end()) side_revs = &*it;
    if (!in_progress) return std::unexpected(std::string("missing field `inProgress`"));
    if (!conflict_set) return std::unexpected(std::string("missing field `conflictSet`"));
  } else {
    return std::unexpected(std::string("invalid type: expected a merge store entry"));
  }
  // The whole record is read before any path is checked: a malformed seed is
  // named by its fault, not by a path that also lies outside.
  auto op = store::parse_in_progress_op(in_progress->dump());
  if (!op) return std::unexpected(op.error());
  if (!conflict_set->is_object()) return std::unexpected(std::string("conflictSet: expected an object"));
  // Keys are held here as they were written, because none may be checked against the repository
  // until the side revisions have been read too.
  std::vector<std::pair<std::string, store::ResolvedBlobs>> entries;
  for (const auto& [key, value] : conflict_set->items()) {
    auto blobs = blobs_dto(value);
    if (!blobs) return std::unexpected(blobs.error());
    entries.emplace_back(key, std::move(*blobs));
  }
  std::optional<store::ConflictSideRevs> revs;
  // An explicit null counts as absent; another value of the wrong shape spoils the whole seed.
  if (side_revs && !side_revs->is_null()) {
    auto read = side_revs_dto(*side_revs);
    if (!read) return std::unexpected(read.error());
    revs = std::move(*read);
  }
  store::StoreFile out;
  out.in_progress = std::move(*op);
  // With the id "libs/mid", "libs/mid/a.txt" becomes "a.txt". One path that cannot be made
  // relative fails the whole conversion, so a half-converted store is never returned.
  if (auto* paths = conflict_paths_of(out.in_progress))
    for (auto& p : *paths) {
      auto inside = operations::repo_relative_path(repo_id, p);
      if (!inside) return std::unexpected(inside.error());
      p = std::move(*inside);
    }
  for (auto& [key, blobs] : entries) {
    auto inside = operations::repo_relative_path(repo_id, key);
    if (!inside) return std::unexpected(inside.error());
    // If two keys come down to the same relative path, the later one replaces the earlier.
    out.conflict_set[*inside] = std::move(blobs);
  }
  out.side_revs = std::move(revs);
  return out;
}

// --- the refresh reply ---------------------------------------------------------

// A JSON string; bytes that are not UTF-8 become U+FFFD rather than failing.
std::string text_json(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// What the reply shows for one conflicted path beside its blob ids. Unset texts and a false flag
// are left out of the reply.
struct Display {
  std::optional<std::string> thumbnail_key, object_class, display_name;
  bool is_submodule = false;
};

nlohmann::ordered_json refresh_reply(const vcs::VcsCommandEnv& env, const std::optional<store::StoreFile>& stored,
                                     const git_service::ProjectWorkingCopyStatus& status, const RepoHandle& repo,
                                     const std::string& repo_id) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  // Without a stored record the state is an explicit null, but the caller still learns whether a
  // sync is needed.
  if (!stored) {
    reply["state"] = nullptr;
    reply["needsSync"] = status.needs_sync;
    return reply;
  }
  // Keyed by the repository-relative path, as the stored conflict set is. A path that neither
  // source knows gets no entry, and is then written with its blob ids only.
  std::map<std::string, Display> display;
  auto from_tree = [&](const git_service::ArenaTree* tree) {
    // The status comes first, and the tree is asked only for a path that the status has no
    // metadata for. Both are read in one pass, so the tree's data is copied out while it may still
    // be read.
    for (const auto& [key, _] : stored->conflict_set) {
      if (auto it = status.conflict_metadata.find(key); it != status.conflict_metadata.end()) {
        display[key] = {it->second.thumbnail_key, it->second.object_class, it->second.display_name,
                        it->second.is_submodule};
      } else if (tree) {
        if (const auto* node = git_service::arena_tree_lookup_path(*tree, key))
          display[key] = {node->thumbnail_key, node->object_class, node->display_name,
                          node->kind == git::TreeNodeKind::Submodule};
      }
    }
  };
  // The file tree under its read lock, released after the last entry; it
  // names the paths the status no longer lists (resolved ones).
  bool used_tree = false;
  if (repo.git)
    used_tree = repo.git->state().tree.with_value([&](const git_service::ArenaTree& tree) { from_tree(&tree); });
  else if (repo.is_vossel() && env.vossel)
    used_tree = env.vossel->with_file_tree(repo, [&](const git_service::ArenaTree& tree) { from_tree(&tree); });
  // The pass still has to run when no tree was available, since the same loop copies the metadata
  // from the status.
  if (!used_tree) from_tree(nullptr);

  // Members in the record's order, written member by member.
  std::string set = "{";
  bool first = true;
  for (const auto& [key, blobs] : stored->conflict_set) {
    if (!first) set += ',';
    first = false;
    // With the id "libs/mid", the stored key "a.txt" goes out as "libs/mid/a.txt".
    set += text_json(tw2::vcs::join_with_slash(repo_id, key));
    set += ":{";
    bool first_member = true;
    // Writes nothing for an unset value, so the comma depends on whether a member was written
    // before, not on its position. If only the theirs id "t" is set, the result is
    // {"theirsOid":"t"}, with no leading comma.
    auto member = [&](const char* name, const std::optional<std::string>& v) {
      if (!v) return;
      if (!first_member) set += ',';
      first_member = false;
      set += text_json(name) + ":" + text_json(*v);
    };
    member("baseOid", blobs.base_oid);
    member("oursOid", blobs.ours_oid);
    member("theirsOid", blobs.theirs_oid);
    // The look-up uses the stored key, not the prefixed name written above.
    if (auto it = display.find(key); it != display.end()) {
      member("thumbnail_key", it->second.thumbnail_key);
      member("object_class", it->second.object_class);
      member("display_name", it->second.display_name);
      // Written by hand because `member` would quote the value, and true has to be a JSON boolean.
      // As the last member it need not update `first_member`.
      if (it->second.is_submodule) {
        if (!first_member) set += ',';
        set += "\"is_submodule\":true";
      }
    }
    set += '}';
  }
  set += '}';
  // Project-relative names sort by bytes like the repository-relative keys
  // when one prefix is put in front of all, so the order holds.
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["inProgress"] = commands::in_progress_op_json(stored->in_progress);
  // Parsing into the ordered type keeps the members as they were written. Keys and values went
  // through text_json, so quotes and odd bytes in a path cannot break the text.
  state["conflictSet"] = nlohmann::ordered_json::parse(set);
  // Without side revisions the member is left out altogether, not set to null.
  if (stored->side_revs)
    state["sideRevs"] = nlohmann::ordered_json{{"oursRev", stored->side_revs->ours_rev},
                                               {"theirsRev", stored->side_revs->theirs_rev}};
  reply["state"] = std::move(state);
  reply["needsSync"] = status.needs_sync;
  return reply;
}

CommandResult refresh(const vcs::VcsCommandEnv& env, const CommandArgs& a) {
  auto args = read_target(a);
  if (!args) return std::unexpected(args.error());
  // The seed is only picked up here. It can be converted only once the repository's resolved id is
  // known.
  std::optional<json> seed = dispatch::read_opt_json(a, "seed");
  auto target = resolve(env, *args);
  if (!target) return std::unexpected(target.error());
  git_service::ProjectWorkingCopyStatus status;
  if (target->repo.is_vossel()) {
    // Checked before `env.vossel` is dereferenced on the next step.
    auto side = vcs::require_vossel(env);
    if (!side) return fail(side.error());
    auto loaded = env.vossel->working_copy_status(target->repo);
    if (!loaded) return fail(loaded.error().display());
    status = std::move(*loaded);
  } else {
    auto loaded = git_service::git_working_copy_status(*target->repo.git);
    if (!loaded) return fail(loaded.error());
    status = std::move(*loaded);
  }
  std::optional<store::StoreFile> fallback;
  // A seed that cannot be converted does not fail the command: the reason is logged as a warning
  // and the refresh goes on with no fallback.
  if (seed) {
    auto converted = seed_to_fallback(*seed, target->repo_id);
    if (converted)
      fallback = std::move(*converted);
    else
      logging::log(logging::Level::Warn, "tw2_desktop::commands::merge_store",
                   "merge store seed ignored: " + converted.error(), {{"error", converted.error()}});
  }
  auto path = locate_repo_merge_store(env, target->repo);
  if (!path) return fail(path.error());
  // Declared outside the locked block so that the reply can be built from this copy after the
  // mutex is released.
  std::optional<store::StoreFile> refreshed;
  {
    // The handle is declared before the guard, so the guard is destroyed first and unlocks a mutex
    // that is still held alive. The status was loaded earlier, which keeps that work out of the
    // lock.
    auto mutex = store::merge_store_mutex(*path);
    std::lock_guard lock(*mutex);
    refreshed = store::refresh_merge_store(*path, {status.in_progress, status.conflict_side_revs}, fallback);
  }
  return refresh_reply(env, refreshed, status, target->repo, target->repo_id);
}

// The arguments after "projectId" and "repo": "path" for the record commands,
// then "blobs" for the resolved one.
struct ChangeArgs {
  // Unset for the clear command, which makes `change` skip the path conversion.
  std::optional<std::string> path;
  store::ResolvedBlobs blobs;
};

// How far `read_change` goes through the arguments; each step includes the one before it.
enum class Reads { Nothing, Path, PathAndBlobs };

// Stops as soon as the command's own arguments are read, so a clear is not refused over a path it
// does not use, nor an unresolved record over its blobs.
std::expected<ChangeArgs, json> read_change(const CommandArgs& a, Reads reads) {
  ChangeArgs out;
  if (reads == Reads::Nothing) return out;
  auto path = dispatch::read_string(a, "path");
  if (!path) return std::unexpected(path.error());
  out.path = std::move(*path);
  if (reads == Reads::Path) return out;
  const json* raw = a.get("blobs");
  // The text can name one command because only merge_store_record_resolved asks for PathAndBlobs.
  if (!raw) return std::unexpected(json("command merge_store_record_resolved missing required key blobs"));
  // These ids go through the store's own parser, not through blobs_dto, and a fault here refuses
  // the command, whereas a faulty seed is merely ignored.
  auto blobs = store::parse_resolved_blobs(raw->dump());
  if (!blobs) return std::unexpected(dispatch::arg_error(a, "blobs", blobs.error()));
  out.blobs = std::move(*blobs);
  return out;
}

// The common course of the three writing commands. `op` makes the one store call that differs and
// is run with the mutex held, so it must not try to take the same mutex again.
template <class Op>
CommandResult change(const vcs::VcsCommandEnv& env, const CommandArgs& a, Reads reads, Op op) {
  auto args = read_target(a);
  if (!args) return std::unexpected(args.error());
  auto changed = read_change(a, reads);
  if (!changed) return std::unexpected(changed.error());
  auto target = resolve(env, *args);
  if (!target) return std::unexpected(target.error());
  // Stays empty when the command has no path; the clear operation takes the parameter but ignores
  // it.
  std::string inside;
  if (changed->path) {
    auto rel = operations::repo_relative_path(target->repo_id, *changed->path);
    if (!rel) return fail(rel.error());
    inside = std::move(*rel);
  }
  auto located = locate_repo_merge_store(env, target->repo);
  if (!located) return fail(located.error());
  // The result is kept outside the block so that an error is turned into text after the lock is
  // gone.
  std::expected<void, store::IoError> done;
  {
    auto mutex = store::merge_store_mutex(*located);
    std::lock_guard lock(*mutex);
    done = op(*located, inside, changed->blobs);
  }
  if (!done) return fail(done.error().display());
  // Success carries no data: the reply is a JSON null.
  return nullptr;
}

}  // namespace

// Each handler holds its own copy of the shared pointer, so the environment lives at least as long
// as the installed handlers that refer to it.
void install_merge_store_commands(dispatch::Dispatcher& d, std::shared_ptr<vcs::VcsCommandEnv> env) {
  d.set_body("merge_store_refresh", [env](const CommandArgs& a) { return refresh(*env, a); });
  d.set_body("merge_store_record_resolved", [env](const CommandArgs& a) {
    return change(*env, a, Reads::PathAndBlobs,
                  [](const std::filesystem::path& p, const std::string& path, const store::ResolvedBlobs& blobs) {
                    return store::record_resolved_path(p, path, blobs);
                  });
  });
  // The blobs parameter goes unused, but `change` calls each operation with the same three
  // arguments. Reads::Path means that no blobs are asked for.
  d.set_body("merge_store_record_unresolved", [env](const CommandArgs& a) {
    return change(*env, a, Reads::Path, [](const std::filesystem::path& p, const std::string& path,
                                           const store::ResolvedBlobs&) {
      return store::record_unresolved_path(p, path);
    });
  });
  // Needs nothing beyond the target arguments, so both the path and the blobs that reach the
  // operation are empty.
  d.set_body("merge_store_clear", [env](const CommandArgs& a) {
    return change(*env, a, Reads::Nothing,
                  [](const std::filesystem::path& p, const std::string&, const store::ResolvedBlobs&) {
                    return store::clear_merge_store(p);
                  });
  });
}

}  // namespace tw2::commands::merge_store
