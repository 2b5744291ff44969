/*
 * Checks the worker's line protocol: one JSON request per line in, at most one JSON reply line
 * out. parse_request turns a line into a request or an error that carries an id, reply formats the
 * answer, and handle_request_line joins the two and picks a renderer from the source name and
 * kind. NoModels takes the place of the 3D renderer and records its last call, so the tests can
 * tell whether a request was dispatched and with which values. The last test covers the command
 * line that handles a single file without the protocol.
 */
#include "tw2/thumb_worker/protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "tw2/thumb_worker/command_line.hpp"
#include "tw2/thumb_worker/request_handler.hpp"

namespace tw2::thumb_worker {
namespace {

TEST(ParseRequest, ReadsKeysInAnyOrderAndIgnoresOthers) {
  // The unknown key holds an array, so skipping it means skipping a nested value and not just a
  // scalar.
  auto r = parse_request(R"({"extra":[1,2],"out":"/o.png","size":64,"src":"/m.glb","id":7,"hdri":"/h.hdr","kind":"cineware"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, 7);
  EXPECT_EQ(r->src, "/m.glb");
  EXPECT_EQ(r->out, "/o.png");
  EXPECT_EQ(r->size, 64);
  EXPECT_EQ(r->hdri, "/h.hdr");
  EXPECT_EQ(r->kind, "cineware");
}

// Expected id and size for one line; -1 and 256 are the values used when the number is missing or
// cannot be read.
struct DefaultCase {
  const char* line;
  std::int64_t id;
  std::int64_t size;
};

TEST(ParseRequest, DefaultsForMissingOrUnreadableNumbers) {
  // Only the leading integer part of a number counts: 300.5 gives 300, 3e2 gives 3 and -2.5E2
  // gives -2. Numbers in quotes and an id beyond 64 signed bits fall back to the defaults. A size
  // above 32 bits is kept whole at this stage; handle_request_line cuts it later.
  const DefaultCase cases[] = {
      {R"({"src":"a","out":"b"})", -1, 256},
      {R"({"id":"3","src":"a","out":"b","size":"64"})", -1, 256},
      {R"({"id":3,"src":"a","out":"b","size":300.5})", 3, 300},
      {R"({"id":-4,"src":"a","out":"b","size":4294967552})", -4, 4294967552},
      {R"({"id":18446744073709551615,"src":"a","out":"b","size":null})", -1, 256},
      {R"({"id":2,"src":"a","out":"b","size":3e2})", 2, 3},
      {R"({"id":2e1,"src":"a","out":"b","size":-2.5E2})", 2, -2},
      {R"({"id":5,"size":64,"src":"a","out":"b","size":128,"id":6})", 5, 64},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.line);
    ASSERT_TRUE(r.has_value()) << c.line;
    EXPECT_EQ(r->id, c.id) << c.line;
    EXPECT_EQ(r->size, c.size) << c.line;
  }
}

TEST(ParseRequest, ARepeatedKeyKeepsItsFirstValue) {
  struct Case {
    const char* line;
    const char* src;
    const char* out;
    const char* hdri;
    const char* kind;
  };
  // Each case repeats one key with a different second value, so taking the last one would show up
  // in the comparison.
  const Case cases[] = {
      {R"({"src":"a.skel","out":"o","src":"m.glb"})", "a.skel", "o", "", ""},
      {R"({"src":"a","out":"first.png","out":"second.png"})", "a", "first.png", "", ""},
      {R"({"src":"a","out":"o","hdri":"/h.hdr","hdri":""})", "a", "o", "/h.hdr", ""},
      {R"({"src":"a","out":"o","kind":"cineware","kind":"model"})", "a", "o", "", "cineware"},
      // Keys of nested values are not the request's.
      {R"({"meta":{"src":"x","src":"y"},"src":"a","out":"o"})", "a", "o", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.line);
    ASSERT_TRUE(r.has_value()) << c.line;
    EXPECT_EQ(r->src, c.src) << c.line;
    EXPECT_EQ(r->out, c.out) << c.line;
    EXPECT_EQ(r->hdri, c.hdri) << c.line;
    EXPECT_EQ(r->kind, c.kind) << c.line;
  }
  // A first value of the wrong type is not replaced by a later string.
  EXPECT_FALSE(parse_request(R"({"src":5,"src":"a","out":"o"})").has_value());
}

TEST(ParseRequest, DecodesEscapesAndJoinsSurrogatePairs) {
  // The pair d83d de00 joins to 0x10000 + 0x3d * 0x400 + 0x200 = U+1F600, four bytes in UTF-8,
  // while e9 alone becomes the two bytes c3 a9.
  auto r = parse_request(R"({"src":"caf\u00e9 \ud83d\ude00\/x","out":"b"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->src, "caf\xC3\xA9 \xF0\x9F\x98\x80/x");
}

TEST(ParseRequest, MalformedLines) {
  // Covers missing keys, bad or cut escapes, a lone surrogate, a value of the wrong type, a line
  // that is no object and one without its closing brace. An escaped NUL is refused in src, out and
  // hdri alike, since a C string made from such a path would end early and name another file.
  const char* lines[] = {
      "\r",
      "not json",
      R"({"src":"a"})",
      R"({"out":"b"})",
      R"({"src":"a\q","out":"b"})",
      R"({"src":"a\u00","out":"b"})",
      R"({"src":"a\u00zz","out":"b"})",
      R"({"src":"\ud83d","out":"b"})",
      R"({"src":5,"out":"b"})",
      R"(["src","out"])",
      R"({"src":"a","out":"b")",
      R"({"src":"a\u0000.png","out":"b"})",
      R"({"src":"a","out":"b\u0000"})",
      R"({"src":"a","out":"b","hdri":"h\u0000x"})",
  };
  for (const char* line : lines) {
    auto r = parse_request(line);
    ASSERT_FALSE(r.has_value()) << line;
    EXPECT_EQ(r.error().text, "malformed request") << line;
  }
  // The id survives when the object itself is readable.
  auto r = parse_request(R"({"id":9,"src":"a"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().id, 9);
}

// Replacement goes byte by byte for the sequences used here: the cut e2 82 turns into two U+FFFD
// and the surrogate ed a0 80 into three.
TEST(Reply, FieldsInFixedOrderAndEscapedErrorText) {
  // A success with no text has no error field at all, and the newline that ends the reply is part
  // of the returned string.
  EXPECT_EQ(reply(5, true, "", 1234), "{\"id\":5,\"ok\":true,\"rss\":1234}\n");
  EXPECT_EQ(reply(-1, false, "a\nb\tc\"d\\e\x01\x7f\xC3\xA9", 0),
            "{\"id\":-1,\"ok\":false,\"error\":\"a\\nb\\tc\\\"d\\\\e\\u0001\x7f\xC3\xA9\",\"rss\":0}\n");
  // Bytes that are no UTF-8 (a lone Latin-1 byte, a cut sequence, a
  // surrogate, an overlong form) each become U+FFFD.
  EXPECT_EQ(reply(1, false, "caf\xE9.atlas \xE2\x82 \xED\xA0\x80 \xC0\xAF \xF0\x9F\x98\x80", 0),
            "{\"id\":1,\"ok\":false,\"error\":\"caf\xEF\xBF\xBD.atlas \xEF\xBF\xBD\xEF\xBF\xBD "
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD \xF0\x9F\x98\x80\",\"rss\":0}\n");
  // The parser itself rejects invalid UTF-8, so this confirms that a client can read the reply
  // even when the error text was raw bytes.
  EXPECT_TRUE(nlohmann::json::accept(reply(1, false, "\xFF\xFE", 0)));
}

// A renderer that draws nothing: it fails with a text naming the source, or throws when the source
// is "throws". The fields are set before either outcome, so a call that throws is counted too.
class NoModels : public ModelRenderer {
 public:
  std::expected<void, std::string> render(const std::string& src, const std::string&, int size,
                                          const std::string& hdri) override {
    last_src = src;
    last_size = size;
    last_hdri = hdri;
    ++calls;
    if (src == "throws") throw std::runtime_error("renderer threw");
    return std::unexpected("no model " + src);
  }
  std::string last_src, last_hdri;
  int last_size = 0;
  int calls = 0;
};

TEST(HandleRequestLine, EmptyLineHasNoReplyOthersHaveOne) {
  NoModels models;
  // Only a truly empty line stays unanswered; a lone carriage return already counts as a malformed
  // request.
  EXPECT_FALSE(handle_request_line("", models).has_value());
  auto r = handle_request_line("\r", models);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->starts_with(R"({"id":-1,"ok":false,"error":"malformed request","rss":)")) << *r;
}

TEST(HandleRequestLine, SizesOutsideTheRangeAreRefusedBeforeDispatch) {
  NoModels models;
  // The text goes into the JSON unquoted, as a number, and must come back unchanged in the
  // refusal. 0 and 4097 are the first values outside each end of the range.
  for (const char* size : {"0", "-5", "4097", "100000"}) {
    auto r = handle_request_line(std::string(R"({"id":1,"src":"m.glb","out":"o.png","size":)") + size + "}", models);
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->find("size out of range: " + std::string(size) + " (1 to 4096)"), std::string::npos) << *r;
  }
  EXPECT_EQ(models.calls, 0);
  // 4096 is the largest size accepted. The error now comes from NoModels, which shows that the
  // request got past the size check.
  auto r = handle_request_line(R"({"id":2,"src":"m.glb","out":"o.png","size":4096,"hdri":"/h.hdr"})", models);
  EXPECT_EQ(models.calls, 1);
  EXPECT_EQ(models.last_size, 4096);
  EXPECT_EQ(models.last_hdri, "/h.hdr");
  EXPECT_NE(r->find("\"error\":\"no model m.glb\""), std::string::npos) << *r;
}

TEST(HandleRequestLine, SizesAreUsedAsTheirLow32Bits) {
  NoModels models;
  struct Case {
    const char* size;
    int used;  // 0: refused with this text
    const char* refusal;
  };
  // The cut happens before the range check: 2^32 - 1 keeps 32 set bits and reads as -1, and 2^31
  // reads as the lowest int. The refusal quotes the number after the cut, not the one sent.
  const Case cases[] = {
      {"4294967552", 256, nullptr},       // 2^32 + 256
      {"-4294967040", 256, nullptr},      // -2^32 + 256
      {"4294967295", 0, "size out of range: -1 (1 to 4096)"},
      {"2147483648", 0, "size out of range: -2147483648 (1 to 4096)"},
      {"4294971392", 4096, nullptr},      // 2^32 + 4096: the upper cap still holds after the cut
      {"4294971393", 0, "size out of range: 4097 (1 to 4096)"},
  };
  for (const auto& c : cases) {
    // NoModels keeps its last size between cases; without this reset a refused case would still
    // show the size of the one before.
    models.last_size = 0;
    auto r = handle_request_line(std::string(R"({"id":1,"src":"m.glb","out":"o.png","size":)") + c.size + "}", models);
    ASSERT_TRUE(r.has_value());
    if (c.refusal == nullptr) {
      EXPECT_EQ(models.last_size, c.used) << c.size;
    } else {
      EXPECT_EQ(models.last_size, 0) << c.size;
      EXPECT_NE(r->find(c.refusal), std::string::npos) << *r;
    }
  }
}

TEST(HandleRequestLine, MalformedRequestsKeepTheirId) {
  NoModels models;
  // The id is recovered although the line as a whole cannot be parsed, even when it stands after
  // the bad escape. An id that is too large or is a string cannot be recovered and gives -1.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":7,"src":"a\q","out":"b"})", R"({"id":7,)"},
      {"{\"id\":8,\"src\":\"a\xff\",\"out\":\"b\"}", R"({"id":8,)"},  // invalid UTF-8
      {R"({"id": -9,"src":"\ud800","out":"b"})", R"({"id":-9,)"},
      {R"({"out":"b","src":"a\q","id":10})", R"({"id":10,)"},
      {R"({"id":99999999999999999999,"src":"a\q"})", R"({"id":-1,)"},
      {R"({"id":"7","src":"a\q"})", R"({"id":-1,)"},
  };
  for (const auto& [line, start] : cases) {
    auto r = handle_request_line(line, models);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->starts_with(std::string(start) + R"("ok":false,"error":"malformed request","rss":)")) << line << " -> " << *r;
  }
  EXPECT_EQ(models.calls, 0);
}

