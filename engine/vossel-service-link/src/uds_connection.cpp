/*
 * Carries many concurrent requests over one Unix stream socket. request claims a slot, queues its
 * message for the writer task and waits; the reader task matches each reply to its slot by the id,
 * which holds the slot index and a generation. A slot's state is 0 free, 1 waiting, 2 being
 * settled, 3 outcome ready or 4 abandoned, and compare-exchange decides who may settle it. A
 * watchdog closes the connection when old requests stay unanswered, and closing ends the waiting
 * requests with Terminated.
 */
#include "uds_connection.hpp"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <thread>

#include "vossel/base/log_sink.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"  // last

namespace vossel::service_link::detail {

namespace {

// Makes awaits return the error code beside the result instead of throwing, so the tasks can
// handle it in place.
constexpr auto kUdsTuple = asio::experimental::as_tuple(asio::use_awaitable);

error_set::QuicStatus uds_terminated() { return {error_set::QuicStatusCode::Terminated, 0}; }

void uds_log(std::uint32_t level, const std::string& text) {
  if (base::log_enabled(level)) base::emit_vossel_log_message(level, kUdsLogTarget, text);
}

}  // namespace

void UdsOutgoingMessage::append_bytes(std::span<const std::uint8_t> bytes) {
  // Inline bytes go out before the parts. Once a part exists, later bytes must become a part too,
  // even if they would fit inline, or they would overtake it.
  if (bytes.empty()) return;
  if (parts.empty() && inline_length + bytes.size() <= kInlineBytes) {
    std::copy(bytes.begin(), bytes.end(), inline_bytes.begin() + static_cast<std::ptrdiff_t>(inline_length));
    inline_length += bytes.size();
    return;
  }
  parts.push_back(std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()));
}

void UdsOutgoingMessage::append_buffer(UdsPayload buffer) {
  // Shares the buffer instead of copying it; null and empty buffers add nothing.
  if (!buffer || buffer->empty()) return;
  parts.push_back(std::move(buffer));
}

std::size_t UdsOutgoingMessage::body_length() const {
  std::size_t n = inline_length;
  for (const auto& p : parts) n += p->size();
  return n;
}

asio::awaitable<std::expected<void, UdsIoError>> connect_local_socket(UdsSocket& socket, const std::string& path) {
  auto failed = [&](std::error_code ec) {
    return std::unexpected(UdsIoError{ec, "connecting to " + path + ": " + ec.message()});
  };
  // The path and its terminator must fit: with the 108-byte sun_path of Linux, 107 bytes is the
  // longest accepted.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) co_return failed(std::make_error_code(std::errc::filename_too_long));
  // A NUL would cut the path short, or name an abstract socket.
  if (path.find('\0') != std::string::npos) co_return failed(std::make_error_code(std::errc::invalid_argument));
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), kUdsTuple);
  if (ec) co_return failed(ec);
  co_return std::expected<void, UdsIoError>{};
}

UdsConnection::UdsConnection(UdsSocket socket, std::string path, const UdsWelcome& welcome, std::uint32_t id,
                             std::chrono::milliseconds tick)
    : socket_(std::move(socket)),
      path_(std::move(path)),
      id_(id),
      max_message_bytes_(welcome.max_message_bytes),
      slot_count_(uds_slot_count(welcome.credits)),
      silence_limit_(uds_silence_limit(welcome.interval_secs)),
      tick_(tick),
      slots_(new Slot[slot_count_]),
      free_next_(new std::atomic<std::uint32_t>[slot_count_]) {
  // Pushed from the highest index down, so slot 0 ends on top and is handed out first. Ids keep 16
  // bits for the index, so there must be no more than 65,536 slots.
  for (std::uint32_t i = slot_count_; i-- > 0;) push_free_slot(i);
}

UdsConnection::~UdsConnection() = default;

void UdsConnection::start() {
  // Requires the connection to be owned by a shared_ptr already. The writer and reader tasks hold
  // it and keep it alive until both end.
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), [self]() { return self->uds_writer_task(); }, asio::detached);
  asio::co_spawn(socket_.get_executor(), [self]() { return self->uds_reader_task(); }, asio::detached);
  // The watchdog takes a weak pointer, so its timer alone does not keep the connection alive.
  asio::co_spawn(socket_.get_executor(), uds_watchdog_task(self, tick_, socket_.get_executor()), asio::detached);
}

// --- Free list -------------------------------------------------------------

