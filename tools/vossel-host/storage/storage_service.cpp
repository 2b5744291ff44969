#include "storage/storage_service.hpp"

#include "storage/commit_queue.hpp"
#include "storage/ordered_answers.hpp"
#include "storage/store_run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <openssl/sha.h>

#include <cstdio>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <stdexcept>

#include "vossel/grpc_proto/payload_field.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/store/open_store.hpp"

namespace vossel_host {

// One put item as the host reads it. Read by protobuf, its payload went from
// gRPC's buffer into a string and from there into the store's buffer, a
// second copy of every pushed byte with a fresh allocation each; read by
// hand it goes once, into the buffer the store takes.
struct HeldPut {
  vossel::storage::v1::PutRequest head;  // holds the payload only when protobuf read the item
  std::optional<std::vector<std::uint8_t>> payload;

  std::size_t payload_size() const { return payload ? payload->size() : head.payload().size(); }
  // The payload, taken out of the item.
  std::vector<std::uint8_t> take_payload() {
    if (payload) return std::move(*payload);
    // From pointers: the iterators of a string into bytes copied one byte at a time.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(head.payload().data());
    return std::vector<std::uint8_t>(bytes, bytes + head.payload().size());
  }
  void Clear() {
    head.Clear();
    payload.reset();
  }
};

// One get answer as the host writes it: the store's payload goes to gRPC as
// it is. Set into the answer, it was copied into its string, and protobuf
// copied that string into gRPC's buffer on the stream's answering thread.
struct HeldGet {
  vossel::storage::v1::GetResponse head;  // without the payload
  std::shared_ptr<const std::vector<std::uint8_t>> payload;

  // Where serve_overlapped writes a failed store call's status.
  vossel::storage::v1::ItemStatus* mutable_status() { return head.mutable_status(); }
};

}  // namespace vossel_host

namespace grpc {

// gRPC's encoding of the get answers; they are only ever sent.
template <>
class SerializationTraits<vossel_host::HeldGet, void> {
 public:
  static Status Serialize(const vossel_host::HeldGet& item, ByteBuffer* out, bool* own_buffer) {
    *own_buffer = true;
    return vossel::grpc_proto::encode_payload_message(item.head, 3, item.payload, out);
  }
  static Status Deserialize(ByteBuffer*, vossel_host::HeldGet*) {
    return Status(StatusCode::UNIMPLEMENTED, "get answers are not read");
  }
};

// gRPC's decoding of the put items; they are only ever received.
template <>
class SerializationTraits<vossel_host::HeldPut, void> {
 public:
  static Status Serialize(const vossel_host::HeldPut&, ByteBuffer*, bool*) {
    return Status(StatusCode::UNIMPLEMENTED, "put items are not sent");
  }
  static Status Deserialize(ByteBuffer* buffer, vossel_host::HeldPut* item) {
    item->Clear();
    return vossel::grpc_proto::decode_payload_buffer(buffer, item->head, 3, item->payload);
  }
};

}  // namespace grpc