TEST(HandleRequestLine, DispatchByName) {
  NoModels models;
  // Capital ".SKEL" is not a Spine skeleton; ".skel" is, even with kind cineware.
  handle_request_line(R"({"id":1,"src":"a.SKEL","out":"o.png"})", models);
  EXPECT_EQ(models.last_src, "a.SKEL");
  // The name decides before the kind does. The atlas path in the error is the skeleton's path with
  // its extension replaced.
  auto spine = handle_request_line(R"({"id":2,"src":"/nonexistent/a.skel","out":"o.png","kind":"cineware"})", models);
  EXPECT_NE(spine->find("atlas/texture load failed: /nonexistent/a.atlas"), std::string::npos) << *spine;
  auto c4d = handle_request_line(R"({"id":3,"src":"/nonexistent/a.c4d","out":"o.jpg","kind":"cineware"})", models);
  EXPECT_NE(c4d->find("\"error\":\"cineware preview unavailable\""), std::string::npos) << *c4d;
  // Only the ".SKEL" request reached the model renderer; the other two were dispatched elsewhere.
  EXPECT_EQ(models.calls, 1);
}

TEST(HandleRequestLine, AnExceptionBecomesTheReply) {
  NoModels models;
  // The exception must not escape the handler, and the reply still carries the id of the request
  // that caused it.
  auto r = handle_request_line(R"({"id":4,"src":"throws","out":"o.png"})", models);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->starts_with(R"({"id":4,"ok":false,"error":"renderer threw","rss":)")) << *r;
}

