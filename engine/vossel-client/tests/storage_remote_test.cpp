// A storage handle with a remote reads what its stores lack from the
// loopback host: a copy made before the other copy's commit and push gets
// the pushed file's content through the handle; without the remote, and in
// a local read, the same item fails.

#include <gtest/gtest.h>

#include <map>

#include "client_fixture.hpp"
#include "host_fixture.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/storage.hpp"

namespace vossel::client::test {
namespace {

// The tests share one shape: commit in working copy `a`, let `file_item` turn the committed file
// into a get-file item, then read that item through a handle and judge both the status and what
// lies at the output path. The loopback host belongs to the fixture, so each test starts with its
// own.
struct StorageRemote : ClientFixture {
  grpc::testing::HostFixture host;
  fs::path a = dir / "a";
  fs::path b = dir / "b";

  VosselGlobals online(const fs::path& work) const { return globals_for(work.string(), "tester"); }

  // Returns the id from the first handle event, or 0 when none came. A function returning a value
  // cannot use ASSERT, so a failed open is recorded and the caller goes on with that 0. The caller
  // must close the handle.
  std::uint64_t open_handle(const fs::path& work, bool with_remote) {
    storage::VosselStorageOpenArgs args;
    args.repository_path = work.string();
    if (with_remote) {
      args.has_remote_config = 1;
      args.remote_config.remote_url = host.host.grpcs_url() + "/project";
    }
    const Ran opened = run([&](VosselEventCallback cb) { return storage::open(online(work), args, cb); });
    EXPECT_EQ(opened.status, 0) << opened.message();
    for (const auto& e : opened.events)
      if (auto handle = e.payload_as<storage::VosselStorageHandleEvent>()) return handle->handle_id;
    return 0;
  }

