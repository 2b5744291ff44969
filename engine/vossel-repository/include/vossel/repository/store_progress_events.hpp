#pragma once
// The engine's stores tell the progress of their triggered maintenance as
// engine events of the call that started it: an eviction pass's begin,
// advance and finish as the first three store events (223, 224, 225), a
// compaction step's as the last three (226, 227, 228), each with the value
// the store reported (store_event_reporter.hpp). The stores' maintenance
// loops tell nothing; neither does a run started outside an engine call.

namespace vossel::maintenance {
struct ProgressSink;
}  // namespace vossel::maintenance

namespace vossel::repository {

class StoreEventReporter;

// The two sinks, both reporting through `reporter`.
maintenance::ProgressSink store_event_progress(const StoreEventReporter& reporter);

// Makes every triggered maintenance run of this process ask
// make_store_event_reporter for its sinks, on the task that starts the run.
// Called by every opening of a repository's stores; the hook is set once,
// the later calls cost an atomic load.
void use_store_events_for_maintenance_progress();

}  // namespace vossel::repository
