#pragma once
// The storage service, backed by the engine's own immutable and mutable
// stores under <folder>/stores, so content survives restarts. The
// repository of a call is its "vossel-partition-bin" metadata. A stream
// fault with "drop_after" n ends the stream with UNAVAILABLE after n answered
// items. Copy reads the payload from the source repository's partition (the
// call's own when none is named) and files it under the target context.
// PutResolved stores the fragment under its address and the resolved value
// in the mutable store under a key made from the address (whatever the
// `kind` of a later GetResolved).

#include <asio/thread_pool.hpp>
#include <expected>
#include <future>
#include <memory>

#include "grpc_common/fault_book.hpp"
#include "storage.grpc.pb.h"
#include "vossel/storage/store_records.hpp"

namespace vossel::store {
class ImmutableStorage;
}
namespace vossel::mutable_store {
class LocalMutableStore;
}

namespace vossel_host {

struct HeldPut;
struct HeldGet;
class CommitQueue;

// The stores behind the storage service, shared with its QUIC side.
struct StoreAccess {
  std::shared_ptr<vossel::store::ImmutableStorage> immutable;
  vossel::mutable_store::LocalMutableStore* mutable_store = nullptr;
  asio::thread_pool* pool = nullptr;  // where store calls run (run_store_call)
  CommitQueue* commits = nullptr;     // a write is answered once a flush covers it
};

// The mutable-store key of an address's resolved value, and the kind it is
// kept under (byte 2 is the store's kind byte).
inline constexpr std::uint32_t kResolvedKind = 0x52;
vossel::storage::Hash32 resolved_key(const vossel::storage::Address& address);

class StorageService final : public vossel::storage::v1::StorageService::Service {
 public:
  // Opens (or creates) the stores; throws std::runtime_error when they cannot be opened.
  StorageService(FaultBook& faults, const std::filesystem::path& folder);
  ~StorageService() override;
  // Writes what the stores hold in memory to their files.
  void flush();
  StoreAccess stores();
  // Removes the payload of `address` from `partition`; an error text on failure.
  std::optional<std::string> obliterate(const vossel::storage::Id16& partition, const vossel::storage::Address& address);

  grpc::Status Copy(grpc::ServerContext* context,
                    grpc::ServerReaderWriter<vossel::storage::v1::CopyResponse, vossel::storage::v1::CopyRequest>*
                        stream) override;
  grpc::Status GetResolved(grpc::ServerContext* context,
                           grpc::ServerReaderWriter<vossel::storage::v1::GetResolvedResponse,
                                                    vossel::storage::v1::GetResolvedRequest>* stream) override;
  grpc::Status PutResolved(grpc::ServerContext* context,
                           grpc::ServerReaderWriter<vossel::storage::v1::PutResolvedResponse,
                                                    vossel::storage::v1::PutResolvedRequest>* stream) override;
  grpc::Status Query(grpc::ServerContext* context, const vossel::storage::v1::QueryRequest* request,
                     vossel::storage::v1::QueryResponse* response) override;
  grpc::Status Verify(grpc::ServerContext* context, const vossel::storage::v1::VerifyRequest* request,
                      vossel::storage::v1::VerifyResponse* response) override;
  grpc::Status MutableLoad(grpc::ServerContext* context, const vossel::storage::v1::MutableLoadRequest* request,
                           vossel::storage::v1::MutableLoadResponse* response) override;
  grpc::Status MutableStore(grpc::ServerContext* context, const vossel::storage::v1::MutableStoreRequest* request,
                            vossel::storage::v1::MutableStoreResponse* response) override;
  grpc::Status MutableCompareAndSwap(grpc::ServerContext* context,
                                     const vossel::storage::v1::MutableCompareAndSwapRequest* request,
                                     vossel::storage::v1::MutableCompareAndSwapResponse* response) override;

 private:
  // Get and GetMetadata, served in place of the generated methods: their
  // answers send the store's payloads as they are.
  grpc::Status serve_get(grpc::ServerContext* context,
                         grpc::ServerReaderWriter<HeldGet, vossel::storage::v1::Address>* stream,
                         const std::string& method, bool metadata);
  // Put, served in place of the generated method: its items are read with
  // their payloads straight into the buffers the store takes. It runs on
  // gRPC's callback threads, so answers go out while items are still read.
  grpc::ServerBidiReactor<HeldPut, vossel::storage::v1::PutResponse>* serve_put(grpc::CallbackServerContext* context);
  struct Stores;
  FaultBook& faults_;
  asio::thread_pool pool_{4};
  std::unique_ptr<Stores> stores_;
  std::unique_ptr<CommitQueue> commits_;
};

}  // namespace vossel_host
