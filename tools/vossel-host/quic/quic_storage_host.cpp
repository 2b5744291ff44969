/*
 * Answers storage commands that arrive over QUIC and lets HTTP control routes inject faults into
 * those answers. The endpoint's callback posts each request to a worker pool, where it is
 * recorded, matched against the queued faults and, unless a fault ends it, carried out on the
 * stores. A client first opens a session with command 0, which ties a connection and session id to
 * a partition, and the store commands then look that partition up. Faults, refused tokens and
 * sessions are shared between threads under lock_.
 */
#include "quic/quic_storage_host.hpp"

#include <httplib.h>

#include <asio/post.hpp>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "storage/commit_queue.hpp"
#include "storage/store_run.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/store/open_store.hpp"

namespace vossel_host {

namespace {

using vossel::quic::CommandHeader;
using vossel::transport::Payload;
using Bytes = std::vector<std::uint8_t>;

// Writes two lowercase digits per byte, high half first, so 0x2f becomes "2f".
std::string quic_hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// Reads the digits in pairs, so "0aff" gives the two bytes 0x0a and 0xff.
std::string quic_unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// An address takes 48 bytes on the wire: 32 of hash, then 16 of tail. No length is passed in, so
// the caller has to check the body size first.
vossel::storage::Address read_address(const std::uint8_t* p) {
  vossel::storage::Address a;
  std::memcpy(a.hash.data(), p, 32);
  std::memcpy(a.tail.data(), p + 32, 16);
  return a;
}

// Copies exactly N bytes; as with read_address, the caller must know that they are there.
template <std::size_t N>
std::array<std::uint8_t, N> read_fixed(const std::uint8_t* p) {
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), p, N);
  return out;
}

// The 16-byte header holds flags at 0, the payload size at 4 and the content size at 8, in the
// machine's byte order. Copying the bytes avoids unaligned reads from the body. append_header
// writes the same layout, so the two must change together.
vossel::storage::Fragment read_header(const std::uint8_t* p) {
  vossel::storage::Fragment f;
  std::memcpy(&f.flags, p, 4);
  std::memcpy(&f.size_payload, p + 4, 4);
  std::memcpy(&f.size_content, p + 8, 8);
  return f;
}

void append_header(Bytes& out, const vossel::storage::Fragment& f) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&f.flags);
  out.insert(out.end(), p, p + 4);
  p = reinterpret_cast<const std::uint8_t*>(&f.size_payload);
  out.insert(out.end(), p, p + 4);
  p = reinterpret_cast<const std::uint8_t*>(&f.size_content);
  out.insert(out.end(), p, p + 8);
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// An empty vector still gives a non-null payload, unlike the nullptr that status answers pass.
Payload shared(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

// The status answers of the protocol.
constexpr std::uint32_t kUnknownCommand = 1;
// Covers both a refused token and a store command whose session is not open on its connection.
constexpr std::uint32_t kNotAuthorized = 2;
constexpr std::uint32_t kMalformed = 3;
// Fragment reads also answer this when the store call itself fails.
constexpr std::uint32_t kNotFound = 4;
// Sent when a write fails in the store, and also when waiting for its commit fails.
constexpr std::uint32_t kStoreFailed = 13;

}  // namespace

// Wires the endpoint's callbacks to this object and starts listening. A failed start throws, so a
// constructed host has an endpoint.
QuicStorageHost::QuicStorageHost(RequestRecord& record, StoreAccess stores, const std::filesystem::path& cert_file,
                                 const std::filesystem::path& key_file, std::uint16_t port)
    : record_(record), stores_(std::move(stores)) {
  vossel::quic::ServerEndpointOptions options;
  options.port = port;
  options.cert_file = cert_file;
  options.key_file = key_file;
  options.on_request = [this](vossel::quic::ServerStream stream, CommandHeader header, Payload body) {
    on_request(std::move(stream), header, std::move(body));
  };
  options.on_connection_end = [this](std::uint64_t connection) { forget_connection(connection); };
  auto started = vossel::quic::QuicServerEndpoint::start(std::move(options));
  if (!started) throw std::runtime_error(started.error());
  endpoint_ = std::move(*started);
}

// The endpoint is stopped before the join, which waits for answers already posted; those still use
// this object's members.
QuicStorageHost::~QuicStorageHost() {
  endpoint_->stop();
  workers_.join();
}

int QuicStorageHost::port() const { return endpoint_->port(); }

