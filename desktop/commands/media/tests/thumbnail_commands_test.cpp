/*
 * Follows a thumbnail request from the page's batch to the answer on its channel. Some cases send
 * whole batches through the command: cached pictures and refusals are answered directly, other
 * requests go to a scheduler with one worker, and ChannelLog gathers the answers across threads.
 * Others call a single step, such as resolving a request with a hand-built batch context, turning
 * a finished job into a reply and a log line, or reading a request from JSON. Resolving either
 * returns a job or answers through the context's channel, so those cases look at both.
 */
#include "tw2/commands/media/thumbnail_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>
#include <fstream>

#include "media_test_support.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/commands/media/thumbnail_replies.hpp"
#include "tw2/commands/media/thumbnail_resolution.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect width="40" height="20" fill="#c03"/></svg>)";

// Records what is sent to the page. Answers can come from the command's thread or from the render
// worker, so the mutex guards the list.
class ChannelLog {
 public:
  bool send(const std::string& channel, const json& message) {
    std::lock_guard lock(mutex_);
    messages_.push_back({channel, message});
    changed_.notify_all();
    return true;
  }
  // The first `n` messages, once they arrived (empty after 30 s).
  std::vector<json> wait_for(std::size_t n) {
    // The predicate looks at the list before it sleeps, so messages that came before this call
    // count too. Callers check the size of the result before indexing, because a timeout gives an
    // empty vector.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return messages_.size() >= n; })) return {};
    std::vector<json> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(messages_[i].second);
    return out;
  }
  // Counts without waiting. This is how a case shows that an answer is already there, or that none
  // was sent.
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json>> messages_;
};

class ThumbnailCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<MediaState>();
    state->data_dir = h.context.data_dir;
    state->registry = h.context.registry;
    // The last argument gives the scheduler one worker, so renders run one at a time. The reload
    // case relies on this to hold a second job in the queue.
    auto previews = open_preview_services(h.context.data_dir, {}, 1);
    ASSERT_TRUE(previews) << previews.error();
    state->previews = *previews;
    state->send_channel = [this](const std::string& channel, const std::string&, const json& m) {
      return channels.send(channel, m);
    };
    install_thumbnail_commands(h.dispatcher(), state);
    root = h.dir.path() / "proj";
    fs::create_directories(root / "art");
    test_support::write_file(root / "art" / "logo.svg", kSvg);
    test_support::write_file(root / "notes.xyz", "x");
    auto p = std::make_shared<OpenProject>();
    p->id = id = vcs::new_uuid_v4();
    p->root = root;
    p->kind = ProjectKind::Vossel;
    h.context.registry->replace(p);
  }
  // Stops the worker while `channels`, which the callback reaches through `this`, still exists.
  // The reload case has shut the scheduler down by then, so a second shutdown has to be accepted.
  void TearDown() override { state->previews->scheduler->shutdown(); }

  // Builds the key from the file on disk with the same functions as the code under test. Cases
  // that need no match with a real file write keys such as `wc:3_1:...` by hand.
  std::string wc_key(const std::string& rel) {
    auto locator = file_metadata::working_copy_locator(root, rel);
    EXPECT_TRUE(locator);
    return file_metadata::format_content_locator(*locator);
  }
  // The caller names the view. A new batch from the same view replaces the earlier one, which the
  // reload case uses by choosing different callers.
  json batch(json requests, std::string caller = "files", std::string resolution = "thumb") {
    return {{"projectId", id}, {"requests", std::move(requests)}, {"resolution", resolution}, {"caller", caller},
            {"priority", 1}, {"readOnly", false}, {"channel", "__CHANNEL__:7"}};
  }

  testing::CommandHarness h;
  std::shared_ptr<MediaState> state;
  ChannelLog channels;
  fs::path root;
  std::string id;
};

