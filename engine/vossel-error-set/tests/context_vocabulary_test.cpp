// The message headers, the catalogue and the code that names messages must
// agree: a catalogue row that drifted from its header (text, shape or
// placeholder count), a message the code names that no header declares, or a
// call that gives a template another number of arguments than it has
// placeholders. Read from the sources, so a new header or caller is checked
// without listing it here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "vossel/error_set/context_catalogue.hpp"

namespace vossel::error_set {
namespace {

namespace fs = std::filesystem;

struct Declared {
  std::string area;  // the area's source module
  std::string text;
  ContextShape shape = ContextShape::Plain;
  std::size_t arity = 0;
  bool is_template = false;
};

// area namespace -> message name -> declaration
using Declarations = std::map<std::string, std::map<std::string, Declared>>;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The source root, set by CTest.
fs::path source_root() {
  const char* env = std::getenv("TW2_SOURCE_DIR");
  return env != nullptr ? fs::path(env) : fs::path();
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string word_at(const std::string& s, std::size_t& at) {
  const std::size_t from = at;
  while (at < s.size() && word_char(s[at])) ++at;
  return s.substr(from, at - from);
}

void skip_space(const std::string& s, std::size_t& at) {
  while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at])) != 0) ++at;
}

// Adjacent string literals from `at`, joined; escapes kept as written except \" and \\.
std::string literals_at(const std::string& s, std::size_t& at) {
  std::string out;
  for (skip_space(s, at); at < s.size() && s[at] == '"'; skip_space(s, at)) {
    for (++at; at < s.size() && s[at] != '"'; ++at) {
      if (s[at] == '\\' && at + 1 < s.size()) ++at;
      out += s[at];
    }
    ++at;
  }
  return out;
}

const std::map<std::string, ContextShape> kShapes = {
    {"ContextMessage", ContextShape::Plain},       {"ContextTemplate", ContextShape::Plain},
    {"ReplacingMessage", ContextShape::Replacing}, {"SpecifierMessage", ContextShape::Specifier},
    {"LoggedMessage", ContextShape::Logged},       {"SourceMessage", ContextShape::Source},
};

// Every message of every area, from the message headers.
Declarations read_declarations(const fs::path& include_dir) {
  Declarations out;
  for (const auto& entry : fs::directory_iterator(include_dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("context_messages_")) continue;
    const std::string s = slurp(entry.path());
    std::string area_ns, area_path;
    for (std::size_t at = 0; at < s.size();) {
      const std::size_t ns = s.find("\nnamespace ", at);
      const std::size_t decl = s.find("inline constexpr ", at);
      const std::size_t path = s.find("std::string_view path = ", at);
      const std::size_t next = std::min({ns, decl, path});
      if (next == std::string::npos) break;
      at = next;
      if (next == ns) {
        at += 11;
        area_ns = word_at(s, at);
      } else if (next == path) {
        at += 24;
        area_path = literals_at(s, at);
      } else {
        at += 17;
        const std::string kind = word_at(s, at);
        if (!kShapes.contains(kind)) continue;
        Declared d{area_path, "", kShapes.at(kind), 0, kind == "ContextTemplate"};
        at = s.find(d.is_template ? ", " : ">", at) + (d.is_template ? 2 : 0);
        if (d.is_template) d.arity = std::stoul(word_at(s, at));
        ++at;
        skip_space(s, at);
        const std::string message = word_at(s, at);
        at = s.find('{', at) + 1;
        d.text = literals_at(s, at);
        EXPECT_TRUE(out[area_ns].emplace(message, d).second) << area_ns << "::" << message << " declared twice";
      }
    }
  }
  return out;
}

// Top-level arguments of the call whose '(' is at `at`.
std::size_t argument_count(const std::string& s, std::size_t at) {
  int depth = 0;
  std::size_t commas = 0;
  bool any = false;
  for (; at < s.size(); ++at) {
    const char c = s[at];
    if (c == '"') {  // skip a literal
      for (++at; at < s.size() && s[at] != '"'; ++at)
        if (s[at] == '\\') ++at;
      any = true;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      if (depth++ > 0) any = true;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) break;
    } else if (c == ',' && depth == 1) {
      ++commas;
    } else if (depth >= 1 && std::isspace(static_cast<unsigned char>(c)) == 0) {
      any = true;
    }
  }
  return any ? commas + 1 : 0;
}

struct Use {
  std::string where;
  std::string area_ns;
  std::string message;
  std::optional<std::size_t> arguments;  // none: named without a call
};

