/*
 * Tests how filter text turns into rules and how a repository's ignore and view rules are put
 * together from files, builtins and instance settings. The parsing tests run tables of input
 * through small helpers and compare whole rule lists, so rule order counts as much as content. The
 * assembly tests write real files into a fresh temporary directory and check patterns, rule counts
 * and logged messages. Failures of the system are simulated by this binary's own `getrandom` and
 * `read`, steered by process-wide atomics. A test arms these just before the call it examines and
 * must leave them disarmed, or later tests would inherit the fault.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/filter/filter_text.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/test_support.hpp"

// Fault injection for the random source of temporary names: this binary's
// own getrandom, which fails the next `failures` calls with `error` and
// otherwise asks the kernel.
namespace random_faults {
std::atomic<int> failures{0};
// Set before `failures`, so that a call which sees a pending failure also finds the errno meant
// for it.
std::atomic<int> error{0};
}  // namespace random_faults

// The linker resolves calls to this definition ahead of the C library's, so the code under test
// needs no hook of its own. Each failing call uses up one of `failures`; at zero the calls go
// through again.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  if (random_faults::failures.load() > 0) {
    random_faults::failures.fetch_sub(1);
    errno = random_faults::error.load();
    return -1;
  }
  // Goes to the kernel by number, since calling `getrandom` by name would re-enter this function.
  return ::syscall(SYS_getrandom, buffer, length, flags);
}

// Fault injection for file reads: once `reads_before_failure` is set, that
// many reads pass and the next one fails with EIO.
namespace read_faults {
// -1 means off and 0 means the next read fails, so the armed states count down towards 0.
std::atomic<int> reads_before_failure{-1};
}  // namespace read_faults

// Counts reads on every descriptor, whichever file they belong to. Armed with 1, the first call
// passes and leaves 0, the second fails with EIO and resets to -1, and the third passes again. A
// fault therefore strikes once and disarms itself.
extern "C" ssize_t read(int fd, void* buffer, size_t length) {
  const int left = read_faults::reads_before_failure.load();
  if (left == 0) {
    read_faults::reads_before_failure = -1;
    errno = EIO;
    return -1;
  }
  if (left > 0) read_faults::reads_before_failure.fetch_sub(1);
  return ::syscall(SYS_read, fd, buffer, length);
}

namespace vossel::filter {
namespace {

using namespace std::string_literals;

// A parse failure is recorded without ending the test, and an empty set is returned so that the
// caller's comparison can still run.
FilterRuleSet parse_ok(std::string_view text) {
  auto set = parse_path_filter(text, "f");
  EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().display());
  return set ? std::move(*set) : FilterRuleSet{};
}

// The source name "src" appears as a prefix in the decoding errors checked below. If the text
// parses after all, the empty string returned makes the caller's comparison fail too.
std::string parse_error(std::string_view text) {
  auto set = parse_path_filter(text, "src");
  EXPECT_FALSE(set.has_value()) << std::string(text);
  return set ? std::string() : set.error().display();
}

FilterRule rule(std::string pattern, std::uint32_t min, RuleKind kind, bool dir_only, bool name_only, bool literal) {
  return FilterRule{std::move(pattern), min, kind, dir_only, name_only, literal};
}

constexpr auto kEx = RuleKind::Exclusion;
constexpr auto kIn = RuleKind::Inclusion;

TEST(FilterRules, LinesBecomeRules) {
  struct Case {
    std::string text;
    std::vector<FilterRule> rules;
  };
  const Case cases[] = {
      {"", {}},
      {"# only\n\n   \n\t# comments\n", {}},
      {"\\!a", {rule("!a", 1, kEx, false, true, true)}},
      {"!\\!a", {rule("!a", 1, kIn, false, true, true)}},
      {"  # x", {}},
      {"\\#x", {rule("\\#x", 1, kEx, false, true, false)}},
      {"a\r\nb", {rule("a", 1, kEx, false, true, true), rule("b", 1, kEx, false, true, true)}},
      {"a\rb", {rule("a\rb", 1, kEx, false, true, true)}},
      {"!**/a", {rule("a", 1, kIn, false, true, true)}},
      {"!/docs", {rule("docs", 1, kIn, false, false, true), rule("docs/**", 2, kIn, false, false, false)}},
      {"!docs", {rule("docs", 1, kIn, false, true, true)}},
      {"!docs/*", {rule("docs/*", 2, kIn, false, false, false)}},
      {"!/a{b", {rule("a{b", 1, kIn, false, false, true), rule("a\\{b/**", 2, kIn, false, false, false)}},
      {"a/", {rule("a", 1, kEx, true, true, true)}},
      {"/a", {rule("a", 1, kEx, false, false, true)}},
      {"**", {rule("**", 1, kEx, false, false, false)}},
      {"Ab/*.TXT", {rule("ab/*.txt", 2, kEx, false, false, false)}},
      {"x/**/y\n!/x/**/z",
       {rule("x/**/y", 2, kEx, false, false, false), rule("x/**/z", 2, kIn, false, false, false),
        rule("x/**/z/**", 3, kIn, false, false, false)}},
      {"! a", {rule(" a", 1, kIn, false, true, true)}},
      {"\xC2\xA0" "a\t\xE3\x80\x80", {rule("a", 1, kEx, false, true, true)}},
      {"{a,b}/c", {rule("{a,b}/c", 2, kEx, false, false, true)}},
  };
  for (const Case& c : cases) {
    const FilterRuleSet set = parse_ok(c.text);
    EXPECT_EQ(set.rules, c.rules) << "'" << c.text << "'";
  }
}