TEST_F(ThumbnailCommands, AWorkingCopyFileIsRenderedThenServedFromTheCache) {
  const auto key = wc_key("art/logo.svg");
  // The command replies null whatever becomes of the requests. Their results arrive on the
  // channel.
  EXPECT_EQ(h.ok("request_thumbnails", batch(json::array({{{"key", key}, {"rel_path", "art/logo.svg"}}}))), json(nullptr));
  auto first = channels.wait_for(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["key"], key);
  ASSERT_TRUE(first[0]["path"].is_string()) << first[0].dump();
  EXPECT_TRUE(fs::exists(first[0]["path"].get<std::string>()));
  EXPECT_FALSE(first[0].contains("error"));
  EXPECT_EQ(first[0]["cancelled"], false);

  // The same thumbnail again, as an array-form request: answered at once.
  h.ok("request_thumbnails", batch(json::array({json::array({key, "art/logo.svg"})})));
  ASSERT_EQ(channels.size(), 2u) << "a cache hit is answered before the command returns";
  EXPECT_EQ(channels.wait_for(2)[1]["path"], first[0]["path"]);
}

TEST_F(ThumbnailCommands, EveryRequestGetsOneAnswer) {
  // An empty `error` means that the reply has no error key at all, not an empty text.
  struct Case {
    json request;
    bool unsupported;
    std::optional<std::string> error;
  };
  // `ver:abc` has no path part and is refused as a key, while `ver:abc|art/logo.svg` is well
  // formed and merely has no picture. The two outside paths fail with different texts because one
  // is relative to the project and the other is absolute.
  const std::vector<Case> cases = {
      {{{"key", wc_key("notes.xyz")}, {"rel_path", "notes.xyz"}}, true, std::nullopt},
      {{{"key", "thumbnail-7"}, {"rel_path", "art/logo.svg"}}, false, "not a thumbnail key: thumbnail-7"},
      {{{"key", "ver:abc"}, {"rel_path", "art/logo.svg"}}, false, "not a thumbnail key: ver:abc"},
      // A committed version the working copy is not known to hold: nothing to show.
      {{{"key", "ver:abc|art/logo.svg"}, {"rel_path", "art/logo.svg"}}, false, std::nullopt},
      {{{"key", "wc:3_1:../x.svg"}, {"rel_path", "../x.svg"}}, false, "path ../x.svg is outside the project"},
      {{{"key", "wc:3_1:x.svg"}, {"rel_path", "x.svg"}, {"external_path", "/etc/hosts.svg"}}, false,
       "path /etc/hosts.svg is outside the open projects"},
  };
  json requests = json::array();
  for (const auto& c : cases) requests.push_back(c.request);
  h.ok("request_thumbnails", batch(requests));
  auto replies = channels.wait_for(cases.size());
  ASSERT_EQ(replies.size(), cases.size());
  // Replies are matched to requests by position. That holds because none of these cases needs a
  // render; a rendered one could answer later than its neighbours.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].request.dump());
    EXPECT_EQ(replies[i]["key"], cases[i].request["key"]);
    EXPECT_TRUE(replies[i]["path"].is_null());
    EXPECT_EQ(replies[i]["unsupported"], cases[i].unsupported);
    // value() with a default turns a missing error key into a readable mismatch instead of a
    // failed lookup.
    if (cases[i].error)
      EXPECT_EQ(replies[i].value("error", ""), *cases[i].error);
    else
      EXPECT_FALSE(replies[i].contains("error"));
  }
}

TEST_F(ThumbnailCommands, AWorkingCopySourceFailsWithTheSystemsReadError) {
  // The folder has a picture's extension, so it passes the check by file kind and fails when it is
  // read.
  fs::create_directories(root / "art" / "folder.svg");
  ThumbnailBatchContext ctx;
  ctx.repositories[""].root = root;
  ctx.project_id = id;
  ctx.cache = state->previews->cache;
  ctx.file_kinds = state->previews->file_kinds;
  ctx.resolution = file_metadata::ThumbnailResolution::low();
  std::size_t replies = 0;
  ctx.channel = [&](const json&) { return ++replies > 0; };
  // A folder opens like a file; only the read itself refuses it.
  for (const auto& [rel, text] : std::vector<std::pair<std::string, std::string>>{
           {"art/folder.svg", "Is a directory"}, {"art/gone.svg", "No such file or directory"}}) {
    SCOPED_TRACE(rel);
    // Resolving does not report the problem, even for the file that does not exist. The error
    // comes out when the job's source is called, which would normally happen on the worker.
    auto job = resolve_thumbnail_request(ctx, {"wc:3_1:" + rel, rel, std::nullopt, std::nullopt}, "", rel);
    ASSERT_TRUE(job);
    auto bytes = job->source();
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), file_metadata::ExtractError::io(text));
  }
  // No answer went out while resolving, so a failed read is reported once, by the job's own
  // result.
  EXPECT_EQ(replies, 0u);
}