namespace vossel_host {

namespace {

constexpr const char* kService = "vossel.storage.v1.StorageService";
// Items of one stream under way at once, before the oldest is answered.
constexpr std::size_t kPutWindow = 32;
// Put items of one stream read and not yet answered: those stored wait for
// the flush that covers them and hold no payload any more, so many may.
constexpr std::size_t kAnswerWindow = 1024;
constexpr std::size_t kGetWindow = 32;

vossel::storage::Id16 partition_of(const grpc::ServerContextBase& context) {
  vossel::storage::Id16 out{};
  auto it = context.client_metadata().find("vossel-partition-bin");
  if (it != context.client_metadata().end() && it->second.size() == out.size())
    std::copy_n(it->second.data(), out.size(), out.begin());
  return out;
}

template <std::size_t N>
bool fixed(const std::string& bytes, std::array<std::uint8_t, N>& out) {
  if (bytes.size() != N) return false;
  std::copy_n(bytes.begin(), N, out.begin());
  return true;
}

bool address_of(const vossel::storage::v1::Address& wire, vossel::storage::Address& out) {
  return fixed(wire.hash(), out.hash) && fixed(wire.context(), out.tail);
}

std::string raw(const vossel::storage::Hash32& v) { return std::string(reinterpret_cast<const char*>(v.data()), 32); }

bool zero(const vossel::storage::Hash32& v) {
  for (auto b : v)
    if (b != 0) return false;
  return true;
}

}  // namespace

struct StorageService::Stores {
  std::shared_ptr<vossel::store::ImmutableStorage> immutable;
  std::optional<vossel::store_lock::StoreLockGuard> immutable_claim;
  vossel::mutable_store::OpenedMutableStore mutable_store;
};

vossel::storage::Hash32 resolved_key(const vossel::storage::Address& address) {
  std::array<std::uint8_t, 48> both{};
  std::copy(address.hash.begin(), address.hash.end(), both.begin());
  std::copy(address.tail.begin(), address.tail.end(), both.begin() + 32);
  vossel::storage::Hash32 key{};
  SHA256(both.data(), both.size(), key.data());
  return key;
}

StoreAccess StorageService::stores() {
  return StoreAccess{stores_->immutable, stores_->mutable_store.store.get(), &pool_, commits_.get()};
}

StorageService::StorageService(FaultBook& faults, const std::filesystem::path& folder)
    : faults_(faults), stores_(std::make_unique<Stores>()) {
  // Get, GetMetadata and Put are the service's first three methods, in the
  // order of the proto.
  using GetHandler = grpc::internal::BidiStreamingHandler<StorageService, vossel::storage::v1::Address, HeldGet>;
  MarkMethodStreamed(0, new GetHandler(
                            [](StorageService* service, grpc::ServerContext* context,
                               grpc::ServerReaderWriter<HeldGet, vossel::storage::v1::Address>* stream) {
                              return service->serve_get(context, stream, "Get", false);
                            },
                            this));
  MarkMethodStreamed(1, new GetHandler(
                            [](StorageService* service, grpc::ServerContext* context,
                               grpc::ServerReaderWriter<HeldGet, vossel::storage::v1::Address>* stream) {
                              return service->serve_get(context, stream, "GetMetadata", true);
                            },
                            this));
  MarkMethodCallback(2, new grpc::internal::CallbackBidiHandler<HeldPut, vossel::storage::v1::PutResponse>(
                            [this](grpc::CallbackServerContext* context) { return serve_put(context); }));
  const auto root = folder / "stores";
  auto created = run(pool_, vossel::store::create_repository_immutable_store(root, {}, vossel::store::kDefaultTuning, {}));
  if (!created) throw std::runtime_error("immutable store: " + created.error().display());
  stores_->immutable = created->storage;
  stores_->immutable_claim = std::move(created->claim);
  vossel::mutable_store::MutableStoreOptions options;
  options.root = root;
  options.immutable = stores_->immutable;
  auto opened = run(pool_, vossel::mutable_store::open_local_mutable_store(options));
  if (!opened) throw std::runtime_error("mutable store: " + opened.error().display());
  stores_->mutable_store = std::move(*opened);
  commits_ = std::make_unique<CommitQueue>(pool_, stores_->immutable, stores_->mutable_store.store.get());
}

StorageService::~StorageService() {
  flush();
  pool_.join();
}

void StorageService::flush() {
  [[maybe_unused]] auto a = run(pool_, stores_->mutable_store.store->flush(true, false));
  [[maybe_unused]] auto b = run(pool_, stores_->immutable->flush_store(1, 0));
}

std::optional<std::string> StorageService::obliterate(const vossel::storage::Id16& partition,
                                                      const vossel::storage::Address& address) {
  auto done = run(pool_, stores_->immutable->obliterate(partition, address, {}));
  if (!done) return done.error().display();
  return commits_->wait_commit();
}

static std::string hex(std::string_view raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

namespace {

// One item under way: its answer as far as it is known when it was read (its
// address; a malformed item's whole answer, then without `done`), and the
// store task that completes it.
template <class Response>
struct Started {
  Response prepared;
  std::future<Response> done;
};

// Items of one stream served overlapped: this thread reads them and starts
// each (`start(request, prepared)`), a second one answers them in the order
// they came, each once it is done. At most `window` are under way; every one
// started is waited for, even after the client has gone. `noted` sees each
// item as it was read.
template <class Request, class Response, class Note, class Start>
void serve_overlapped(grpc::ServerReaderWriter<Response, Request>* stream, std::size_t window, Note noted,
                      Start start) {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Started<Response>> queue;  // guarded by lock
  bool reading = true;                  // guarded by lock
  bool writable = true;                 // guarded by lock
  std::thread answerer([&] {
    std::unique_lock held(lock);
    for (;;) {
      changed.wait(held, [&] { return !queue.empty() || !reading; });
      if (queue.empty()) return;
      Started<Response> oldest = std::move(queue.front());
      const bool write = writable;
      held.unlock();
      Response answer = std::move(oldest.prepared);
      if (oldest.done.valid()) {
        try {
          answer = oldest.done.get();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "vossel-host: store call failed: %s\n", e.what());
          answer.mutable_status()->set_code(13);
          answer.mutable_status()->set_message(e.what());
        }
      }
      const bool written = write && stream->Write(answer);
      held.lock();
      queue.pop_front();
      if (!written) writable = false;
      changed.notify_all();
    }
  });
  Request request;
  for (;;) {
    {
      std::unique_lock held(lock);
      changed.wait(held, [&] { return queue.size() < window || !writable; });
      if (!writable) break;
    }
    if (!stream->Read(&request)) break;
    noted(request);
    Started<Response> item;
    item.done = start(request, item.prepared);
    std::lock_guard held(lock);
    queue.push_back(std::move(item));
    changed.notify_all();
  }
  {
    std::lock_guard held(lock);
    reading = false;
    changed.notify_all();
  }
  answerer.join();
}

void set_fragment(vossel::storage::v1::Fragment* out, const vossel::storage::Fragment& header) {
  out->set_flags(header.flags);
  out->set_size_payload(header.size_payload);
  out->set_size_content(header.size_content);
}

// The answer to one get or get_metadata item, made on the store pool.
asio::awaitable<HeldGet> fetch_item(vossel::store::ImmutableStorage* store, vossel::storage::Id16 partition,
                                    vossel::storage::v1::Address wire, vossel::storage::Address address,
                                    bool metadata) {
  HeldGet response;
  *response.head.mutable_address() = std::move(wire);
  if (metadata) {
    auto found = co_await store->read_metadata(partition, address);
    if (!found || found->level == vossel::storage::MatchLevel::MatchNone) {
      response.head.mutable_status()->set_code(5);
      response.head.mutable_status()->set_message("absent");
    } else {
      set_fragment(response.head.mutable_fragment(), found->header);
    }
    co_return response;
  }
  auto found = co_await store->get_fragment(partition, address);
  if (!found) {
    response.head.mutable_status()->set_code(5);
    response.head.mutable_status()->set_message(found.error().display());
  } else {
    set_fragment(response.head.mutable_fragment(), found->header);
    response.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(found->payload));
  }
  co_return response;
}

// One put item stored, made on the store pool.
asio::awaitable<vossel::storage::v1::PutResponse> store_item(vossel::store::ImmutableStorage* store,
                                                               vossel::storage::Id16 partition,
                                                               vossel::storage::Address address, HeldPut request) {
  vossel::storage::v1::PutResponse response;
  *response.mutable_address() = request.head.address();
  const vossel::storage::Fragment header{request.head.fragment().flags(), request.head.fragment().size_payload(),
                                         request.head.fragment().size_content()};
  std::vector<std::uint8_t> payload = request.take_payload();
  request.Clear();
  auto stored = co_await store->put_fragment(partition, address, header, std::move(payload), false);
  if (!stored) {
    response.mutable_status()->set_code(13);
    response.mutable_status()->set_message(stored.error().display());
  }
  co_return response;
}

}  // namespace