// size is compared only when one_shot is true.
struct OneShotCase {
  std::vector<const char*> args;
  bool one_shot;
  int size;
};

TEST(CommandLine, OneShotMode) {
  // The number is read from its leading part: " -12abc" gives -12 and "zz" gives 0. The first
  // --size wins over a later one, a --size without a value leaves 256, and the stray "x" is
  // skipped. No range is applied here, so -12 and 0 come through as they are.
  const OneShotCase cases[] = {
      {{"cineware", "a.c4d", "b.jpg"}, true, 256},
      {{"cineware", "a.c4d", "b.jpg", "--size", "64"}, true, 64},
      {{"cineware", "a.c4d", "b.jpg", "x", "--size", " -12abc", "--size", "9"}, true, -12},
      {{"cineware", "a.c4d", "b.jpg", "--size"}, true, 256},
      {{"cineware", "a.c4d", "b.jpg", "--size", "zz"}, true, 0},
      {{"cineware", "a.c4d"}, false, 0},
      {{"render", "a.c4d", "b.jpg"}, false, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_one_shot(c.args);
    ASSERT_EQ(parsed.has_value(), c.one_shot) << c.args.size();
    if (parsed) {
      EXPECT_EQ(parsed->src, "a.c4d");
      EXPECT_EQ(parsed->size, c.size);
    }
  }
}

}  // namespace
}  // namespace tw2::thumb_worker
