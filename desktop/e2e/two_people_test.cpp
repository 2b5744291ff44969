// Two people of one team share a project on the loopback server, each in the
// program's window on a display of their own, through real clicks and typing:
// each signs in at the server's login page when the server asks; A makes the
// project on the server from a folder of assets and submits; B downloads it,
// changes a picture and submits; A's window is told of B's push, A
// synchronises and sees B's change in the files and the history (the new
// picture's thumbnail drawn in B's colour); both
// change one file, and A settles the conflict as its own; A locks a file
// and B's window names the holder; A merges a branch of its own. Then B's
// push is cut by the server's end, and goes through once the server is
// back. Screenshots of each view are kept in the build folder.

#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "person.hpp"
#include "repository.grpc.pb.h"
#include "vossel/host/host_process.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace tw2::e2e {
namespace {

void put_file(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every file below `root` but the program's own folders, by relative path.
std::map<std::string, std::string> working_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == ".vossel" || name == ".kvt" || name == ".tarnwick")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), root).generic_string()] = file_bytes(it->path());
  }
  return out;
}

// A 2 x 2 PNG of one colour (IHDR, IDAT of stored zlib data, IEND; CRCs
// computed here), so each version is a real picture.
std::string tiny_png(std::uint8_t red) {
  auto crc = [](const std::string& data) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  };
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc(type + data));
  };
  std::string raw;
  for (int y = 0; y < 2; ++y) {
    raw += '\0';
    for (int x = 0; x < 2; ++x) raw += std::string{static_cast<char>(red), '\x40', '\x80'};
  }
  std::uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  const std::uint16_t len = static_cast<std::uint16_t>(raw.size());
  std::string zlib = std::string("\x78\x01\x01", 3) + static_cast<char>(len & 0xff) + static_cast<char>(len >> 8) +
                     static_cast<char>(~len & 0xff) + static_cast<char>((~len >> 8) & 0xff) + raw + be32((b << 16) | a);
  const std::string ihdr = be32(2) + be32(2) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", zlib) + chunk("IEND", "");
}

// A call of the server's own (a repository lookup) made outside the
// program, with `authorization` as its header (none when empty).
grpc::StatusCode two_people_lookup_status(int grpc_port, const std::string& authorization) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials());
  auto stub = vossel::repository::v1::RepositoryService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  if (!authorization.empty()) context.AddMetadata("authorization", authorization);
  vossel::repository::v1::RepositoryGetRequest request;
  request.set_name("tarnwick/none");
  vossel::repository::v1::RepositoryGetResponse response;
  return stub->RepositoryGet(&context, request, &response).error_code();
}