grpc::Status StorageService::serve_get(grpc::ServerContext* context,
                                       grpc::ServerReaderWriter<HeldGet, vossel::storage::v1::Address>* stream,
                                       const std::string& method, bool metadata) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kService, method, &fault); !s.ok()) return s;
  stream->SendInitialMetadata();
  const auto partition = partition_of(*context);
  auto note = [&](const vossel::storage::v1::Address& wire) {
    faults_.note_item(kService, method, hex(wire.hash()) + "-" + hex(wire.context()));
  };
  auto start = [&](vossel::storage::v1::Address& wire, HeldGet& prepared) {
    *prepared.head.mutable_address() = wire;
    vossel::storage::Address address;
    if (!address_of(wire, address)) {
      prepared.head.mutable_status()->set_code(3);
      prepared.head.mutable_status()->set_message("address of wrong size");
      return std::future<HeldGet>();
    }
    return asio::co_spawn(pool_, fetch_item(stores_->immutable.get(), partition, std::move(wire), address, metadata),
                          asio::use_future);
  };
  if (!fault) {
    serve_overlapped(stream, kGetWindow, note, start);
    return grpc::Status::OK;
  }
  // A fault counts, delays and drops items one at a time.
  int answered = 0;
  vossel::storage::v1::Address wire;
  while (stream->Read(&wire)) {
    note(wire);
    if (fault->drop_after >= 0 && answered >= fault->drop_after)
      return dropped_stream_status(*fault);
    wait_item_delay(fault, *context);
    HeldGet response;
    if (auto done = start(wire, response); done.valid()) response = done.get();
    if (!stream->Write(response)) break;
    ++answered;
  }
  return grpc::Status::OK;
}


