/*
 * Drives the asynchronous file operations to their end on the default driver and compares their
 * results with what the file system then holds. Most tests work in a fresh temporary directory,
 * call an operation through run_await, and look at both the returned value and the files. A few
 * call PsyncBackend directly, to step into the middle of an operation or to use it from several
 * threads. The tests share the process-wide pool, umask and descriptor limit, so those that depend
 * on one of these read it first or put it back.
 */
#include "vossel/io/io_driver.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "io_test_support.hpp"
#include "vossel/io/directory_listing.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"

namespace vossel::io::test {
namespace {

IoDriver driver() { return default_io_driver(); }

// The limit is inclusive: 8 * 1048576 = 8388608 bytes are written, and one byte more is refused as
// invalid input before a file appears.
TEST(IoDriverWholeFile, LimitIsExactlyEightMebibytes) {
  TempDir dir;
  auto exact = std::make_shared<const Bytes>(kWholeFileLimit, std::uint8_t{7});
  auto meta = run_await(io_driver_write_whole_file(driver(), dir / "exact", exact, true));
  ASSERT_TRUE(meta.has_value()) << meta.error().display();
  EXPECT_EQ(meta->size, kWholeFileLimit);
  EXPECT_EQ(fs::file_size(dir / "exact"), kWholeFileLimit);

  auto over = std::make_shared<const Bytes>(kWholeFileLimit + 1, std::uint8_t{7});
  auto refused = run_await(io_driver_write_whole_file(driver(), dir / "over", over, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().display(),
            "8388609 bytes exceeds the 8388608 byte whole-file limit; open the file and use read_exact_at or "
            "write_all_at");
  EXPECT_FALSE(fs::exists(dir / "over"));
}

TEST(IoDriverWholeFile, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  write_file(dir / "f", "old content that is longer");
  auto meta = run_await(io_driver_write_whole_file(driver(), dir / "f", bytes_of("new"), false));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(read_file(dir / "f"), "new");
  // Counting entries instead of looking for one name finds a leftover temporary file whatever it
  // is called.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(IoDriverWholeFile, ReplacedFileKeepsItsPermissionBits) {
  // The umask can only be read by setting it, so it is replaced for a moment and put back at once.
  // The value is needed for the "new" case.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct Case {
    const char* name;
    std::optional<mode_t> before;  // none: the file is new
    mode_t after;
  };
  // A replacement takes over the permission bits of the old file but drops set-id: 04755 becomes
  // 0755. A new file gets the usual creation mode, 0644 under a umask of 022. The 0444 case shows
  // that the old file need not be writable, because it is replaced and not written into.
  const Case cases[] = {
      {"private", 0600, 0600},
      {"executable", 0755, 0755},
      {"read-only", 0444, 0444},
      {"set-id", 04755, 0755},
      {"new", std::nullopt, 0666 & ~mask},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    if (c.before) {
      write_file(path, "old");
      // The mode is set explicitly because the umask would have taken bits away at creation.
      ASSERT_EQ(::chmod(path.c_str(), *c.before), 0) << c.name;
    }
    auto meta = run_await(io_driver_write_whole_file(driver(), path, bytes_of("new"), false));
    ASSERT_TRUE(meta.has_value()) << c.name << ": " << meta.error().display();
    EXPECT_EQ(read_file(path), "new") << c.name;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.name;
    // The file on disk and the metadata handed back must agree; metadata taken before the mode was
    // set would differ here.
    EXPECT_EQ(st.st_mode & 07777, c.after) << c.name;
    EXPECT_EQ(meta->mode & 07777, c.after) << c.name;
  }
}

TEST(IoDriverWholeFile, ReadCases) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  write_file(dir / "empty", "");
  write_file(dir / "file", "hello");
  fs::create_symlink(dir / "file", dir / "link-to-file");
  fs::create_symlink(dir / "sub", dir / "link-to-dir");
  {
    std::ofstream big(dir / "big", std::ios::binary);
    // Seeking past the end and writing one byte makes a file of limit + 1 bytes without writing
    // the 8 MiB before it.
    big.seekp(static_cast<std::streamoff>(kWholeFileLimit));
    big.put('x');
  }
  auto sub = run_await(io_driver_read_whole_file(driver(), dir / "sub"));
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().display(), "is a directory, not a file");
  // The link is followed before the check, so a link to a directory is refused like the directory
  // itself.
  auto link_dir = run_await(io_driver_read_whole_file(driver(), dir / "link-to-dir"));
  ASSERT_FALSE(link_dir.has_value());
  EXPECT_EQ(link_dir.error().kind, IoErrorKind::IsADirectory);
  auto empty = run_await(io_driver_read_whole_file(driver(), dir / "empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->empty());
  auto linked = run_await(io_driver_read_whole_file(driver(), dir / "link-to-file"));
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(text_of(**linked), "hello");
  auto big = run_await(io_driver_read_whole_file(driver(), dir / "big"));
  ASSERT_FALSE(big.has_value());
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(big.error().display().rfind("8388609 bytes exceeds the 8388608 byte whole-file limit", 0), 0u);
  auto missing = run_await(io_driver_read_whole_file(driver(), dir / "missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
  // A named pipe without a writer holds nothing and must not hang the read.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto pipe = run_await(io_driver_read_whole_file(driver(), dir / "pipe"));
  ASSERT_TRUE(pipe.has_value()) << pipe.error().display();
  EXPECT_TRUE((*pipe)->empty());
}

// The buffer is asked for between the status query and the read: a change
// made there is what another process does to the file at that moment.
TEST(IoDriverWholeFile, AFileChangedAfterItsStatusIsReadAsItsStatusSaid) {
  TempDir dir;
  // The size from the status query decides what is read. After "truncated" the status said 5 bytes
  // and none are left, which is an error and not an empty result. After "appended" the file holds
  // 14 bytes and still only the first 5 are returned.
  struct Case {
    const char* name;
    std::ios::openmode mode;
    const char* written;
    std::optional<std::string> read;  // nullopt: "file shrank while reading"
  };
  const Case cases[] = {
      {"truncated", std::ios::trunc, "", std::nullopt},
      {"appended", std::ios::app, " and more", "hello"},
  };
  PsyncBackend backend;
  for (const Case& c : cases) {
    write_file(dir / c.name, "hello");
    // The file is changed before the buffer is returned, so the change falls after the size was
    // taken and before the first byte is read.
    const BufferSource change_then_give = [&](std::size_t size) {
      std::ofstream(dir / c.name, std::ios::binary | c.mode) << c.written;
      return Bytes(size);
    };
    auto got = backend.read_whole_file((dir / c.name).native(), change_then_give);
    if (!c.read) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind, IoErrorKind::UnexpectedEof) << c.name;
      EXPECT_EQ(got.error().display(), "file shrank while reading") << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.read) << c.name;
    }
  }
}

TEST(IoDriverWholeFile, RecycledBuffersHoldOnlyTheNewFile) {
  TempDir dir;
  // The sizes go down and up, so a reused buffer can be larger than the file now read. If its
  // length were not cut, the 300 KiB of "b" would be followed by old bytes of "a".
  const std::pair<const char*, std::size_t> files[] = {
      {"a", 1 << 20}, {"b", 300 * 1024}, {"c", 3 << 20}, {"d", 1 << 20}, {"e", 10}};
  for (auto [name, size] : files) write_file(dir / name, std::string(size, name[0]));
  // The result of one read is dropped before the next starts, and the second round begins when
  // buffers for all five sizes have been given back.
  for (int round = 0; round < 2; ++round) {
    for (auto [name, size] : files) {
      auto got = run_await(io_driver_read_whole_file(driver(), dir / name));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(text_of(**got), std::string(size, name[0])) << name;
    }
  }
  // A buffer still held is never handed to another read.
  auto held = run_await(io_driver_read_whole_file(driver(), dir / "a"));
  // Both files are 1 MiB, the case in which handing out the held buffer again would fit best. The
  // content of the first is compared only after the second read, when an overwrite would show.
  auto other = run_await(io_driver_read_whole_file(driver(), dir / "d"));
  ASSERT_TRUE(held.has_value() && other.has_value());
  EXPECT_NE((*held)->data(), (*other)->data());
  EXPECT_EQ(text_of(**held), std::string(1 << 20, 'a'));
}

TEST(IoDriverOpenFile, PositionalReadsAndWrites) {
  TempDir dir;
  auto file = run_await(io_driver_open(driver(), dir / "f", FileOpenOptions{0, true, true, true, false, false}));
  ASSERT_TRUE(file.has_value()) << file.error().display();
  // Writing at 10 first leaves a gap that the second write fills only from 0 to 2, and the size is
  // 10 + 3 = 13: the highest byte written counts, not the last write.
  ASSERT_TRUE(run_await(file->write_all_at(Bytes{'a', 'b', 'c'}, 10)).has_value());
  ASSERT_TRUE(run_await(file->write_all_at(bytes_of("xy"), 0)).has_value());
  auto meta = run_await(file->metadata());
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->size, 13u);
  auto got = run_await(file->read_exact_at(3, 10));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text_of(**got), "abc");
  // A read of no bytes succeeds even far behind the end, while a read of 4 bytes at 10 fails
  // because only 3 are there. An exact read gives the full length or an error, never a shorter
  // buffer.
  auto zero = run_await(file->read_exact_at(0, 1000));
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE((*zero)->empty());
  auto past = run_await(file->read_exact_at(4, 10));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().display(), "file ended before the requested read length");
  ASSERT_TRUE(run_await(file->set_len(2)).has_value());
  ASSERT_TRUE(run_await(file->sync(true)).has_value());
  EXPECT_EQ(read_file(dir / "f"), "xy");
}

