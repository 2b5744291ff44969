/*
 * Keeps the client's table of open sessions and obtains a server-issued id for each, again when
 * the connection epoch has moved on. Callers hold a local key; the record behind it packs the
 * server's id with the epoch it was issued on, so comparing epochs shows a stale session. Opening
 * inserts a record and starts it with a token from the credentials, and reissue_session repeats
 * that start for a stale record. A per-record permit puts reissuing and closing in order.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quic_client.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/quic/session_start.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::quic {

namespace {

constexpr const char* kSessionTarget = "vossel_transport::quic::client";

std::string hex16(const storage::Id16& id) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : id) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

}  // namespace

// Writers copy the list, change the copy and publish it with one store, so a reader can go on
// searching the older list. The lock keeps two writers from copying the same list and losing one
// change.
std::shared_ptr<QuicSessionRecord> QuicSessionTable::insert(const storage::Id16& context, std::string session_key) {
  std::lock_guard lock(writer_lock_);
  auto record = std::make_shared<QuicSessionRecord>();
  record->key = ++counter_;
  record->context = context;
  record->session_key = std::move(session_key);
  auto next = std::make_shared<List>(*list_.load());
  next->push_back(record);  // keys only grow, so the list stays sorted
  list_.store(std::move(next));
  return record;
}

// Searches a snapshot without writer_lock_. An absent key can land on a later record: with keys 1
// and 3, asking for 2 finds 3, and the comparison turns that into null.
std::shared_ptr<QuicSessionRecord> QuicSessionTable::lookup(std::uint32_t key) const {
  const auto list = list_.load();
  auto it = std::lower_bound(list->begin(), list->end(), key,
                             [](const std::shared_ptr<QuicSessionRecord>& r, std::uint32_t k) { return r->key < k; });
  if (it == list->end() || (*it)->key != key) return nullptr;
  return *it;
}

std::shared_ptr<QuicSessionRecord> QuicSessionTable::remove(std::uint32_t key) {
  std::lock_guard lock(writer_lock_);
  auto next = std::make_shared<List>(*list_.load());
  auto it = std::find_if(next->begin(), next->end(), [key](const auto& r) { return r->key == key; });
  if (it == next->end()) return nullptr;
  auto record = *it;
  next->erase(it);
  list_.store(std::move(next));
  return record;
}

std::size_t QuicSessionTable::size() const { return list_.load()->size(); }

// Layout: a zero byte, the 16-byte context, a length byte and the key, two length bytes (low
// first) and the token. A 3-byte key and a 300-byte token make 323 bytes, with the token length
// sent as 0x2c 0x01. The lengths are cast unchecked, so callers go through build_session_start.
std::vector<std::uint8_t> encode_session_start(const storage::Id16& context, std::string_view key,
                                               std::string_view token) {
  std::vector<std::uint8_t> p;
  p.reserve(20 + key.size() + token.size());
  p.push_back(0);
  p.insert(p.end(), context.begin(), context.end());
  p.push_back(static_cast<std::uint8_t>(key.size()));
  p.insert(p.end(), key.begin(), key.end());
  p.push_back(static_cast<std::uint8_t>(token.size()));
  p.push_back(static_cast<std::uint8_t>(token.size() >> 8));
  p.insert(p.end(), token.begin(), token.end());
  return p;
}

TransportResult<void> check_session_key(std::string_view key) {
  if (key.size() > kMaxSessionKey)
    return std::unexpected(TransportError::internal("session_start: session key of " + std::to_string(key.size()) +
                                                    " bytes exceeds 255 bytes"));
  return {};
}

TransportResult<std::vector<std::uint8_t>> build_session_start(const storage::Id16& context, std::string_view key,
                                                               std::string_view token) {
  if (auto fits = check_session_key(key); !fits) return std::unexpected(std::move(fits.error()));
  if (token.size() > kMaxSessionToken)
    return std::unexpected(TransportError::internal("session_start: access token of " + std::to_string(token.size()) +
                                                    " bytes exceeds 65535 bytes"));
  return encode_session_start(context, key, token);
}

// The id arrives low byte first: 01 02 00 00 reads as 513. Each byte is widened before its shift.
TransportResult<std::uint32_t> read_session_start_answer(std::span<const std::uint8_t> answer) {
  if (answer.size() != 4)
    return std::unexpected(TransportError::internal("session_start: expected 4-byte response, got " +
                                                    std::to_string(answer.size()) + " bytes"));
  return static_cast<std::uint32_t>(answer[0]) | static_cast<std::uint32_t>(answer[1]) << 8 |
         static_cast<std::uint32_t>(answer[2]) << 16 | static_cast<std::uint32_t>(answer[3]) << 24;
}

asio::awaitable<TransportResult<std::uint32_t>> QuicStorageClient::open_session(const storage::Id16& context,
                                                                                std::string session_key) {
  // The length fields hold at most 255 and 65,535 bytes: a longer value is
  // refused rather than cut, which would start a session for another key.
  if (auto fits = check_session_key(session_key); !fits) co_return std::unexpected(std::move(fits.error()));
  // The start fills in this record, so it is inserted first. The caller learns the key only on
  // success; a failed start takes the record out again.
  auto record = sessions_.insert(context, std::move(session_key));
  auto started = co_await start_session(record);
  if (!started) {
    sessions_.remove(record->key);
    co_return std::unexpected(std::move(started.error()));
  }
  co_return record->key;
}

asio::awaitable<TransportResult<std::string>> QuicStorageClient::session_token(
    std::shared_ptr<QuicSessionRecord> record) {
  if (!options_.credentials.access_token) co_return std::string();
  co_return co_await options_.credentials.access_token(record->context);
}

asio::awaitable<TransportResult<void>> QuicStorageClient::send_session_start(std::shared_ptr<QuicSessionRecord> record,
                                                                             std::string token) {
  auto built = build_session_start(record->context, record->session_key, token);
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto body = std::make_shared<const std::vector<std::uint8_t>>(std::move(*built));
  // The epoch the start goes out on is noted before sending; a reconnect in
  // between makes the issued session stale at once, as it must.
  record->start_epoch.store(epoch_.load());
  std::vector<Payload> parts{std::move(body)};
  auto reply = co_await run_command(static_cast<std::uint8_t>(Command::Authorize), SessionBinding{}, std::move(parts));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto id = read_session_start_answer(**reply);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // Epoch in the upper half, server id in the lower: epoch 3 and id 7 give 0x0000000300000007. The
  // noted epoch is used, not the current one, and one store publishes both halves together.
  record->issued.store(static_cast<std::uint64_t>(record->start_epoch.load()) << 32 | *id);
  co_return TransportResult<void>{};
}

asio::awaitable<TransportResult<void>> QuicStorageClient::start_session(const std::shared_ptr<QuicSessionRecord>& record) {
  auto token = co_await session_token(record);
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto first = co_await send_session_start(record, *token);
  // Only a NotAuthorized refusal leads to an exchange, and only when the credentials offer one.
  // Success and other errors return here.
  if (first || !first.error().is<error_set::NotAuthorized>() || !options_.credentials.exchange_refused) co_return first;
  VOSSEL_LOG(base::kLogInfo, kSessionTarget,
             "Session start for " + hex16(record->context) + " refused its authorization; exchanging another");
  auto exchanged = co_await options_.credentials.exchange_refused(record->context, *token);
  // When the exchange fails, the caller sees the original refusal, not the exchange's error.
  if (!exchanged) co_return first;
  auto again = co_await session_token(record);
  if (!again) co_return std::unexpected(std::move(again.error()));
  // Without a new, different token the first refusal stands. Otherwise there is one more attempt,
  // and its result is final.
  if (again->empty() || *again == *token) co_return first;
  co_return co_await send_session_start(record, *again);
}

asio::awaitable<TransportResult<void>> QuicStorageClient::reissue_session(std::uint32_t key, std::uint8_t cmd) {
  // A session start is itself an Authorize request, so requiring a current session for it would
  // make the start depend on itself.
  if (cmd == static_cast<std::uint8_t>(Command::Authorize)) co_return TransportResult<void>{};
  auto record = sessions_.lookup(key);
  if (!record) co_return std::unexpected(TransportError::internal("session " + std::to_string(key) + " is not open"));
  const std::uint32_t current = epoch_.load();
  if (static_cast<std::uint32_t>(record->issued.load() >> 32) == current) co_return TransportResult<void>{};
  std::shared_ptr<ResultSlot<TransportResult<void>>> shared;
  {
    std::lock_guard lock(record->reissue_lock);
    // Callers join an attempt for this epoch that is still running. A finished one is not joined:
    // the record was stale just above, so it may have failed, and a new attempt is due. No
    // co_await happens under this lock.
    if (!record->reissue || record->reissue->epoch != current || record->reissue->result->is_set()) {
      auto result = std::make_shared<ResultSlot<TransportResult<void>>>();
      record->reissue = QuicSessionRecord::Reissue{current, result};
      std::weak_ptr<QuicStorageClient> weak = weak_from_this();
      // The lambda captures nothing: parameters are copied into the coroutine frame, while
      // captures would die with the lambda before the spawned task ends.
      auto task = [](std::weak_ptr<QuicStorageClient> weak, std::uint32_t key,
                     std::shared_ptr<ResultSlot<TransportResult<void>>> result) -> asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) {
          result->set(std::unexpected(TransportError::internal("session issue ended without outcome")));
          co_return;
        }
        auto held = self->sessions_.lookup(key);
        if (!held) {
          result->set(std::unexpected(TransportError::internal("session " + std::to_string(key) + " is not open")));
          co_return;
        }
        // `held` owns the permit's semaphore: it must outlive the permit even
        // when close session removes the record meanwhile.
        auto permit = co_await held->start_permit.acquire();
        // Looked up again, because close_session may have removed the record during the wait for
        // the permit.
        auto rec = self->sessions_.lookup(key);
        if (!rec) {
          result->set(std::unexpected(TransportError::internal("session " + std::to_string(key) + " is not open")));
          co_return;
        }
        // Another attempt may have renewed the session during that wait; then no second start is
        // sent.
        if (static_cast<std::uint32_t>(rec->issued.load() >> 32) != self->epoch_.load()) {
          auto started = co_await self->start_session(rec);
          result->set(std::move(started));
        } else {
          result->set(TransportResult<void>{});
        }
      };
      asio::co_spawn(base::net_runtime_handle().executor(), task(weak, key, result),
                     [result](std::exception_ptr) {
                       result->set(std::unexpected(TransportError::internal("session issue ended without outcome")));
                     });
    }
    shared = record->reissue->result;
  }
  auto outcome = co_await shared->wait();
  if (!outcome) co_return std::unexpected(TransportError::internal("session issue ended without outcome"));
  co_return std::move(*outcome);
}

asio::awaitable<void> QuicStorageClient::close_session(std::uint32_t key) {
  auto record = sessions_.lookup(key);
  if (!record) co_return;
  std::uint64_t issued = 0;
  {
    // Waits for a running reissue, so the id read below is the one it obtained. A reissue still
    // queued for the permit then finds the record gone and stops.
    auto permit = co_await record->start_permit.acquire();
    sessions_.remove(key);
    issued = record->issued.load();
  }
  if (pool_size_.load() == 0) co_return;
  auto body = std::make_shared<const std::vector<std::uint8_t>>(1, std::uint8_t{1});
  // The record has left the table, so the binding carries the id and epoch itself instead of
  // relying on a lookup by key.
  SessionBinding binding{SessionBinding::Kind::Explicit, key, static_cast<std::uint32_t>(issued),
                         static_cast<std::uint32_t>(issued >> 32)};
  std::vector<Payload> parts{std::move(body)};
  auto ignored = co_await exchange(static_cast<std::uint8_t>(Command::Authorize), binding, std::move(parts), false);
  (void)ignored;
}

}  // namespace vossel::quic