namespace {

// One put stream. Items are read while few enough are being stored and
// unanswered, stored on the store pool and answered in the order they came,
// each once a store flush covers it. The call ends once every item read was
// stored and flushed (answered or not), so no store call outlives it. Under a
// fault the window is one item, each delayed and counted as the fault says.
class PutStream final : public grpc::ServerBidiReactor<HeldPut, vossel::storage::v1::PutResponse> {
 public:
  using Response = vossel::storage::v1::PutResponse;

  PutStream(FaultBook& faults, asio::thread_pool& pool, vossel::store::ImmutableStorage* store, CommitQueue& commits,
            grpc::CallbackServerContext* context)
      : faults_(faults), pool_(pool), store_(store), commits_(commits), context_(context),
        partition_(partition_of(*context)) {
    if (auto s = faults_.enter(*context, kService, "Put", &fault_); !s.ok()) {
      Finish(s);
      return;
    }
    if (fault_) window_ = answer_window_ = 1;
    if (!(fault_ && fault_->no_headers && fault_->drop_after == 0)) StartSendInitialMetadata();
    std::lock_guard held(lock_);
    reading_ = true;
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    std::unique_lock held(lock_);
    reading_ = false;
    if (!ok) {
      reads_over_ = true;
      finish_if_done(held);
      return;
    }
    faults_.note_item(kService, "Put",
                      hex(request_.head.address().hash()) + "-" + hex(request_.head.address().context()) + " " +
                          std::to_string(request_.payload_size()));
    if (fault_ && fault_->drop_after >= 0 && answered_ >= fault_->drop_after) {
      reads_over_ = true;
      end_status_ = dropped_stream_status(*fault_);
      finish_if_done(held);
      return;
    }
    const std::uint64_t seq = first_ + slots_.size();
    slots_.emplace_back();
    Slot& slot = slots_.back();
    *slot.answer.mutable_address() = request_.head.address();
    vossel::storage::Address address;
    if (!address_of(request_.head.address(), address) ||
        request_.payload_size() != request_.head.fragment().size_payload()) {
      slot.answer.mutable_status()->set_code(3);
      slot.answer.mutable_status()->set_message("address or payload of wrong size");
      slot.ready = true;
      advance();
      return;
    }
    ++storing_;
    ++in_store_;
    if (fault_) {
      held.unlock();
      wait_item_delay(fault_, *context_);
      held.lock();
    }
    asio::co_spawn(pool_, store_item(store_, partition_, address, std::move(request_)),
                   [this, seq](std::exception_ptr failed, Response answer) { stored(seq, failed, std::move(answer)); });
    request_.Clear();
    advance();
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock held(lock_);
    writing_ = false;
    slots_.pop_front();
    ++first_;
    ++answered_;
    if (!ok) writable_ = false;
    advance();
    finish_if_done(held);
  }

  void OnDone() override { delete this; }

 private:
  struct Slot {
    Response answer;
    bool ready = false;
  };

  void stored(std::uint64_t seq, std::exception_ptr failed, Response answer) {
    {
      std::lock_guard held(lock_);
      --in_store_;
      advance();
    }
    if (failed) {
      try {
        std::rethrow_exception(failed);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "vossel-host: store call failed: %s\n", e.what());
        answer.mutable_status()->set_code(13);
        answer.mutable_status()->set_message(e.what());
      }
    }
    if (!answer.has_status()) {
      // Stored: answered once it is durable.
      commits_.after_commit([this, seq, answer = std::move(answer)](std::optional<std::string> error) mutable {
        if (error) {
          answer.mutable_status()->set_code(13);
          answer.mutable_status()->set_message(*error);
        }
        answered(seq, std::move(answer));
      });
      return;
    }
    answered(seq, std::move(answer));
  }