TEST(FilterRules, Normalisation) {
  struct Case {
    std::string text, pattern;
    bool name_only, dir_only;
  };
  const Case cases[] = {
      {"a", "a", true, false},       {"/a", "a", false, false},         {"a/", "a", true, true},
      {"**/a", "a", true, false},    {"**/a/b", "**/a/b", false, false}, {"a//b", "a//b", false, false},
      {"./a", "./a", false, false},  {"a/***/b", "a/**/b", false, false}, {"a/**\\/b", "a/*/**/b", false, false},
      {"**/**", "**", false, false}, {"STRASSE\xC3\x9F", "strasse\xC3\x9F", true, false},
      {"//a//", "a", false, true},
  };
  for (const Case& c : cases) {
    const NormalizedPattern n = normalize_filter_pattern(c.text);
    EXPECT_EQ(n.pattern, c.pattern) << c.text;
    EXPECT_EQ(n.name_only, c.name_only) << c.text;
    EXPECT_EQ(n.dir_only, c.dir_only) << c.text;
  }
}

// The bounds may be wider than the real depths but must not exclude one. With braces on,
// "a/{b,c/d}" can match two or three components, yet the minimum given is 1. In "a/[/]/b" the
// three slashes allow up to 4 components, while the minimum stays at 1.
TEST(FilterRules, DepthBounds) {
  struct Case {
    std::string pattern;
    bool braces;
    std::uint32_t min, max;
  };
  const Case cases[] = {
      {"a/b", false, 2, 2},
      {"a/**/b", false, 2, kUnboundedDepth},
      {"**/**/a", false, 1, kUnboundedDepth},
      {"a/{b,c/d}", true, 1, 3},
      {"a/[/]/b", false, 1, 4},
      {"a", false, 1, 1},
  };
  for (const Case& c : cases) {
    const DepthBounds b = pattern_depth_bounds(c.pattern, false, c.braces);
    EXPECT_EQ(b.min, c.min) << c.pattern;
    EXPECT_EQ(b.max, c.max) << c.pattern;
  }
  // With the second argument set, the same "a/b" that gave 2 to 2 above gives 1 to unbounded.
  EXPECT_EQ(pattern_depth_bounds("a/b", true, false).min, 1u);
  EXPECT_EQ(pattern_depth_bounds("a/b", true, false).max, kUnboundedDepth);
}