std::optional<std::uint32_t> UdsConnection::pop_free_slot() {
  // The low half of the head is the top slot's index plus one, with 0 for an empty list; the high
  // half counts changes. A low half of 3 means slot 2 is on top.
  std::uint64_t head = free_head_.load(std::memory_order_acquire);
  while (true) {
    const std::uint32_t low = static_cast<std::uint32_t>(head);
    if (low == 0) return std::nullopt;
    const std::uint32_t index = low - 1;
    // May be outdated if another thread took this slot meanwhile. The change count then differs,
    // so the exchange below fails and the loop retries with the new head, even if the same slot is
    // on top again.
    const std::uint64_t next = free_next_[index].load(std::memory_order_relaxed);
    const std::uint64_t replaced = (((head >> 32) + 1) << 32) | next;
    if (free_head_.compare_exchange_weak(head, replaced, std::memory_order_acq_rel, std::memory_order_acquire))
      return index;
  }
}

void UdsConnection::push_free_slot(std::uint32_t index) {
  std::uint64_t head = free_head_.load(std::memory_order_acquire);
  while (true) {
    // The link must be written before the exchange publishes the slot. Pushing slot 0 onto an
    // empty list with count 5 stores link 0 and makes the head count 6, low half 1.
    free_next_[index].store(static_cast<std::uint32_t>(head), std::memory_order_relaxed);
    const std::uint64_t replaced = (((head >> 32) + 1) << 32) | (std::uint64_t{index} + 1);
    if (free_head_.compare_exchange_weak(head, replaced, std::memory_order_acq_rel, std::memory_order_acquire)) return;
  }
}

// --- Slots -----------------------------------------------------------------

void UdsConnection::release_request_slot(std::uint32_t index) {
  auto& slot = slots_[index];
  {
    // The outcome is cleared and the state set to 0 before the push, because another request may
    // claim the slot the moment it is on the list. Waiters are woken last, when there is something
    // to pop.
    std::lock_guard guard(slot.outcome_lock);
    slot.outcome.reset();
  }
  slot.state.store(0, std::memory_order_release);
  push_free_slot(index);
  slot_freed_.notify_waiters();
}

void UdsConnection::deliver_request_outcome(std::uint32_t request_id, UdsOutcome outcome) {
  // The low 16 bits are the index and the high 16 the generation: 0x00030005 is slot 5 in
  // generation 3. A reply for an earlier use of the slot, or for an index out of range, is dropped
  // here.
  const std::uint32_t index = request_id & 0xFFFF;
  if (index >= slot_count_) return;
  auto& slot = slots_[index];
  if (slot.generation.load(std::memory_order_acquire) != static_cast<std::uint16_t>(request_id >> 16)) return;
  std::uint8_t expected = 1;
  // A reply, a local failure and a close can race to settle one request; only the one that moves 1
  // to 2 writes the outcome. State 3 follows the write, so a waiter that sees it finds the outcome
  // in place.
  if (slot.state.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
    {
      std::lock_guard guard(slot.outcome_lock);
      slot.outcome = std::move(outcome);
    }
    slot.state.store(3, std::memory_order_release);
    slot.done.notify_waiters();
    return;
  }
  // The failed exchange left the seen state in expected. Nobody waits for an abandoned request, so
  // its slot goes back to the list here; moving 4 to 2 first keeps a second deliverer from
  // releasing it too.
  if (expected == 4) {
    std::uint8_t abandoned = 4;
    if (slot.state.compare_exchange_strong(abandoned, 2, std::memory_order_acq_rel)) release_request_slot(index);
  }
}

UdsOutcome UdsConnection::take_request_outcome(std::uint32_t index) {
  // To be called only by the slot's owner once the state is 3, as it also gives the slot back.
  auto& slot = slots_[index];
  std::optional<UdsOutcome> out;
  {
    std::lock_guard guard(slot.outcome_lock);
    out = std::move(slot.outcome);
    slot.outcome.reset();
  }
  release_request_slot(index);
  if (!out) return uds_terminated();
  return std::move(*out);
}

void UdsConnection::drop_request_waiter(std::uint32_t index) {
  auto& slot = slots_[index];
  std::uint8_t expected = 1;
  // A request still waiting is only marked abandoned: its slot stays taken until a reply or a
  // close settles it.
  if (slot.state.compare_exchange_strong(expected, 4, std::memory_order_acq_rel)) return;
  // Someone is writing the outcome right now. The wait is short, and once it reaches 3 the outcome
  // is taken and discarded to free the slot.
  for (int spins = 0; slot.state.load(std::memory_order_acquire) == 2; ++spins) {
    // The pause hint is x86 only; elsewhere the wait yields at once.
#if defined(__x86_64__) || defined(__i386__)
    if (spins < 64) {
      __builtin_ia32_pause();
      continue;
    }
#endif
    std::this_thread::yield();
  }
  if (slot.state.load(std::memory_order_acquire) == 3) (void)take_request_outcome(index);
}

