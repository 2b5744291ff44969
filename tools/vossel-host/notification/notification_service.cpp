/*
 * Fans published events out to one queue per open stream, and lets every Subscribe call drain its
 * own queue to its client. The subscriber list, the id counter and the closed flag are shared
 * under one mutex, and a condition variable wakes waiting streams.
 */
#include "notification/notification_service.hpp"

#include <chrono>

namespace vossel_host {

void NotificationService::publish(vossel::notification::Event event) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::lock_guard lock(mutex_);
  // Numbering and queueing happen under the same lock, so each queue holds its events in id order.
  event.set_id("event-" + std::to_string(next_id_++));
  event.mutable_time()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // Only the part below a second goes here: 1,500,000,000 ns becomes 1 second and 500,000,000
  // nanos.
  event.mutable_time()->set_nanos(static_cast<int>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() %
                                                   1000000000));
  for (auto& s : subscribers_)
    if (s.repository == event.repository()) s.queue.push_back(event);
  changed_.notify_all();
}

void NotificationService::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

grpc::Status NotificationService::Subscribe(grpc::ServerContext* context,
                                            const vossel::notification::SubscribeRequest* request,
                                            grpc::ServerWriter<vossel::notification::Event>* writer) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, "vossel.notification.NotificationService", "Subscribe", &fault); !s.ok())
    return s;
  std::list<Subscriber>::iterator me;
  {
    std::lock_guard lock(mutex_);
    subscribers_.push_back(Subscriber{request->repository(), {}});
    // A list iterator stays valid while other streams join and leave, so it can be kept until the
    // erase at the end.
    me = std::prev(subscribers_.end());
  }
  if (!(fault && fault->no_headers && fault->drop_after == 0)) writer->SendInitialMetadata();
  int sent = 0;
  grpc::Status status = grpc::Status::OK;
  for (;;) {
    // A negative drop_after never ends the stream. With 2, the check passes twice and ends the
    // stream before a third wait.
    if (fault && fault->drop_after >= 0 && sent >= fault->drop_after) {
      status = dropped_stream_status(*fault);
      break;
    }
    std::unique_lock lock(mutex_);
    // Woken by events and by the host stopping; a client that went away is
    // noticed within the wait's bound.
    changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return closed_ || !me->queue.empty(); });
    if (closed_ || context->IsCancelled()) break;
    if (me->queue.empty()) continue;
    auto event = std::move(me->queue.front());
    me->queue.pop_front();
    // Writing without the lock keeps a slow client from holding up publish and the other streams.
    lock.unlock();
    if (!writer->Write(event)) break;
    ++sent;
  }
  std::lock_guard lock(mutex_);
  subscribers_.erase(me);
  return status;
}

}  // namespace vossel_host