  void answered(std::uint64_t seq, Response answer) {
    std::unique_lock held(lock_);
    --storing_;
    Slot& slot = slots_[seq - first_];
    // The client matches answers by address: one made for a store call that
    // threw has none of its own, and without it the put would wait forever.
    if (!answer.has_address()) *answer.mutable_address() = slot.answer.address();
    slot.answer = std::move(answer);
    slot.ready = true;
    advance();
    finish_if_done(held);
  }

  // Under lock_: writes the oldest answer once it is ready (drops it when
  // the stream takes no more), and reads the next item when there is room.
  void advance() {
    while (!writing_ && !slots_.empty() && slots_.front().ready) {
      if (writable_) {
        writing_ = true;
        StartWrite(&slots_.front().answer);
        break;
      }
      slots_.pop_front();
      ++first_;
    }
    if (!reading_ && !reads_over_ && writable_ && in_store_ < window_ && slots_.size() < answer_window_) {
      reading_ = true;
      StartRead(&request_);
    }
  }

  // Under lock_ (released here): ends the call once nothing is under way.
  void finish_if_done(std::unique_lock<std::mutex>& held) {
    if (finished_ || reading_ || writing_ || storing_ != 0 || !slots_.empty()) return;
    if (!reads_over_ && writable_) return;
    finished_ = true;
    held.unlock();
    Finish(end_status_);
  }

  FaultBook& faults_;
  asio::thread_pool& pool_;
  vossel::store::ImmutableStorage* store_;
  CommitQueue& commits_;
  // Freed after OnDone, so it lives as long as the reactor.
  grpc::CallbackServerContext* const context_;
  const vossel::storage::Id16 partition_;
  std::optional<GrpcFault> fault_;
  std::size_t window_ = kPutWindow;  // items whose payload is being stored
  std::size_t answer_window_ = kAnswerWindow;
  HeldPut request_;  // the item being read; only the reading side touches it
  std::mutex lock_;
  std::deque<Slot> slots_;  // items read and not yet answered, oldest first
  std::uint64_t first_ = 0;  // the number of the oldest slot
  std::size_t storing_ = 0;   // items not yet answered by the store and its flush
  std::size_t in_store_ = 0;  // items whose store call runs
  std::int64_t answered_ = 0;
  bool reading_ = false;
  bool reads_over_ = false;
  bool writing_ = false;
  bool writable_ = true;
  bool finished_ = false;
  grpc::Status end_status_ = grpc::Status::OK;
};

}  // namespace

grpc::ServerBidiReactor<HeldPut, vossel::storage::v1::PutResponse>* StorageService::serve_put(
    grpc::CallbackServerContext* context) {
  return new PutStream(faults_, pool_, stores_->immutable.get(), *commits_, context);
}

namespace {

// The answer to item `seq`, written once a flush covers what it stored (its
// status tells a failed flush).
template <class Response, class Answers>
void answer_when_durable(CommitQueue& commits, Answers& answers, std::uint64_t seq, Response response,
                         bool with_mutable) {
  commits.after_commit(
      [&answers, seq, response = std::move(response)](std::optional<std::string> error) mutable {
        if (error) {
          response.mutable_status()->set_code(13);
          response.mutable_status()->set_message(*error);
        }
        answers.fill(seq, std::move(response));
      },
      with_mutable);
}

}  // namespace

