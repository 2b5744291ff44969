/*
 * Lets identical git config queries share one run through the flight table, keyed by folder and
 * arguments. It also supplies the key's hash and the process-wide flight numbers.
 */
#include "tw2/git/flight.hpp"

#include "tw2/git/config_queries.hpp"

namespace tw2::git {
namespace {

std::atomic<std::uint64_t> g_flight_ids{0};

}  // namespace

std::size_t FlightKeyHash::operator()(const FlightKey& key) const noexcept {
  // Keys compare their folders as paths, so spellings of one folder ("a//b",
  // "a/b") must land on one hash.
  std::size_t h = std::filesystem::hash_value(key.dir);
  // Multiplying before each xor makes the order of arguments count, as it does for the query
  // itself.
  for (const auto& a : key.args) h = h * 1099511628211ULL ^ std::hash<std::string>{}(a);
  return h;
}

namespace detail {
std::uint64_t next_flight_id() { return g_flight_ids.fetch_add(1, std::memory_order_acq_rel); }
}  // namespace detail

GitExpected<std::string> git_config_single_flight(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                                  std::span<const std::string_view> args) {
  FlightKey key{dir, {}};
  for (auto a : args) key.args.emplace_back(a);
  ProgressRelay context{vcs::CancellationToken(), nullptr, nullptr};
  auto operation = [&](const ProgressRelay&) { return run_git_config_query(handles, dir, args); };
  // Without both a table and a mutation counter there is nothing to share through, so the query
  // runs directly.
  if (!handles.flight_table || !handles.mutation_counter) return operation(context);
  return run_single_flight<std::string>(*handles.flight_table, *handles.mutation_counter, key, context, operation);
}

}  // namespace tw2::git