// A clone made without git-lfs holds pointers, in the working copy and in
// the commits: neither is handed to a renderer as the picture.
TEST_F(ThumbnailCommands, ALfsPointerIsNoPictureInTheWorkingCopyOrARevision) {
  // The text form of a Git LFS pointer: version, object id and size. The id only needs the right
  // shape, 64 hex digits, as no object is fetched.
  const std::string pointer =
      "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(64, 'c') + "\nsize 204800\n";
  test_support::write_file(root / "art" / "photo.png", pointer);
  test_support::write_file(root / "art" / "plain.svg", kSvg);
  test_support::git_output(root, "init -q");
  test_support::git_output(root, "add art");
  // The identity is given on the command line, so the commit does not depend on the machine's git
  // settings.
  test_support::git_output(root, "-c user.name=T -c user.email=t@e commit -qm one");
  // Forty hex digits mean that HEAD names a commit. Without this check a failed commit would show
  // up later as a puzzling read error.
  ASSERT_EQ(test_support::git_output(root, "rev-parse --verify -q HEAD").size(), 40u);
  auto config = git::discover_git_runner_config();
  ASSERT_TRUE(config);
  ThumbnailBatchContext ctx;
  ctx.repositories[""].root = root;
  // The rows at HEAD are read from the repository, so this context needs git handles, unlike the
  // other hand-built ones.
  ctx.repositories[""].git = git::GitRunnerHandles::create(std::make_shared<const git::GitRunnerConfig>(*config));
  ctx.project_id = id;
  ctx.cache = state->previews->cache;
  ctx.file_kinds = state->previews->file_kinds;
  ctx.resolution = file_metadata::ThumbnailResolution::low();
  ctx.channel = [](const json&) { return true; };
  struct Case {
    std::string rel;
    std::optional<std::string> rev;
    std::optional<std::string> content;  // none: refused as a pointer
  };
  // Each file is read from the working copy and from the commit. The plain SVG shows that the
  // pointer check lets ordinary content through unchanged in both places.
  const std::vector<Case> cases = {
      {"art/photo.png", std::nullopt, std::nullopt},
      {"art/photo.png", "HEAD", std::nullopt},
      {"art/plain.svg", std::nullopt, kSvg},
      {"art/plain.svg", "HEAD", kSvg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + " at " + c.rev.value_or("working copy"));
    // The last field selects the source: without a revision the file is read from disk, with one
    // it comes from git.
    auto job = resolve_thumbnail_request(ctx, {"wc:3_1:" + c.rel, c.rel, std::nullopt, c.rev}, "", c.rel);
    ASSERT_TRUE(job);
    auto bytes = job->source();
    if (!c.content) {
      ASSERT_FALSE(bytes);
      // Reported as a failure with its own text and not as an I/O error, since the read itself
      // succeeded.
      EXPECT_EQ(bytes.error(), file_metadata::ExtractError::failed("Git LFS content not downloaded"));
    } else {
      ASSERT_TRUE(bytes) << bytes.error().text();
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *c.content);
    }
  }
}

// The first 24 bytes of a PNG of the given size: as much as the size check reads.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  // PNG stores numbers with the high byte first: 16384 is 0x4000 and becomes 00 00 40 00. The
  // braces build the string from single characters, so zero bytes do not cut it short.
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // Signature 8, chunk length 4, chunk type 4, width 4 and height 4 make the 24 bytes. The 13 is
  // the length of the IHDR data.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height);
}