grpc::Status StorageService::Copy(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<vossel::storage::v1::CopyResponse, vossel::storage::v1::CopyRequest>* stream) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kService, "Copy", &fault); !s.ok()) return s;
  stream->SendInitialMetadata();
  const auto partition = partition_of(*context);
  // Its end waits for every answer still owed: no commit callback outlives the call.
  OrderedAnswers<vossel::storage::v1::CopyResponse, std::remove_pointer_t<decltype(stream)>> answers(stream);
  int read = 0;
  vossel::storage::v1::CopyRequest request;
  while (!answers.broken() && stream->Read(&request)) {
    faults_.note_item(kService, "Copy",
                      hex(request.source_repository_id()) + " " + hex(request.source_address().hash()) + "-" +
                          hex(request.source_address().context()) + " " + hex(request.target_context()));
    if (fault && fault->drop_after >= 0 && read >= fault->drop_after) {
      answers.drain();
      return dropped_stream_status(*fault);
    }
    wait_item_delay(fault, *context);
    ++read;
    const auto seq = answers.reserve();
    vossel::storage::v1::CopyResponse response;
    response.set_source_repository_id(request.source_repository_id());
    *response.mutable_source_address() = request.source_address();
    vossel::storage::Address source;
    vossel::storage::Id16 from = partition;
    const bool named = request.source_repository_id().empty() || fixed(request.source_repository_id(), from);
    vossel::storage::Address target;
    if (!named || !address_of(request.source_address(), source) ||
        !(request.target_context().empty() || request.target_context().size() == 16)) {
      response.mutable_status()->set_code(3);
      response.mutable_status()->set_message("copy request of wrong sizes");
    } else {
      try {
        target = source;
        if (!request.target_context().empty()) fixed(request.target_context(), target.tail);
        auto found = run(pool_, stores_->immutable->get_fragment(from, source));
        if (!found) {
          response.mutable_status()->set_code(5);
          response.mutable_status()->set_message(found.error().display());
        } else {
          auto stored = run(pool_, stores_->immutable->put_fragment(partition, target, found->header,
                                                                    std::move(found->payload), false));
          if (!stored) {
            response.mutable_status()->set_code(13);
            response.mutable_status()->set_message(stored.error().display());
          }
        }
      } catch (const std::exception& e) {  // its answer is still owed
        response.mutable_status()->set_code(13);
        response.mutable_status()->set_message(e.what());
      }
    }
    if (response.has_status()) {
      answers.fill(seq, std::move(response));
      continue;
    }
    // Copied: answered once it is durable.
    answer_when_durable(*commits_, answers, seq, std::move(response), false);
  }
  return grpc::Status::OK;
}

grpc::Status StorageService::GetResolved(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<vossel::storage::v1::GetResolvedResponse, vossel::storage::v1::GetResolvedRequest>*
        stream) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kService, "GetResolved", &fault); !s.ok()) return s;
  stream->SendInitialMetadata();
  const auto partition = partition_of(*context);
  int answered = 0;
  vossel::storage::v1::GetResolvedRequest request;
  while (stream->Read(&request)) {
    faults_.note_item(kService, "GetResolved",
                      std::to_string(request.request_id()) + " " + hex(request.address().hash()) + "-" +
                          hex(request.address().context()) + " " + std::to_string(request.kind()));
    if (fault && fault->drop_after >= 0 && answered >= fault->drop_after)
      return dropped_stream_status(*fault);
    wait_item_delay(fault, *context);
    vossel::storage::v1::GetResolvedResponse response;
    vossel::storage::Address address;
    if (answer_instead(fault, &response)) {
      // the test's own answer
    } else if (!address_of(request.address(), address)) {
      response.mutable_status()->set_code(3);
      response.mutable_status()->set_message("address of wrong size");
    } else {
      auto value = run(pool_, stores_->mutable_store.store->get(partition, resolved_key(address), kResolvedKind));
      auto found = run(pool_, stores_->immutable->get_fragment(partition, address));
      if (!value || zero(*value) || !found) {
        response.mutable_status()->set_code(5);
        response.mutable_status()->set_message("absent");
      } else {
        response.set_resolved(raw(*value));
        auto* f = response.mutable_fragment();
        f->set_flags(found->header.flags);
        f->set_size_payload(found->header.size_payload);
        f->set_size_content(found->header.size_content);
        response.set_payload(found->payload.data(), found->payload.size());
      }
    }
    response.set_request_id(request.request_id());
    if (!stream->Write(response)) break;
    ++answered;
  }
  return grpc::Status::OK;
}