// One bad line fails the whole text, even after a good one.
TEST(FilterRules, Failures) {
  EXPECT_EQ(parse_error("!**/a/b"),
            "filter inclusions cannot start with a ** component as that will force traversal of the entire "
            "revision tree");
  EXPECT_EQ(parse_error("*\n!/***/a/b"),
            "filter inclusions cannot start with a ** component as that will force traversal of the entire "
            "revision tree");
  // The `s` suffix keeps the embedded NULs; a plain literal would convert to a view that ends at
  // the first one, here an empty text.
  EXPECT_EQ(parse_error("\0\0\0a"s), "src: UTF-32 is not a supported encoding");
  // These bytes also begin with the UTF-16 LE mark FF FE, so the UTF-32 mark has to be recognised
  // first.
  EXPECT_EQ(parse_error("\xFF\xFE\0\0a\0\0\0"s), "src: UTF-32 is not a supported encoding");
  EXPECT_EQ(parse_error("\0\0\xFE\xFF"s), "src: UTF-32 is not a supported encoding");
  // Without a mark, the NUL at even offset 2 makes this big endian, and five bytes leave half a
  // unit over.
  EXPECT_EQ(parse_error("ab\0cd"s), "src: UTF-16 BE ends mid code unit");
  EXPECT_EQ(parse_error("\xFF\xFE" "a\0b"s), "src: UTF-16 LE ends mid code unit");
  // The first unit is 0xD800, a high surrogate, and the "a" after it is no low surrogate. The
  // literal is split because "a" would otherwise be read as another digit of the hex escape.
  EXPECT_TRUE(parse_error("\xFF\xFE\x00\xD8" "a\0"s).starts_with("src: not valid UTF-16 LE: "));
  EXPECT_TRUE(parse_error("a\xFF" "b").starts_with("src: not valid UTF-8: "));
  // The UTF-8 mark settles the encoding, so the NUL is not taken as a sign of UTF-16. Its position
  // is counted after the mark: byte 1 of the decoded text is byte 4 of the input.
  EXPECT_EQ(parse_error("\xEF\xBB\xBF" "a\0bcdefghijk"s),
            "src: NUL at byte 1 of the decoded text: no rule can hold one, and UTF-16 or UTF-32 needs a "
            "byte-order mark to be decoded as such");
}

// Works for ASCII input, where the high byte of each unit is zero: "a" becomes 00 61 in big endian
// and 61 00 in little endian.
std::string utf16(std::string_view ascii, bool big_endian, bool mark) {
  std::string out;
  if (mark) out += big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

TEST(FilterRules, EveryEncodingGivesTheSameRules) {
  const std::string text = "# build output\n*.o\nbuild/\n!/build/keep.txt\r\n";
  const FilterRuleSet want = parse_ok(text);
  // The comment gives no rule, "*.o" and "build/" give one each, and the anchored inclusion gives
  // two. Stopping here on a wrong count keeps the loop from comparing empty sets with each other.
  ASSERT_EQ(want.rules.size(), 4u);
  for (const std::string& bytes :
       {"\xEF\xBB\xBF" + text, utf16(text, false, false), utf16(text, false, true), utf16(text, true, false),
        utf16(text, true, true)}) {
    EXPECT_EQ(parse_ok(bytes).rules, want.rules);
  }
  EXPECT_EQ(parse_ok("a\0"s).rules, parse_ok("a").rules);
  // UTF-16 beyond the basic plane.
  EXPECT_EQ(parse_ok("\xFF\xFE\x3D\xD8\x00\xDE"s).rules, parse_ok("\xF0\x9F\x98\x80").rules);
}

TEST(FilterRules, InclusionsWithoutExclusionsAreLogged) {
  const std::string warning = "Filter only has inclusions but no exclusions";
  testing::LogCapture log(base::kLogError, std::string(kFilterLogTarget));
  parse_ok("!a");
  EXPECT_TRUE(log.contains(base::kLogError, warning));
  // Empties the capture, so that the first parse's message cannot be found by the check after the
  // second.
  log.take();
  parse_ok("*\n!a");
  EXPECT_FALSE(log.contains(warning));
}

// Binary mode keeps NULs and "\r\n" as given. An existing file is replaced, which lets a test
// rewrite the same path, and the stream is closed on return, before the code under test reads it.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::vector<std::string> patterns(const FilterRuleSet& set) {
  std::vector<std::string> out;
  for (const FilterRule& r : set.rules) out.push_back(r.pattern);
  return out;
}

