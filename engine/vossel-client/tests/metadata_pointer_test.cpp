// A working copy whose mutable store lost the repository's metadata pointer
// takes the address from the loopback host's repository service and keeps
// it, so a later load needs no server.

#include "client_fixture.hpp"
#include "host_fixture.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/grpc/repository_client.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/repository/write_token.hpp"
#include "vossel/storage/context_carry.hpp"

namespace vossel::client::test {
namespace {

using vossel::repository::SharedRepository;

// Each with_repository call opens the working copy at `work` anew, so the calls of a test share
// only what earlier ones left in its stores.
struct MetadataPointer : ClientFixture {
  grpc::testing::HostFixture host;
  fs::path work = dir / "work";

  // Runs `body` on the opened working copy; "" is success.
  std::string with_repository(bool local_only, std::function<asio::awaitable<std::string>(SharedRepository)> body) {
    auto context = std::make_shared<vossel::storage::ExecutionContext>();
    // With the pointer gone, this flag decides the result: true leaves the load without an
    // address, false lets it ask the host.
    context->local_only = local_only;
    // The coroutine lambda captures nothing and takes path and body as parameters, which live in
    // the coroutine frame; captures would die with the temporary lambda.
    auto outcome = vossel::testing::run_on_pool(vossel::storage::carry_detail::run_with_context<std::string>(
        context, [](fs::path path, std::function<asio::awaitable<std::string>(SharedRepository)> run)
                     -> asio::awaitable<std::string> {
          auto token = co_await vossel::repository::acquire_repository_write_token(path);
          auto opened = co_await vossel::repository::open_repository_for_call(token, path);
          if (!opened) co_return opened.error().display();
          auto said = co_await run(*opened);
          // The flush runs even when the body reported a failure, and the body's message then wins
          // over a flush error.
          auto flushed = co_await vossel::repository::flush_repository_stores((*opened)->record->stores, "flushing");
          if (!said.empty()) co_return said;
          co_return flushed ? std::string() : flushed.error().display();
        }(work, std::move(body))));
    // A run without an outcome gets a text of its own, since an empty string would read as
    // success.
    return outcome.value_or("did not finish");
  }
};

std::string address_text(const state::Hash32& address) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : address) {
    // High nibble first, and always two digits, so 0x0a gives "0a" and 32 bytes give 64
    // characters.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST_F(MetadataPointer, AMissingPointerIsTakenFromTheServerAndKept) {
  fs::create_directories(work);
  const Ran created = run([&](VosselEventCallback cb) {
    return repository::create(globals_for(work.string(), "tester"),
                              {.repository_url = host.host.grpcs_url() + "/pointer"}, cb);
  });
  ASSERT_EQ(created.status, 0) << created.message();

  // The server learns the address and the local pointer is dropped.
  std::string address;
  ASSERT_EQ(with_repository(true,
                            [&](SharedRepository repo) -> asio::awaitable<std::string> {
                              auto local = co_await vossel::repository::load_repository_metadata(*repo);
                              if (!local) co_return local.error().display();
                              address = address_text(*local);
                              auto client = co_await grpc::connect_repository_client(grpc::ServiceClientOptions{
                                  host.host.grpcs_url(), {}, "server", "repository", false, {}, {}});
                              if (!client) co_return client.error().display();
                              // The server must hold the address before the local pointer goes, or
                              // no later load could find it. A call that succeeds but was not
                              // applied counts as a failure too.
                              auto set = co_await (*client)->repository_metadata_set(repo->id(), {}, *local);
                              if (!set || !set->applied) co_return "server metadata not set";
                              const auto key = vossel::repository::derive_mutable_store_key(
                                  vossel::repository::kRepositoryMetadataRecord, repo->id());
                              // The drop is a store of an empty value under the key derived for
                              // this repository's metadata record.
                              auto dropped = co_await repo->record->stores.mutable_store->store(
                                  repo->id(), key.key, {}, static_cast<std::uint32_t>(key.key_class));
                              co_return dropped ? std::string() : dropped.error().display();
                            }),
            "");
  ASSERT_EQ(address.size(), 64u);

  // Returns the address as hex, or the error text if opening, loading or flushing failed.
  auto load = [&](bool local_only) {
    std::string seen;
    auto said = with_repository(local_only, [&](SharedRepository repo) -> asio::awaitable<std::string> {
      auto loaded = co_await vossel::repository::load_repository_metadata(*repo);
      if (!loaded) co_return loaded.error().display();
      seen = address_text(*loaded);
      co_return std::string();
    });
    return said.empty() ? seen : said;
  };
  // The order of these loads matters: the local-only one must come first, because the next one
  // writes the pointer back.
  EXPECT_NE(load(true), address) << "the pointer was not dropped";
  EXPECT_EQ(load(false), address);
  // With the host stopped, the last load can only be answered from the kept pointer.
  host.host.stop();
  EXPECT_EQ(load(true), address);
}

}  // namespace
}  // namespace vossel::client::test