// Opened and sized in one job: a longer file left by an earlier writer is cut
// to the length, a shorter one grows to it, and a file that cannot be opened
// is a failure with nothing made.
TEST(IoDriverOpenFile, OpenReservedGivesAFileOfTheLength) {
  TempDir dir;
  write_file(dir / "longer", std::string(5000, 'x'));
  write_file(dir / "shorter", "ab");
  const FileOpenOptions options{0, false, true, true, false, false};
  // The three files start at no length, 5000 and 2 bytes, which covers creating, cutting and
  // growing.
  for (const char* name : {"new", "longer", "shorter"}) {
    SCOPED_TRACE(name);
    auto file = run_await(io_driver_open_reserved(driver(), dir / name, options, 3000));
    ASSERT_TRUE(file.has_value()) << file.error().display();
    auto meta = run_await(file->metadata());
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->size, 3000u);
    // The two bytes end exactly at 2998 + 2 = 3000, so a size of 3000 afterwards means that the
    // write went inside the prepared length and did not extend it.
    ASSERT_TRUE(run_await(file->write_all_at(bytes_of("yz"), 2998)).has_value());
    const std::string text = read_file(dir / name);
    ASSERT_EQ(text.size(), 3000u);
    EXPECT_EQ(text.substr(2998), "yz");
  }
  auto missing = run_await(io_driver_open_reserved(driver(), dir / "no" / "f", options, 10));
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST(IoDriverOpenFile, CachedReadGivesWhatThePageCacheHoldsAndStopsAtTheEnd) {
  TempDir dir;
  write_file(dir / "f", "0123456789");  // just written, so cached
  auto file = run_await(io_driver_open(driver(), dir / "f", FileOpenOptions::read_only()));
  ASSERT_TRUE(file.has_value());
  // The buffer has room for 6 bytes, and the span passed sets the most that is read.
  std::vector<std::uint8_t> into(6, 0xee);
  auto got = driver()->read_cached_at(file->descriptor()->get(), into, 2);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // Never more than asked; where the kernel lacks the no-wait flag it reads
  // nothing and the caller falls back to a blocking read.
  ASSERT_TRUE(*got == 6 || *got == 0);
  if (*got == 6) {
    EXPECT_EQ(std::string(into.begin(), into.end()), "234567");
  }
  // Only "789" lies behind offset 7. Reaching the end gives a smaller count and no error, unlike
  // read_exact_at.
  auto short_read = driver()->read_cached_at(file->descriptor()->get(), into, 7);
  ASSERT_TRUE(short_read.has_value());
  EXPECT_LE(*short_read, 3u);  // the file ends three bytes on
  // A bad descriptor is an error and must not look like a count of 0, which tells the caller to
  // try a blocking read.
  auto bad = driver()->read_cached_at(-1, into, 0);
  EXPECT_FALSE(bad.has_value());
}

TEST(IoDriverOpenFile, VectoredReadFillsEverySegment) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  write_file(dir / "f", content);
  auto file = run_await(io_driver_open(driver(), dir / "f", FileOpenOptions::read_only()));
  ASSERT_TRUE(file.has_value());
  SegmentedBuffer buf;
  buf.header.resize(16);
  // 428 segments of 7 bytes hold 2996, so the 429th holds the last 4. Together with the header and
  // the 1500 one-byte segments this makes 1930 pieces, more than the 1024 that one call takes.
  buf.arrays.push_back(SegmentedArray::with_length(7, 3000));  // 429 segments, last partly used
  buf.arrays.push_back(SegmentedArray::with_length(1, 1500));  // 1500 one-byte segments: needs several calls
  auto got = run_await(file->read_exact_at(std::move(buf), 100));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  std::string flat(got->header.begin(), got->header.end());
  for (auto& a : got->arrays) {
    // The last segment has its full size in memory, but only the bytes still counted in left
    // belong to the content.
    std::size_t left = a.length;
    for (auto& s : a.segments) {
      auto n = std::min(left, a.segment_size);
      flat.append(reinterpret_cast<const char*>(s.get()), n);
      left -= n;
    }
  }
  // 16 + 3000 + 1500 = 4516 bytes, read from offset 100. A mistake where one call ends and the
  // next begins would shift everything behind it.
  EXPECT_EQ(flat, content.substr(100, 4516));

  SegmentedBuffer too_long;
  too_long.arrays.push_back(SegmentedArray::with_length(64, 1000));
  // From 4500 only 500 of the 1000 bytes exist, so the short end must be reported also when the
  // target is segmented.
  auto eof = run_await(file->read_exact_at(std::move(too_long), 4500));
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().display(), "file ended before the requested read length");
}

TEST(IoDriverOpenFile, OpenAndReadHead) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  auto r = run_await(io_driver_open_and_read_head(driver(), dir / "f", FileOpenOptions::read_only(), 4));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(text_of(*r->head), "0123");
  EXPECT_EQ(r->metadata.size, 10u);
  // The head length is an upper bound: asking for 100 bytes of a 10-byte file gives the 10 bytes
  // and no error. The metadata tells the full size, so a caller can see whether the head was the
  // whole file.
  auto all = run_await(io_driver_open_and_read_head(driver(), dir / "f", FileOpenOptions::read_only(), 100));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(text_of(*all->head), "0123456789");
  // The file in the result stays open, and reading at an offset does not depend on how far the
  // head went.
  auto rest = run_await(all->file.read_exact_at(2, 8));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(text_of(**rest), "89");
}