grpc::Status StorageService::PutResolved(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<vossel::storage::v1::PutResolvedResponse, vossel::storage::v1::PutResolvedRequest>*
        stream) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kService, "PutResolved", &fault); !s.ok()) return s;
  stream->SendInitialMetadata();
  const auto partition = partition_of(*context);
  OrderedAnswers<vossel::storage::v1::PutResolvedResponse, std::remove_pointer_t<decltype(stream)>> answers(stream);
  int read = 0;
  vossel::storage::v1::PutResolvedRequest request;
  while (!answers.broken() && stream->Read(&request)) {
    faults_.note_item(kService, "PutResolved",
                      std::to_string(request.request_id()) + " " + hex(request.resolved()) + " " +
                          hex(request.address().hash()) + "-" + hex(request.address().context()));
    if (fault && fault->drop_after >= 0 && read >= fault->drop_after) {
      answers.drain();
      return dropped_stream_status(*fault);
    }
    wait_item_delay(fault, *context);
    ++read;
    const auto seq = answers.reserve();
    vossel::storage::v1::PutResolvedResponse response;
    response.set_request_id(request.request_id());
    vossel::storage::Address address;
    vossel::storage::Hash32 resolved{};
    if (!address_of(request.address(), address) || !fixed(request.resolved(), resolved) ||
        request.payload().size() != request.fragment().size_payload()) {
      response.mutable_status()->set_code(3);
      response.mutable_status()->set_message("address, resolved value or payload of wrong size");
    } else {
      try {
        vossel::storage::Fragment header{request.fragment().flags(), request.fragment().size_payload(),
                                         request.fragment().size_content()};
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.payload().data());
        std::vector<std::uint8_t> payload(bytes, bytes + request.payload().size());
        auto stored = run(pool_, stores_->immutable->put_fragment(partition, address, header, std::move(payload), false));
        std::expected<void, vossel::storage::StoreError> noted{};
        if (stored)
          noted = run(pool_, stores_->mutable_store.store->store(partition, resolved_key(address), resolved, kResolvedKind));
        if (!stored || !noted) {
          response.mutable_status()->set_code(13);
          response.mutable_status()->set_message(!stored ? stored.error().display() : noted.error().display());
        }
      } catch (const std::exception& e) {  // its answer is still owed
        response.mutable_status()->set_code(13);
        response.mutable_status()->set_message(e.what());
      }
    }
    if (response.has_status()) {
      answers.fill(seq, std::move(response));
      continue;
    }
    // The fragment and the value naming it: answered once both are durable.
    answer_when_durable(*commits_, answers, seq, std::move(response), true);
  }
  return grpc::Status::OK;
}

namespace {

// The engine's classes of each address: 0 held, 1 an association can be
// duplicated (the content is here under another repository or tail, a copy
// links it), 2 to upload. One task for a slice of the list: a pool hop per
// address cost more than the lookups.
asio::awaitable<std::expected<std::vector<std::uint32_t>, vossel::storage::StoreError>> query_classes(
    vossel::store::ImmutableStorage* store, vossel::storage::Id16 partition,
    std::vector<vossel::storage::Address> addresses) {
  std::vector<std::uint32_t> classes;
  classes.reserve(addresses.size());
  for (const auto& address : addresses) {
    auto found = co_await store->read_metadata(partition, address);
    if (!found) co_return std::unexpected(std::move(found).error());
    classes.push_back(found->level == vossel::storage::MatchLevel::MatchFull   ? 0
                      : found->level == vossel::storage::MatchLevel::MatchNone ? 2
                                                                               : 1);
  }
  co_return classes;
}

}  // namespace

grpc::Status StorageService::Query(grpc::ServerContext* context, const vossel::storage::v1::QueryRequest* request,
                                   vossel::storage::v1::QueryResponse* response) {
  if (auto s = faults_.enter(*context, kService, "Query"); !s.ok()) return s;
  const auto partition = partition_of(*context);
  std::vector<vossel::storage::Address> addresses(static_cast<std::size_t>(request->addresses_size()));
  for (int i = 0; i < request->addresses_size(); ++i)
    if (!address_of(request->addresses(i), addresses[static_cast<std::size_t>(i)]))
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "address of wrong size");
  // Slices of the list are looked up at once, one task each on the store
  // pool: one task for a push's whole list had been a tenth of the push.
  constexpr std::size_t kQuerySlice = 512;
  std::vector<std::future<std::expected<std::vector<std::uint32_t>, vossel::storage::StoreError>>> slices;
  for (std::size_t at = 0; at < addresses.size(); at += kQuerySlice) {
    const auto end = addresses.begin() + static_cast<std::ptrdiff_t>(std::min(addresses.size(), at + kQuerySlice));
    std::vector<vossel::storage::Address> slice(addresses.begin() + static_cast<std::ptrdiff_t>(at), end);
    slices.push_back(asio::co_spawn(pool_, query_classes(stores_->immutable.get(), partition, std::move(slice)),
                                    asio::use_future));
  }
  // Every slice is waited for before answering: none may outlive the call.
  std::optional<grpc::Status> failed;
  for (auto& slice : slices) {
    auto classes = slice.get();
    if (!classes && !failed) failed = grpc::Status(grpc::StatusCode::INTERNAL, classes.error().display());
    if (classes && !failed)
      for (const auto c : *classes) response->add_results(c);
  }
  if (failed) {
    response->clear_results();
    return *failed;
  }
  return grpc::Status::OK;
}