TEST_F(ThumbnailCommands, AHighRenderWithoutALowOneIsRedoneOnlyWhenItWouldDecodeWithinTheLimit) {
  ThumbnailBatchContext ctx;
  ctx.repositories[""].root = root;
  ctx.project_id = id;
  ctx.cache = state->previews->cache;
  ctx.file_kinds = state->previews->file_kinds;
  // Only the high resolution is stored below. The low one is left out on purpose, since its
  // absence is what raises the question of a new render.
  ctx.resolution = file_metadata::ThumbnailResolution::high_of(1024);
  std::vector<json> replies;
  ctx.channel = [&](const json& m) {
    replies.push_back(m);
    return true;
  };
  struct Case {
    std::uint32_t width, height;
    bool redone;
  };
  // The limit applies to decoded size at four bytes a pixel. 16384 x 8192 x 4 is 536,870,912 and
  // just fits, while 20000 x 20000 x 4 is 1,600,000,000 and does not. The last row multiplies out
  // to 2^64, which would be 0 in 64-bit arithmetic and pass as tiny.
  const Case cases[] = {
      {16, 16, true},
      {16384, 8192, true},  // 512 MiB exactly
      {20000, 20000, false},
      {1u << 31, 1u << 31, false},  // 2^64 bytes, no wrap to nothing
  };
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // Each row gets a key of its own, so it cannot find the render that an earlier row stored.
    const std::string key = "wc:" + std::to_string(++n) + "_1:art/logo.svg";
    auto locator = file_metadata::parse_content_locator(key);
    ASSERT_TRUE(locator);
    const std::string header = png_header(c.width, c.height);
    // The fields after the bytes are the same in every row, so a different outcome can come only
    // from the size in the PNG header.
    file_metadata::EncodedPicture picture{{header.begin(), header.end()}, "png", 16, 16};
    ASSERT_TRUE(ctx.cache->store_render(*locator, ctx.resolution, picture, std::nullopt));
    replies.clear();
    auto job = resolve_thumbnail_request(ctx, {key, "art/logo.svg", std::nullopt, std::nullopt}, "", "art/logo.svg");
    EXPECT_EQ(job.has_value(), c.redone);
    // Exactly one of the two happens: a job is returned and nothing is sent, or the stored picture
    // is sent and there is no job.
    ASSERT_EQ(replies.size(), c.redone ? 0u : 1u);
    if (!c.redone) {
      EXPECT_TRUE(replies[0]["path"].is_string()) << replies[0].dump();
    }
  }
}

// A reload keeps the window but numbers the new page's channels from one
// again: the old page's batches must answer nothing into them, neither a
// render that ends late nor the cancelled answers of a batch that the new
// page's batch of the same view replaces.
TEST_F(ThumbnailCommands, AReloadedPagesBatchesAnswerNothingIntoTheNextPage) {
  // Atomic because the page number is changed here while the render worker may be asking for it.
  std::atomic<std::uint64_t> page{1};
  state->page_of = [&page](const std::string&) { return page.load(); };
  // The revision reads hold the one render worker until the test lets go.
  std::promise<void> reading;
  // More than one revision may be read, and setting a promise twice throws, so only the first read
  // reports that the worker is busy.
  std::once_flag read_once;
  std::promise<void> go;
  // Shared, so that every read can wait on the same release.
  std::shared_future<void> let_go = go.get_future().share();
  state->read_revision_file = [&](const OpenProject&, const std::string&,
                                  const std::string&) -> std::expected<std::string, std::string> {
    std::call_once(read_once, [&] { reading.set_value(); });
    let_go.wait();
    return std::string(kSvg);
  };
  // Also when an assertion ends the test: the worker must finish its job.
  struct Release {
    std::promise<void>& go;
    bool done = false;
    // Sets the promise at most once, whether it is called directly, by the destructor or by both.
    void now() {
      if (!std::exchange(done, true)) go.set_value();
    }
    // `release` is declared after `go` and so destroyed before it, which keeps the reference valid
    // here.
    ~Release() { now(); }
  } release{go};
  auto at_revision = [](const std::string& rev) {
    return json::array({{{"key", "ver:" + rev + "|art/logo.svg"}, {"rel_path", "art/logo.svg"}, {"fetch_rev", rev}}});
  };
  h.ok("request_thumbnails", batch(at_revision("r1"), "history"));
  // Makes sure that the worker is inside the read for r1. Otherwise r2 might be picked up first
  // and nothing would be queued.
  reading.get_future().wait();
  h.ok("request_thumbnails", batch(at_revision("r2"), "files"));  // queued behind the running render

  // The page changes before its first batch arrives, as in a reload. From here on both earlier
  // batches belong to the old page.
  page = 2;
  // Empty, so it has no answers of its own, but it comes from the view that asked for r2 and
  // replaces that batch. The r1 batch belongs to another view and keeps running, which covers the
  // late render.
  h.ok("request_thumbnails", batch(json::array(), "files"));
  release.now();
  // Counting earlier could miss an answer still on its way, so the zero means something only after
  // the shutdown.
  state->previews->scheduler->shutdown();  // the running render has ended and answered
  EXPECT_EQ(channels.size(), 0u);
}