TEST(IoDriverOpenFile, CreateNewRefusesAnExistingFile) {
  TempDir dir;
  write_file(dir / "f", "x");
  auto r = run_await(io_driver_open(driver(), dir / "f", FileOpenOptions{0, false, true, false, true, false}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_os(EEXIST));
}

TEST(IoDriverOpenFile, AbandonedOpenLeaksNoDescriptor) {
  TempDir dir;
  write_file(dir / "f", "x");
  // Warm up the pool so its own descriptors do not count.
  ASSERT_TRUE(run_await(io_driver_file_stat(driver(), dir / "f")).has_value());
  // The baseline is taken after the warm-up, so descriptors that the pool opens once are on both
  // sides of the comparison.
  const auto before = open_fd_count();
  for (int i = 0; i < 20; ++i) {
    asio::io_context ctx;
    asio::cancellation_signal signal;
    std::optional<IoResult<IoFile>> got;
    // The lambda captures nothing and gets its values as parameters, because those are kept in the
    // coroutine frame while captures would stay in the closure. The result goes out by reference,
    // so got has to live until ctx.run() returns.
    auto attempt = [](IoDriver d, fs::path p, std::optional<IoResult<IoFile>>& out) -> asio::awaitable<void> {
      out.emplace(co_await io_driver_open(d, p, FileOpenOptions::read_only()));
    };
    asio::co_spawn(ctx, attempt(driver(), dir / "f", got),
                   asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
    // poll() runs the coroutine up to the point where it waits for the pool. Only then does the
    // signal meet an open that is under way; sent earlier it would find nothing to cancel.
    ctx.poll();
    signal.emit(asio::cancellation_type::terminal);
    ctx.run();
    ASSERT_TRUE(got.has_value());
    // The open may finish before the signal arrives, so success is accepted too. The file is then
    // closed when got goes out of scope at the end of the round.
    if (!got->has_value()) {
      EXPECT_EQ(got->error().kind, IoErrorKind::Cancelled);
    }
  }
  // The abandoned opens finish on the pool and close what they opened before
  // their worker is free again; once the pool is drained nothing is left open.
  ASSERT_TRUE(testing::poll_until([] { return pool_drained(*base::io_pool()); }));
  // An open that was cancelled has nobody to take its descriptor, so any count above the baseline
  // is one that was dropped without being closed.
  EXPECT_EQ(open_fd_count(), before);
}

TEST(IoDriverOpenFile, AbandonedTaskReleasesItsResultWhenItCompletes) {
  struct Probe {};
  // The probe stands for a result that owns something, such as a descriptor. The weak pointer
  // tells when the last owner lets go without being an owner itself.
  auto probe = std::make_shared<Probe>();
  const std::weak_ptr<Probe> watch = probe;
  // The probe is moved into the operation and out again as its result, so neither the test nor the
  // operation keeps it alive after the run.
  std::move_only_function<std::shared_ptr<Probe>()> op = [p = std::move(probe)]() mutable { return std::move(p); };
  auto task = std::make_shared<base::SyscallTask<std::shared_ptr<Probe>>>(std::move(op));
  // The first poll finds no result and leaves a wake-up call. Abandoning then succeeds because the
  // task has not completed, and the later run has to discard what it produces.
  ASSERT_FALSE(task->poll([] {}).has_value());
  ASSERT_TRUE(task->abandon());
  task->run();
  // Still held here, yet its result is gone.
  EXPECT_TRUE(watch.expired());
  // Once the task has completed there is nothing left to abandon.
  EXPECT_FALSE(task->abandon());
}

TEST(IoDriverWriteBuffers, AtomicFormGoesThroughTmpAndRename) {
  TempDir dir;
  fs::create_directory(dir / "a");
  write_file(dir / "a/b", "old");
  auto r = run_await(io_driver_write_buffers(driver(), dir / "a/b", FileOpenOptions::create_truncate(),
                                       WriteBuffers(Bytes{'n', 'e', 'w'}), true));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(read_file(dir / "a/b"), "new");
  // A left "b.tmp" would mean that the content was copied to the target or that the rename was not
  // reached.
  EXPECT_FALSE(fs::exists(dir / "a/b.tmp"));

  // A rename onto a directory fails: the error is the rename's, the temporary
  // file is gone, the directory is untouched.
  fs::create_directory(dir / "a/target");
  write_file(dir / "a/target/inside", "keep");
  auto failed = run_await(io_driver_write_buffers(driver(), dir / "a/target", FileOpenOptions::create_truncate(),
                                            WriteBuffers(bytes_of("data")), false));
  ASSERT_FALSE(failed.has_value());
  // The clean-up after the failed rename runs system calls of its own; their outcome must not
  // replace EISDIR as the reported error.
  EXPECT_TRUE(failed.error().is_os(EISDIR)) << failed.error().display();
  EXPECT_FALSE(fs::exists(dir / "a/target.tmp"));
  EXPECT_EQ(read_file(dir / "a/target/inside"), "keep");

  // An explicit temporary path.
  auto explicit_tmp = run_await(io_driver_write_buffers(driver(), dir / "a/b", FileOpenOptions::create_truncate(),
                                                  WriteBuffers(bytes_of("z")), false,
                                                  WritePlacement{false, (dir / "a/other.part").native()}));
  ASSERT_TRUE(explicit_tmp.has_value());
  EXPECT_EQ(read_file(dir / "a/b"), "z");
  // The given name is used in place of the default one, and it has to be gone after the rename
  // just the same.
  EXPECT_FALSE(fs::exists(dir / "a/other.part"));
}

TEST(IoDriverWriteBuffers, SegmentedBufferOfTwoThousandPieces) {
  TempDir dir;
  SegmentedBuffer buf;
  buf.header = Bytes(16, 'H');
  // 2000 * 3 - 1 = 5999 bytes: the first 1999 pieces are full and the last uses 2 of its 3 bytes.
  buf.arrays.push_back(SegmentedArray::with_length(3, 2000 * 3 - 1));  // 2000 pieces, last partly used
  std::string expected(16, 'H');
  for (std::size_t i = 0; i < buf.arrays[0].segments.size(); ++i)
    for (std::size_t k = 0; k < 3; ++k) {
      // The unused byte is filled as well, with 'z' for i = 1999 and k = 2, but it is not added to
      // the expected text because 1999 * 3 + 2 = 5999 is not below the length. Writing whole
      // pieces would therefore give one 'z' too many.
      buf.arrays[0].segments[i][k] = static_cast<std::uint8_t>('a' + (i + k) % 26);
      if (i * 3 + k < buf.arrays[0].length) expected.push_back(static_cast<char>('a' + (i + k) % 26));
    }
  auto r = run_await(io_driver_write_buffers(driver(), dir / "f", FileOpenOptions::create_truncate(),
                                       WriteBuffers(std::move(buf)), false, WritePlacement{true, {}}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(read_file(dir / "f"), expected);
}

TEST(IoDriverOpenFile, GatheredPositionalWriteOfMorePiecesThanOneCallTakes) {
  TempDir dir;
  auto file = run_await(io_driver_open(driver(), dir / "f", FileOpenOptions{0, true, true, true, false, false}));
  ASSERT_TRUE(file.has_value()) << file.error().display();
  // 2500 pieces of 0 to 2 bytes (every third one empty), written from offset 7.
  std::vector<std::string> texts;
  // The seven bytes before the first piece are never written and read back as zeros.
  std::string expected(7, '\0');
  for (int i = 0; i < 2500; ++i) {
    // The lengths run 0, 1, 2, 0 and so on, 2499 bytes in total. An empty piece adds nothing to
    // the byte count, so a loop that continues after a full call must step over it and neither
    // stop there nor take it for a refused write.
    texts.push_back(std::string(static_cast<std::size_t>(i % 3), static_cast<char>('a' + i % 26)));
    expected += texts.back();
  }
  std::vector<iovec> pieces;
  // The pieces point into the strings, so they are collected only when texts is complete: growing
  // the vector moves the strings, and the bytes of short ones move with them.
  for (auto& text : texts) pieces.push_back(iovec{text.data(), text.size()});
  ASSERT_TRUE(file->driver()->write_all_vectored_at(file->descriptor()->get(), pieces, 7).has_value());
  // An empty list succeeds and must leave the file as it is, also at offset 3, which lies inside
  // the leading gap.
  ASSERT_TRUE(file->driver()->write_all_vectored_at(file->descriptor()->get(), {}, 3).has_value());
  EXPECT_EQ(read_file(dir / "f"), expected);
  auto closed = driver()->write_all_vectored_at(-1, pieces, 0);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is_os(EBADF));
}

TEST(IoDriverOpenFile, ReservedLengthReadsAsZerosAndHoldsItsBlocks) {
  TempDir dir;
  auto file = run_await(io_driver_open(driver(), dir / "f", FileOpenOptions{0, true, true, true, false, false}));
  ASSERT_TRUE(file.has_value()) << file.error().display();
  ASSERT_TRUE(run_await(file->write_all_at(bytes_of("head"), 0)).has_value());
  constexpr std::uint64_t kLength = 1 << 20;
  ASSERT_TRUE(run_await(file->set_len_reserved(kLength)).has_value());
  // Reserving beyond the end keeps the first 4 bytes and shows the remaining 1048572 as zeros.
  EXPECT_EQ(read_file(dir / "f"), "head" + std::string(kLength - 4, '\0'));
  struct stat st{};
  ASSERT_EQ(::fstat(file->descriptor()->get(), &st), 0);
  // Where the file system reserves at all, every block is reserved.
  auto again = file->driver()->reserve(file->descriptor()->get(), kLength);
  // Reserving the same length again tells whether the file system can do it at all. If it can't,
  // set_len_reserved has still succeeded above, so the length is set even where no blocks can be
  // held.
  if (again) {
    // st_blocks counts units of 512 bytes whatever the block size is, so 1 MiB needs at least 2048
    // of them.
    EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, kLength);
  } else {
    EXPECT_TRUE(again.error().is_os(EOPNOTSUPP)) << again.error().display();
  }
  // The same call also shortens: "head" is cut to "hea".
  ASSERT_TRUE(run_await(file->set_len_reserved(3)).has_value());
  EXPECT_EQ(read_file(dir / "f"), "hea");
}

TEST(GatherPieces, ContinuesInsideAPartlyWrittenPiece) {
  SegmentedBuffer buf;
  buf.header = Bytes{1, 2, 3, 4};
  buf.arrays.push_back(SegmentedArray::with_length(4, 10));  // pieces of 4, 4, 2
  // The offset counts bytes over the header and all arrays in order. From 0 there is one piece for
  // the header and three for the array, whose last is cut to 10 - 8 = 2 bytes.
  auto all = gather_pieces(buf, 0, kMaxIovecs);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].iov_len, 2u);
  // Offset 6 is the 4 header bytes and 2 of the first segment, so the header is left out and the
  // first piece starts 2 bytes in, with 2 left. The pieces are then 2, 4 and 2 bytes long.
  auto mid = gather_pieces(buf, 6, kMaxIovecs);  // two bytes into the first segment
  ASSERT_EQ(mid.size(), 3u);
  EXPECT_EQ(mid[0].iov_base, buf.arrays[0].segments[0].get() + 2);
  EXPECT_EQ(mid[0].iov_len, 2u);
  auto capped = gather_pieces(buf, 0, 2);
  EXPECT_EQ(capped.size(), 2u);
  // 14 is the full length, 4 + 10, and an empty list is how a writing loop sees that it is done.
  EXPECT_TRUE(gather_pieces(buf, 14, kMaxIovecs).empty());
  SegmentedBuffer many;
  many.arrays.push_back(SegmentedArray::with_length(1, 2000));
  // With one-byte pieces the byte offset equals the number of pieces passed, so the second call
  // takes up at 1024 and gets the remaining 2000 - 1024 = 976.
  EXPECT_EQ(gather_pieces(many, 0, kMaxIovecs).size(), 1024u);
  EXPECT_EQ(gather_pieces(many, 1024, kMaxIovecs).size(), 976u);
}

