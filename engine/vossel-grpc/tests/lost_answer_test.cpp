// Calls that the server carried out but whose answer was lost (UNAVAILABLE
// after the change was made): the frame sends them again, and the second
// send meets the first one's result.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host_fixture.hpp"
#include "vossel/grpc/lock_client.hpp"
#include "vossel/grpc/repository_client.hpp"
#include "vossel/grpc/revision_client.hpp"

namespace vossel::grpc {
namespace lost_answer {
namespace {

using vossel::testing::run_await;

storage::Id16 id16(std::uint8_t n) {
  storage::Id16 id{};
  id[0] = n;
  return id;
}

storage::Hash32 hash32(std::uint8_t n) {
  storage::Hash32 h{};
  h.fill(n);
  return h;
}

// Equal numbers give equal resources. The Lock and Unlock rows build theirs separately from the
// number 1 and so speak of the same lock.
LockResource resource(std::uint8_t n) {
  LockResource r;
  r.description = "f" + std::to_string(n);
  r.branch = id16(2);
  r.hash.fill(n);
  return r;
}

// Repository "r" (id 1, default branch "main", id 2) and a client of each
// service on one host.
struct Clients {
  // Declared first, so it is there when the constructor asks for the address, and destroyed last,
  // after the clients that are connected to its host.
  testing::HostFixture fixture;
  std::shared_ptr<RepositoryServiceClient> repositories;
  std::shared_ptr<RevisionServiceClient> revisions;
  std::shared_ptr<LockServiceClient> locks;

