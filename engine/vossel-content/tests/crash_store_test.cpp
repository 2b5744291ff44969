// A writer process killed at random moments leaves a store that opens every
// time, serves every content it reported durable whole and correct, and
// serves the contents it was still writing either whole and correct or not
// at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crash_content.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/defrag/buffer_read.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/testing/child_process.hpp"
#include "vossel/testing/test_support.hpp"
#include "vossel/testing/kill_rounds.hpp"

// g++ 12 takes asio's matched frame allocation for a mismatched delete once it
// inlines a coroutine's destroy path: a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vossel::content {
namespace {

namespace fs = std::filesystem;

constexpr storage::Partition kPartition{0xc0, 0xa5, 0x11};

struct Reported {
  std::uint64_t size = 0;
  std::string checksum;
};

testing::ChildProcess start_writer(const fs::path& root, std::uint64_t seed) {
  testing::ChildOptions o;
  o.exe = testing::test_program(VOSSEL_CONTENT_CRASH_WRITER);
  o.args = {root.native(), std::to_string(seed)};
  return testing::ChildProcess(o);
}

std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

storage::Address address_of(const std::string& hash, const std::string& tail) {
  storage::Address a;
  const auto h = unhex(hash);
  const auto t = unhex(tail);
  std::copy_n(h.begin(), std::min(h.size(), a.hash.size()), a.hash.begin());
  std::copy_n(t.begin(), std::min(t.size(), a.tail.size()), a.tail.begin());
  return a;
}

struct Output {
  std::map<storage::Address, Reported> stored;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> writing;  // (seed, index)
};

// Complete lines only: the kill may cut the last one.
Output parse(const std::string& text) {
  Output out;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::istringstream line(text.substr(at, end - at));
    std::string word;
    line >> word;
    if (word == "stored") {
      std::string hash, tail, checksum;
      std::uint64_t size = 0;
      line >> hash >> tail >> size >> checksum;
      out.stored[address_of(hash, tail)] = Reported{size, checksum};
    } else if (word == "writing") {
      std::uint64_t seed = 0, index = 0;
      line >> seed >> index;
      out.writing.emplace_back(seed, index);
    }
  }
  return out;
}

bool absent(const error_set::StorageError& e) {
  return e.is<error_set::AddressNotFound>() || e.is<error_set::PayloadNotFound>() || e.is<error_set::NotFound>();
}

// Opens the store and checks `reported` and the contents in `unconfirmed`;
// returns one line per fault.
asio::awaitable<std::vector<std::string>> check_store(fs::path root, std::map<storage::Address, Reported> reported,
                                                      std::vector<io::Bytes> unconfirmed) {
  std::vector<std::string> faults;
  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  store::StoreOptions store_options{root, store::kDefaultTuning, {}};
  auto opened = co_await store::open_local_immutable_store(std::move(store_options));
  if (!opened) {
    faults.push_back("open: " + opened.error().display());
    co_return faults;
  }
  opened->claim.reset();
  read::ReadContext context;
  context.store = opened->store;
  context.partition = kPartition;
  for (const auto& [address, expected] : reported) {
    auto back = co_await defrag::read_whole_content(context, address);
    if (!back) {
      faults.push_back("reported " + storage::address_text(address) + ": " + back.error().display());
    } else if (back->size() != expected.size || storage::hex_text(storage::content_hash(*back)) != expected.checksum) {
      faults.push_back("reported " + storage::address_text(address) + " reads back wrong");
    }
  }
  for (const auto& bytes : unconfirmed) {
    FragmentStoreOptions options;
    options.tail[0] = 0x33;
    options.hash_only = true;
    FragmentStoreRequest request;
    request.content = std::make_shared<const io::Bytes>(bytes);
    request.length = bytes.size();
    request.options = options;
    auto address = co_await put_content_fragments(std::move(request));
    if (!address) {
      faults.push_back("hashing: " + address.error().display());
      continue;
    }
    auto back = co_await defrag::read_whole_content(context, address->address);
    if (back ? !std::ranges::equal(*back, bytes) : !absent(back.error())) {
      faults.push_back("unconfirmed " + storage::address_text(address->address) + " is half there: " +
                       (back ? std::string("wrong bytes") : back.error().display()));
    }
  }
  co_return faults;
}

TEST(CrashStoreTest, KilledWriterLeavesEveryReportedContentWhole) {
  testing::TempDir tmp;
  const fs::path root = tmp.path() / "store";
  std::mt19937 rng(20261217);
  std::map<storage::Address, Reported> all_reported;
  const int rounds = vossel::testing::kill_rounds(50);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    auto child = start_writer(root, static_cast<std::uint64_t>(round) + 1);
    std::string text;  // everything the writer printed
    // The kill lands only after the writer reported its first stored content,
    // so a slow or sanitized run still tests a writer that made progress.
    const bool ready = child.read_until(text, "ready\n") && child.read_until(text, "stored ");
    if (ready) ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(5'000, 80'000)(rng)));
    const int status = child.kill_and_wait();
    text += child.read_rest();
    ASSERT_TRUE(ready) << "the writer reported no stored content: " << text;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << WEXITSTATUS(status);

    const Output out = parse(text);
    // Reported this round, plus a sample of earlier rounds (all of them at the end).
    std::map<storage::Address, Reported> check = out.stored;
    std::vector<storage::Address> earlier;
    for (const auto& [a, r] : all_reported) earlier.push_back(a);
    std::shuffle(earlier.begin(), earlier.end(), rng);
    const std::size_t sample = round + 1 == rounds ? earlier.size() : std::min<std::size_t>(earlier.size(), 6);
    for (std::size_t i = 0; i < sample; ++i) check[earlier[i]] = all_reported[earlier[i]];
    all_reported.insert(out.stored.begin(), out.stored.end());

    std::vector<io::Bytes> unconfirmed;
    const std::size_t tail_count = std::min<std::size_t>(out.writing.size(), 3);
    for (std::size_t i = out.writing.size() - tail_count; i < out.writing.size(); ++i) {
      unconfirmed.push_back(crash::crash_content(out.writing[i].first, out.writing[i].second));
    }
    const auto faults = testing::run_await(check_store(root, check, std::move(unconfirmed)));
    for (const auto& f : faults) ADD_FAILURE() << f;
    if (!faults.empty()) break;
  }
  EXPECT_GT(all_reported.size(), static_cast<std::size_t>(rounds) * 2 / 5) << "the rounds made progress";
}

}  // namespace
}  // namespace vossel::content