TEST_F(ThumbnailCommands, BadBatchesFailTheCommand) {
  auto other = vcs::new_uuid_v4();
  auto b = batch(json::array());
  b["projectId"] = other;
  EXPECT_EQ(h.error("request_thumbnails", b), "project " + other + " is not open");
  // The array form needs at least a key and a path, and the next line sends an entry that is
  // neither an array nor an object. One unreadable entry fails the whole command.
  EXPECT_FALSE(h.call("request_thumbnails", batch(json::array({json::array({"only-key"})}))).ok);
  EXPECT_FALSE(h.call("request_thumbnails", batch(json::array({5}))).ok);
  EXPECT_EQ(h.ok("request_thumbnails", batch(json::array())), json(nullptr)) << "an empty batch is fine";
  // The priority is an unsigned byte: anything else is an argument error.
  for (const auto& [priority, reason] : std::vector<std::pair<json, std::string>>{
           {"x", "invalid type: string \"x\", expected u8"}, {300, "invalid value: integer `300`, expected u8"}}) {
    auto wrong = batch(json::array());
    wrong["priority"] = priority;
    EXPECT_EQ(h.error("request_thumbnails", wrong), "invalid args `priority` for command `request_thumbnails`: " + reason);
  }
  // Nothing was sent for any of these batches, the valid empty one included.
  EXPECT_EQ(channels.size(), 0u);
}

TEST(ThumbnailReplies, FiveKeysOrSixWithTheError) {
  ThumbnailReply r;
  r.key = "k";
  // The five are key, path, metadata, cancelled and unsupported. They are present even when null,
  // while the error key appears only once an error is set.
  EXPECT_EQ(thumbnail_reply_json(r).size(), 5u);
  EXPECT_TRUE(thumbnail_reply_json(r)["metadata"].is_null());
  r.error = "boom";
  EXPECT_EQ(thumbnail_reply_json(r).size(), 6u);
  EXPECT_FALSE(send_thumbnail_reply(nullptr, r)) << "no channel: dropped";

  std::vector<json> sent;
  // Maps a key to its relative path. The second result below uses a key that is not in the map and
  // must be answered all the same.
  auto rel_paths = std::make_shared<std::map<std::string, std::string>>(std::map<std::string, std::string>{{"k", "a.png"}});
  auto done = make_thumbnail_done_callback(rel_paths, [&](const json& m) { sent.push_back(m); return true; }, false);
  file_metadata::ThumbnailJobResult cancelled;
  cancelled.locator = "k";
  cancelled.cancelled = true;
  (*done)(cancelled);
  file_metadata::ThumbnailJobResult failed;
  failed.locator = "unknown-key";
  (*done)(failed);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], json({{"key", "k"}, {"path", nullptr}, {"metadata", nullptr}, {"cancelled", true}, {"unsupported", false}}));
  EXPECT_FALSE(sent[1].contains("error")) << "no error text, no error key";
}

// An error naming a file whose name is not UTF-8 must not make the reply
// unwritable: the page would wait for that key forever.
TEST(ThumbnailReplies, AnErrorThatIsNotUtf8IsStillAnswered) {
  std::vector<json> sent;
  auto done = make_thumbnail_done_callback(std::make_shared<std::map<std::string, std::string>>(),
                                           [&](const json& m) {
                                             sent.push_back(m);
                                             return true;
                                           },
                                           true);
  file_metadata::ThumbnailJobResult failed;
  failed.locator = "blob:1";
  // 0xFF cannot occur in UTF-8, so it stands for a file name in some other encoding.
  failed.error = "cannot read /p/\xff.png";
  (*done)(failed);
  ASSERT_EQ(sent.size(), 1u);
  std::string text;
  // dump() throws on invalid UTF-8, so a raw byte left in the error would show here, just as it
  // would when the reply is sent.
  EXPECT_NO_THROW(text = sent[0].dump());
  EXPECT_EQ(sent[0]["error"], "cannot read /p/\xEF\xBF\xBD.png") << text;
}

