/*
 * Turns the stderr text of a failed git run into one typed error kind. classify_git_stderr makes
 * two copies of the text: a lowered one for fixed phrase tests and a redacted one that fills the
 * fields of the result. It then walks a chain of tests in which the first match returns, so the
 * order of the tests is part of the behaviour. The regular expressions live in one shared Patterns
 * object, and the small helpers pull paths, sizes and remote messages out of the text. Text that
 * fits no test comes back as Unknown with the redacted text.
 */
#include <re2/re2.h>

#include "hosts.hpp"
#include "regex_classes.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/remote_url.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/scrub.hpp"

namespace tw2::git {
namespace {

namespace k = git_error_kinds;

// The set macro holds bare class contents without brackets, so it can also be joined into larger
// classes such as "[:" plus the set plus "]" below. Adding brackets to the set itself would break
// those patterns.
#define SP "[" TW2_RX_SPACE_SET "]"
#define NSP "[^" TW2_RX_SPACE_SET "]"

// The sixteen patterns, compiled on first use (thread-safe static init) and
// shared read-only afterwards. Leftmost-first semantics, '.' stops at LF.
struct Patterns {
  RE2 repo_not_found{R"(repository '([^']+)' not found)"};
  RE2 resolve_host{"Could not resolve host[:" TW2_RX_SPACE_SET "]+(" NSP "+)"};
  RE2 lock_path{R"('([^']+\.lock)')"};
  RE2 not_fully_merged{R"((?i)branch '([^']+)' is not fully merged)"};
  RE2 conflict{R"((?i)conflict)"};
  RE2 dubious{R"(dubious ownership.*'([^']+)')"};
  // Tried only after classify_git_stderr has seen "protected branch" in the lowered text, so a
  // failed match here loses the name but not the kind.
  RE2 protected_branch{R"((?:protected branch|push to protected).*?(?:'([^']+)')?)"};
  RE2 pre_receive{"pre-receive hook declined[:" TW2_RX_SPACE_SET "]*(.*)"};
  RE2 size_file{"(?i)File" SP "+(" NSP "+)" SP "+is" SP "+[" TW2_RX_DIGIT ".]+" SP "*[MGK]B"};
  // Only a limit given in MB is captured. A limit in another unit leaves the group unset, and the
  // caller then reports 0.
  RE2 size_limit{"(?i)(?:limit of|less than)" SP "+([" TW2_RX_DIGIT ".]+)" SP "*MB"};
  // The first group takes everything without a space between "server error " and
  // "/info/lfs/objects/", the second the 64-digit object hash. With (?i) the hash may come in
  // capitals, so the caller lowers it.
  RE2 azure_503{"(?i)server error (" NSP "*)/info/lfs/objects/([0-9a-f]{64}) from http 503"};
  RE2 file_in_use{R"((?:unable to unlink|unable to index file|failed to remove)[^']*'([^']+)')"};
  RE2 submodule_fetch{R"(Fetched in submodule path '([^']+)'.*did not contain ([0-9a-f]+))"};
  // Two word orders, each with its own group: the quoted name before the phrase is group 1, the
  // one after it group 2. At most one of them is set in a match, so a reader has to try both.
  RE2 worktree{R"('([^']+)'.*already used by worktree|already used by worktree.*'([^']+)')"};
  RE2 internal_error{"(?i)internal server error[:" TW2_RX_SPACE_SET "]*(.*)"};
  RE2 tab_path{"\t(.+)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Group `g` (1-based) of the first match of `re` in `text`, when it took part.
std::optional<std::string> group(const RE2& re, std::string_view text, int g) {
  // Slot 0 holds the whole match, so group g needs g + 1 slots.
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(g) + 1);
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), g + 1)) return std::nullopt;
  const re2::StringPiece& piece = groups[static_cast<std::size_t>(g)];
  // A null data pointer marks a group that took no part in the match, such as the unused side of
  // an alternation. A group that matched nothing at all is different: it comes back as an empty
  // string, not as nullopt.
  if (piece.data() == nullptr) return std::nullopt;
  return std::string(piece.data(), piece.size());
}