void QuicStorageHost::mount(httplib::Server& server) {
  server.Post("/_control/quic/fault", [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, bad JSON comes back as a discarded value and is answered with
    // 400.
    const auto f = nlohmann::json::parse(req.body, nullptr, false);
    if (f.is_discarded()) {
      res.status = 400;
      return;
    }
    QuicFault fault;
    // Without "cmd" the fault matches every command. Without "count" it is used once, while a
    // count of 0 keeps it until a reset.
    fault.cmd = f.value("cmd", -1);
    fault.count = f.value("count", 1);
    if (f.contains("status")) fault.status = f.at("status").get<std::uint32_t>();
    fault.reset = f.value("reset", false);
    fault.drop = f.value("drop", false);
    fault.abandon = f.value("abandon", false);
    fault.silent = f.value("silent", false);
    fault.unknown_id = f.value("unknown_id", false);
    fault.oversize = f.value("oversize", false);
    fault.delay_ms = f.value("delay_ms", 0);
    if (f.contains("answer_hex")) fault.answer = quic_unhex(f.value("answer_hex", std::string()));
    std::lock_guard lock(lock_);
    // A body with "refuse_token" only adds that token; the fault fields read above are then not
    // queued.
    if (f.contains("refuse_token")) {
      refused_tokens_.push_back(f.value("refuse_token", std::string()));
    } else {
      faults_.push_back(fault);
    }
    res.status = 204;
  });
  server.Post("/_control/quic/loss", [this](const httplib::Request& req, httplib::Response& res) {
    const auto f = nlohmann::json::parse(req.body, nullptr, false);
    // An unreadable body or a missing "share" sets the loss back to none.
    endpoint_->set_loss(f.is_discarded() ? 0.0 : f.value("share", 0.0));
    res.status = 204;
  });
  server.Post("/_control/quic/silent", [this](const httplib::Request& req, httplib::Response& res) {
    const auto f = nlohmann::json::parse(req.body, nullptr, false);
    endpoint_->set_silent(!f.is_discarded() && f.value("on", false));
    res.status = 204;
  });
  server.Post("/_control/quic/reset", [this](const httplib::Request&, httplib::Response& res) {
    {
      // Open sessions are kept, so clients can go on working after a reset. The lock covers just
      // the two lists and is released before the endpoint is called.
      std::lock_guard lock(lock_);
      faults_.clear();
      refused_tokens_.clear();
    }
    endpoint_->set_loss(0.0);
    endpoint_->set_silent(false);
    res.status = 204;
  });
}

