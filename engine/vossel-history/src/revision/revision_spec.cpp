/*
 * Turns text such as "main@7~2" into a revision hash and, where one was needed, the branch it was
 * looked up on. The text is cut at the first "~" into target and offset, then the target at the
 * first "@" into branch and revision; a target that is a whole signature skips the branch step.
 * The revision part is parsed before any branch is loaded, so malformed text fails without a
 * repository read. A zero hash stands for "no such revision" until one check turns it into an
 * error, and only then are parents followed for the offset.
 */
#include "vossel/history/revision_spec.hpp"

#include <charconv>
#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/error_set/debug_form.hpp"
#include "vossel/history/revision_by_number.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/state/headers.hpp"
#include "vossel/state/state.hpp"

namespace vossel::history {

namespace {

using state::StateErrorSet;
using state::StateResult;

// Two hex digits per byte, so 64 digits spell 32 bytes. Text of this length is also barred from
// being read as a decimal number.
constexpr std::size_t kSignatureDigits = 64;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// Only text is folded, so upper must already be in upper case: "Head" matches "HEAD", but nothing
// containing a letter would match a lower-case pattern. Bytes outside a to z are compared as they
// are.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// The error keeps its own copy of the specifier, so the view may die afterwards. The default loc
// is evaluated at the call, so the trace points at the caller unless a caller passes on a location
// of its own.
StateErrorSet revision_not_found(std::string_view specifier,
                                 std::source_location loc = std::source_location::current()) {
  return StateErrorSet::make(error_set::RevisionNotFound{std::string(specifier)}, loc);
}

// An unsigned 64-bit decimal number: digits only, at least one. The error is
// the reason, as the log lines show it.
std::expected<std::uint64_t, std::string> parse_decimal(std::string_view digits) {
  if (digits.empty()) return std::unexpected("cannot parse integer from empty string");
  // Signs are refused here, so "-1" and "+1" both fail as bad digits; parse_offset strips its one
  // permitted "+" before calling. Leading zeros pass, and "007" gives 7.
  for (char c : digits)
    if (!is_decimal_digit(c)) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Reached by digits beyond 64 bits: 18446744073709551615 still fits, 18446744073709551616 does
  // not.
  if (ec == std::errc::result_out_of_range) return std::unexpected("number too large to fit in target type");
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::unexpected("invalid digit found in string");
  return value;
}

// The offset text after "~": empty means 1, one leading "+" is allowed. A
// lone sign is a bad digit, not an empty number.
std::expected<std::uint64_t, std::string> parse_offset(std::string_view text) {
  // "main@7~" therefore means the same as "main@7~1". A specifier without any "~" never gets here
  // and has no offset at all.
  if (text.empty()) return 1;
  if (text.front() == '+') {
    // Just one sign is removed: "+3" gives 3, while "++3" leaves "+3", which parse_decimal
    // rejects.
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected("invalid digit found in string");
  }
  return parse_decimal(text);
}

std::string offset_debug(const std::optional<std::uint64_t>& offset) {
  return offset ? "Some(" + std::to_string(*offset) + ")" : "None";
}

// The named branch's lookup, carried into the revision error set. A missing
// branch is a missing revision of the whole specifier, with a trace of its own.
StateResult<ResolvedBranch> map_branch_lookup_result(branch::BranchResult<branch::BranchHeadAndMetadata> loaded,
                                                     std::string_view specifier,
                                                     std::source_location loc = std::source_location::current()) {
  // This is the one place that fills in more than the branch id; a preset or anchored branch
  // leaves the remaining fields at their defaults.
  if (loaded) return ResolvedBranch{loaded->id, loaded->latest, true};
  // Tested before any context is added, so the caller sees the same kind of error for an unknown
  // branch as for an unknown revision, naming the whole specifier.
  if (loaded.error().is<error_set::BranchNotFound>()) return std::unexpected(revision_not_found(specifier, loc));
  error_set::BranchError error = std::move(loaded).error().context("Invalid branch specifier", loc);
  // An internal error is carried over with just the context above; other kinds also get the
  // "resolving branch for revision" context from the converter.
  if (error.is<error_set::Internal>()) return std::unexpected(StateErrorSet(std::move(error)));
  return std::unexpected(convert_branch_error_for_revision(std::move(error)));
}

asio::awaitable<StateResult<ResolvedBranch>> load_named_branch(const RepositoryHandle& repository,
                                                               std::string_view name, std::string_view specifier) {
  co_return map_branch_lookup_result(co_await branch::load_branch_head_and_metadata(repository, name), specifier);
}

// The current anchor of the handle's own working copy, as the repository
// keeps it (its records, else the legacy anchor file).
asio::awaitable<StateResult<CurrentAnchor>> load_handle_current_anchor(const RepositoryHandle& repository) {
  // Both parts are needed below: the store to read from, and the working copy for its instance and
  // folder. The caller wraps this error in the same anchor context as a failed read.
  if (!repository.working_copy || !repository.mutable_store)
    co_return std::unexpected(state::internal_error("the repository has no working copy here"));
  auto loaded = co_await repository::poll_load_current_anchor(*repository.mutable_store, repository.id,
                                                              repository.working_copy->instance,
                                                              repository.working_copy->engine_folder);
  if (!loaded) co_return std::unexpected(StateErrorSet(std::move(loaded).error()));
  co_return CurrentAnchor{loaded->anchor, loaded->branch};
}

}  // namespace

// Takes the error by value and moves it into the state error set, adding a context that tells a
// reader the branch lookup was part of resolving a revision.
StateErrorSet convert_branch_error_for_revision(error_set::BranchError error) {
  return StateErrorSet(std::move(error)).context("resolving branch for revision");
}

// Accepts both letter cases. Callers use it as the gate before decode_revision_signature, and it
// decides whether a specifier needs a branch at all.
bool is_full_signature_text(std::string_view text) {
  if (text.size() != kSignatureDigits) return false;
  for (char c : text)
    if (!is_hex_digit(c)) return false;
  return true;
}

// The text is the piece to decode and goes to the log, while specifier is what the returned error
// names, so the user sees what was typed.
StateResult<Hash32> decode_revision_signature(std::string_view text, std::string_view specifier) {
  Hash32 out{};
  if (!branch::decode_hex_digits(text, out)) {
    VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget,
               "Malformed revision signature " + std::string(text) + ": expected " + std::to_string(kSignatureDigits) +
                   " hexadecimal digits");
    return std::unexpected(revision_not_found(specifier));
  }
  return out;
}