void UdsConnection::submit(std::uint32_t index, UdsOutgoingMessage message) {
  const std::uint32_t request_id =
      (std::uint32_t{slots_[index].generation.load(std::memory_order_acquire)} << 16) | index;
  const std::size_t body = message.body_length();
  // An oversized message fails only its own request; nothing reaches the socket and the connection
  // carries on.
  if (body > max_message_bytes_) {
    deliver_request_outcome(request_id, error_set::QuicStatus{error_set::QuicStatusCode::ClientMessageTooBig, 0});
    return;
  }
  message.header.size_or_status = static_cast<std::uint32_t>(body);
  message.header.command_id = request_id;
  message.header.error = false;
  bool queued = false;
  {
    std::lock_guard guard(send_lock_);
    // Checked under the lock that shutdown_uds_io takes to close and empty the queue, so a message
    // is either in the queue it empties or refused here, and none is left behind.
    if (!send_closed_) {
      queued_bytes_ += kUdsHeaderBytes + body;
      send_queue_.push_back(std::move(message));
      queued = true;
    }
  }
  if (queued)
    writer_wake_.notify_waiters();
  else
    deliver_request_outcome(request_id, uds_terminated());
}

asio::awaitable<UdsOutcome> UdsConnection::request(UdsOutgoingMessage message) {
  if (closed()) co_return uds_terminated();
  std::uint32_t index = 0;
  while (true) {
    // Registered before the list is tried, so a slot freed between a failed pop and the wait still
    // wakes this request.
    auto registration = slot_freed_.register_waiter();
    if (auto free = pop_free_slot()) {
      index = *free;
      break;
    }
    if (closed()) co_return uds_terminated();
    if (!co_await slot_freed_.wait(registration)) co_return uds_terminated();
  }
  auto& slot = slots_[index];
  // A new generation for each use makes late replies to the previous one fail the id check.
  slot.generation.fetch_add(1, std::memory_order_acq_rel);
  // Written before the state becomes 1, because the watchdog reads the tick once it sees that
  // state.
  slot.issue_tick.store(ticks_.load(std::memory_order_acquire), std::memory_order_release);
  slot.state.store(1, std::memory_order_release);
  // A close may have swept the slots while this one was still 0; without this second look the
  // request would wait for an outcome no one delivers.
  if (closed()) {
    std::uint8_t waiting = 1;
    if (slot.state.compare_exchange_strong(waiting, 0)) {
      push_free_slot(index);
      slot_freed_.notify_waiters();
    }
    co_return uds_terminated();
  }
  // Gives the slot back if this coroutine is dropped before it took its
  // outcome.
  struct WaiterGuard {
    UdsConnection* connection;
    std::uint32_t index;
    bool taken = false;
    ~WaiterGuard() {
      if (!taken) connection->drop_request_waiter(index);
    }
  } guard{this, index};
  // Registered before submit, which can settle the request at once, for example when the message
  // is too big.
  auto registration = slot.done.register_waiter();
  submit(index, std::move(message));
  while (slot.state.load(std::memory_order_acquire) != 3) {
    if (!co_await slot.done.wait(registration)) co_return uds_terminated();
    registration = slot.done.register_waiter();
  }
  // Set before the outcome is taken, so the guard does not release the same slot again.
  guard.taken = true;
  co_return take_request_outcome(index);
}

std::uint16_t UdsConnection::slot_generation(std::uint32_t index) const {
  return slots_[index].generation.load(std::memory_order_acquire);
}
std::uint8_t UdsConnection::slot_state(std::uint32_t index) const {
  return slots_[index].state.load(std::memory_order_acquire);
}

// --- Writer ----------------------------------------------------------------