std::string two_people_form_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
    else {
      static constexpr char digits[] = "0123456789ABCDEF";
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

class TwoPeople : public ::testing::Test {
 protected:
  ::vossel::testing::TempDir work;
  fs::path shots = fs::path(TW2_ARTEFACT_DIR) / "two-people";
  std::optional<::vossel::host::HostProcess> host{std::in_place, VOSSEL_HOST_PROGRAM, work.path() / "host"};
  const fs::path a_dir = work.path() / "a-film";
  const fs::path b_dir = work.path() / "b-film";

  // A makes the project on the server from a folder of assets and submits;
  // B downloads it and changes the picture. Signed in: each signs in at the
  // server's login page when the server asks, A as "alice" and B as "bob".
  void share_and_change(Person& a, Person& b, bool signed_in = false) {
    put_file(a_dir / "shots" / "one.png", tiny_png(0x10));
    put_file(a_dir / "notes.txt", "scene one\n");
    ASSERT_TRUE(a.started() && b.started());
    ASSERT_TRUE(make_project(a, "Film", a_dir, host->grpc_url(), false, signed_in ? "alice" : ""));
    ASSERT_TRUE(a.wait("document.querySelectorAll('#changes-list .change').length === 2"));
    a.shot("changes");
    ASSERT_TRUE(commit_from_page(a, "First assets")) << a.text("#commit-error");
    EXPECT_EQ(toolbar(a, "push"), "");
    a.shot("pushed");

    auto listed = a.invoke("list_projects");
    ASSERT_TRUE(listed && (*listed)["ok"] == true) << (listed ? listed->dump() : "");
    std::string remote;
    for (const auto& row : (*listed)["value"])
      if (row.value("name", std::string()) == "Film") remote = row.value("remote_url", std::string());
    ASSERT_FALSE(remote.empty()) << listed->dump();
    ASSERT_TRUE(make_project(b, "Film", b_dir, remote, true, signed_in ? "bob" : ""));
    EXPECT_EQ(working_files(b_dir), working_files(a_dir));

    put_file(b_dir / "shots" / "one.png", tiny_png(0xe0));
    ASSERT_TRUE(b.click("#changes-refresh"));
    ASSERT_TRUE(b.wait("document.querySelector('#changes-list .change[data-path=\"shots/one.png\"]')"));
    b.shot("changes");
    ASSERT_TRUE(commit_from_page(b, "Warmer shot")) << b.text("#commit-error");
  }
  // A synchronises and finds B's picture in its files and its history, the
  // commit's picture shown as its thumbnail.
  void see_the_change(Person& a) {
    EXPECT_EQ(toolbar(a, "sync"), "");
    EXPECT_EQ(file_bytes(a_dir / "shots" / "one.png"), tiny_png(0xe0));
    ASSERT_TRUE(a.click("#project-tabs button[data-tab=history]"));
    ASSERT_TRUE(a.wait("document.getElementById('history-list').textContent.includes('Warmer shot')"));
    EXPECT_NE(a.text("#history-list").find("First assets"), std::string::npos);
    a.shot("history");
    EXPECT_EQ(working_files(a_dir), working_files(b_dir));

    ASSERT_TRUE(a.eval("for (const li of document.querySelectorAll('#history-list .commit')) "
                       "if (li.textContent.includes('Warmer shot')) li.dataset.e2e = 'warmer'; return true;"));
    ASSERT_TRUE(a.click("#history-list .commit[data-e2e=warmer] .commit-message"));
    const std::string thumb = "document.querySelector('#commit-files li[data-path=\"shots/one.png\"] img.thumb')";
    ASSERT_TRUE(a.wait(thumb + "?.dataset.thumbnail"));
    // The commit's version of the picture is drawn as its thumbnail, in B's
    // colour as the window shows it.
    EXPECT_EQ(a.eval("return " + thumb + ".dataset.thumbnail;").value_or(json("")), json("shown"))
        << a.eval("return " + thumb + ".title;").value_or(json()).dump();
    ASSERT_TRUE(a.wait(thumb + ".complete && " + thumb + ".naturalWidth > 0", 30));
    const std::string drawn = "#commit-files li[data-path=\"shots/one.png\"] img.thumb";
    auto colour = a.pixel(drawn);
    ASSERT_TRUE(colour && colour->is_array() && colour->size() == 3) << (colour ? colour->dump() : "no picture");
    RecordProperty("commit_thumbnail_colour", colour->dump());
    EXPECT_NEAR((*colour)[0].get<int>(), 0xe0, 8) << "not B's warmer picture: " << colour->dump();
    EXPECT_NEAR((*colour)[1].get<int>(), 0x40, 8) << colour->dump();
    EXPECT_NEAR((*colour)[2].get<int>(), 0x80, 8) << colour->dump();
    a.shot("commit");
  }

  // A locks `file` from its Files tab; B's Files tab shows who holds it,
  // and B's own lock of it is refused with the holder's name; then A
  // releases it.
  void lock_and_tell(Person& a, Person& b, const std::string& file, const std::string& holder) {
    const std::string row = "#folder li[data-path=" + json(file).dump() + "]";
    const std::string query = "document.querySelector(" + json(row).dump() + ")";
    const std::string shown = "document.querySelector('#tab-files[data-locks=\"shown\"]') && " + query;
    auto button_says = [&](const std::string& words) {
      return shown + " && " + query + ".querySelector('.lock-button')?.textContent === " + json(words).dump();
    };
    ASSERT_TRUE(a.click("#project-tabs button[data-tab=files]"));
    ASSERT_TRUE(a.wait(button_says("Lock")));
    ASSERT_TRUE(a.click(row + " .lock-button"));
    ASSERT_TRUE(a.wait(button_says("Unlock") + " && " + query + ".querySelector('.lock-mark.lock-mine')"))
        << a.text("#files-error");
    EXPECT_EQ(a.text(row + " .lock-mark"), "Locked by you");
    a.shot("locked");

    ASSERT_TRUE(b.click("#project-tabs button[data-tab=files]"));
    ASSERT_TRUE(b.wait(shown + " && " + query + ".querySelector('.lock-mark')")) << b.text("#files-error");
    EXPECT_EQ(b.text(row + " .lock-mark"), "Locked by " + holder);
    EXPECT_EQ(b.eval("return " + query + ".querySelectorAll('.lock-button').length;").value_or(json()), json(0))
        << "another person's lock offered to B";
    b.shot("told-holder");
    auto refused = b.invoke("lock_files", {{"projectId", project_id(b, "Film")}, {"paths", {file}}});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->value("ok", true), false) << refused->dump();
    json error = refused->value("error", json());
    if (error.is_string()) error = json::parse(error.get<std::string>(), nullptr, false);
    EXPECT_TRUE(error.is_object() && error.value("message", std::string()) == file + " is locked by " + holder)
        << refused->dump();

    ASSERT_TRUE(a.click(row + " .lock-button"));
    ASSERT_TRUE(a.wait(button_says("Lock") + " && !" + query + ".querySelector('.lock-mark')"))
        << a.text("#files-error");
    auto left = b.invoke("list_locks", {{"projectId", project_id(b, "Film")}});
    ASSERT_TRUE(left && left->value("ok", false)) << (left ? left->dump() : "");
    EXPECT_EQ(left->value("value", json()), json::array()) << "the lock outlived its release";
  }
  // The id of the person's project called `name`.
  static std::string project_id(Person& p, const std::string& name) {
    auto listed = p.invoke("list_projects");
    if (listed && listed->value("ok", false))
      for (const auto& row : (*listed)["value"])
        if (row.value("name", std::string()) == name) return row.value("id", std::string());
    ADD_FAILURE() << "no project " << name << ": " << (listed ? listed->dump() : "");
    return {};
  }

  // The server asked for a sign-in: the page shows the login address (and
  // the code to type there, when the server gives one), and the person
  // approves it as `user` in a browser (the test's HTTPS client, trusting
  // the host's CA as the person's browser does).
  bool answer_sign_in(Person& p, const std::string& user) {
    if (!p.wait("(() => { const d = document.getElementById('signin'); return d && !d.hidden && "
                "d.dataset.state === 'waiting' && document.getElementById('signin-url').textContent.startsWith('https://'); })()",
                60))
      return false;
    p.shot("signin");
    const std::string url = p.text("#signin-url");
    if (!url.starts_with(host->issuer() + "/login/")) {
      ADD_FAILURE() << "the login page is not the server's: " << url;
      return false;
    }
    const std::string path = url.substr(host->issuer().size());
    httplib::SSLClient browser("127.0.0.1", host->port());
    browser.set_ca_cert_path(host->ca_file().c_str());
    browser.enable_server_certificate_verification(true);
    auto page = browser.Get(path.c_str());
    if (!page || page->status != 200 || page->body.find("Approve") == std::string::npos) {
      ADD_FAILURE() << "the login page did not open: " << (page ? page->body : "no answer");
      return false;
    }
    auto answer = browser.Post(path.c_str(), "user=" + two_people_form_escape(user) + "&decision=approve",
                               "application/x-www-form-urlencoded");
    if (!answer || answer->status != 200 || answer->body.find("Signed in as " + user) == std::string::npos) {
      ADD_FAILURE() << "the login page refused the sign-in: " << (answer ? answer->body : "no answer");
      return false;
    }
    return true;
  }

  // The page's project form, filled and sent as a person does; with
  // `signs_in_as`, the server asks for a sign-in on the way and the person
  // answers it.
  bool make_project(Person& p, const std::string& name, const fs::path& folder, const std::string& address,
                    bool download, const std::string& signs_in_as = "") {
    if (!p.type("#create-name", name) || !p.type("#create-path", folder.string()) ||
        !p.type("#create-address", address))
      return false;
    // The choice of the form's list, made with the keyboard.
    if (!p.click("#create-mode") || !p.step({{"op", "key"}, {"keys", download ? "Down" : "Up"}}) ||
        !p.step({{"op", "key"}, {"keys", "Return"}}))
      return false;
    if (!p.wait(std::string("document.getElementById('create-mode').value === '") + (download ? "clone" : "create") + "'",
                10))
      return false;
    if (!p.click("#create-submit")) return false;
    if (!signs_in_as.empty() && !answer_sign_in(p, signs_in_as)) return false;
    if (!p.wait("!document.getElementById('page-project').hidden && document.getElementById('tab-changes').dataset.loaded",
                300))
      return false;
    if (signs_in_as.empty()) return true;
    // The page tells the person they are signed in, and the server asks for no more.
    return p.wait("document.getElementById('signin-status').dataset.state === 'signed-in' && "
                  "document.getElementById('signin').hidden && document.getElementById('toolbar-signin').hidden",
                  30);
  }
  static bool commit_from_page(Person& p, const std::string& message) {
    return p.type("#commit-message", message) && p.click("#commit-button") &&
           p.wait("['done', 'failed'].includes(document.getElementById('tab-changes').dataset.commit)", 300) &&
           p.text("#commit-status").starts_with("Committed");
  }
  // The page's changes list shows `path` (after a refresh), and a commit of
  // every change from the page.
  static bool change_and_commit(Person& p, const std::string& path, const std::string& message) {
    return p.click("#project-tabs button[data-tab=changes]") && p.click("#changes-refresh") &&
           p.wait("document.querySelector('#changes-list .change[data-path=" + json(path).dump() + "]')") &&
           commit_from_page(p, message);
  }
  // A toolbar action, to its end; the toolbar's error text when it failed.
  static std::string toolbar(Person& p, const std::string& button) {
    auto before = p.eval("return Number(document.getElementById('project-toolbar').dataset.runs || 0);");
    if (!before || !p.click("#toolbar-" + button)) return "no click";
    if (!p.wait("Number(document.getElementById('project-toolbar').dataset.runs || 0) > " + before->dump() +
                    " && !document.getElementById('project-toolbar').dataset.busy",
                300))
      return "never ended";
    auto error = p.eval("const e = document.getElementById('toolbar-error'); return e.hidden ? '' : e.textContent;");
    return error && error->is_string() ? error->get<std::string>() : "unreadable";
  }
};