// Gives the oldest queued fault that fits the command and uses up one of its counts. With a count
// of 2, the first call leaves 1 and the second removes the entry.
std::optional<QuicFault> QuicStorageHost::take_fault(int cmd) {
  std::lock_guard lock(lock_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->cmd != -1 && it->cmd != cmd) continue;
    // Copied first, because the erase below would leave the iterator dangling.
    QuicFault f = *it;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void QuicStorageHost::on_request(vossel::quic::ServerStream stream, CommandHeader header, Payload body) {
  // Store calls block: they run on the host's workers, never on the
  // connection's strand. Answers of one stream may then leave out of order,
  // which the protocol allows (replies are matched by command id).
  asio::post(workers_, [this, stream, header, body = std::move(body)]() mutable {
    answer(std::move(stream), header, std::move(body));
  });
}

// Runs on a worker thread. The request is recorded before any fault ends it, so faulted requests
// show up in the record too.
void QuicStorageHost::answer(vossel::quic::ServerStream stream, CommandHeader header, Payload body) {
  const Bytes& b = *body;
  const std::string name(vossel::quic::command_name(header.cmd));
  // A command without a name is recorded by number, for example "cmd20".
  ReceivedRequest received{"quic", name.empty() ? "cmd" + std::to_string(header.cmd) : name, "", {}, "", {}};
  received.form.emplace_back("session", std::to_string(header.session_id));
  received.form.emplace_back("size", std::to_string(b.size()));
  received.form.emplace_back("connection", std::to_string(stream.connection_number()));

  // The command id is echoed because clients match replies by it; each answer below starts from
  // this header.
  CommandHeader reply{0, header.command_id, header.session_id, header.cmd, false, true};
  auto status = [&](std::uint32_t code) {
    CommandHeader h = reply;
    h.error = true;
    h.size_or_status = code;
    stream.reply(h, nullptr);
  };

  auto fault = take_fault(header.cmd);
  // The sleep occupies one worker and also delays the recording. A fault with nothing but a delay
  // then goes on to the normal answer.
  if (fault && fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  // This parse only feeds the record and skips what doesn't fit; answer_store_command checks the
  // same body again and rejects it if malformed. The layout is a zero byte, 16 bytes of partition,
  // a key length n, the key, a two-byte token length m, and the token. With n = 3 and m = 5 the
  // length sits at 21 and 22, the token starts at 23 and the body is 28 bytes.
  if (header.cmd == 0 && !b.empty() && b[0] == 0 && b.size() >= 18) {
    const std::size_t n = b[17];
    if (b.size() >= 20 + n) {
      // The low byte comes first: 0x2c followed by 0x01 is 300.
      const std::size_t m = static_cast<std::size_t>(b[18 + n]) | static_cast<std::size_t>(b[19 + n]) << 8;
      received.form.emplace_back("context", quic_hex(b.data() + 1, 16));
      received.form.emplace_back("key", std::string(reinterpret_cast<const char*>(b.data() + 18), n));
      if (b.size() == 20 + n + m)
        received.form.emplace_back("token", std::string(reinterpret_cast<const char*>(b.data() + 20 + n), m));
    }
  }
  if (header.cmd == 14) received.form.emplace_back("agent", std::string(b.begin(), b.end()));
  record_.add(received);

  // The order of these checks is their precedence: if a fault sets several kinds, the first one
  // here wins and the store is never reached.
  if (fault) {
    if (fault->silent) {
      // This silences the whole endpoint, not just this stream, until a control route switches it
      // back.
      endpoint_->set_silent(true);
      return;
    }
    if (fault->abandon) {
      stream.abandon_connection();
      return;
    }
    if (fault->drop) {
      stream.drop_connection("dropped by the host");
      return;
    }
    if (fault->reset) {
      stream.reset(7);
      return;
    }
    if (fault->status) {
      status(*fault->status);
      return;
    }
    if (fault->unknown_id) {
      CommandHeader h = reply;
      // Command 7 is answered as 100007, an id the client can't match to the command it sent.
      h.command_id = header.command_id + 100'000;
      stream.reply(h, shared({}));
      return;
    }
    if (fault->oversize) {
      CommandHeader h = reply;
      // The header announces one byte more than the limit and is written alone, with no payload
      // behind it.
      h.size_or_status = vossel::quic::kMaxPayload + 1;
      const auto bytes = vossel::quic::encode_command_header(h);
      stream.write_raw(shared(Bytes(bytes.begin(), bytes.end())));
      return;
    }
    if (fault->answer) {
      // Sent as a successful reply, with the given bytes in place of the store's answer.
      stream.reply(reply, shared(Bytes(fault->answer->begin(), fault->answer->end())));
      return;
    }
  }

  answer_store_command(stream.connection_number(), header, b,
                       [&stream](CommandHeader h, Payload p) { stream.reply(h, std::move(p)); });
}

// Sessions are keyed by connection and id, so just the ended connection's entries go. erase
// returns the next iterator, which keeps the loop valid.
void QuicStorageHost::forget_connection(std::uint64_t connection) {
  std::lock_guard lock(lock_);
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = it->first.first == connection ? sessions_.erase(it) : std::next(it);
}

// Checks the body's size, runs the command on the stores and calls send once on whichever path it
// takes. Taking send as a function keeps it independent of the QUIC stream.
void QuicStorageHost::answer_store_command(std::uint64_t connection, const CommandHeader& header, const Bytes& b,
                                           const std::function<void(CommandHeader, Payload)>& send) {
  CommandHeader reply{0, header.command_id, header.session_id, header.cmd, false, true};
  auto status = [&](std::uint32_t code) {
    CommandHeader h = reply;
    h.error = true;
    h.size_or_status = code;
    send(h, nullptr);
  };
  auto& immutable = *stores_.immutable;
  auto& pool = *stores_.pool;
  auto* mutable_store = stores_.mutable_store;
  // A write is answered once a flush covers it. Each command has a worker of
  // its own, so only that worker waits for the flush.
  auto durable = [&](bool with_mutable) {
    // A true result from wait_commit counts as failure. Without a commit queue the write is
    // answered at once.
    if (stores_.commits && stores_.commits->wait_commit(with_mutable)) return status(kStoreFailed);
    send(reply, shared({}));
  };

  // Handled ahead of the session lookup, so it works before a session is open.
  if (header.cmd == 14) {
    send(reply, shared({}));
    return;
  }
  if (header.cmd == 0) {
    // A single byte 1 closes the session named in the header. Closing one that isn't open succeeds
    // as well, since the erase then does nothing.
    if (b.size() == 1 && b[0] == 1) {
      std::lock_guard lock(lock_);
      sessions_.erase({connection, header.session_id});
      send(reply, shared({}));
      return;
    }
    // 20 bytes is the smallest open request: 1 + 16 + 1 + 2, with an empty key and token.
    if (b.size() < 20 || b[0] != 0) return status(kMalformed);
    const std::size_t n = b[17];
    // Must come before the token length is read, because that length sits behind a key of up to
    // 255 bytes.
    if (b.size() < 20 + n) return status(kMalformed);
    const std::size_t m = static_cast<std::size_t>(b[18 + n]) | static_cast<std::size_t>(b[19 + n]) << 8;
    if (b.size() != 20 + n + m) return status(kMalformed);
    const std::string token(reinterpret_cast<const char*>(b.data() + 20 + n), m);
    std::uint32_t id = 0;
    {
      std::lock_guard lock(lock_);
      for (const auto& refused : refused_tokens_)
        if (refused == token) return status(kNotAuthorized);
      // The counter is shared by all connections, but a session is still found only together with
      // the connection that opened it.
      id = next_session_++;
      sessions_[{connection, id}] = Session{read_fixed<16>(b.data() + 1)};
    }
    Bytes out(4);
    std::memcpy(out.data(), &id, 4);
    send(reply, shared(std::move(out)));
    return;
  }
  // Checked before the session, so these numbers get the same answer with or without one.
  if (header.cmd == 4 || header.cmd == 5 || header.cmd > 14) return status(kUnknownCommand);

  vossel::storage::Id16 partition{};
  {
    std::lock_guard lock(lock_);
    auto it = sessions_.find({connection, header.session_id});
    if (it == sessions_.end()) return status(kNotAuthorized);
    // The partition is copied out so that the lock is not held during the blocking store calls.
    partition = it->second.partition;
  }

  switch (header.cmd) {
    case 1: {  // get
      if (b.size() != 48) return status(kMalformed);
      auto found = run(pool, immutable.get_fragment(partition, read_address(b.data())));
      if (!found) return status(kNotFound);
      Bytes out;
      out.reserve(16 + found->payload.size());
      append_header(out, found->header);
      out.insert(out.end(), found->payload.begin(), found->payload.end());
      return send(reply, shared(std::move(out)));
    }
    case 11: {  // get_metadata
      if (b.size() != 48) return status(kMalformed);
      auto found = run(pool, immutable.read_metadata(partition, read_address(b.data())));
      // A successful read can still report that nothing matched, so the level is checked as well.
      if (!found || found->level == vossel::storage::MatchLevel::MatchNone) return status(kNotFound);
      Bytes out;
      append_header(out, found->header);
      return send(reply, shared(std::move(out)));
    }
    case 2: {  // put
      // The smallest put is a 48-byte address and a 16-byte header with no payload.
      if (b.size() < 64) return status(kMalformed);
      const auto address = read_address(b.data());
      const auto fragment = read_header(b.data() + 48);
      // The announced payload size must fit the body exactly: a size of 100 needs 164 bytes.
      if (b.size() != 64 + fragment.size_payload) return status(kMalformed);
      Bytes payload(b.begin() + 64, b.end());
      auto stored = run(pool, immutable.put_fragment(partition, address, fragment, std::move(payload), false));
      if (!stored) return status(kStoreFailed);
      return durable(false);
    }
    case 3: {  // query
      // Any whole number of addresses is accepted. An empty body gives an empty answer, and 96
      // bytes give two result bytes.
      if (b.size() % 48 != 0) return status(kMalformed);
      Bytes out;
      for (std::size_t i = 0; i < b.size(); i += 48) {
        auto found = run(pool, immutable.read_metadata(partition, read_address(b.data() + i)));
        // held; held under another repository or tail (a copy links it); to upload
        const auto level = found ? found->level : vossel::storage::MatchLevel::MatchNone;
        // A failed read counts as 2, so the answer keeps one byte per address, in request order.
        out.push_back(level == vossel::storage::MatchLevel::MatchFull ? 0
                      : level == vossel::storage::MatchLevel::MatchNone ? 2
                                                                        : 1);
      }
      return send(reply, shared(std::move(out)));
    }
    case 6: {  // verify
      if (b.size() != 49) return status(kMalformed);
      auto found = run(pool, immutable.read_metadata(partition, read_address(b.data())));
      if (!found || found->level == vossel::storage::MatchLevel::MatchNone) return status(kNotFound);
      return send(reply, shared(Bytes{0, 0}));
    }
    case 7: {  // copy
      // 80 bytes: a source partition of 16, the source address of 48 and the new tail of 16.
      if (b.size() != 80) return status(kMalformed);
      auto from = read_fixed<16>(b.data());
      // A source partition of zeros stands for the session's own.
      if (all_zero(from.data(), 16)) from = partition;
      const auto source = read_address(b.data() + 16);
      // The copy keeps the hash and changes just the tail; the fragment is read from the source
      // partition and put into the session's.
      auto target = source;
      target.tail = read_fixed<16>(b.data() + 64);
      auto found = run(pool, immutable.get_fragment(from, source));
      if (!found) return status(kNotFound);
      auto stored = run(pool, immutable.put_fragment(partition, target, found->header, std::move(found->payload), false));
      if (!stored) return status(kStoreFailed);
      return durable(false);
    }
    case 8: {  // mutable_load
      // A 32-byte key and one byte for the kind.
      if (b.size() != 33) return status(kMalformed);
      auto value = run(pool, mutable_store->get(partition, read_fixed<32>(b.data()), b[32]));
      // An absent key is answered as 32 zero bytes: every answer is one value.
      if (!value && value.error().is<vossel::error_set::AddressNotFound>()) return send(reply, shared(Bytes(32, 0)));
      // Other errors must stay apart from an absent key, or a failing store would look like an
      // empty one.
      if (!value) return status(kStoreFailed);
      return send(reply, shared(Bytes(value->begin(), value->end())));
    }
    case 9: {  // mutable_store
      // Key and value of 32 bytes each, then the kind byte.
      if (b.size() != 65) return status(kMalformed);
      auto stored = run(pool, mutable_store->store(partition, read_fixed<32>(b.data()), read_fixed<32>(b.data() + 32), b[64]));
      if (!stored) return status(kStoreFailed);
      return durable(true);
    }
    case 10: {  // mutable_cas
      // Three 32-byte fields and the kind byte, passed on in the order they have in the body.
      if (b.size() != 97) return status(kMalformed);
      auto current = run(pool, mutable_store->compare_and_swap(partition, read_fixed<32>(b.data()),
                                                               read_fixed<32>(b.data() + 32),
                                                               read_fixed<32>(b.data() + 64), b[96]));
      if (!current) return status(kStoreFailed);
      // Waits here instead of through durable, which would send an empty answer; this one has to
      // carry the value the store returned.
      if (stores_.commits && stores_.commits->wait_commit(true)) return status(kStoreFailed);
      return send(reply, shared(Bytes(current->begin(), current->end())));
    }
    case 12: {  // get_resolved
      if (b.size() != 52) return status(kMalformed);
      const auto address = read_address(b.data());
      auto value = run(pool, mutable_store->get(partition, resolved_key(address), kResolvedKind));
      auto found = run(pool, immutable.get_fragment(partition, address));
      // A stored value of zeros counts as absent, in line with how mutable_load answers a missing
      // key. The error test comes first, so the value is read only if there is one.
      if (!value || all_zero(value->data(), 32) || !found) return status(kNotFound);
      // The answer is the 32-byte value, the 16-byte header and the payload, so a payload of 100
      // bytes makes 148.
      Bytes out(value->begin(), value->end());
      append_header(out, found->header);
      out.insert(out.end(), found->payload.begin(), found->payload.end());
      return send(reply, shared(std::move(out)));
    }
    case 13: {  // put_resolved
      // The smallest body is 96 bytes: a resolved value of 32, an address of 48 and a header of
      // 16.
      if (b.size() < 96) return status(kMalformed);
      const auto resolved = read_fixed<32>(b.data());
      const auto address = read_address(b.data() + 32);
      const auto fragment = read_header(b.data() + 80);
      if (b.size() != 96 + fragment.size_payload) return status(kMalformed);
      Bytes payload(b.begin() + 96, b.end());
      // The fragment goes in first; if that fails, no resolved value is recorded for it.
      auto stored = run(pool, immutable.put_fragment(partition, address, fragment, std::move(payload), false));
      if (!stored) return status(kStoreFailed);
      auto noted = run(pool, mutable_store->store(partition, resolved_key(address), resolved, kResolvedKind));
      if (!noted) return status(kStoreFailed);
      // Both stores were written, so the commit has to cover the mutable one too.
      return durable(true);
    }
    default: return status(kUnknownCommand);
  }
}

}  // namespace vossel_host