void UdsConnection::append_frame_to_send_buffer(UdsOutgoingMessage& message) {
  // Growing the area may move its bytes, which is harmless here because chunks refer to it by
  // offset and not by pointer.
  if (area_.capacity() - area_.size() <= 651) area_.reserve(area_.capacity() + 65'536);
  const auto header = encode_uds_header(message.header);
  area_.insert(area_.end(), header.begin(), header.end());
  area_.insert(area_.end(), message.inline_bytes.begin(),
               message.inline_bytes.begin() + static_cast<std::ptrdiff_t>(message.inline_length));
  for (auto& part : message.parts) {
    // Parts over 512 bytes are sent from their own buffer; smaller ones are copied into the area
    // so they need no chunk of their own.
    if (part->size() > 512) {
      // Closes the current range of the area first to keep byte order. With 100 bytes copied and
      // then a 2,000-byte part, the chunks are area 0 to 99, then the part, and later copies start
      // a new range at 100.
      if (area_.size() > range_start_) pending_.push_back(Chunk{range_start_, area_.size() - range_start_, nullptr});
      range_start_ = area_.size();
      pending_.push_back(Chunk{0, part->size(), std::move(part)});
    } else {
      area_.insert(area_.end(), part->begin(), part->end());
    }
  }
  message.parts.clear();
}

asio::awaitable<void> UdsConnection::uds_writer_task() {
  while (true) {
    // Registered before the queue is looked at, so a message queued during the writes below still
    // wakes the wait at the end.
    auto registration = writer_wake_.register_waiter();
    if (closed() || io_shut_.load(std::memory_order_acquire)) break;
    {
      // Only copying and moving happen under the lock; the awaited writes come after it is
      // released.
      std::lock_guard guard(send_lock_);
      while (!send_queue_.empty()) {
        append_frame_to_send_buffer(send_queue_.front());
        send_queue_.pop_front();
      }
    }
    if (area_.size() > range_start_) pending_.push_back(Chunk{range_start_, area_.size() - range_start_, nullptr});
    range_start_ = area_.size();
    bool failed = false;
    while (!pending_.empty()) {
      std::vector<asio::const_buffer> gathered;
      gathered.reserve(std::min<std::size_t>(pending_.size(), 64));
      std::size_t total = 0;
      for (const auto& chunk : pending_) {
        // One write takes at most 64 buffers; the rest go out on later passes of the loop.
        if (gathered.size() == 64) break;
        const std::uint8_t* base = chunk.part ? chunk.part->data() : area_.data();
        gathered.emplace_back(base + chunk.offset, chunk.length);
        total += chunk.length;
      }
      auto [ec, written] = co_await socket_.async_write_some(gathered, kUdsTuple);
      // A write that takes no byte counts as a failure, as repeating it might never end.
      if (ec || written == 0 || written > total) {
        if (written > total) uds_log(base::kLogInfo, "Socket write failed: the socket took more bytes than were queued");
        failed = true;
        break;
      }
      {
        std::lock_guard guard(send_lock_);
        // shutdown_uds_io may have set the counter to 0 during the write, so the subtraction is
        // capped to keep it from wrapping.
        queued_bytes_ -= std::min<std::uint64_t>(queued_bytes_, written);
      }
      std::size_t left = written;
      std::size_t done_chunks = 0;
      // A write may stop inside a chunk. With chunks of 100 and 2,000 bytes and 600 written, the
      // first is done and the second goes on at offset 500 with 1,500 left.
      for (auto& chunk : pending_) {
        if (left >= chunk.length) {
          left -= chunk.length;
          ++done_chunks;
        } else {
          chunk.offset += left;
          chunk.length -= left;
          break;
        }
      }
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done_chunks));
    }
    // The socket shutdown also ends the reader's pending read, and the reader then closes the
    // connection.
    if (failed) {
      shutdown_uds_io();
      break;
    }
    // Only now, with no chunk left pointing into it, may the area be emptied; its capacity is kept
    // for the next round.
    area_.clear();
    range_start_ = 0;
    bool more = false;
    {
      std::lock_guard guard(send_lock_);
      more = !send_queue_.empty();
    }
    if (more) continue;
    if (!co_await writer_wake_.wait(registration)) break;
  }
  pending_.clear();
  area_.clear();
  range_start_ = 0;
}

// --- Reader ----------------------------------------------------------------

asio::awaitable<void> UdsConnection::uds_reader_task() {
  std::array<std::uint8_t, kUdsHeaderBytes> header_bytes{};
  while (true) {
    auto [ec, got] = co_await asio::async_read(socket_, asio::buffer(header_bytes), kUdsTuple);
    if (ec) {
      // An end of stream before any header byte and a cancelled read are normal endings and are
      // not logged.
      if (!(ec == asio::error::eof && got == 0) && ec != asio::error::operation_aborted)
        uds_log(base::kLogInfo, "Socket read failed: " + (ec == asio::error::eof ? std::string("unexpected end of file")
                                                                                  : ec.message()));
      break;
    }
    const auto header = parse_uds_header(header_bytes);
    UdsOutcome outcome = uds_terminated();
    // An error frame has no body: the field that otherwise holds the length carries the status.
    if (header.error) {
      outcome = uds_status_error(header.size_or_status);
    } else {
      // Checked before the body is allocated. Its bytes are still on the stream, so no further
      // header could be read and the whole connection ends.
      if (header.size_or_status > max_message_bytes_) {
        uds_log(base::kLogInfo, "Socket read failed: message of " + std::to_string(header.size_or_status) +
                                    " bytes exceeds " + std::to_string(max_message_bytes_));
        break;
      }
      auto body = std::make_shared<std::vector<std::uint8_t>>(header.size_or_status);
      if (!body->empty()) {
        auto [body_ec, body_got] = co_await asio::async_read(socket_, asio::buffer(*body), kUdsTuple);
        (void)body_got;
        if (body_ec) {
          if (body_ec != asio::error::operation_aborted)
            uds_log(base::kLogInfo,
                    "Socket read failed: " +
                        (body_ec == asio::error::eof ? std::string("unexpected end of file") : body_ec.message()));
          break;
        }
      }
      outcome = UdsPayload(std::move(body));
    }
    // Any complete frame counts as a sign of life, even one whose request is no longer waiting.
    last_activity_.store(ticks_.load(std::memory_order_acquire), std::memory_order_release);
    deliver_request_outcome(header.command_id, std::move(outcome));
  }
  close_uds_connection();
}

