#include "vossel/repository/anchors.hpp"

#include <algorithm>

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace {

constexpr std::uint32_t kUntypedKeyClass = 0;

}  // namespace

asio::awaitable<state::StateResult<AnchorState>> load_current_anchor_state(const Repository& repository) {
  constexpr std::string_view kContext = "Failed to deserialize anchor";
  const auto key = state::instance_record_key(kCurrentAnchorRecord, repository.ids.instance);
  auto value = co_await repository.record->stores.mutable_store->get(repository.id(), key, kUntypedKeyClass);
  AnchorState out;
  if (value) {
    std::copy(value->begin(), value->end(), out.current_id.begin());
  } else if (!value.error().is<error_set::AddressNotFound>()) {
    co_return std::unexpected(state::StateErrorSet(std::move(value).error()).context(kContext));
  }
  auto current = co_await state::open_state_header(*repository.access, out.current_id);
  if (!current) co_return std::unexpected(std::move(current).error().context(kContext));
  out.current = std::move(*current);

  auto staged_id = co_await repository.staged_anchor->load();
  if (!staged_id) co_return std::unexpected(std::move(staged_id).error().context(kContext));
  if (*staged_id && **staged_id != out.current_id) {
    auto staged = co_await state::open_state_header(*repository.access, **staged_id);
    if (!staged) co_return std::unexpected(std::move(staged).error().context(kContext));
    out.staged = std::move(*staged);
  }
  co_return out;
}

asio::awaitable<state::StateResult<void>> store_current_anchor(const Repository& repository,
                                                                const state::Hash32& address) {
  const auto key = state::instance_record_key(kCurrentAnchorRecord, repository.ids.instance);
  mutable_store::Value32 value{};
  std::copy(address.begin(), address.end(), value.begin());
  auto stored = co_await repository.record->stores.mutable_store->store(repository.id(), key, value, kUntypedKeyClass);
  if (!stored) co_return std::unexpected(state::StateErrorSet(std::move(stored).error()).context("failed to store current anchor"));
  co_return state::StateResult<void>{};
}

asio::awaitable<state::StateResult<void>> store_staged_anchor(const Repository& repository,
                                                               const state::Hash32& address) {
  co_return co_await repository.staged_anchor->store(address);
}

asio::awaitable<state::StateResult<std::optional<state::Hash32>>> load_staged_anchor(const Repository& repository) {
  co_return co_await repository.staged_anchor->load();
}

}  // namespace vossel::repository
