/*
 * Chooses which revision of each layer goes with a main repository revision. For each layer the
 * newest revision on the branch is found first, from the local head and the remote. Starting
 * there, the layer's history is searched batch by batch for a revision whose metadata value equals
 * that of the main revision or, in nearest mode, of one of its predecessors. A match on another
 * main revision is carried over to the layers that follow, which must agree with it. Nothing is
 * written here: the result lists the layers and their target revisions.
 */
#include "vossel/layer/layer_revisions.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/error_kind.hpp"
#include "vossel/find/branch_head.hpp"
#include "vossel/find/state_history.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/store_handles/metadata_values.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::layer {
namespace {

std::string rev_hex(const Hash32& h) { return error_set::to_lower_hex(h.data(), h.size()); }

// A revision in a search list. `value` stays empty until the revision is first compared and is
// then kept, so that later rounds do not read its metadata again.
struct Candidate {
  Hash32 revision{};
  std::optional<std::vector<std::uint8_t>> value;
};

// The default for `loc` is evaluated where the function is called, so the error carries the
// caller's position instead of this helper's.
LayerError layer_failure(std::string text, std::source_location loc = std::source_location::current()) {
  return LayerError::internal(std::move(text), loc);
}

// The value bytes of the revision's first metadata entry named `name`.
asio::awaitable<LayerResult<std::vector<std::uint8_t>>> revision_metadata_value(const branch::RepositoryHandle& repo,
                                                                                const Hash32& revision,
                                                                                const std::string& name) {
  auto opened = co_await state::open_state_header(*repo.access, revision);
  if (!opened) co_return std::unexpected(LayerError(std::move(opened).error().context("Failed deserializing state")));
  // The metadata is not part of the state header itself: the header holds a digest, and the blob
  // stored under it has the entries.
  const Hash32 digest = state::read_state_header_digest(**opened);
  auto blob = co_await state::read_metadata_blob(*repo.access, digest);
  if (!blob)
    co_return std::unexpected(LayerError(std::move(blob).error().context("Failed to deserialize revision metadata")));
  auto value = store_handles::find_metadata_value(*blob, name);
  if (!value)
    co_return std::unexpected(
        LayerError(std::move(value).error().context("Failed to get the metadata value for revision link")));
  // The bytes are copied into a vector of their own, because `blob` is a local that ends with this
  // coroutine.
  co_return std::vector<std::uint8_t>(value->bytes.begin(), value->bytes.end());
}

// Loads one batch of history and leaves the metadata values unread, since a match may be found
// before most of them are needed.
asio::awaitable<LayerResult<std::vector<Candidate>>> history_batch(const branch::RepositoryHandle& repo,
                                                                   const Hash32& start, const char* context) {
  auto batch = co_await find::query_remote_state_history(repo, start);
  if (!batch) co_return std::unexpected(std::move(batch).error().context(context));
  std::vector<Candidate> out;
  out.reserve(batch->size());
  for (const auto& entry : *batch) out.push_back({entry.revision, std::nullopt});
  co_return out;
}

// The next batch after `last`, without a leading repetition of it.
asio::awaitable<LayerResult<std::vector<Candidate>>> next_batch(const branch::RepositoryHandle& repo, const Hash32& last,
                                                                const char* context) {
  auto batch = co_await history_batch(repo, last, context);
  if (!batch) co_return batch;
  // A history query may return its starting revision first. Keeping it would compare the same
  // revision twice, and a batch holding nothing else would not be seen as the end of the history.
  if (!batch->empty() && batch->front().revision == last) batch->erase(batch->begin());
  co_return batch;
}

// Opening a state that is not stored reports `NotFound` (the store's
// missing address or payload mapped by the header read).
bool state_is_missing(const state::StateErrorSet& error) {
  return error.is<error_set::NotFound>() || error.is<error_set::AddressNotFound>();
}

// Serves the log lines only; matching compares the raw bytes.
std::string text_of(const std::vector<std::uint8_t>& value) { return std::string(value.begin(), value.end()); }

}  // namespace