TEST(RepositoryFilterAssembly, ComposesIgnoreTextBuiltinsViewAndInstanceRules) {
  testing::TempDir dir;
  write_file(dir.path() / ".vosselignore", "*.log\n");
  write_file(dir.path() / "view", "*\n!/src\n");
  write_file(dir.path() / "ignore", "tmp\n!keep\n!\\!bang\n");
  // Installed before composing, because the skipped lines are reported during that call.
  testing::LogCapture log(base::kLogError, std::string(kFilterLogTarget));

  const auto text = read_working_copy_ignore_text(dir.path());
  ASSERT_TRUE(text.has_value());
  auto filter = compose_repository_filter(text, dir.path() / "view", dir.path() / "ignore");
  ASSERT_TRUE(filter.has_value()) << filter.error().display();
  // The order is the working copy's rules, then the six builtins, then the instance's. Its two
  // inclusions are left out, yet "tmp" from the same file is kept.
  EXPECT_EQ(patterns(filter->ignore), (std::vector<std::string>{"*.log", ".kvt", ".vossel", "*~mine", "*~theirs",
                                                                 "*~base", "*.~vosseltemp", "tmp"}));
  EXPECT_EQ(patterns(filter->view), (std::vector<std::string>{"*", "src", "src/**"}));
  EXPECT_TRUE(log.contains(base::kLogError, "Skipping line 2 of " + (dir.path() / "ignore").string() +
                                                ", !keep: an instance's ignore rules cannot re-include"));
  // The skipped pattern as the file writes it, its escape kept.
  EXPECT_TRUE(log.contains(base::kLogError, "Skipping line 3 of " + (dir.path() / "ignore").string() +
                                                ", !\\!bang: an instance's ignore rules cannot re-include"));
}

TEST(RepositoryFilterAssembly, MissingFilesMeanNoRulesAndParseErrorsAreReturned) {
  testing::TempDir dir;
  EXPECT_FALSE(read_working_copy_ignore_text(dir.path()).has_value());
  auto filter = compose_repository_filter(std::nullopt, dir.path() / "view", dir.path() / "ignore");
  ASSERT_TRUE(filter.has_value());
  // Just the six builtins remain, and absent view and instance files are no error.
  EXPECT_EQ(filter->ignore.rule_count(), 6u);
  EXPECT_TRUE(filter->view.empty());

  write_file(dir.path() / ".kvtignore", "old\n");
  // The older file name is used when ".vosselignore" does not exist.
  ASSERT_TRUE(read_working_copy_ignore_text(dir.path()).has_value());
  EXPECT_EQ(read_working_copy_ignore_text(dir.path())->text, "old\n");

  write_file(dir.path() / "view", "!**/x/y\n");
  auto failed = load_view_filter_for_clone(dir.path() / "view");
  ASSERT_FALSE(failed.has_value());
  write_file(dir.path() / "view", "\0\0\0x"s);
  failed = load_view_filter_for_clone(dir.path() / "view");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), (dir.path() / "view").string() + ": UTF-32 is not a supported encoding");
}

TEST(RepositoryFilterAssembly, TheNewIgnoreFileWinsEvenWhenItCannotBeRead) {
  enum class Kind { file, folder, pipe };  // a folder or a named pipe cannot be read
  struct Case {
    const char* name;
    Kind kind;  // what ".vosselignore" is
    std::optional<std::string> text;
  };
  // An empty `text` differs from none: the new file exists, so it hides the old one even though
  // nothing could be read from it.
  const Case cases[] = {{"both files", Kind::file, "new\n"},
                        {"unreadable new file", Kind::folder, ""},
                        {"new name on a pipe", Kind::pipe, ""}};
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::filesystem::path ignore = dir.path() / ".vosselignore";
    write_file(dir.path() / ".kvtignore", "old\n");
    if (c.kind == Kind::folder)
      std::filesystem::create_directory(ignore);
    else if (c.kind == Kind::pipe)
      ASSERT_EQ(::mkfifo(ignore.c_str(), 0600), 0);
    else
      write_file(ignore, "new\n");
    // A read stuck on the pipe is let go by a peer that opens it and leaves, so
    // the case fails instead of hanging.
    auto reading = std::async(std::launch::async, [&] { return read_working_copy_ignore_text(dir.path()); });
    if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": waits on the pipe";
      // Opening a pipe with O_RDWR does not wait for a peer on Linux, so this wakes a reader
      // blocked in its open, and the close then gives it end of file. It is repeated because one
      // opening may come at a moment when the reader is not yet waiting.
      do {
        const int fd = ::open(ignore.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      } while (reading.wait_for(std::chrono::seconds(1)) != std::future_status::ready);
    }
    const auto text = reading.get();
    EXPECT_EQ(text ? std::optional<std::string>(text->text) : std::nullopt, c.text) << c.name;
    auto filter = compose_repository_filter(text, dir.path() / "view", dir.path() / "ignore");
    ASSERT_TRUE(filter.has_value()) << c.name;
    // Six builtins plus "new" make 7. A fallback to the old file would also give 7 in the folder
    // and pipe cases, where 6 is expected.
    EXPECT_EQ(filter->ignore.rule_count(), c.kind == Kind::file ? 7u : 6u) << c.name;
  }
}