// The order of the checks decides ambiguous text: keywords, then decimal numbers, then whole
// signatures, then shorter hex. So "1234" is a number although it is also hex, "12ab" is refused
// as a partial signature, and "main" is a malformed revision, because a branch name needs its "@".
StateResult<RevisionSpecifier> parse_revision_specifier(std::string_view revision, std::string_view specifier) {
  using Kind = RevisionSpecifier::Kind;
  // Excluding 64 characters lets a signature made up of decimal digits alone reach the signature
  // check instead of failing as an oversized number. Excluding empty text matters because the
  // digit loop below would leave decimal true for it.
  const bool keyword_possible = !revision.empty() && revision.size() != kSignatureDigits;
  if (equals_ignoring_ascii_case(revision, "LATEST")) return RevisionSpecifier{Kind::Latest};
  if (keyword_possible) {
    if (equals_ignoring_ascii_case(revision, "HEAD")) return RevisionSpecifier{Kind::Latest};
    bool decimal = true;
    for (char c : revision) decimal = decimal && is_decimal_digit(c);
    if (decimal) {
      auto number = parse_decimal(revision);
      if (!number) {
        VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget,
                   "Invalid revision number " + std::string(revision) + ": " + number.error());
        return std::unexpected(revision_not_found(specifier));
      }
      return RevisionSpecifier{Kind::Number, *number};
    }
  }
  if (is_full_signature_text(revision)) {
    auto signature = decode_revision_signature(revision, specifier);
    if (!signature) return std::unexpected(std::move(signature).error());
    return RevisionSpecifier{Kind::Signature, 0, *signature};
  }
  // Starts false for empty text, so "main@" ends as a malformed specifier and not as a partial
  // signature.
  bool hex = !revision.empty();
  for (char c : revision) hex = hex && is_hex_digit(c);
  if (hex) {
    VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget,
               "Partial revision hash signature " + std::string(revision) + " is not supported");
    // A different error from not-found on purpose of meaning: the text is well formed but its form
    // is not accepted, and the message lists the forms that are.
    return std::unexpected(StateErrorSet::make(error_set::NotSupported{
        "partial revision hash signature " + std::string(revision) + " - give the whole " +
        std::to_string(kSignatureDigits) + " character signature, a revision number, or <branch>@<revision number>"}));
  }
  VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget, "Malformed revision specifier " + std::string(revision));
  return std::unexpected(revision_not_found(specifier));
}

