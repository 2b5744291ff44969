// The file's JSON form: a writer that produces exactly the bytes the format
// names (member order, escapes, one line feed) and a reader that applies its
// rules, among them that a member named twice is a breach except for the
// keys of "conflict_set", where the last value counts.
#include <charconv>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/merge_store/store_file.hpp"

namespace tw2::merge_store {
namespace {

using nlohmann::json;
namespace ops = git::in_progress_ops;

void put_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void put_member(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  put_string(out, name);
  out += ':';
}

void put_text(std::string& out, std::string_view name, std::string_view value) {
  put_member(out, name);
  put_string(out, value);
}

void put_u32(std::string& out, std::string_view name, std::uint32_t value) {
  put_member(out, name);
  out += std::to_string(value);
}

void put_paths(std::string& out, const std::vector<std::string>& paths) {
  put_member(out, "conflict_paths");
  out += '[';
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    put_string(out, paths[i]);
  }
  out += ']';
}

void put_op(std::string& out, const InProgressOp& op) {
  out += '{';
  put_member(out, "type", true);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ops::None>) {
          put_string(out, "None");
        } else if constexpr (std::is_same_v<T, ops::Merge>) {
          put_string(out, "Merge");
          put_text(out, "source_branch", v.source_branch);
          put_text(out, "target_branch", v.target_branch);
          put_paths(out, v.conflict_paths);
        } else if constexpr (std::is_same_v<T, ops::Rebase>) {
          put_string(out, "Rebase");
          put_text(out, "source_branch", v.source_branch);
          put_text(out, "target_branch", v.target_branch);
          put_text(out, "commit_subject", v.commit_subject);
          put_u32(out, "current_step", v.current_step);
          put_u32(out, "total_steps", v.total_steps);
          put_paths(out, v.conflict_paths);
        } else if constexpr (std::is_same_v<T, ops::Stale>) {
          put_string(out, "Stale");
          put_paths(out, v.conflict_paths);
        } else {
          put_string(out, std::is_same_v<T, ops::CherryPick> ? "CherryPick" : "Revert");
          put_text(out, "commit_sha", v.commit_sha);
          put_text(out, "commit_subject", v.commit_subject);
          put_u32(out, "current_step", v.current_step);
          put_u32(out, "total_steps", v.total_steps);
          put_paths(out, v.conflict_paths);
        }
      },
      op);
  out += '}';
}

void put_blobs(std::string& out, const ResolvedBlobs& b) {
  out += '{';
  bool first = true;
  auto one = [&](std::string_view name, const std::optional<std::string>& v) {
    if (!v) return;
    put_member(out, name, first);
    first = false;
    put_string(out, *v);
  };
  one("base_oid", b.base_oid);
  one("ours_oid", b.ours_oid);
  one("theirs_oid", b.theirs_oid);
  out += '}';
}

void put_side_revs(std::string& out, const ConflictSideRevs& r) {
  out += '{';
  put_member(out, "ours_rev", true);
  put_string(out, r.ours_rev);
  put_text(out, "theirs_rev", r.theirs_rev);
  out += '}';
}

// --- reading ------------------------------------------------------------------

bool valid_entry(const json& value);