// Picks the newer of the local and the remote head of the branch. A side with no head, a zero
// hash, or a state missing from the store gives way to the other one. Connection and read errors
// other than these end the call, with the exception of the local head, whose failed load counts as
// having none.
asio::awaitable<LayerResult<Hash32>> load_layer_latest_states(const branch::RepositoryHandle& layer_repository,
                                                              const branch::BranchId& branch) {
  std::optional<Hash32> local;
  auto head = co_await find::load_branch_head(layer_repository, branch);
  if (head && !state::is_zero_hash(*head)) local = *head;

  std::optional<Hash32> remote;
  auto connection = co_await layer_repository.acquire_remote();
  if (!connection) {
    // Having no remote configured is a normal setup and leaves the local head as the answer. Any
    // other connection error ends the call, so that an outage does not pass for a repository
    // without a remote.
    if (!connection.error().is<error_set::NoRemote>())
      co_return std::unexpected(LayerError(std::move(connection).error()).context("connecting to the remote"));
    remote = local;
  } else {
    auto latest = co_await find::query_remote_branch(**connection, layer_repository.id, branch);
    if (latest) {
      // A zero hash means a branch without revisions, so `remote` stays empty, as it does for a
      // branch the remote does not know.
      if (!state::is_zero_hash(*latest)) remote = *latest;
    } else if (!find::is_not_on_remote(latest.error())) {
      co_return std::unexpected(std::move(latest).error().context("loading remote branch latest"));
    }
  }

  if (!local && !remote) co_return std::unexpected(layer_failure("Failed to find latest revision for layer branch"));
  if (!local) co_return *remote;
  if (!remote) co_return *local;
  auto local_state = co_await state::open_state_header(*layer_repository.access, *local);
  if (!local_state) {
    // The local head can name a state that the store does not hold. Its number cannot be read
    // then, so the remote head is taken without a comparison.
    if (state_is_missing(local_state.error())) co_return *remote;
    co_return std::unexpected(LayerError(std::move(local_state).error().context("reading the local latest state")));
  }
  auto remote_state = co_await state::open_state_header(*layer_repository.access, *remote);
  if (!remote_state) {
    if (state_is_missing(remote_state.error())) co_return *local;
    co_return std::unexpected(LayerError(std::move(remote_state).error().context("reading the remote latest state")));
  }
  const auto local_number = (*local_state)->header().revision_number;
  const auto remote_number = (*remote_state)->header().revision_number;
  // The higher revision number wins and a tie goes to the remote: local 14 against remote 12 gives
  // the local head, 12 against 12 the remote one.
  co_return remote_number < local_number ? *local : *remote;
}