// A read that fails after the first part of a file gives no rules at all,
// never the rules of the part that was read.
TEST(RepositoryFilterAssembly, FilesCutShortByAReadErrorGiveNoRules) {
  testing::TempDir dir;
  std::string many;
  // Gives 338,890 bytes, meant to be too much for a single read, so that the fault falls after
  // some complete rules have arrived.
  for (int i = 0; i < 50000; ++i) many += "r" + std::to_string(i) + "\n";
  for (const char* name : {"view", "ignore", ".vosselignore"}) write_file(dir.path() / name, many);
  struct Case {
    const char* name;
    std::function<std::size_t()> read_amount;
  };
  const Case cases[] = {
      {"filter file", [&] { return load_filter_file(dir.path() / "view").value().rules.size(); }},
      {"instance ignore file",
       [&] {
         // A filter without builtins, so the count shows the instance's rules alone. The call
         // still succeeds when the read fails.
         RepositoryFilter filter;
         EXPECT_TRUE(add_instance_ignore_rules(filter, dir.path() / "ignore").has_value());
         return filter.ignore.rules.size();
       }},
      {"working copy ignore file", [&] { return read_working_copy_ignore_text(dir.path()).value().text.size(); }},
  };
  for (const Case& c : cases) {
    read_faults::reads_before_failure = 1;
    const std::size_t read = c.read_amount();
    // Disarms the fault in case the loader made fewer than two reads; otherwise it could strike
    // the second load below.
    read_faults::reads_before_failure = -1;
    EXPECT_EQ(read, 0u) << c.name;
    // The same load without a fault must find something, which shows that the zero above came from
    // the read error.
    EXPECT_GT(c.read_amount(), 0u) << c.name;
  }
}

TEST(RepositoryFilterAssembly, TempFileNames) {
  const auto made = make_temp_file_name("base");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string& name = *made;
  // For "base" this is 5 + 16 + 12 = 33 characters. The ending is the one the builtin ignore rule
  // "*.~vosseltemp" matches.
  ASSERT_EQ(name.size(), std::string("base-").size() + 16 + std::string(".~vosseltemp").size());
  EXPECT_TRUE(name.starts_with("base-"));
  EXPECT_TRUE(name.ends_with(".~vosseltemp"));
  // The random part starts at offset 5, after "base-". The cast is needed because `isalnum` is
  // undefined for negative values.
  for (char c : name.substr(5, 16)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  EXPECT_NE(make_temp_file_name("base"), made);
}

// An interrupted draw is repeated; any other failure of the random source
// ends the call at once with that error instead of being retried for ever.
TEST(RepositoryFilterAssembly, TempFileNameRandomSourceFailures) {
  random_faults::error = EINTR;
  random_faults::failures = 3;
  const auto interrupted = make_temp_file_name("base");
  // All three interruptions were used up, so the name came from a fourth, real draw.
  EXPECT_EQ(random_faults::failures.load(), 0);
  ASSERT_TRUE(interrupted.has_value()) << interrupted.error().message();
  EXPECT_TRUE(interrupted->starts_with("base-"));

  random_faults::error = ENOSYS;
  // Far more failures than one call should use, so any retry shows up in what is left.
  random_faults::failures = 1000;
  const auto failed = make_temp_file_name("base");
  // Reads the remainder and disarms in one step, before the assertions that can leave the test
  // early.
  const int left = random_faults::failures.exchange(0);
  // One attempt takes 1000 down to 999; a lower number means the source was asked again.
  EXPECT_EQ(left, 999) << "asked again after a failure that does not pass";
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), std::error_code(ENOSYS, std::system_category()));
}

}  // namespace
}  // namespace vossel::filter