grpc::Status StorageService::Verify(grpc::ServerContext* context, const vossel::storage::v1::VerifyRequest* request,
                                    vossel::storage::v1::VerifyResponse* response) {
  if (auto s = faults_.enter(*context, kService, "Verify"); !s.ok()) return s;
  vossel::storage::Address address;
  if (!address_of(request->address(), address))
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "address of wrong size");
  auto found = run(pool_, stores_->immutable->read_metadata(partition_of(*context), address));
  if (!found) return grpc::Status(grpc::StatusCode::INTERNAL, found.error().display());
  if (found->level == vossel::storage::MatchLevel::MatchNone) return grpc::Status(grpc::StatusCode::NOT_FOUND, "absent");
  response->set_corrupted(false);
  response->set_healed(0);
  return grpc::Status::OK;
}

grpc::Status StorageService::MutableLoad(grpc::ServerContext* context,
                                         const vossel::storage::v1::MutableLoadRequest* request,
                                         vossel::storage::v1::MutableLoadResponse* response) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kService, "MutableLoad", &fault); !s.ok()) return s;
  if (answer_instead(fault, response)) return grpc::Status::OK;
  vossel::storage::Hash32 key{};
  if (!fixed(request->key(), key)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "key of wrong size");
  auto value = run(pool_, stores_->mutable_store.store->get(partition_of(*context), key, request->kind()));
  // An absent key answers no value.
  if (!value && value.error().is<vossel::error_set::AddressNotFound>()) return grpc::Status::OK;
  if (!value) return grpc::Status(grpc::StatusCode::INTERNAL, value.error().display());
  if (!zero(*value)) response->set_value(raw(*value));
  return grpc::Status::OK;
}

grpc::Status StorageService::MutableStore(grpc::ServerContext* context,
                                          const vossel::storage::v1::MutableStoreRequest* request,
                                          vossel::storage::v1::MutableStoreResponse*) {
  if (auto s = faults_.enter(*context, kService, "MutableStore"); !s.ok()) return s;
  vossel::storage::Hash32 key{}, value{};
  if (!fixed(request->key(), key) || !fixed(request->value(), value))
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "key or value of wrong size");
  auto stored = run(pool_, stores_->mutable_store.store->store(partition_of(*context), key, value, request->kind()));
  if (!stored) return grpc::Status(grpc::StatusCode::INTERNAL, stored.error().display());
  // A unary call: its thread serves this call alone.
  if (auto error = commits_->wait_commit(true)) return grpc::Status(grpc::StatusCode::INTERNAL, *error);
  return grpc::Status::OK;
}

grpc::Status StorageService::MutableCompareAndSwap(grpc::ServerContext* context,
                                                   const vossel::storage::v1::MutableCompareAndSwapRequest* request,
                                                   vossel::storage::v1::MutableCompareAndSwapResponse* response) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kService, "MutableCompareAndSwap", &fault); !s.ok()) return s;
  if (answer_instead(fault, response)) return grpc::Status::OK;
  vossel::storage::Hash32 key{}, expected{}, next{};
  if (!fixed(request->key(), key) || !fixed(request->expected_value(), expected) ||
      !fixed(request->new_value(), next))
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "key or value of wrong size");
  auto current = run(pool_, stores_->mutable_store.store->compare_and_swap(partition_of(*context), key, expected,
                                                                           next, request->kind()));
  if (!current) return grpc::Status(grpc::StatusCode::INTERNAL, current.error().display());
  if (auto error = commits_->wait_commit(true)) return grpc::Status(grpc::StatusCode::INTERNAL, *error);
  response->set_current_value(raw(*current));
  return grpc::Status::OK;
}

}  // namespace vossel_host