// Every `context::<area>::<message>` that the engine's and the libraries'
// code names, with the arguments of its call.
std::vector<Use> read_uses(const fs::path& root) {
  std::vector<Use> out;
  for (const char* top : {"engine", "libs"}) {
    for (auto it = fs::recursive_directory_iterator(root / top); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root).string();
      const std::string ext = it->path().extension().string();
      if ((ext != ".cpp" && ext != ".hpp") || rel.find("/tests/") != std::string::npos) continue;
      if (rel.find("vossel-error-set/include/vossel/error_set/context_messages") != std::string::npos) continue;
      const std::string s = slurp(it->path());
      for (std::size_t at = s.find("context::"); at != std::string::npos; at = s.find("context::", at)) {
        const bool whole_word = at == 0 || !word_char(s[at - 1]);
        at += 9;
        if (!whole_word) continue;
        std::size_t p = at;
        const std::string area_ns = word_at(s, p);
        if (s.compare(p, 2, "::") != 0) continue;  // an area alias, not a message
        p += 2;
        Use use{rel, area_ns, word_at(s, p), std::nullopt};
        skip_space(s, p);
        if (p < s.size() && s[p] == '(') use.arguments = argument_count(s, p);
        out.push_back(use);
      }
    }
  }
  return out;
}

class ContextVocabulary : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = source_root();
    ASSERT_FALSE(root_.empty()) << "TW2_SOURCE_DIR is not set; run the tests through CTest";
    declared_ = read_declarations(root_ / "engine/vossel-error-set/include/vossel/error_set");
    ASSERT_FALSE(declared_.empty()) << "no message header read under " << root_;
  }
  fs::path root_;
  Declarations declared_;
};

TEST_F(ContextVocabulary, TheCatalogueHoldsEachDeclaredMessageOnceWithItsShapeAndArity) {
  using Key = std::tuple<std::string, std::string>;
  std::map<Key, std::pair<ContextShape, std::size_t>> from_headers;
  std::size_t count = 0;
  for (const auto& [ns, messages] : declared_) {
    for (const auto& [name, d] : messages) {
      ++count;
      // One area may hold one text once; two names for one text is a copy.
      EXPECT_TRUE(from_headers.emplace(Key{d.area, d.text}, std::pair{d.shape, d.arity}).second)
          << ns << "::" << name << " repeats \"" << d.text << "\"";
    }
  }
  const auto rows = context_catalogue();
  EXPECT_EQ(rows.size(), count) << "rows and declared messages differ in number";
  for (const ContextCatalogueRow& row : rows) {
    const auto it = from_headers.find(Key{std::string(row.area), std::string(row.text)});
    if (it == from_headers.end()) {
      ADD_FAILURE() << "catalogue row without a declaration: " << row.area << ": " << row.text;
      continue;
    }
    EXPECT_EQ(row.shape, it->second.first) << row.text;
    EXPECT_EQ(row.arity, it->second.second) << row.text;
  }
}

TEST_F(ContextVocabulary, EveryMessageTheCodeNamesIsDeclaredAndGetsItsArguments) {
  const auto uses = read_uses(root_);
  ASSERT_FALSE(uses.empty()) << "no caller found under " << root_;
  for (const Use& use : uses) {
    const auto area = declared_.find(use.area_ns);
    if (area == declared_.end()) {
      ADD_FAILURE() << use.where << ": no area " << use.area_ns;
      continue;
    }
    const auto message = area->second.find(use.message);
    if (message == area->second.end()) {
      ADD_FAILURE() << use.where << ": no message " << use.area_ns << "::" << use.message;
      continue;
    }
    const Declared& d = message->second;
    if (d.is_template) {
      ASSERT_TRUE(use.arguments.has_value()) << use.where << ": template " << use.message << " used unformatted";
      EXPECT_EQ(*use.arguments, d.arity) << use.where << ": " << use.message << " \"" << d.text << "\"";
    } else {
      EXPECT_FALSE(use.arguments.has_value()) << use.where << ": literal " << use.message << " called";
    }
  }
}

// The scanners themselves: a reader that finds nothing would pass the checks.
TEST(ContextVocabularyScan, CountsTopLevelArguments) {
  const struct {
    const char* call;
    std::size_t count;
  } cases[] = {
      {"()", 0}, {"( )", 0}, {"(dir)", 1}, {"(a, b)", 2}, {"(f(a, b), \"x,y\")", 2}, {"(v[1], T{a, b})", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(argument_count(c.call, 0), c.count) << c.call;
}

}  // namespace
}  // namespace vossel::error_set