TEST_F(TwoPeople, ShareAServerProjectThroughTheirWindows) {
  // The server serves only signed-in people, who approve their sign-in on
  // its login page.
  host->login_on_page(true);
  host->grpc_require_issued_token();
  EXPECT_EQ(two_people_lookup_status(host->grpc_port(), ""), grpc::StatusCode::UNAUTHENTICATED);
  // Their machines trust the server's certificates.
  Person a("a", work.path() / "a-home", shots, {"VOSSEL_TLS_CA_FILE=" + host->ca_file()});
  Person b("b", work.path() / "b-home", shots, {"VOSSEL_TLS_CA_FILE=" + host->ca_file()});
  ASSERT_NO_FATAL_FAILURE(share_and_change(a, b, true));
  EXPECT_EQ(toolbar(b, "push"), "");
  // Every push carried its person's token, and that token is what the
  // server lets in.
  std::string b_token;
  for (const auto& call : host->record())
    if (call.value("path", std::string()).ends_with("/BranchPush")) {
      EXPECT_TRUE(call.value("authorization", std::string()).starts_with("Bearer ey")) << call.dump();
      b_token = call.value("authorization", std::string());
    }
  ASSERT_FALSE(b_token.empty()) << "no push reached the server";
  EXPECT_NE(two_people_lookup_status(host->grpc_port(), b_token), grpc::StatusCode::UNAUTHENTICATED);

  // The clone command of B's window copies the project from the server, which
  // lets only signed-in people in: B's sign-in carries it.
  std::string remote;
  if (auto listed = b.invoke("list_projects"); listed && listed->value("ok", false))
    for (const auto& row : (*listed)["value"])
      if (row.value("name", std::string()) == "Film") remote = row.value("remote_url", std::string());
  ASSERT_FALSE(remote.empty());
  const fs::path b_clone = work.path() / "b-clone";
  auto cloned = b.invoke("vossel_clone_repo", {{"url", remote}, {"dest", b_clone.string()}});
  ASSERT_TRUE(cloned.has_value());
  ASSERT_EQ(cloned->value("ok", false), true) << cloned->dump();
  EXPECT_EQ(file_bytes(b_clone / "shots" / "one.png"), tiny_png(0xe0));
  EXPECT_EQ(working_files(b_clone), working_files(b_dir));

  // A's window hears of B's push from the server before A syncs.
  ASSERT_TRUE(a.wait("document.querySelector('#notices .notice[data-kind=\"branch_pushed\"][data-user=\"bob\"]')", 60));
  const std::string notice = a.text("#notices");
  EXPECT_TRUE(notice.starts_with("bob pushed revision ") && notice.find(" of Film. Sync") != std::string::npos) << notice;
  a.shot("notified");
  ASSERT_NO_FATAL_FAILURE(see_the_change(a));
  EXPECT_EQ(a.eval("return document.querySelectorAll('#notices .notice').length;").value_or(json()), json(0))
      << "the sync took in what the notice announced";

  // Both change the notes; B submits first, so A's push is refused until A
  // has synchronised, settled the conflict as "mine" and finished the merge.
  put_file(a_dir / "notes.txt", "scene one, A's cut\n");
  put_file(b_dir / "notes.txt", "scene one, B's cut\n");
  ASSERT_TRUE(change_and_commit(b, "notes.txt", "B's notes"));
  EXPECT_EQ(toolbar(b, "push"), "");
  ASSERT_TRUE(change_and_commit(a, "notes.txt", "A's notes"));
  const std::string refused = toolbar(a, "push");
  EXPECT_FALSE(refused.empty()) << "a push behind the server was not refused";
  RecordProperty("refused_push", refused);
  a.shot("push-refused");
  (void)toolbar(a, "sync");
  RecordProperty("conflicted_sync", a.text("#toolbar-status"));
  ASSERT_TRUE(a.click("#project-tabs button[data-tab=branches]"));
  ASSERT_TRUE(a.wait("document.querySelector('#conflict-list li[data-path=\"notes.txt\"][data-state=\"conflicted\"]')"));
  a.shot("conflict");
  // The tab's buttons are disabled while one of its steps runs (a click on
  // them then does nothing, as for a person); the clicks wait for it to end.
  const std::string idle = "document.getElementById('tab-branches').dataset.busy !== '1'";
  ASSERT_TRUE(a.wait(idle));
  ASSERT_TRUE(a.click("#conflict-list li[data-path=\"notes.txt\"] .take-mine"));
  ASSERT_TRUE(a.wait("document.getElementById('branches-status').textContent.startsWith('Kept your version')"));
  ASSERT_TRUE(a.wait(idle));
  ASSERT_TRUE(a.click("#merge-continue"));
  ASSERT_TRUE(a.wait("document.getElementById('conflicts').hidden"));
  EXPECT_EQ(file_bytes(a_dir / "notes.txt"), "scene one, A's cut\n");
  EXPECT_EQ(toolbar(a, "push"), "");
  EXPECT_EQ(toolbar(b, "sync"), "");
  EXPECT_EQ(file_bytes(b_dir / "notes.txt"), "scene one, A's cut\n");
  EXPECT_EQ(working_files(b_dir), working_files(a_dir));

  // A locks the notes on the shared branch (locks belong to a branch) and B
  // is told who holds them.
  ASSERT_NO_FATAL_FAILURE(lock_and_tell(a, b, "notes.txt", "alice"));

  // A branch of A's, committed on and merged back.
  ASSERT_TRUE(a.click("#project-tabs button[data-tab=branches]"));
  ASSERT_TRUE(a.wait("document.querySelector('#branch-list li[data-current=\"1\"]')"));
  const std::string trunk = a.eval("return document.querySelector('#branch-list li[data-current=\"1\"]').dataset.branch;")
                                .value_or(json("")).get<std::string>();
  ASSERT_FALSE(trunk.empty());
  ASSERT_TRUE(a.type("#branch-new-name", "grade"));
  ASSERT_TRUE(a.click("#branch-create-submit"));
  ASSERT_TRUE(a.wait("document.querySelector('#branch-list li[data-branch=\"grade\"][data-current=\"1\"]')"));
  put_file(a_dir / "shots" / "one.png", tiny_png(0x70));
  ASSERT_TRUE(a.click("#project-tabs button[data-tab=changes]"));
  ASSERT_TRUE(change_and_commit(a, "shots/one.png", "Graded on a branch"));
  ASSERT_TRUE(a.click("#project-tabs button[data-tab=branches]"));
  ASSERT_TRUE(a.click("#branch-list li[data-branch=\"" + trunk + "\"] .branch-switch"));
  ASSERT_TRUE(a.wait("document.querySelector('#branch-list li[data-branch=\"" + trunk + "\"][data-current=\"1\"]')"));
  EXPECT_EQ(file_bytes(a_dir / "shots" / "one.png"), tiny_png(0xe0));
  ASSERT_TRUE(a.click("#branch-list li[data-branch=\"grade\"] .branch-merge"));
  ASSERT_TRUE(a.wait("document.getElementById('merge-preview').dataset.ready === '1'"));
  ASSERT_TRUE(a.click("#merge-start"));
  ASSERT_TRUE(a.wait("document.getElementById('branches-status').textContent.startsWith('Merged ')"));
  a.shot("merged");
  EXPECT_EQ(file_bytes(a_dir / "shots" / "one.png"), tiny_png(0x70));
}