  // The get-file item of "f.txt" as the dump of `a` names it (its address
  // text in `address`), in the partition of `owner`, written to "out.txt".
  void file_item(const fs::path& owner, storage::VosselStorageGetFileItem& item, std::string& address) {
    const Ran dumped = run([&](VosselEventCallback cb) { return repository::dump(local_globals(a), {}, cb); });
    ASSERT_EQ(dumped.status, 0) << dumped.message();
    // The first five characters of the node's detail are dropped, and the rest is taken as the
    // address text. If no node is named "f.txt", `address` stays as passed in and the length check
    // below stops the helper.
    for (const auto& e : dumped.events)
      if (auto node = e.payload_as<vossel::storage::StateDumpNodeEvent>())
        if (std::string(node->path.view()) == "f.txt") address = std::string(node->detail.view()).substr(5);
    // 64 hex digits of hash, one separator and 32 hex digits of context make 97 characters. The
    // cuts below rely on this layout. A failure here returns only from this helper, which is why
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(address.size(), 64u + 1 + 32) << address;
    // The partition is the first 16 bytes of the owner's id file, which must hold at least that
    // many.
    const std::string id_bytes = vossel::testing::read_file(owner / ".vossel" / "id");
    std::copy_n(id_bytes.begin(), 16, item.partition.begin());
    item.hash = bytes_of_hex<32>(address.substr(0, 64));
    // Index 64 is the separator, so the context starts at 65 and its 32 digits give 16 bytes.
    item.context = bytes_of_hex<16>(address.substr(65));
    item.path = (dir / "out.txt").string();
  }
};

TEST_F(StorageRemote, AHandleWithARemoteReadsWhatItsStoresLackFromTheServer) {
  fs::create_directories(a);
  repository::VosselRepositoryCreateArgs created_args;
  created_args.repository_url = host.host.grpcs_url() + "/project";
  ASSERT_EQ(run([&](VosselEventCallback cb) { return repository::create(online(a), created_args, cb); }).status, 0);
  // The order matters: `b` is copied with its `.vossel` folder before "f.txt" exists, so it shares
  // the repository's id but not the content committed next.
  fs::copy(a, b, fs::copy_options::recursive);
  vossel::testing::write_file(a / "f.txt", "pushed content");
  commit_everything(a, "f");
  ASSERT_EQ(run([&](VosselEventCallback cb) { return branch::push(online(a), branch::VosselBranchPushArgs{}, cb); }).status,
            0);

  storage::VosselStorageGetFileItem item;
  std::string address;
  ASSERT_NO_FATAL_FAILURE(file_item(b, item, address));

  struct Case {
    const char* name;
    bool with_remote;
    bool local_call;
    bool found;
  };
  // The read that may fetch comes last, so nothing it might leave in `b` can serve the two reads
  // expected to fail.
  for (const Case c : {Case{"no remote", false, false, false}, Case{"a local read", true, true, false},
                       Case{"with the remote", true, false, true}}) {
    // Every case writes to the same path. Without the removal, a leftover file could pass for this
    // read's result; removing a missing file is no error.
    fs::remove(item.path);
    const std::uint64_t handle = open_handle(b, c.with_remote);
    VosselGlobals call = online(b);
    // The local flag goes on the read call, not on the open: the second case has a handle with a
    // remote and still must not find the item.
    call.local = c.local_call ? 1 : 0;
    const Ran read = run([&](VosselEventCallback cb) {
      return storage::get_file(call, storage::VosselStorageGetFileArgs{storage::VosselStore{handle}, {item}}, cb);
    });
    EXPECT_EQ(read.status == 0, c.found) << c.name << ": " << read.message();
    if (c.found) EXPECT_EQ(vossel::testing::read_file(item.path), "pushed content") << c.name;
    else EXPECT_FALSE(fs::exists(item.path)) << c.name;
    EXPECT_EQ(run([&](VosselEventCallback cb) { return storage::close({}, {storage::VosselStore{handle}}, cb); }).status,
              0);
  }
}

// A handle bound to remote-only reads takes nothing from its local store:
// content committed but not pushed is not found, and once pushed it comes
// from the server.
TEST_F(StorageRemote, ARemoteOnlyHandleReadsFromTheServerAlone) {
  fs::create_directories(a);
  repository::VosselRepositoryCreateArgs created_args;
  created_args.repository_url = host.host.grpcs_url() + "/project";
  ASSERT_EQ(run([&](VosselEventCallback cb) { return repository::create(online(a), created_args, cb); }).status, 0);
  vossel::testing::write_file(a / "f.txt", "local content");
  commit_everything(a, "f");
  storage::VosselStorageGetFileItem item;
  std::string address;
  ASSERT_NO_FATAL_FAILURE(file_item(a, item, address));

  // Opens a fresh handle for each call and closes it before returning, so the reads before and
  // after the push share no handle. The read's status is left for the caller to judge, since one
  // of the two must fail.
  const auto read_remote_only = [&]() {
    VosselGlobals bound = online(a);
    // Remote-only is set in the globals given to the open; the read below passes plain online
    // globals, so the restriction has to come from the handle.
    bound.remote = 1;
    storage::VosselStorageOpenArgs args;
    args.repository_path = a.string();
    args.has_remote_config = 1;
    args.remote_config.remote_url = host.host.grpcs_url() + "/project";
    const Ran opened = run([&](VosselEventCallback cb) { return storage::open(bound, args, cb); });
    EXPECT_EQ(opened.status, 0) << opened.message();
    std::uint64_t handle = 0;
    for (const auto& e : opened.events)
      if (auto h = e.payload_as<storage::VosselStorageHandleEvent>()) handle = h->handle_id;
    const Ran read = run([&](VosselEventCallback cb) {
      return storage::get_file(online(a), storage::VosselStorageGetFileArgs{storage::VosselStore{handle}, {item}}, cb);
    });
    EXPECT_EQ(run([&](VosselEventCallback cb) { return storage::close({}, {storage::VosselStore{handle}}, cb); }).status,
              0);
    return read;
  };

  const Ran unpushed = read_remote_only();
  EXPECT_EQ(unpushed.status, 80) << unpushed.message();
  // `rfind` from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(unpushed.message().rfind("Address not found: ", 0), 0u) << unpushed.message();
  EXPECT_FALSE(fs::exists(item.path));

  ASSERT_EQ(run([&](VosselEventCallback cb) { return branch::push(online(a), branch::VosselBranchPushArgs{}, cb); }).status,
            0);
  // Cleared after the push, so a "Get/item" entry found below can come only from the second read.
  host.host.clear_record();
  const Ran pushed = read_remote_only();
  ASSERT_EQ(pushed.status, 0) << pushed.message();
  EXPECT_EQ(vossel::testing::read_file(item.path), "local content");
  // The content alone would not prove its source, since `a` holds the same bytes locally. The
  // host's record must show a request for this exact address.
  bool fetched = false;
  for (const auto& r : host.host.record())
    if (r.value("method", "") == "Get/item")
      for (const auto& kv : r.at("form")) fetched = fetched || (kv.at(0) == "item" && kv.at(1) == address);
  EXPECT_TRUE(fetched) << host.host.record().dump();
}

// A remote that cannot be reached is asked only by reads that need it: a
// read the local store serves succeeds without it, a remote-only read and a
// read of content held nowhere locally fail with the connection's failure
// instead of passing as served locally or as absent.
TEST_F(StorageRemote, AnUnreachableRemoteFailsOnlyTheReadsThatNeedIt) {
  fs::create_directories(a);
  repository::VosselRepositoryCreateArgs created_args;
  created_args.repository_url = host.host.grpcs_url() + "/project";
  ASSERT_EQ(run([&](VosselEventCallback cb) { return repository::create(online(a), created_args, cb); }).status, 0);
  vossel::testing::write_file(a / "f.txt", "local content");
  // Nothing is pushed in this test, so the local store is what has to serve the first case.
  commit_everything(a, "f");
  storage::VosselStorageGetFileItem held;
  std::string address;
  ASSERT_NO_FATAL_FAILURE(file_item(a, held, address));
  // Only the hash differs: partition, context and output path stay those of the held item, so the
  // miss comes down to the content asked for.
  storage::VosselStorageGetFileItem absent = held;
  absent.hash.fill(0x5A);

  struct Case {
    const char* name;
    bool remote_only;
    storage::VosselStorageGetFileItem item;
    bool served;
  };
  for (const Case& c : {Case{"held locally", false, held, true}, Case{"remote-only", true, held, false},
                        Case{"held nowhere locally", false, absent, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(c.item.path);
    VosselGlobals bound = online(a);
    bound.remote = c.remote_only ? 1 : 0;
    storage::VosselStorageOpenArgs args;
    args.repository_path = a.string();
    args.has_remote_config = 1;
    // This address replaces the live host for the handle only, and relies on nothing listening at
    // port 1. The open must still succeed, so the connection failure has to surface in the read.
    args.remote_config.remote_url = "grpcs://127.0.0.1:1/project";
    const Ran opened = run([&](VosselEventCallback cb) { return storage::open(bound, args, cb); });
    ASSERT_EQ(opened.status, 0) << opened.message();
    std::uint64_t handle = 0;
    for (const auto& e : opened.events)
      if (auto h = e.payload_as<storage::VosselStorageHandleEvent>()) handle = h->handle_id;
    const Ran read = run([&](VosselEventCallback cb) {
      return storage::get_file(online(a), storage::VosselStorageGetFileArgs{storage::VosselStore{handle}, {c.item}}, cb);
    });
    // Closed before the outcome is judged, so a handle whose read failed must close cleanly too.
    EXPECT_EQ(run([&](VosselEventCallback cb) { return storage::close({}, {storage::VosselStore{handle}}, cb); }).status,
              0);
    if (c.served) {
      EXPECT_EQ(read.status, 0) << read.message();
      EXPECT_EQ(vossel::testing::read_file(c.item.path), "local content");
    } else {
      // Status 28 sets a lost connection apart from the 80 that the remote-only test expects for
      // an address the server lacks.
      EXPECT_EQ(read.status, 28) << read.message();
      EXPECT_EQ(read.message(), "Disconnected from server");
      EXPECT_FALSE(fs::exists(c.item.path));
    }
  }
}

}  // namespace
}  // namespace vossel::client::test