TEST(ThumbnailReplies, OnlyAPictureTheJobRenderedIsLoggedAsGenerated) {
  // `quiet` belongs to the batch and is passed when the callback is made; the other flags come
  // from the job's result.
  struct Case {
    std::optional<std::string> picture;
    bool generated, cancelled, quiet;
    std::vector<std::string> logged;
  };
  // Of five outcomes two are logged: a picture this job made, and a failure in a batch that is not
  // quiet. A withdrawn job has no picture either, but does not count as a failure.
  const Case cases[] = {
      {"/p.webp", true, false, false, {"preview: thumbnail generated"}},
      {"/p.webp", false, false, false, {}},  // found made already
      {std::nullopt, false, false, false, {"preview: no thumbnail could be generated"}},
      {std::nullopt, false, false, true, {}},  // failures of a quiet batch
      {std::nullopt, false, true, false, {}},  // withdrawn
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picture.value_or("no picture") + (c.generated ? " generated" : "") + (c.cancelled ? " cancelled" : "") +
                 (c.quiet ? " quiet" : ""));
    std::vector<json> sent;
    auto done = make_thumbnail_done_callback(std::make_shared<std::map<std::string, std::string>>(),
                                             [&](const json& m) {
                                               sent.push_back(m);
                                               return true;
                                             },
                                             c.quiet);
    file_metadata::ThumbnailJobResult outcome;
    outcome.locator = "blob:1";
    outcome.picture_path = c.picture;
    outcome.generated = c.generated;
    outcome.cancelled = c.cancelled;
    // The messages the thumbnail completion logs.
    auto log = std::make_shared<test_support::MessageLog>(
        [](const logging::Event&, std::string_view message) { return message.starts_with("preview: "); });
    ASSERT_TRUE(logging::install_collector(log));
    (*done)(outcome);
    // Comes before the assertions, so a failing one cannot leave this collector installed for the
    // cases that follow.
    logging::uninstall_collector(log.get());
    EXPECT_EQ(log->messages(), c.logged);
    ASSERT_EQ(sent.size(), 1u) << "every outcome is answered";
    // The path is sent whether or not this job made the picture, so the page cannot tell a fresh
    // render from one found ready.
    EXPECT_EQ(sent[0]["path"], c.picture ? json(*c.picture) : json(nullptr));
  }
}

TEST(ThumbnailRequests, ReadBothFormsAndPlaceInTheDeepestRepository) {
  auto object = read_page_thumbnail_request({{"key", "k"}, {"rel_path", "a"}, {"fetch_rev", "HEAD"}, {"external_path", nullptr}});
  ASSERT_TRUE(object);
  EXPECT_EQ(object->fetch_rev, "HEAD");
  // A null field reads the same as an absent one.
  EXPECT_FALSE(object->external_path);
  // The array form lists the fields in the object's order: revision, then path.
  struct Case {
    json array;
    std::optional<std::string> fetch_rev, external_path;
  };
  // Positions are key, relative path, revision, external path. To give an external path without a
  // revision, null has to hold the third place, as in the second row.
  const Case cases[] = {
      {json::array({"k", "a", "HEAD"}), "HEAD", std::nullopt},
      {json::array({"k", "a", nullptr, "/x"}), std::nullopt, "/x"},
      {json::array({"k", "a", "HEAD", "/x"}), "HEAD", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.array.dump());
    auto array = read_page_thumbnail_request(c.array);
    ASSERT_TRUE(array);
    EXPECT_EQ(array->key, "k");
    EXPECT_EQ(array->rel_path, "a");
    EXPECT_EQ(array->fetch_rev, c.fetch_rev);
    EXPECT_EQ(array->external_path, c.external_path);
  }
  // A fifth element is refused instead of ignored, and so is an object without rel_path.
  EXPECT_FALSE(read_page_thumbnail_request(json::array({"k", "a", "/x", "r", "extra"})));
  EXPECT_FALSE(read_page_thumbnail_request(json::object({{"key", "k"}})));

  // The extension is compared without regard to case. What decides is whether the metadata has an
  // orientation key, so metadata with just a width still lacks one.
  EXPECT_TRUE(lacks_exif_orientation("JPG", json{{"width", 3}}));
  EXPECT_FALSE(lacks_exif_orientation("jpg", json{{"width", 3}, {"orientation", 1}}));
  // No metadata at all calls for a backfill with a CAD extension, again in any case, but not with
  // a PNG.
  EXPECT_TRUE(needs_cad_source_backfill("DXF", std::nullopt));
  EXPECT_FALSE(needs_cad_source_backfill("png", std::nullopt));
}

}  // namespace
}  // namespace tw2::commands::media