// Parses one JSON text, refusing a member named twice in one object; the
// object that is the value of the top-level "conflict_set" may repeat keys
// (only when `conflict_set_dups` is set). Its values are checked as they are
// read, because a repeated key overwrites the earlier value, whose breach
// must still count.
std::optional<json> parse_strict(std::string_view text, bool conflict_set_dups) {
  // The parser would skip a UTF-8 byte-order mark, but only whitespace may
  // stand before the value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  struct Frame {
    bool object = false;
    bool dups_allowed = false;
    bool entry = false;  // a value of "conflict_set"
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> stack;
  bool breach = false;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        Frame f;
        f.object = event == json::parse_event_t::object_start;
        f.entry = !stack.empty() && stack.back().dups_allowed;
        if (f.entry && !f.object) breach = true;
        f.dups_allowed = f.object && conflict_set_dups && stack.size() == 1 && stack[0].object &&
                         stack[0].last_key == "conflict_set";
        stack.push_back(std::move(f));
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) {
          if (stack.back().entry && !valid_entry(parsed)) breach = true;
          stack.pop_back();
        }
        break;
      case json::parse_event_t::key:
        if (!stack.empty() && parsed.is_string()) {
          auto& f = stack.back();
          f.last_key = parsed.get<std::string>();
          if (!f.keys.insert(f.last_key).second && !f.dups_allowed) breach = true;
        }
        break;
      case json::parse_event_t::value:
        if (!stack.empty() && stack.back().dups_allowed) breach = true;  // an entry that is no object
        break;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (value.is_discarded() || breach) return std::nullopt;
  return value;
}

struct Reader {
  std::string error;
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  bool text(const json& obj, const char* name, std::string& out) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return fail(std::string("\"") + name + "\" must be a string");
    out = it->get<std::string>();
    return true;
  }
  bool u32(const json& obj, const char* name, std::uint32_t& out) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_number_unsigned() ||
        it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return fail(std::string("\"") + name + "\" must be an integer from 0 to 4294967295");
    out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    return true;
  }
  bool paths(const json& obj, std::vector<std::string>& out) {
    auto it = obj.find("conflict_paths");
    if (it == obj.end() || !it->is_array()) return fail("\"conflict_paths\" must be a list of strings");
    for (const auto& p : *it) {
      if (!p.is_string()) return fail("\"conflict_paths\" must be a list of strings");
      out.push_back(p.get<std::string>());
    }
    return true;
  }
  std::optional<InProgressOp> op(const json& obj) {
    if (!obj.is_object()) return fail("an operation must be an object"), std::nullopt;
    std::string type;
    if (!text(obj, "type", type)) return std::nullopt;
    if (type == "None") return ops::None{};
    if (type == "Merge") {
      ops::Merge m;
      if (text(obj, "source_branch", m.source_branch) && text(obj, "target_branch", m.target_branch) &&
          paths(obj, m.conflict_paths))
        return m;
      return std::nullopt;
    }
    if (type == "Rebase") {
      ops::Rebase r;
      if (text(obj, "source_branch", r.source_branch) && text(obj, "target_branch", r.target_branch) &&
          text(obj, "commit_subject", r.commit_subject) && u32(obj, "current_step", r.current_step) &&
          u32(obj, "total_steps", r.total_steps) && paths(obj, r.conflict_paths))
        return r;
      return std::nullopt;
    }
    if (type == "CherryPick" || type == "Revert") {
      std::string sha, subject;
      std::uint32_t cur = 0, total = 0;
      std::vector<std::string> ps;
      if (!(text(obj, "commit_sha", sha) && text(obj, "commit_subject", subject) &&
            u32(obj, "current_step", cur) && u32(obj, "total_steps", total) && paths(obj, ps)))
        return std::nullopt;
      if (type == "Revert") return ops::Revert{sha, subject, cur, total, std::move(ps)};
      return ops::CherryPick{sha, subject, cur, total, std::move(ps)};
    }
    if (type == "Stale") {
      ops::Stale s;
      if (paths(obj, s.conflict_paths)) return s;
      return std::nullopt;
    }
    return fail("unknown operation type \"" + type + "\""), std::nullopt;
  }
  bool opt_text(const json& obj, const char* name, std::optional<std::string>& out) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return fail(std::string("\"") + name + "\" must be a string or null");
    out = it->get<std::string>();
    return true;
  }
  std::optional<ResolvedBlobs> blobs(const json& obj) {
    if (!obj.is_object()) return fail("blobs must be an object"), std::nullopt;
    ResolvedBlobs b;
    if (opt_text(obj, "base_oid", b.base_oid) && opt_text(obj, "ours_oid", b.ours_oid) &&
        opt_text(obj, "theirs_oid", b.theirs_oid))
      return b;
    return std::nullopt;
  }
};