TEST_F(TwoPeople, APushCutByTheServersEndFailsInWordsAndLosesNothing) {
  // The programs give up on the stopped server after their usual number of
  // reconnect attempts, made quickly.
  ::vossel::testing::EnvGuard env;
  env.set("TW2_DRIVER_RECONNECT_DELAYS_MS", "50,200");
  Person a("a-restart", work.path() / "a-home", shots);
  Person b("b-restart", work.path() / "b-home", shots);
  // The server runs no sign-in, so nobody is asked to sign in before a push.
  host->grpc_environment({{"auth_url", ""}, {"issuer", ""}});
  ASSERT_NO_FATAL_FAILURE(share_and_change(a, b));
  // The server holds B's push long enough to be stopped under it.
  host->grpc_fault({{"method", "BranchPush"}, {"code", 0}, {"delay_ms", 30000}});
  const auto ports = host->ports();
  ASSERT_TRUE(b.click("#toolbar-push"));
  ASSERT_TRUE(b.wait("document.getElementById('project-toolbar').dataset.busy === '1'", 30));
  // Stopped while the branch push itself is in flight.
  auto pushing = [&] {
    for (const auto& r : host->record())
      if (r.value("method", "") == "BranchPush") return true;
    return false;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!pushing()) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "B's push never reached the server";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  host.reset();
  ASSERT_TRUE(b.wait("!document.getElementById('project-toolbar').dataset.busy", 300));
  const std::string error = b.text("#toolbar-error");
  EXPECT_FALSE(error.empty()) << "the cut push reported no error";
  b.shot("push-failed");
  RecordProperty("push_error", error);
  // Nothing of B's is lost: the picture and its commit are still there.
  EXPECT_EQ(file_bytes(b_dir / "shots" / "one.png"), tiny_png(0xe0));
  ASSERT_TRUE(b.click("#project-tabs button[data-tab=history]"));
  ASSERT_TRUE(b.wait("document.getElementById('history-list').textContent.includes('Warmer shot')"));
  EXPECT_NE(b.text("#history-list").find("First assets"), std::string::npos);

  // Once the server is back on its addresses, B's push from the page goes
  // through, and A gets B's picture from the server.
  host.emplace(VOSSEL_HOST_PROGRAM, work.path() / "host", ports);
  const std::string retried = toolbar(b, "push");
  b.shot("push-retried");
  EXPECT_EQ(retried, "") << "the retried push failed";
  EXPECT_EQ(toolbar(a, "sync"), "");
  EXPECT_EQ(file_bytes(a_dir / "shots" / "one.png"), tiny_png(0xe0));
  EXPECT_EQ(working_files(a_dir), working_files(b_dir));
}

}  // namespace
}  // namespace tw2::e2e