// Compares the metadata value named by the layer between main revisions (sources) and layer
// revisions (targets), and loads more history after each round without a match. It ends with a
// match, with an error once the limit is reached or no history is left, or with the first revision
// whose value cannot be read. A layer without a metadata name skips the search and takes `latest`.
asio::awaitable<LayerResult<LayerMatch>> match_layer_revision_by_metadata(
    const branch::RepositoryHandle& main, const branch::RepositoryHandle& layer_repository, const Layer& layer,
    const Hash32& main_revision, const Hash32& latest, const LayerSearchSettings& settings) {
  if (!layer.metadata) {
    VOSSEL_LOG(base::kLogDebug, kLayerLogTarget, "Layer has no metadata link, use latest revision " + rev_hex(latest));
    co_return LayerMatch{latest, main_revision};
  }
  const std::string& name = *layer.metadata;
  const std::uint32_t limit = settings.effective_limit();
  VOSSEL_LOG(base::kLogDebug, kLayerLogTarget,
             "Find revision with matching metadata: " + name + " (search limit: " + std::to_string(limit) +
                 ", search nearest: " + (settings.nearest ? "true" : "false") + ")");

  std::vector<Candidate> sources;
  if (settings.nearest) {
    VOSSEL_LOG(base::kLogDebug, kLayerLogTarget, std::string("Batch load revisions for source history"));
    auto batch = co_await history_batch(main, main_revision, "loading a batch of the source history");
    if (!batch) co_return std::unexpected(std::move(batch).error());
    sources = std::move(*batch);
  }
  // Outside nearest mode this is the one source for the whole search. The list is never empty from
  // here on, which sources.back() below relies on.
  if (sources.empty()) sources.push_back({main_revision, std::nullopt});

  VOSSEL_LOG(base::kLogDebug, kLayerLogTarget, "Batch load revisions for target history from revision " + rev_hex(latest));
  auto first_targets = co_await history_batch(layer_repository, latest, "loading a batch of the layer's history");
  if (!first_targets) co_return std::unexpected(std::move(first_targets).error());
  std::vector<Candidate> targets = std::move(*first_targets);
  // Counts the targets loaded in total, not those held, because the list may be emptied between
  // rounds.
  std::size_t loaded_targets = targets.size();

  for (;;) {
    VOSSEL_LOG(base::kLogDebug, kLayerLogTarget, "Iterate " + std::to_string(sources.size()) + " source revisions");
    // Sources form the outer loop, so within a round an earlier source with any matching target
    // beats a later source. The preference does not reach across rounds: a later source that
    // matches in this round wins over an earlier one whose match lies in the next batch.
    for (Candidate& source : sources) {
      if (!source.value) {
        auto value = co_await revision_metadata_value(main, source.revision, name);
        if (!value) co_return std::unexpected(std::move(value).error());
        source.value = std::move(*value);
      }
      VOSSEL_LOG(base::kLogDebug, kLayerLogTarget,
                 "Iterate " + std::to_string(targets.size()) + " target revisions for source revision metadata " +
                     text_of(*source.value));
      for (Candidate& target : targets) {
        // Values are read on first use: 2 sources against 3 targets make up to 6 comparisons but
        // only 5 reads. Rounds that repeat old pairs compare values already in memory.
        if (!target.value) {
          auto value = co_await revision_metadata_value(layer_repository, target.revision, name);
          if (!value) co_return std::unexpected(std::move(value).error());
          target.value = std::move(*value);
        }
        if (*target.value == *source.value) {
          VOSSEL_LOG(base::kLogDebug, kLayerLogTarget,
                     "Found matching metadata for source revision " + rev_hex(source.revision) + " target revision " +
                         rev_hex(target.revision) + " value " + text_of(*source.value));
          co_return LayerMatch{target.revision, source.revision};
        }
      }
    }
    // The limit is tested between rounds, so a loaded batch is always searched in full. With a
    // limit of 100 and batches of 40, the counts run 40, 80, 120, and the search gives up after
    // the third batch.
    if (loaded_targets >= limit) co_return std::unexpected(layer_failure("Failed to find matching revision for link metadata"));
    bool new_sources = false;
    if (settings.nearest) {
      VOSSEL_LOG(base::kLogDebug, kLayerLogTarget, std::string("Batch load additional revisions for source history"));
      auto more = co_await next_batch(main, sources.back().revision, "loading the next batch of the source history");
      if (!more) co_return std::unexpected(std::move(more).error());
      // Remembered because new sources justify another round even when the layer's history has run
      // out: they have not been compared with the old targets yet.
      new_sources = !more->empty();
      sources.insert(sources.end(), more->begin(), more->end());
    }
    VOSSEL_LOG(base::kLogDebug, kLayerLogTarget, std::string("Batch load additional revisions for target history"));
    // Guards targets.back() below. This can only happen in the first round, when the layer's
    // history came back empty: later on the list is emptied only with a single source, and then a
    // non-empty batch follows.
    if (targets.empty()) co_return std::unexpected(layer_failure("Failed to find matching revision for link metadata"));
    auto more_targets =
        co_await next_batch(layer_repository, targets.back().revision, "loading the next batch of the layer's history");
    if (!more_targets) co_return std::unexpected(std::move(more_targets).error());
    // With neither new targets nor new sources, the next round would repeat the same comparisons
    // forever.
    if (more_targets->empty() && !new_sources)
      co_return std::unexpected(layer_failure("Failed to find matching revision for link metadata"));
    loaded_targets += more_targets->size();
    // With one source the old targets were all compared against it already.
    if (sources.size() < 2) targets.clear();
    targets.insert(targets.end(), more_targets->begin(), more_targets->end());
  }
}

// Without an execution context the defaults of LayerSearchSettings apply.
LayerSearchSettings layer_search_settings_from_context() {
  LayerSearchSettings settings;
  if (auto context = storage::try_current_execution_context()) {
    settings.limit = context->history_search_limit;
    settings.nearest = context->history_search_nearest;
  }
  return settings;
}

asio::awaitable<LayerResult<LayerMatch>> match_layer_revision_by_metadata(
    const branch::RepositoryHandle& main, const branch::RepositoryHandle& layer_repository, const Layer& layer,
    const Hash32& main_revision, const Hash32& latest) {
  const LayerSearchSettings settings = layer_search_settings_from_context();
  co_return co_await match_layer_revision_by_metadata(main, layer_repository, layer, main_revision, latest, settings);
}