TEST(IoDriverPaths, StatusAndIdentity) {
  TempDir dir;
  write_file(dir / "a", "12345");
  fs::create_hard_link(dir / "a", dir / "hard");
  write_file(dir / "plain", "x");
  fs::create_symlink(dir / "a", dir / "link");
  // file_stat follows the link and reports the 5-byte file, while symlink_stat describes the link
  // itself, which is neither a file nor a directory and so is Other.
  auto st = run_await(io_driver_file_stat(driver(), dir / "link"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->kind, FileKind::File);
  EXPECT_EQ(st->size, 5u);
  EXPECT_TRUE(st->modified.has_value());
  auto lst = run_await(io_driver_symlink_stat(driver(), dir / "link"));
  ASSERT_TRUE(lst.has_value());
  EXPECT_EQ(lst->kind, FileKind::Other);
  auto dst = run_await(io_driver_file_stat(driver(), dir.path()));
  ASSERT_TRUE(dst.has_value());
  EXPECT_EQ(dst->kind, FileKind::Directory);
  EXPECT_TRUE(run_await(io_driver_metadata(driver(), dir / "missing")).error().is_not_found());

  struct Case {
    fs::path src, dst;
    PathIdentity want;
  };
  // A missing source has its own answer and is not an error, also when a component above it is a
  // plain file. A missing destination counts as Different. Hard links and symbolic links to one
  // file are Same, so the names alone decide nothing.
  const Case cases[] = {
      {dir / "missing", dir / "a", PathIdentity::SourceMissing},
      {dir / "plain/below", dir / "a", PathIdentity::SourceMissing},  // a parent is not a directory
      {dir / "a", dir / "hard", PathIdentity::Same},
      {dir / "a", dir / "link", PathIdentity::Same},
      {dir / "a", dir / "nothing", PathIdentity::Different},
      {dir / "a", dir / "plain", PathIdentity::Different},
  };
  for (const auto& c : cases) {
    auto got = run_await(io_driver_path_identity(driver(), c.src, c.dst));
    ASSERT_TRUE(got.has_value()) << c.src;
    EXPECT_EQ(*got, c.want) << c.src << " " << c.dst;
  }
  EXPECT_EQ(run_await(io_driver_case_sensitivity(driver(), dir / "a")), 2);
  // A path whose parents are missing gets the same answer as an existing file and no failure.
  EXPECT_EQ(run_await(io_driver_case_sensitivity(driver(), dir / "does/not/exist")), 2);
}

TEST(IoDriverPaths, RenameRemoveAndPermissions) {
  TempDir dir;
  write_file(dir / "a", "x");
  ASSERT_TRUE(run_await(io_driver_rename(driver(), dir / "a", dir / "b")).has_value());
  EXPECT_TRUE(fs::exists(dir / "b"));
  ASSERT_TRUE(run_await(io_driver_set_permissions(driver(), dir / "b", 0640)).has_value());
  EXPECT_EQ(fs::status(dir / "b").permissions() & fs::perms::all, static_cast<fs::perms>(0640));
  ASSERT_TRUE(run_await(io_driver_remove_file(driver(), dir / "b")).has_value());
  // The second removal must report that nothing was there, so that callers can tell it from a
  // removal that was refused.
  auto again = run_await(io_driver_remove_file(driver(), dir / "b"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is_not_found());
  fs::create_directory(dir / "d");
  write_file(dir / "d/x", "x");
  // remove_dir takes empty directories only; removing content is left to remove_tree.
  EXPECT_TRUE(run_await(io_driver_remove_dir(driver(), dir / "d")).error().is_os(ENOTEMPTY));
}

// Drops the value of a result and keeps its error, so that operations with different result types
// fit the one function type in the table of cases.
template <class T>
IoResult<void> only_error(IoResult<T> result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// The system calls take a path up to its first NUL byte: a path holding one
// would name its own prefix, another file, so it is refused and touches nothing.
TEST(IoDriverPaths, PathWithANulByteIsRefusedBeforeAnySystemCall) {
  TempDir dir;
  write_file(dir / "victim", "keep");
  fs::create_directory(dir / "tree");
  const fs::perms mode_before = fs::status(dir / "victim").permissions();
  // The NUL is added as a string of length one, because a literal containing it would end there
  // when converted. The path "victim\0x" would reach a system call as "victim", which exists and
  // could be damaged.
  const auto nul = [&](const char* name) { return dir / (std::string(name) + std::string(1, '\0') + "x"); };
  // The calls are stored and not run while the table is built, so a failure is reported with the
  // name of the operation it belongs to.
  const std::pair<const char*, std::function<IoResult<void>()>> cases[] = {
      {"remove_file", [&] { return only_error(run_await(io_driver_remove_file(driver(), nul("victim")))); }},
      {"remove_tree", [&] { return only_error(run_await(io_driver_remove_tree(driver(), nul("tree")))); }},
      {"clear_tree", [&] { return only_error(run_await(io_driver_clear_tree(driver(), nul("tree"), "keep"))); }},
      {"rename", [&] { return only_error(run_await(io_driver_rename(driver(), nul("victim"), dir / "moved"))); }},
      {"set_permissions", [&] { return only_error(run_await(io_driver_set_permissions(driver(), nul("victim"), 0))); }},
      {"create_dir_all", [&] { return only_error(run_await(io_driver_create_dir_all(driver(), nul("made")))); }},
      {"write_whole_file",
       [&] { return only_error(run_await(io_driver_write_whole_file(driver(), nul("victim"), bytes_of("new"), false))); }},
      {"write_buffers",
       [&] {
         return only_error(run_await(io_driver_write_buffers(driver(), nul("victim"), FileOpenOptions::create_truncate(),
                                                             WriteBuffers(bytes_of("new")), false,
                                                             WritePlacement{true, {}})));
       }},
      {"open",
       [&] { return only_error(run_await(io_driver_open(driver(), nul("victim"), FileOpenOptions::create_truncate()))); }},
      {"copy", [&] { return only_error(run_await(io_driver_copy(driver(), dir / "victim", nul("copy")))); }},
      {"read_dir", [&] { return only_error(run_await(io_driver_read_dir(driver(), nul("tree")))); }},
      {"list_dir",
       [&] { return only_error(run_await(io_driver_list_dir(driver(), nul("tree"), DirectoryListing{}))); }},
      {"file_stat", [&] { return only_error(run_await(io_driver_file_stat(driver(), nul("victim")))); }},
  };
  for (const auto& [name, call] : cases) {
    auto r = call();
    ASSERT_FALSE(r.has_value()) << name;
    // The refusal comes from the check of the path itself. An error from the system, such as a
    // missing file, would have another kind and would mean that a call was made.
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput) << name;
    EXPECT_EQ(r.error().display(), "path contains a NUL byte") << name;
  }
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  // The set_permissions case asks for mode 0, so a call that went through to "victim" would show
  // here.
  EXPECT_EQ(fs::status(dir / "victim").permissions(), mode_before);
  EXPECT_TRUE(fs::is_directory(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "made"));
  EXPECT_FALSE(fs::exists(dir / "copy"));
  EXPECT_FALSE(fs::exists(dir / "moved"));
}

TEST(IoDriverPaths, CreateDirAll) {
  TempDir dir;
  ASSERT_TRUE(run_await(io_driver_create_dir_all(driver(), dir / "x/y/z")).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
  // An existing directory is a success, also when the path ends in a slash. An existing plain file
  // is not, neither as the last component nor on the way.
  EXPECT_TRUE(run_await(io_driver_create_dir_all(driver(), dir / "x/y/z")).has_value());
  EXPECT_TRUE(run_await(io_driver_create_dir_all(driver(), dir / "x/y/")).has_value());
  write_file(dir / "file", "x");
  EXPECT_FALSE(run_await(io_driver_create_dir_all(driver(), dir / "file")).has_value());
  EXPECT_FALSE(run_await(io_driver_create_dir_all(driver(), dir / "file/below")).has_value());

  // Racing creators of one deep path all succeed.
  PsyncBackend backend;
  // A thread can find a level missing and then lose the race to make it. That "already exists" has
  // to be taken as done, otherwise fewer than 8 of the calls succeed.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (backend.create_dir_all((dir / "race/a/b/c/d").native())) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST(IoDriverPaths, MakeDirWritable) {
  TempDir dir;
  fs::create_directory(dir / "ro");
  fs::permissions(dir / "ro", static_cast<fs::perms>(0555));
  ASSERT_TRUE(run_await(io_driver_make_dir_writable(driver(), dir / "ro")).has_value());
  // Only write permission for the owner is added: 0555 becomes 0755. A directory that has it
  // already keeps its mode, so 0750 is not widened.
  EXPECT_EQ(fs::status(dir / "ro").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  fs::create_directory(dir / "rw");
  fs::permissions(dir / "rw", static_cast<fs::perms>(0750));
  ASSERT_TRUE(run_await(io_driver_make_dir_writable(driver(), dir / "rw")).has_value());
  EXPECT_EQ(fs::status(dir / "rw").permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  // The link points to a directory that would be accepted by its own name, so the refusal is about
  // the link.
  fs::create_directory_symlink(dir / "rw", dir / "link");
  EXPECT_FALSE(run_await(io_driver_make_dir_writable(driver(), dir / "link")).has_value());
  write_file(dir / "file", "x");
  EXPECT_FALSE(run_await(io_driver_make_dir_writable(driver(), dir / "file")).has_value());
}

// A named pipe in the working copy is refused as no file, at once; a copy
// stuck opening it is let go by a peer that opens the pipe and leaves, so
// the test fails instead of hanging.
TEST(IoDriverPaths, CopyRefusesAPipeWithoutWaiting) {
  TempDir dir;
  const fs::path pipe = dir / "side.txt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The copy runs on its own thread so that the test can watch the time and step in.
  auto copying = std::async(std::launch::async, [&] { return run_await(io_driver_copy(driver(), pipe, dir / "copy")); });
  if (copying.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the copy waits on the pipe";
    do {
      // Opening for reading and writing without blocking succeeds at once and gives a waiting open
      // its peer; closing then lets a read on the pipe end. It is repeated because the copy may
      // come to wait again.
      const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    } while (copying.wait_for(std::chrono::seconds(1)) != std::future_status::ready);
  }
  auto copied = copying.get();
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().kind, IoErrorKind::Os) << copied.error().display();
  EXPECT_EQ(copied.error().os_error, EINVAL) << copied.error().display();
  EXPECT_FALSE(fs::exists(dir / "copy"));
}

TEST(IoDriverPaths, CopyKeepsContentAndPermissions) {
  TempDir dir;
  std::string content(300'000, 'q');
  write_file(dir / "src", content);
  fs::permissions(dir / "src", static_cast<fs::perms>(0750));
  write_file(dir / "dst", "old");
  auto n = run_await(io_driver_copy(driver(), dir / "src", dir / "dst"));
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_EQ(*n, content.size());
  EXPECT_EQ(read_file(dir / "dst"), content);
  // The destination takes the mode of the source, not the one "dst" had, and the returned number
  // is the bytes copied.
  EXPECT_EQ(fs::status(dir / "dst").permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  EXPECT_FALSE(run_await(io_driver_copy(driver(), dir / "missing", dir / "x")).has_value());
  EXPECT_FALSE(run_await(io_driver_copy(driver(), dir.path(), dir / "y")).has_value());
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The two entries are "src" and "dst", so the failed copies to "x" and "y" have left nothing
  // either.
  EXPECT_EQ(entries, 2u);  // no temporary file left
}

// A name the file system takes must not fail for the temporary file the
// write goes through: that name is longer.
TEST(IoDriverPaths, WritesAndCopiesToNamesAtTheLengthLimit) {
  TempDir dir;
  write_file(dir / "src", "copied");
  // 255 bytes is the usual limit for one name on Linux file systems, so adding any suffix to it
  // would be refused.
  const std::string ascii(255, 'n');
  // 127 two-byte letters and one byte: a shortened name must not end inside a letter.
  std::string letters;
  // Each letter is two bytes, and 127 * 2 + 1 = 255. The limit counts bytes, so a name shortened
  // by bytes alone could keep the first half of a letter, which some file systems refuse.
  for (int i = 0; i < 127; ++i) letters += "\xc3\xa9";
  letters += 'x';
  // For each name the file is first created, then replaced, then replaced by a copy, since all
  // three go through a temporary file.
  for (const std::string& name : {ascii, letters, std::string(240, 'm')}) {
    SCOPED_TRACE(name.size());
    auto written = run_await(io_driver_write_whole_file(driver(), dir / name, bytes_of("first"), false));
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_EQ(read_file(dir / name), "first");
    auto rewritten = run_await(io_driver_write_whole_file(driver(), dir / name, bytes_of("second"), true));
    ASSERT_TRUE(rewritten.has_value()) << rewritten.error().display();
    EXPECT_EQ(read_file(dir / name), "second");
    auto copied = run_await(io_driver_copy(driver(), dir / "src", dir / name));
    ASSERT_TRUE(copied.has_value()) << copied.error().display();
    EXPECT_EQ(read_file(dir / name), "copied");
    fs::remove(dir / name);
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left
}

TEST(IoDriverPaths, RemoveTree) {
  TempDir dir;
  fs::create_directories(dir / "t/a/b");
  write_file(dir / "t/a/b/f", "x");
  write_file(dir / "t/g", "x");
  fs::create_directory(dir / "outside");
  write_file(dir / "outside/keep", "x");
  fs::create_directory_symlink(dir / "outside", dir / "t/link");
  ASSERT_TRUE(run_await(io_driver_remove_tree(driver(), dir / "t")).has_value());
  EXPECT_FALSE(fs::exists(dir / "t"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep"));  // links are never followed

  fs::create_directory_symlink(dir / "outside", dir / "root-link");
  // A link given as the root is removed itself, and the directory behind it stays.
  ASSERT_TRUE(run_await(io_driver_remove_tree(driver(), dir / "root-link")).has_value());
  EXPECT_FALSE(fs::is_symlink(dir / "root-link"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep"));

  write_file(dir / "file", "x");
  auto r = run_await(io_driver_remove_tree(driver(), dir / "file"));
  ASSERT_FALSE(r.has_value());
  // A plain file as the root is refused, which is where remove_tree differs from clear_tree.
  EXPECT_TRUE(r.error().is_os(ENOTDIR));
}

// Nests `depth` directories named `name` below `root`, walking down by
// descriptor: the whole path would exceed the system's path length limit.
void make_nested_directories(const fs::path& root, int depth, const std::string& name = "d") {
  // One descriptor is held at a time: the child is opened relative to its parent, and only then is
  // the parent closed. The assertions end this helper alone, not the test that calls it.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0777), 0);
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(child, 0);
    fd = child;
  }
  ::close(fd);
}

TEST(IoDriverPaths, RemoveTreeOfDeeplyNestedDirectories) {
  // Deeper than one thread's stack would take were each level a call; the
  // removal holds one descriptor per level, as the desktop's raised open
  // file limit allows.
  constexpr int kDepth = 12000;
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // One descriptor per level and 256 more for what the process has open besides.
  const rlim_t wanted = kDepth + 256;
  // The soft limit can be raised only up to the hard one without extra rights, so the test is
  // skipped when that is too low.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) GTEST_SKIP() << "open file limit below " << wanted;
  // Puts the old limit back on every way out of the test, including a failed assertion. It copies
  // the limit before the change below, and since it is declared before the temporary directory,
  // that directory is cleaned up while the raised limit still holds.
  struct Restore {
    struct rlimit saved;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{limit};
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  TempDir dir;
  fs::create_directory(dir / "deep");
  make_nested_directories(dir / "deep", kDepth);
  ASSERT_TRUE(run_await(io_driver_remove_tree(driver(), dir / "deep")).has_value());
  EXPECT_FALSE(fs::exists(dir / "deep"));
}

TEST(IoDriverClearTree, SparesKeptDirectoriesAndEngineFolders) {
  TempDir dir;
  // A root that does not exist is already clear, so this is a success.
  EXPECT_TRUE(run_await(io_driver_clear_tree(driver(), dir / "missing", "keep")).has_value());

  fs::create_directories(dir / "root/sub/keep/deep");
  write_file(dir / "root/sub/keep/deep/f", "x");
  write_file(dir / "root/sub/sibling", "x");
  fs::create_directories(dir / "root/other/more");
  write_file(dir / "root/other/more/f", "x");
  write_file(dir / "root/top", "x");
  // A directory that directly holds "keep" is spared as a whole, and the directories above it stay
  // because they are not empty. "other" holds no such directory and goes with all its content.
  ASSERT_TRUE(run_await(io_driver_clear_tree(driver(), dir / "root", "keep")).has_value());
  EXPECT_TRUE(fs::exists(dir / "root/sub/keep/deep/f"));
  EXPECT_TRUE(fs::exists(dir / "root/sub/sibling"));  // nothing in a directory holding keep goes
  EXPECT_FALSE(fs::exists(dir / "root/other"));
  EXPECT_FALSE(fs::exists(dir / "root/top"));
  EXPECT_TRUE(fs::exists(dir / "root"));

  // The names differ in case, in trailing dots and blanks, in a stream suffix and in the short
  // form with "~" and digits, yet all count as engine folders. Unlike "keep", such a folder
  // protects only itself and its parents: "plain" and "dir" beside it are removed.
  for (const char* name : {".VOSSEL", ".kvt.", "VOSSEL~1", ".vossel :stream", "kvt~12. "}) {
    fs::create_directories(dir / "p" / name / "inside");
    write_file(dir / "p/plain", "x");
    fs::create_directories(dir / "p/dir/x");
    ASSERT_TRUE(run_await(io_driver_clear_tree(driver(), dir / "p", "keep")).has_value()) << name;
    EXPECT_TRUE(fs::exists(dir / "p" / name / "inside")) << name;
    EXPECT_FALSE(fs::exists(dir / "p/plain")) << name;
    EXPECT_FALSE(fs::exists(dir / "p/dir")) << name;
    // The tree is taken away by the standard library, as clear_tree would spare the engine folder.
    fs::remove_all(dir / "p");
  }

  // The root may be a plain file, which is simply removed.
  write_file(dir / "single", "x");
  ASSERT_TRUE(run_await(io_driver_clear_tree(driver(), dir / "single", "keep")).has_value());
  EXPECT_FALSE(fs::exists(dir / "single"));

  // With nothing to keep, the root goes too; "root" above stayed only because of what it still
  // held.
  fs::create_directories(dir / "gone/a/b");
  ASSERT_TRUE(run_await(io_driver_clear_tree(driver(), dir / "gone", "keep")).has_value());
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

// Opens the directory `depth` levels of `name` below `root` by descriptor;
// -1 when one is missing.
int open_nested_directory(const fs::path& root, int depth, const std::string& name) {
  // Holds one descriptor at a time and stops at the first level that cannot be opened, leaving -1
  // in fd. The caller has to close the descriptor it gets.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = child;
  }
  return fd;
}

TEST(IoDriverClearTree, ReachesBelowThePathLengthLimitAndNeverFollowsLinks) {
  // 30 levels of 200-byte names: the deepest paths are longer than PATH_MAX.
  const std::string name(200, 'n');
  // 30 levels of 200 bytes and a slash are 6030 bytes, above the 4096 of PATH_MAX on Linux, so a
  // walk that builds full paths would fail part of the way down.
  constexpr int kDepth = 30;
  TempDir dir;
  fs::create_directory(dir / "plain");
  make_nested_directories(dir / "plain", kDepth, name);
  ASSERT_TRUE(run_await(io_driver_clear_tree(driver(), dir / "plain", "keep")).has_value());
  EXPECT_FALSE(fs::exists(dir / "plain"));

  // An engine folder at the bottom keeps its chain; a file beside it goes.
  fs::create_directory(dir / "holding");
  make_nested_directories(dir / "holding", kDepth, name);
  // The bottom cannot be named by a path, so the two entries are made relative to its descriptor.
  const int bottom = open_nested_directory(dir / "holding", kDepth, name);
  ASSERT_GE(bottom, 0);
  ASSERT_EQ(::mkdirat(bottom, ".vossel", 0777), 0);
  const int stray = ::openat(bottom, "stray", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(stray, 0);
  ::close(stray);
  ::close(bottom);
  ASSERT_TRUE(run_await(io_driver_clear_tree(driver(), dir / "holding", "keep")).has_value());
  // Reaching the bottom again proves that all 30 levels were kept, which holds only if the result
  // from the deepest one was passed up through each parent.
  const int kept = open_nested_directory(dir / "holding", kDepth, name);
  ASSERT_GE(kept, 0);
  struct stat st;
  EXPECT_EQ(::fstatat(kept, ".vossel", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_NE(::fstatat(kept, "stray", &st, AT_SYMLINK_NOFOLLOW), 0);
  ::close(kept);
  // The temporary folder's own clean-up goes by path.
  ASSERT_TRUE(run_await(io_driver_remove_tree(driver(), dir / "holding")).has_value());
  // Links are never followed, also inside the tree.
  fs::create_directory(dir / "outside");
  write_file(dir / "outside/keep-me", "x");
  fs::create_directories(dir / "linked/sub");
  fs::create_directory_symlink(dir / "outside", dir / "linked/sub/link");
  ASSERT_TRUE(run_await(io_driver_clear_tree(driver(), dir / "linked", "keep")).has_value());
  // The link itself is removed, otherwise "sub" and "linked" would not be empty and could not go.
  EXPECT_FALSE(fs::exists(dir / "linked"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep-me"));
}

TEST(EngineFolderNames, Recognition) {
  struct Case {
    const char* name;
    bool protected_name;
  };
  // The long form needs its leading dot and the short form has none: "vossel" alone is not
  // protected, "VOSSEL~1" is. What may follow is dots, blanks, or a colon with anything behind it.
  // The short form needs at least one digit, and "kvt~1a" fails because a letter follows the
  // digit.
  const Case cases[] = {
      {".vossel", true},   {".VOSSEL", true},    {".kvt.", true},       {".Kvt . .", true},
      {".vossel:x", true}, {"VOSSEL~1", true},   {"kvt~3", true},       {"vossel~12.:y", true},
      {".vosselx", false}, {"vossel", false},    {"VOSSEL~", false},    {"VOSSEL~x", false},
      {".kvtx", false},    {"x.vossel", false},  {".vossel\xff", false}, {"kvt~1a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_protected_engine_name(c.name), c.protected_name) << c.name;
  EXPECT_EQ(strip_prefix_ignore_ascii_case("ABCdef", "abc"), std::optional<std::string_view>("def"));
  EXPECT_EQ(strip_prefix_ignore_ascii_case("ab", "abc"), std::nullopt);
  // The alias match takes all the digits and returns what is left, so the caller can judge the
  // tail. Without a digit there is no match at all.
  EXPECT_EQ(match_short_name_alias("VOSSEL~12rest", "vossel"), std::optional<std::string_view>("rest"));
  EXPECT_EQ(match_short_name_alias("VOSSEL~", "vossel"), std::nullopt);
}

TEST(FileStatusConversion, TimesBeforeTheEpochAreNormalised) {
  EXPECT_EQ(file_time_from(5, 10), (FileTime{5, 10}));
  // Nanoseconds are kept from 0 to 999999999, so a negative part borrows one second: 0 s and -1 ns
  // become -1 s and 999999999 ns. In the next case -3 s and -999999999 ns become -4 s and 1 ns.
  EXPECT_EQ(file_time_from(0, -1), (FileTime{-1, 999'999'999}));
  EXPECT_EQ(file_time_from(-3, -999'999'999), (FileTime{-4, 1}));
  // A positive second with negative nanoseconds, or a full second in the nanoseconds, is no valid
  // time and gives nothing.
  EXPECT_EQ(file_time_from(1, -5), std::nullopt);
  EXPECT_EQ(file_time_from(0, 1'000'000'000), std::nullopt);
  EXPECT_EQ(file_kind_from_mode(S_IFREG | 0644), FileKind::File);
  EXPECT_EQ(file_kind_from_mode(S_IFDIR | 0755), FileKind::Directory);
  EXPECT_EQ(file_kind_from_mode(S_IFLNK | 0777), FileKind::Other);
}

TEST(IoErrorTracing, BecomesInternalWithContext) {
  auto traced = io_error_into_traced(IoError::from_errno(ENOENT), "reading store info");
  EXPECT_EQ(traced.display(), "reading store info: " + IoError::from_errno(ENOENT).display());
  // The context is put in front of the text only; the system error code can still be found through
  // the wrapped source, so callers can go on testing for it.
  EXPECT_EQ(error_set::find_io_error_code(traced.inner.source.get()),
            std::optional<std::error_code>(std::error_code(ENOENT, std::system_category())));
  auto fixed = io_error_into_traced(IoError::fixed(IoErrorKind::WriteZero, "file refused further writes"), "ctx");
  EXPECT_EQ(fixed.display(), "ctx: file refused further writes");
  EXPECT_EQ(fixed.trace.locations.size(), 1u);
}

// A replacement ends as the one file under its name, with the content, mode
// and link count it was written with, whether or not it was flushed and
// whether or not a killed writer left its temporary file behind.
TEST(IoDriverReplaceFile, EndsAsTheOneNamedFileOverAnyLeftTemporary) {
  struct Case {
    bool sync;
    bool stale_temp;
    std::optional<bool> executable;
  };
  // An absent executable value asks for no particular bit, so the mode is then compared only with
  // the returned status.
  const Case cases[] = {{true, false, std::nullopt}, {true, true, true},   {true, true, false},
                        {false, false, true},        {false, true, std::nullopt}};
  const PsyncBackend backend;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "sync " << c.sync << " stale " << c.stale_temp << " executable "
                                      << (c.executable ? int(*c.executable) : -1));
    TempDir dir;
    const fs::path path = dir / "file.txt";
    const fs::path temp = dir / "file.txt~w";
    write_file(path, "old content");
    // The old file is executable, so asking for false has to yield a file without the bit, and
    // keeping the old mode would fail.
    fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
    if (c.stale_temp) {
      // The leftover has 16 bytes and the new content 12, so opening it without cutting it would
      // leave 4 old bytes at the end. Its execute bit is also set, which must not survive when
      // false is asked for.
      write_file(temp, "half a stale wri");
      fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
    }
    const std::string content = "new content\n";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    auto written = backend.replace_file(path.native(), temp.native(), bytes, c.executable, c.sync);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_EQ(read_file(path), content);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"file.txt"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(written->size, content.size());
    // The returned status must describe the file now under the name: the same inode, and one link,
    // so no second name for it remains.
    EXPECT_EQ(written->inode, st.st_ino);
    EXPECT_EQ(written->links, 1u);
    EXPECT_EQ(written->mode, st.st_mode);
    if (c.executable) {
      EXPECT_EQ((st.st_mode & S_IXUSR) != 0, *c.executable);
    }
  }
}

// A symbolic link standing at the temporary name (a leftover, or a name the
// content being written out put there) is replaced, never written through:
// the file it points to keeps its content and the target ends as a regular
// file.
TEST(PsyncReplacement, ALinkAtTheTemporaryNameIsNeverWrittenThrough) {
  enum class Writer { ReplaceFile, ReplaceFileSynced, AtomicBuffers };
  const PsyncBackend backend;
  for (Writer writer : {Writer::ReplaceFile, Writer::ReplaceFileSynced, Writer::AtomicBuffers}) {
    SCOPED_TRACE(static_cast<int>(writer));
    TempDir dir;
    fs::create_directory(dir / "wc");
    const fs::path outside = dir / "outside";
    const fs::path path = dir / "wc/file.txt";
    const fs::path temp = dir / "wc/file.txt~w";
    write_file(outside, "not the working copy's");
    write_file(path, "old content");
    fs::create_symlink(outside, temp);
    const std::string content = "new content\n";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    // This starts as a success, so only a failed replacement has to be stored below. The two calls
    // return different types and are brought together here.
    IoResult<void> written;
    if (writer == Writer::AtomicBuffers) {
      written = backend.write_buffers(path.native(), FileOpenOptions::create_truncate(),
                                      WriteBuffers(Bytes(bytes.begin(), bytes.end())), false,
                                      WritePlacement{false, temp.native()});
    } else if (auto replaced = backend.replace_file(path.native(), temp.native(), bytes, std::nullopt,
                                                    writer == Writer::ReplaceFileSynced);
               !replaced) {
      written = std::unexpected(replaced.error());
    }
    ASSERT_TRUE(written.has_value()) << written.error().display();
    // Opening the temporary name in the ordinary way would follow the link and overwrite this
    // file.
    EXPECT_EQ(read_file(outside), "not the working copy's");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_file(path), content);
    // symlink_status looks at the link itself. Following it would hide nothing here, since its
    // target exists, but the plain check would miss a link whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  }
}

// Writers of one folder take turns for its names; every file still ends
// whole, under its name, and no temporary file is left. Half the writers
// replace their files in one call, the others open, write and rename them in
// three, so both forms take the folder's turns side by side.
TEST(IoDriverReplaceFile, ManyThreadsInOneFolderEachEndWhole) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kFilesEach = 40;
  const PsyncBackend backend;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads
    // run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kFilesEach; ++i) {
        const std::string name = "f" + std::to_string(t) + "_" + std::to_string(i);
        // Length and letter together identify a file: thread 3 at i = 5 writes 1005 times 'd' to
        // "f3_5". A mix-up of two writers shows in one or the other.
        const std::string content(1000 + i, static_cast<char>('a' + t));
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
        const std::string path = (dir / name).native();
        const std::string temp = (dir / (name + ".tmp")).native();
        if (t % 2 == 0) {
          auto written = backend.replace_file(path, temp, bytes, std::nullopt, i % 2 == 0);
          // A failed assertion in a thread ends only that thread's function. The files it did not
          // write are then missing from the count at the end.
          ASSERT_TRUE(written.has_value()) << name;
          EXPECT_EQ(written->size, content.size());
          continue;
        }
        auto opened = backend.open(temp, FileOpenOptions::create_truncate());
        ASSERT_TRUE(opened.has_value()) << name;
        ASSERT_TRUE(backend.write_all_at((*opened)->get(), bytes, 0).has_value()) << name;
        if (i % 2 == 0) {
          ASSERT_TRUE(backend.sync((*opened)->get()).has_value()) << name;
        }
        // The handle is given up before the rename, so the file gets its final name when this
        // writer is done with it.
        opened->reset();
        ASSERT_TRUE(backend.rename(temp, path).has_value()) << name;
      }
    });
  }
  for (auto& w : writers) w.join();
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    ASSERT_FALSE(name.ends_with(".tmp")) << name;
    const auto content = read_file(entry.path());
    const int i = std::stoi(name.substr(name.find('_') + 1));
    // The expected content is rebuilt from the name. Reading one character for the thread works
    // because there are fewer than ten threads.
    EXPECT_EQ(content, std::string(1000 + i, name[1] - '0' + 'a')) << name;
    ++files;
  }
  // 8 * 40 = 320 files: a lost rename would leave fewer, even if those found are whole.
  EXPECT_EQ(files, kThreads * kFilesEach);
}

}  // namespace
}  // namespace vossel::io::test