bool valid_entry(const json& value) { return Reader{}.blobs(value).has_value(); }

}  // namespace

std::string in_progress_op_json(const InProgressOp& op) {
  std::string out;
  put_op(out, op);
  return out;
}

std::string resolved_blobs_json(const ResolvedBlobs& blobs) {
  std::string out;
  put_blobs(out, blobs);
  return out;
}

std::string side_revs_json(const ConflictSideRevs& revs) {
  std::string out;
  put_side_revs(out, revs);
  return out;
}

std::string serialize_store_file(const StoreFile& store) {
  std::string out = "{";
  put_member(out, "version", true);
  out += '1';
  put_member(out, "in_progress");
  put_op(out, store.in_progress);
  put_member(out, "conflict_set");
  out += '{';
  bool first = true;
  for (const auto& [key, blobs] : store.conflict_set) {
    put_member(out, key, first);
    first = false;
    put_blobs(out, blobs);
  }
  out += '}';
  put_member(out, "side_revs");
  if (store.side_revs)
    put_side_revs(out, *store.side_revs);
  else
    out += "null";
  out += "}\n";
  return out;
}

std::optional<StoreFile> parse_store_file(std::string_view bytes) {
  auto doc = parse_strict(bytes, true);
  if (!doc || !doc->is_object()) return std::nullopt;
  Reader r;
  StoreFile store;
  std::uint32_t version = 0;
  if (!r.u32(*doc, "version", version) || version != 1) return std::nullopt;
  auto in_progress = doc->find("in_progress");
  if (in_progress == doc->end()) return std::nullopt;
  auto op = r.op(*in_progress);
  if (!op) return std::nullopt;
  store.in_progress = std::move(*op);
  auto set = doc->find("conflict_set");
  if (set == doc->end() || !set->is_object()) return std::nullopt;
  for (const auto& [key, value] : set->items()) {
    auto b = r.blobs(value);
    if (!b) return std::nullopt;
    store.conflict_set[key] = std::move(*b);
  }
  if (auto revs = doc->find("side_revs"); revs != doc->end() && !revs->is_null()) {
    if (!revs->is_object()) return std::nullopt;
    ConflictSideRevs sr;
    if (!r.text(*revs, "ours_rev", sr.ours_rev) || !r.text(*revs, "theirs_rev", sr.theirs_rev)) return std::nullopt;
    store.side_revs = std::move(sr);
  }
  return store;
}

std::expected<InProgressOp, std::string> parse_in_progress_op(std::string_view json_text) {
  auto doc = parse_strict(json_text, false);
  if (!doc) return std::unexpected(std::string("invalid JSON or a member given twice"));
  Reader r;
  auto op = r.op(*doc);
  if (!op) return std::unexpected(r.error);
  return std::move(*op);
}

std::expected<ResolvedBlobs, std::string> parse_resolved_blobs(std::string_view json_text) {
  auto doc = parse_strict(json_text, false);
  if (!doc) return std::unexpected(std::string("invalid JSON or a member given twice"));
  Reader r;
  if (doc->is_array()) {
    // The array form: up to three strings or nulls, in member order.
    if (doc->size() > 3) return std::unexpected(std::string("blobs: at most three ids"));
    ResolvedBlobs b;
    std::optional<std::string>* slots[] = {&b.base_oid, &b.ours_oid, &b.theirs_oid};
    for (std::size_t i = 0; i < doc->size(); ++i) {
      const auto& v = (*doc)[i];
      if (v.is_null()) continue;
      if (!v.is_string()) return std::unexpected(std::string("blobs: ids must be strings or null"));
      *slots[i] = v.get<std::string>();
    }
    return b;
  }
  auto b = r.blobs(*doc);
  if (!b) return std::unexpected(r.error);
  return std::move(*b);
}

}  // namespace tw2::merge_store