namespace {

// `settings` none: the execution context's, read at each layer's start.
asio::awaitable<LayerResult<LayerSyncResult>> resolve_layer_revisions(const branch::RepositoryHandle& main,
                                                                      const std::vector<OpenedLayer>& layers,
                                                                      const branch::BranchId& branch,
                                                                      const Hash32& main_revision,
                                                                      bool include_unchanged,
                                                                      std::optional<LayerSearchSettings> given) {
  LayerSyncResult result;
  // An all-zero branch id names no branch, so there are no heads to look up and the result is
  // empty, with no layers and no diverged revision.
  if (std::all_of(branch.begin(), branch.end(), [](std::uint8_t b) { return b == 0; })) co_return result;
  if (!layers.empty()) VOSSEL_LOG(base::kLogWarn, kSyncLogTarget, std::string("Resolving layer revisions"));
  for (const OpenedLayer& opened : layers) {
    // Given settings apply to all layers alike. Without them the context is read again for each
    // layer, so a change made between two layers takes effect for the second.
    const LayerSearchSettings settings = given ? *given : layer_search_settings_from_context();
    auto latest = co_await load_layer_latest_states(*opened.repository, branch);
    if (!latest)
      co_return std::unexpected(std::move(latest).error().context("Failed to find a matching revision for a layer"));
    // Read now, before anything moves: the layer's files are written after
    // the main working copy's, and a latest found unreadable only then would
    // leave the main files at the target with their anchor behind.
    auto latest_state = co_await state::open_state_header(*opened.repository->access, *latest);
    if (!latest_state)
      co_return std::unexpected(LayerError(std::move(latest_state).error().context("Failed to deserialize state " +
                                                                                   rev_hex(*latest)))
                                    .context("Failed to find a matching revision for a layer"));
    // Once a layer has matched an older main revision, the layers after it search from that
    // revision, because the main repository can be at only one revision. If the first layer moves
    // the match from revision 20 back to 18, the second one starts at 18.
    const Hash32 against = result.diverged_main_revision.value_or(main_revision);
    // The opened state is not used any further. Opening it makes an unreadable main revision fail
    // here, before the search loads any history.
    auto main_state = co_await state::open_state_header(*main.access, against);
    if (!main_state)
      co_return std::unexpected(LayerError(std::move(main_state).error().context("Failed deserializing state"))
                                    .context("Failed to find a matching revision for a layer"));
    auto match = co_await match_layer_revision_by_metadata(main, *opened.repository, opened.layer, against, *latest,
                                                           settings);
    if (!match)
      co_return std::unexpected(std::move(match).error().context("Failed to find a matching revision for a layer"));
    if (match->main_revision != main_revision) {
      // A layer may confirm the diverged revision but not move it again. After a divergence to 18,
      // a match at 18 is accepted, while a match at 17 would leave the earlier layer paired with
      // the wrong main revision, so the call fails.
      if (result.diverged_main_revision && *result.diverged_main_revision != match->main_revision)
        co_return std::unexpected(layer_failure("Layers have diverging matching main repository revisions"));
      result.diverged_main_revision = match->main_revision;
    }
    VOSSEL_LOG(base::kLogInfo, kSyncLogTarget,
               "Layer " + debug_form(opened.layer) + " found revision " + rev_hex(match->layer_revision) +
                   " matching main revision " + rev_hex(match->main_revision));
    // A layer already at the matched revision is listed only on request. A main revision that
    // diverged is recorded above in either case, so the result can carry one while its layer list
    // is empty.
    if (include_unchanged || match->layer_revision != opened.layer.current)
      result.layers.push_back({opened.layer, opened.repository, match->layer_revision});
  }
  co_return result;
}

}  // namespace

// Uses the caller's settings for all layers and does not consult the execution context for them.
asio::awaitable<LayerResult<LayerSyncResult>> sync_layer_revisions(const branch::RepositoryHandle& main,
                                                                   const std::vector<OpenedLayer>& layers,
                                                                   const branch::BranchId& branch,
                                                                   const Hash32& main_revision, bool include_unchanged,
                                                                   const LayerSearchSettings& settings) {
  co_return co_await resolve_layer_revisions(main, layers, branch, main_revision, include_unchanged, settings);
}

// Passes no settings, which makes the shared routine take them from the execution context at the
// start of each layer.
asio::awaitable<LayerResult<LayerSyncResult>> sync_layer_revisions(const branch::RepositoryHandle& main,
                                                                   const std::vector<OpenedLayer>& layers,
                                                                   const branch::BranchId& branch,
                                                                   const Hash32& main_revision,
                                                                   bool include_unchanged) {
  co_return co_await resolve_layer_revisions(main, layers, branch, main_revision, include_unchanged, std::nullopt);
}

}  // namespace vossel::layer
