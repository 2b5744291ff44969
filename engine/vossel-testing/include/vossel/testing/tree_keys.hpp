#pragma once
// Keys of the path-keyed trees that the tests build at random and compare
// with what the engine made of them: a key is a lower-cased path joined by
// '/', so a change of letter case keeps the entry, and a folder's key sorts
// before its children's. No test framework here: child processes use it too.

#include <cctype>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace vossel::testing {

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string parent_key(const std::string& key) {
  const auto slash = key.rfind('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

inline std::string join_key(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Whether `key` lies below `folder` (not `folder` itself).
inline bool inside(const std::string& key, const std::string& folder) {
  return key.size() > folder.size() && key.starts_with(folder) && key[folder.size()] == '/';
}

// `name` with its first letter in the other case: a letter-case rename.
inline std::string flip_first_letter(std::string name) {
  for (auto& c : name)
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                                      : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      break;
    }
  return name;
}

// Removes `key` and everything below it.
template <class Tree>
void erase_subtree(Tree& t, const std::string& key) {
  for (auto it = t.begin(); it != t.end();) it = (it->first == key || inside(it->first, key)) ? t.erase(it) : std::next(it);
}

// Every key, in order, to pick a random one from.
template <class Tree>
std::vector<std::string> keys_of(const Tree& t) {
  std::vector<std::string> out;
  out.reserve(t.size());
  for (const auto& entry : t) out.push_back(entry.first);
  return out;
}

// The frame of a random tree maker: `Derived` fills a folder (`fill`), adds
// a file (`add_file`) and edits one key (`edit`); this picks what to edit,
// from one seeded generator so that a seed always gives the same trees.
template <class Tree, class Derived>
class RandomTreeMaker {
 public:
  Tree base() { return base(default_depth_); }
  Tree base(int depth) {
    Tree t;
    self().fill(t, "", depth);
    return t;
  }

  // `count` random edits, each of a random key; an empty tree gets a file.
  void mutate(Tree& t, int count) {
    for (int i = 0; i < count; ++i) {
      const std::vector<std::string> keys = keys_of(t);
      if (keys.empty()) {
        self().add_file(t, "");
        continue;
      }
      self().edit(t, keys[pick(keys.size())]);
    }
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 protected:
  RandomTreeMaker(unsigned seed, int default_depth) : rng_(seed), default_depth_(default_depth) {}

  std::mt19937 rng_;
  int counter_ = 0;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  int default_depth_;
};

}  // namespace vossel::testing