// The non-blank texts of the "remote: " lines (the remote side's own
// messages), trimmed and joined by spaces.
std::string remote_lines(std::string_view text) {
  // "remote: no WIP", "remote:" and "remote: see wiki" on three lines give "no WIP see wiki". The
  // prefix is tested without its trailing space, so that the bare "remote:" line is recognised and
  // then dropped as empty.
  std::string out;
  for (auto line : split(text, '\n')) {
    line = trim(line);
    if (!line.starts_with("remote:")) continue;
    const std::string_view said = trim(line.substr(7));
    if (said.empty()) continue;
    if (!out.empty()) out += ' ';
    out += said;
  }
  return out;
}

// The needles are compared as they stand. Callers pass lowered text as `l`, so a needle with a
// capital letter would never match.
bool has_any(std::string_view l, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (contains(l, n)) return true;
  return false;
}

// Counts a megabyte as 1,000,000 bytes: "100.00" gives 100000000. A number that does not parse
// gives 0, the same value the caller uses when no limit was found.
std::uint64_t megabytes_to_bytes(std::string_view number) {
  const auto value = parse_decimal(number);
  return value ? saturating_u64(*value * 1000000.0) : 0;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Finds paths by the tab in front of them, as git prints its file lists. "\tsrc/a.txt\r\n" yields
// "src/a.txt". FindAndConsume moves `input` past each match, which is what ends the loop;
// duplicates are kept in the order of the text.
std::vector<std::string> tab_indented_paths(std::string_view stderr_text) {
  std::vector<std::string> out;
  re2::StringPiece input(stderr_text.data(), stderr_text.size());
  std::string path;
  while (RE2::FindAndConsume(&input, patterns().tab_path, &path)) {
    // Git's CRLF output and stray blanks are not part of the path; a line of
    // blanks names none.
    const std::string_view trimmed = trim(path);
    if (trimmed.empty()) continue;
    // `trimmed` points into `path`, which the next round overwrites, so the text is copied here.
    out.emplace_back(trimmed);
  }
  return out;
}

// Reads the path between the marker and the " (<hex>):" that follows it. Lines without both parts
// add nothing, so the result may be empty even when an LFS object is missing.
std::vector<std::string> lfs_download_error_paths(std::string_view stderr_text) {
  static constexpr std::string_view kMarker = "error downloading object: ";
  std::vector<std::string> out;
  for (auto line : lines(stderr_text)) {
    // Lowering ASCII letters keeps every byte in its place, so the offset found in the lowered
    // copy is also right in the original line, which keeps the path's own case.
    const auto at = ascii_lower(line).find(kMarker);
    if (at == std::string::npos) continue;
    const std::string_view rest = line.substr(at + kMarker.size());
    std::size_t search = 0;
    while (true) {
      const auto open = rest.find(" (", search);
      if (open == std::string_view::npos) break;
      std::size_t i = open + 2;
      while (i < rest.size() && is_hex(rest[i])) ++i;
      // A path may itself contain " (". In "hero (1).psd (ab12cd3): ..." the first bracket holds a
      // hex digit but is followed by ").", so the search moves on; the second ends in "):" and
      // gives "hero (1).psd".
      if (i > open + 2 && rest.substr(i, 2) == "):") {
        std::string_view path = trim(rest.substr(0, open));
        if (!path.empty()) out.emplace_back(path);
        break;
      }
      search = open + 1;
    }
  }
  return out;
}

// Guesses from the text after the last dot, ignoring case: "Scene.MB" gives "mb" and so Maya. An
// extension that is not in the table, or an empty path, gives nullopt.
std::optional<std::string> likely_app_for_path(std::string_view path) {
  const std::string lowered = lower_for_matching(path);
  const auto dot = lowered.rfind('.');
  const std::string ext = dot == std::string::npos ? lowered : lowered.substr(dot + 1);
  struct Row {
    std::string_view ext;
    std::string_view app;
  };
  // Extensions are compared whole and lowered, so new rows must be in lower case, and variants
  // such as "blend1" need a row of their own.
  static constexpr Row kRows[] = {
      {"ma", "Maya"},         {"mb", "Maya"},
      {"ai", "Illustrator"},  {"psd", "Photoshop"},
      {"psb", "Photoshop"},   {"c4d", "Cinema 4D"},
      {"max", "3ds Max"},     {"hip", "Houdini"},
      {"hiplc", "Houdini"},   {"ztl", "ZBrush"},
      {"zpr", "ZBrush"},      {"spp", "Substance Painter"},
      {"sbsar", "Substance Painter"}, {"umap", "Unreal Engine"},
      {"uasset", "Unreal Engine"},    {"xlsx", "Microsoft Office"},
      {"docx", "Microsoft Office"},   {"pptx", "Microsoft Office"},
      {"blend", "Blender"},   {"blend1", "Blender"},
  };
  for (const auto& r : kRows)
    if (ext == r.ext) return std::string(r.app);
  return std::nullopt;
}

GitErrorKind classify_git_stderr(std::string_view raw) {
  // Fields taken from the text (URLs, hosts, server messages) reach the user:
  // they are read from the redacted text. The phrase tests read git's own
  // text, since a redaction swallows the words after "Basic" or "Bearer"
  // ("Basic authentication failed").
  const std::string redacted = logging::scrub_text(raw);
  const std::string_view s = redacted;
  const Patterns& rx = patterns();
  const std::string l = lower_for_matching(raw);
  auto L = [&](std::initializer_list<std::string_view> n) { return has_any(l, n); };

  // Stays ahead of the "could not read from remote repository" test: ssh reports a refused key
  // first and git adds that sentence after it, so the later test would turn a key problem into
  // RemoteGone.
  if (L({"publickey", "public key authentication failed"})) return k::SshKeyFailed{};
  if (L({"could not read password", "authentication failed", "invalid credentials", "could not read username",
         "terminal prompts disabled", "user interactivity has been disabled"}))
    return k::InvalidCredentials{};
  if (contains(raw, "organization has enabled or enforced SAML SSO")) return k::SamlSsoRequired{};
  if (auto url = group(rx.repo_not_found, s, 1)) return k::RepositoryNotFound{*url};
  if (L({"you are not permitted", "access forbidden"})) return k::AccessForbidden{};
  if (L({"connection refused", "could not connect to server", "failed to connect to"})) return k::ConnectionRefused{};
  if (L({"connection reset"})) return k::ConnectionReset{contains(l, hosts::kAzureWebNoCom)};
  if (auto host = group(rx.resolve_host, s, 1)) return k::HostNotFound{*host};
  if (L({"timed out"})) return k::Timeout{};
  if (L({"index file corrupt", "unknown index entry format"})) return k::IndexCorrupted{};
  // The middle condition needs all three phrases and so covers lock files other than the three
  // named ones. The path is the first quoted name ending in ".lock"; messages that only say the
  // index could not be written quote none and get the default.
  if (L({".git/index.lock", ".git/head.lock", ".git/info/sparse-checkout.lock"}) ||
      (L({"unable to create"}) && L({".lock"}) && L({"file exists"})) ||
      L({"could not write index", "unable to write index"}))
    return k::IndexLocked{group(rx.lock_path, s, 1).value_or(".git/index.lock")};
  if (L({"is not fully merged"})) return k::BranchNotFullyMerged{group(rx.not_fully_merged, s, 1).value_or("")};
  // The flag tells whether the text also mentions a conflict. The partial commit test further down
  // sets it to true without looking.
  if (contains(raw, "MERGE_HEAD exists")) return k::MergeInProgress{RE2::PartialMatch(s, rx.conflict)};
  if (L({"rebase in progress"})) return k::RebaseInProgress{};
  if (L({"cannot do a partial commit during a merge"})) return k::MergeInProgress{true};
  if (L({"head does not point to a branch", "you are not currently on a branch"})) return k::DetachedHead{};
  if (L({"no upstream configured for branch", "has no upstream branch", "no configured push destination"}))
    return k::NoUpstream{};
  if (L({"does not appear to be a git repository", "could not read from remote repository"})) return k::RemoteGone{};
  if (L({"aborting commit due to empty commit message"})) return k::EmptyCommitMessage{};
  if (L({"dubious ownership"})) return k::DubiousOwnership{group(rx.dubious, s, 1).value_or("")};
  if (L({"your local changes would be overwritten"})) return k::LocalChangesWouldBeOverwritten{tab_indented_paths(s)};
  if (L({"would be overwritten by merge", "would be overwritten by checkout"}))
    return k::FilesWouldBeOverwritten{tab_indented_paths(s)};
  if (L({"you have staged changes"})) return k::StagedChangesConflict{};
  if (L({"unmerged"})) return k::UnmergedPaths{tab_indented_paths(s)};
  if (L({"non-fast-forward", "updates were rejected", "fetch first"})) return k::NonFastForward{};
  if (L({"protected branch"})) return k::ProtectedBranch{group(rx.protected_branch, s, 1), std::nullopt};
  if (L({"locked"}) && !L({"index.lock"}) && !L({"lfs"})) return k::ProtectedBranch{};
  // The pattern is case-sensitive while the phrase test is not, so the group may be unset here.
  // That leaves the message empty and leads to the remote lines as well.
  if (L({"pre-receive hook declined"})) {
    auto m = group(rx.pre_receive, s, 1);
    std::string message = m ? std::string(trim(*m)) : std::string();
    // git's own form, "! [remote rejected] <ref> -> <ref> (pre-receive hook
    // declined)", leaves only the closing parenthesis: the reason is what
    // the hook printed, which git relays as "remote: " lines.
    if (message.empty() || message.starts_with(')')) {
      message = remote_lines(s);
      if (message.empty()) message = "pre-receive hook declined";
    }
    return k::PreReceiveHookDeclined{std::move(message)};
  }
  if (L({"size must be less than", "this exceeds", "large files detected"})) {
    auto limit = group(rx.size_limit, s, 1);
    // "File big.psd is 120.00 MB; this exceeds the limit of 100.00 MB" gives "big.psd" and
    // 100000000. Either part may be missing without changing the kind.
    return k::FileSizeExceeded{group(rx.size_file, s, 1), limit ? megabytes_to_bytes(*limit) : 0};
  }
  if (L({"push declined due to email privacy"})) return k::EmailPrivacyRestriction{};
  if (L({"exceeded its lfs budget", "over its data quota"})) return k::LfsQuotaExceeded{};
  // Must come before the LfsMissing test, whose "lfs" and "not found" both occur in this text too.
  if (L({"info/lfs/objects/batch"}) && L({"repository or object not found"})) return k::LfsDisabled{};
  if (L({"lfs"}) && L({"not found", "object does not exist"})) return k::LfsMissing{lfs_download_error_paths(s)};
  {
    std::string host, hash;
    if (RE2::PartialMatch(s, rx.azure_503, &host, &hash)) {
      const HostingService service = hosting_service_of(ascii_lower(host));
      return k::LfsUploadFailed{std::nullopt, ascii_lower(hash),
                                service == HostingService::AzureDevOps ||
                                    service == HostingService::AzureDevOpsLegacy};
    }
  }
  if (L({"lfs"}) && L({"503"}) && L({"missing"})) return k::LfsUploadFailed{std::nullopt, std::nullopt, true};
  if (L({"git lfs upload failed"})) return k::LfsUploadFailed{std::nullopt, std::nullopt, false};
  if (L({"git lfs is disabled"})) return k::LfsDisabled{};
  if (L({"unable to push locked files"})) return k::LfsFileLocked{};
  if (L({"unable to unlink", "unable to index file", "failed to remove"})) {
    std::string path = group(rx.file_in_use, s, 1).value_or("");
    // An empty path, when no quoted name was found, simply yields no app.
    auto app = likely_app_for_path(path);
    return k::FileInUse{std::filesystem::path(path), std::move(app)};
  }
  if (L({"no space left", "not enough space", "out of disk space"})) return k::DiskFull{};
  if (L({"out of memory", "paging file"})) return k::OutOfMemory{};
  if (L({"nested git repositories"})) return k::NestedRepositories{};
  if (contains(raw, "Fetched in submodule") && L({"did not contain"})) {
    std::string sub, commit;
    // Both names are set or both are empty. '.' does not cross a line end, so the path and the
    // commit have to stand on one line.
    if (!RE2::PartialMatch(s, rx.submodule_fetch, &sub, &commit)) sub.clear(), commit.clear();
    return k::SubmoduleFetchFailed{sub, commit};
  }
  if (L({"already used by worktree"})) {
    auto branch = group(rx.worktree, s, 1);
    if (!branch) branch = group(rx.worktree, s, 2);
    return k::WorktreeBranchInUse{branch.value_or("")};
  }
  if (L({"could not restore untracked files from stash"})) return k::StashUntrackedConflict{};
  if (L({"stash"}) && L({"conflict"})) return k::StashConflict{};
  if (L({"gpg failed to sign", "secret key not available"})) return k::SigningFailed{};
  if (L({"internal server error", "http 500"})) {
    // "Internal Server Error: db down" gives "db down". A text that only says "http 500" has no
    // such phrase, so the whole redacted text becomes the message.
    auto m = group(rx.internal_error, s, 1);
    return k::InternalServerError{m ? std::string(trim(*m)) : std::string(s)};
  }
  return k::Unknown{std::string(s)};
}

}  // namespace tw2::git