// --- Watchdog --------------------------------------------------------------

asio::awaitable<void> UdsConnection::uds_watchdog_task(std::weak_ptr<UdsConnection> weak,
                                                       std::chrono::milliseconds tick, UdsExecutor executor) {
  asio::steady_timer timer(executor);
  while (true) {
    timer.expires_after(tick);
    [[maybe_unused]] auto [ec] = co_await timer.async_wait(kUdsTuple);
    // The strong reference lasts for one pass only and is dropped before the next sleep.
    auto self = weak.lock();
    if (!self || self->closed() || self->io_shut_.load(std::memory_order_acquire)) co_return;
    self->watchdog_tick();
    if (self->closed()) co_return;
  }
}

void UdsConnection::watchdog_tick() {
  const std::uint32_t now = ticks_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // The checks run on each tenth tick. Unsigned subtraction keeps the ages right when the tick
  // counter wraps.
  if (now % 10 != 0) return;
  // Two conditions must hold: no frame for more than the limit, and a request older than it. With
  // a limit of 30, last activity at 5 and now at 40, a request issued at 8 closes the connection
  // and one issued at 20 does not. An idle connection is left open.
  if (!(silence_limit_ < now - last_activity_.load(std::memory_order_acquire))) return;
  for (std::uint32_t i = 0; i < slot_count_; ++i) {
    const auto state = slots_[i].state.load(std::memory_order_acquire);
    if ((state == 1 || state == 4) && silence_limit_ < now - slots_[i].issue_tick.load(std::memory_order_acquire)) {
      uds_log(base::kLogError, "The storage socket answered nothing for " + std::to_string(silence_limit_) +
                                   "s with requests waiting; reconnecting");
      close_uds_connection();
      return;
    }
  }
}

// --- Closing ---------------------------------------------------------------

void UdsConnection::shutdown_uds_io() {
  // Only the first caller goes on; the writer, after a failed write, and a close may both arrive
  // here.
  if (io_shut_.exchange(true, std::memory_order_acq_rel)) return;
  std::deque<UdsOutgoingMessage> dropped;
  {
    // The queue is swapped out under the lock and its requests are settled after it, so waking
    // their waiters does not happen with the lock held.
    std::lock_guard guard(send_lock_);
    send_closed_ = true;
    dropped.swap(send_queue_);
    queued_bytes_ = 0;
  }
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.cancel(ignored);
  writer_wake_.notify_waiters();
  // Requests whose messages never reached the socket end with Terminated.
  for (const auto& message : dropped) deliver_request_outcome(message.header.command_id, uds_terminated());
}

void UdsConnection::close_uds_connection() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  shutdown_uds_io();
  // Settles waiting slots and releases abandoned ones; free slots and those with an outcome ready
  // are left as they are. closed_ is set first, so a request that claims a slot during the sweep
  // notices it.
  for (std::uint32_t i = 0; i < slot_count_; ++i) {
    const std::uint32_t id = (std::uint32_t{slots_[i].generation.load(std::memory_order_acquire)} << 16) | i;
    deliver_request_outcome(id, uds_terminated());
  }
  // Requests still queuing for a slot wake up, see the closed flag and end with Terminated.
  slot_freed_.notify_waiters();
}

void UdsConnection::close_from_outside() {
  // The socket is not to be touched from several threads at once, so the close is posted to its
  // executor; self keeps the connection alive until it has run.
  auto self = shared_from_this();
  asio::post(socket_.get_executor(), [self]() { self->close_uds_connection(); });
}

}  // namespace vossel::service_link::detail