// The specifier is taken by value so that the coroutine frame owns the characters; whole,
// signature and the other views point into it across every suspension. The repository is held by
// reference and must outlive the awaitable.
asio::awaitable<StateResult<ResolvedRevision>> resolve_revision_specifier(std::string specifier,
                                                                          const RepositoryHandle& repository,
                                                                          RevisionLookupSource source,
                                                                          std::optional<BranchId> preset,
                                                                          CurrentAnchorLoader current_anchor) {
  const std::string_view whole = specifier;
  std::string_view signature = whole;
  std::optional<std::uint64_t> offset;
  // The first "~" splits the text, so "main@7~1~2" has the offset text "1~2" and fails on a bad
  // digit.
  if (const auto tilde = whole.find('~'); tilde != std::string_view::npos) {
    signature = whole.substr(0, tilde);
    const std::string_view offset_text = whole.substr(tilde + 1);
    auto parsed = parse_offset(offset_text);
    if (!parsed) {
      VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget,
                 "Malformed revision offset " + error_set::quote_debug_text(offset_text) + ": " + parsed.error());
      co_return std::unexpected(revision_not_found(whole));
    }
    offset = *parsed;
  }
  VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget,
             "Resolving signature " + std::string(signature) + ", offset " + offset_debug(offset));

  ResolvedRevision out;
  // A bare signature names its revision without help, so no branch or anchor is read and
  // out.branch stays at its default.
  if (is_full_signature_text(signature)) {
    auto direct = decode_revision_signature(signature, whole);
    if (!direct) co_return std::unexpected(std::move(direct).error());
    out.revision = *direct;
    VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget,
               "Resolved direct hash signature: " + find::revision_hex(out.revision));
  } else {
    std::string_view branch_text;
    std::string_view revision_text = signature;
    if (const auto at = signature.find('@'); at != std::string_view::npos) {
      branch_text = signature.substr(0, at);
      revision_text = signature.substr(at + 1);
    }
    // Parsed before the branch is resolved, so bad revision text is reported even when the branch
    // is unknown too.
    auto part = parse_revision_specifier(revision_text, whole);
    if (!part) co_return std::unexpected(std::move(part).error());
    VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget,
               "Resolving branch " + std::string(branch_text) + " signature " + std::string(revision_text));

    ResolvedBranch branch;
    // A branch named in the text wins over the preset, and the preset over the current anchor. An
    // empty name, as in "@7" or plain "7", falls through to the latter two.
    if (!branch_text.empty()) {
      auto named = co_await load_named_branch(repository, branch_text, whole);
      if (!named) co_return std::unexpected(std::move(named).error());
      branch = *named;
    } else if (preset) {
      branch.id = *preset;
    } else {
      constexpr std::string_view kAnchor = "Failed deserializing anchor";
      // Holds an error only until one of the two loaders below replaces it.
      StateResult<CurrentAnchor> anchor = std::unexpected(state::internal_error("no anchor read"));
      if (current_anchor) {
        auto loading = current_anchor();
        anchor = co_await std::move(loading);
      } else {
        auto loading = load_handle_current_anchor(repository);
        anchor = co_await std::move(loading);
      }
      if (!anchor) co_return std::unexpected(std::move(anchor).error().context(kAnchor));
      branch.id = anchor->branch;
    }
    out.branch = branch;

    const LookupSides sides = sides_of(source);
    switch (part->kind) {
      case RevisionSpecifier::Kind::Latest: {
        auto latest = co_await resolve_branch_latest_revision(repository, branch.id, sides);
        if (!latest) co_return std::unexpected(std::move(latest).error());
        out.revision = *latest;
        break;
      }
      case RevisionSpecifier::Kind::Number: {
        emit_revision_lookup(repository.id, branch.id, RevisionLookupKind::ByNumber, part->number, Hash32{}, sides);
        auto numbered = co_await find_revision_by_number(repository, branch.id, part->number, sides);
        if (!numbered) co_return std::unexpected(std::move(numbered).error());
        // A number with no revision becomes the zero hash and is reported by the shared check
        // after the switch.
        out.revision = numbered->value_or(Hash32{});
        break;
      }
      case RevisionSpecifier::Kind::Signature:
        // Nothing is searched for here: the signature is taken as given, and the event is still
        // emitted with the branch and sides.
        emit_revision_lookup(repository.id, branch.id, RevisionLookupKind::ByHash, 0, part->signature, sides);
        out.revision = part->signature;
        break;
    }
    if (!state::is_zero_hash(out.revision))
      VOSSEL_LOG(
          base::kLogInfo, kRevisionLogTarget,
          "Resolved to branch " + branch::branch_hex(branch.id) + " revision " + find::revision_hex(out.revision));
  }
  if (state::is_zero_hash(out.revision)) co_return std::unexpected(revision_not_found(whole));

  // Each step opens one state header and moves to its base. With a line numbered 1 to 3, "3~2"
  // ends at 1 and "3~3" fails because 1 has no base. The branch in out is not changed by the walk.
  for (std::uint64_t remaining = offset.value_or(0); remaining > 0; --remaining) {
    auto opened = co_await state::open_state_header(*repository.access, out.revision);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    const Hash32 parent = (*opened)->header().base_state;
    if (state::is_zero_hash(parent)) co_return std::unexpected(revision_not_found(whole));
    out.revision = parent;
  }
  co_return out;
}

// Passes no preset, so a specifier without a branch name depends on the current anchor.
asio::awaitable<StateResult<ResolvedRevision>> resolve_revision_specifier_call(std::string specifier,
                                                                               const RepositoryHandle& repository,
                                                                               RevisionLookupSource source,
                                                                               CurrentAnchorLoader current_anchor) {
  co_return co_await resolve_revision_specifier(std::move(specifier), repository, source, std::nullopt,
                                                std::move(current_anchor));
}

}  // namespace vossel::history
