#pragma once
// The notification service: every Subscribe call gets the events published
// for its repository from then on (pushes, branch changes, locks, obliterated
// payloads), in order, until the client goes away or the host stops. A
// Subscribe fault with "drop_after" n ends the stream with its "code" (or
// UNAVAILABLE) after n events.

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>

#include "grpc_common/fault_book.hpp"
#include "notification.grpc.pb.h"

namespace vossel_host {

class NotificationService final : public vossel::notification::NotificationService::Service {
 public:
  explicit NotificationService(FaultBook& faults) : faults_(faults) {}

  // Hands `event` (its id and time filled in here) to the subscribers of its repository.
  void publish(vossel::notification::Event event);
  // Ends every open stream (the host stops).
  void close();

  grpc::Status Subscribe(grpc::ServerContext* context, const vossel::notification::SubscribeRequest* request,
                         grpc::ServerWriter<vossel::notification::Event>* writer) override;

 private:
  struct Subscriber {
    std::string repository;
    std::deque<vossel::notification::Event> queue;
  };
  FaultBook& faults_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Subscriber> subscribers_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
};

}  // namespace vossel_host