  Clients() {
    const std::string url = fixture.host.grpcs_url();
    // Failures are noted with EXPECT, as ASSERT cannot be used in a constructor. A client that did
    // not connect stays null.
    auto repository = run_await(connect_repository_client(ServiceClientOptions{url, {}, "server", "repository", false, {}}));
    EXPECT_TRUE(repository);
    if (repository) repositories = *repository;
    // Must come before the rows run: the revision and lock clients are bound to repository 1, and
    // the branch rows work from its branch 2. The null check comes first, so a failed connect is
    // reported and not dereferenced.
    EXPECT_TRUE(repositories && run_await(repositories->repository_create(id16(1), "r", "", id16(2), "main", "")));
    auto revision = run_await(connect_revision_client(ServiceClientOptions{url, id16(1), "server", "revision", false, {}}));
    EXPECT_TRUE(revision);
    if (revision) revisions = *revision;
    auto lock = run_await(connect_lock_client(ServiceClientOptions{url, id16(1), "server", "lock", false, {}}));
    EXPECT_TRUE(lock);
    if (lock) locks = *lock;
  }
};

// One row of the table. The method name chooses the call the fault applies to and the calls that
// are counted, so it must be the name the host records for what the row's call sends.
struct LostAnswer {
  const char* method;
  // Makes the call: empty when it succeeded as the caller wanted, else why not.
  std::function<std::string(Clients&)> call;
  // What the server holds afterwards: empty when right, else what is wrong.
  std::function<std::string(Clients&)> held;
};

// Brings a result into the form the rows use, where an empty string means success, for calls whose
// value does not matter.
template <class T>
std::string failure_of(const TransportResult<T>& result) {
  return result ? std::string() : result.error().display();
}

// The rows share one host and run in order. Unlock releases the lock that the Lock row took, so it
// cannot stand before it.
const LostAnswer kRows[] = {
    {"RepositoryCreate",
     [](Clients& c) {
       // The second send finds the repository the first one made. The caller must get that record
       // as its own and not a refusal because it exists.
       auto made = run_await(c.repositories->repository_create(id16(3), "made-once", "", id16(4), "main", ""));
       if (!made) return made.error().display();
       return made->id == id16(3) && made->name == "made-once" ? std::string() : "answered another repository";
     },
     [](Clients& c) {
       auto listed = run_await(c.repositories->repository_list());
       if (!listed) return listed.error().display();
       int found = 0;
       // Counts all entries of the name and does not stop at the first, so a repository made twice
       // would show as 2.
       for (const auto& r : *listed) found += r.name == "made-once" ? 1 : 0;
       return found == 1 ? std::string() : std::to_string(found) + " repositories named made-once";
     }},
    {"BranchCreate",
     [](Clients& c) {
       // The new branch starts at revision 9 of branch 2, so its latest revision must be that
       // hash. This tells the right record from one that merely has the same id.
       auto made = run_await(c.revisions->branch_create(id16(7), "seven", "", "", {BranchPoint{hash32(9), id16(2)}}));
       if (!made) return made.error().display();
       return made->id == id16(7) && made->latest == hash32(9) ? std::string() : "answered another branch";
     },
     [](Clients& c) {
       auto listed = run_await(c.revisions->branch_list(std::nullopt, false));
       if (!listed) return listed.error().display();
       int found = 0;
       for (const auto& b : *listed) found += b.name == "seven" ? 1 : 0;
       return found == 1 ? std::string() : std::to_string(found) + " branches named seven";
     }},
    {"BranchMetadataSet",
     [](Clients& c) {
       // A swap that expects one value and sets another. By the second send the first has already
       // put in the fives, so the expected value no longer matches, and still the caller must be
       // told that its swap was applied.
       auto set = run_await(c.revisions->branch_metadata_set(id16(2), storage::Hash32{}, hash32(5)));
       if (!set) return set.error().display();
       return set->applied ? std::string() : "reported as not applied";
     },
     [](Clients& c) {
       auto got = run_await(c.revisions->branch_metadata_get(id16(2)));
       if (!got) return got.error().display();
       return *got == hash32(5) ? std::string() : "metadata not the one set";
     }},
    {"Lock",
     [](Clients& c) {
       const std::vector<LockResource> wanted{resource(1)};
       // The second send meets a lock that is already held, by the first send of the same caller.
       // It must come back as a lock gained and not as a conflict.
       auto locked = run_await(c.locks->lock(wanted, std::nullopt));
       if (!locked) return locked.error().display();
       return locked->size() == 1 && (*locked)[0].resource == wanted[0] ? std::string() : "lock not answered as ours";
     },
     [](Clients& c) {
       const std::vector<LockResource> wanted{resource(1)};
       auto status = run_await(c.locks->status(wanted));
       if (!status) return status.error().display();
       return status->size() == 1 ? std::string() : std::to_string(status->size()) + " locks";
     }},
    {"Unlock",
     [](Clients& c) {
       const std::vector<LockResource> wanted{resource(1)};
       // When this is sent again the lock is already gone. That has to count as success; which
       // resources the answer lists is not looked at.
       return failure_of(run_await(c.locks->unlock(wanted)));
     },
     [](Clients& c) {
       const std::vector<LockResource> wanted{resource(1)};
       auto status = run_await(c.locks->status(wanted));
       if (!status) return status.error().display();
       return status->empty() ? std::string() : std::to_string(status->size()) + " locks left";
     }},
};

TEST(LostAnswer, ACallSentAgainAfterItsAnswerWasLostSucceedsOnce) {
  Clients c;
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.method);
    // Taken for each row, because the setup has made calls too: RepositoryCreate stands at 1
    // before its row and at 3 after it.
    const std::size_t before = testing::calls_of(c.fixture.host, row.method).size();
    // With after_apply the host makes the change and then answers 14, UNAVAILABLE. It does so for
    // one send, so the resend gets a true answer and the count rises by two.
    c.fixture.host.grpc_fault({{"method", row.method}, {"code", 14}, {"message", "answer lost"}, {"after_apply", true}});
    EXPECT_EQ(row.call(c), "");
    EXPECT_EQ(testing::calls_of(c.fixture.host, row.method).size(), before + 2);
    // Looked at after the call, so that a call which reports success but was carried out twice, or
    // not at all, still fails the row.
    EXPECT_EQ(row.held(c), "");
  }
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
}

// A create refused without a lost answer before it is another writer's
// record, even when it carries the same name.
TEST(LostAnswer, ACreateRefusedOnItsFirstSendStaysRefused) {
  Clients c;
  // The first create makes the record that the later ones run into. The next line repeats it word
  // for word and is refused, since no answer was lost in between.
  ASSERT_TRUE(run_await(c.revisions->branch_create(id16(8), "taken", "", "", {})));
  EXPECT_FALSE(run_await(c.revisions->branch_create(id16(8), "taken", "", "", {})));
  // This repository was made by the Clients constructor, with the same arguments.
  EXPECT_FALSE(run_await(c.repositories->repository_create(id16(1), "r", "", id16(2), "main", "")));
  // After a lost answer, a name held by a branch of another id is not ours.
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  // Without after_apply the first send changes nothing on the host. The resend then finds "taken"
  // held by branch 8, while the caller asked for branch 9, so the name alone must not make it pass
  // as the caller's own.
  c.fixture.host.grpc_fault({{"method", "BranchCreate"}, {"code", 14}, {"message", "lost"}});
  EXPECT_FALSE(run_await(c.revisions->branch_create(id16(9), "taken", "", "", {})));
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
}

}  // namespace
}  // namespace lost_answer
}  // namespace vossel::grpc
