// The event converters of the shared routines; the payload records are the
// client interface's.
#include <charconv>

#include "tw2/vossel/shared.hpp"

#include "tw2/git/text.hpp"
#include "vossel/client/events.hpp"

namespace tw2::vossel {

namespace {

// Type tags of metadata values. The converters compare them with an entry's type before using a
// value, so a known key with another type is ignored.
constexpr std::uint32_t kMetaId = 3;
constexpr std::uint32_t kMetaNumber = 5;
constexpr std::uint32_t kMetaText = 6;

// One metadata entry as the converters read it.
struct MetadataView {
  // This view and `text` borrow from the event payload, as does the `fixed` pointer, so a
  // MetadataView must not outlive the events it was read from.
  std::string_view key;
  std::uint32_t type = 0;
  const std::array<std::uint8_t, 48>* fixed = nullptr;
  std::uint64_t number = 0;
  std::string_view text;
};

// Fills every value form whatever the type is; the reader must check `type` to know which one
// counts. Gives nullopt for another event kind or when the payload cannot be read as a metadata
// entry.
std::optional<MetadataView> metadata_of_event(const VosselEvent& event) {
  if (event.kind != kMetadataEntryKind) return std::nullopt;
  if (const auto* entry = event.payload_as<::vossel::client::MetadataEntry>()) {
    return MetadataView{entry->key, static_cast<std::uint32_t>(entry->type), &entry->fixed, entry->number,
                        std::string_view(reinterpret_cast<const char*>(entry->bytes.data()), entry->bytes.size())};
  }
  return std::nullopt;
}

// Uses the first 16 of the 48 fixed bytes, giving 32 hex digits. `fixed` must not be null, which
// holds for views made by metadata_of_event.
std::string id16_text_of(const MetadataView& meta) {
  return hex_of_bytes(std::span<const std::uint8_t>(meta.fixed->data(), 16));
}

// An all-zero id stands for no merge parent and becomes nullopt, so callers can test for a merge
// by whether the field is set.
std::optional<std::string> merge_parent_text(std::span<const std::uint8_t> bytes) {
  std::string text = hex_of_bytes(bytes);
  if (is_all_zero_hex(text)) return std::nullopt;
  return text;
}

// Folds 0 and 1 into 1 and keeps 2 to 4. Anything else becomes 0, so an unknown value cannot pass
// for a known change.
std::uint8_t file_change_code(std::uint32_t value) {
  switch (value) {
    case 0:
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 4;
    default: return 0;
  }
}

// "child N" with an optional "+"; 0 for any other text or an overflow.
std::uint64_t child_count_of(std::string_view text) {
  constexpr std::string_view kChild = "child ";
  if (!text.starts_with(kChild)) return 0;
  std::string_view digits = text.substr(kChild.size());
  // from_chars accepts no plus sign, so it is removed by hand; "child +12" gives 12.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  const auto* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // Requires the number to use up the whole rest, so "child 3x" gives 0 rather than 3.
  if (ec != std::errc() || ptr != end || digits.empty()) return 0;
  return value;
}

}  // namespace

// Reads the events as a stream in which order matters: a revision event opens an entry, and the
// metadata events after it fill that entry until the next revision. When a key repeats within one
// entry, the later value replaces the earlier one, unlike in file_history_entries_from_events.
std::vector<HistoryEntry> history_entries_from_events(std::span<const VosselEvent> events, bool on_server) {
  std::vector<HistoryEntry> entries;
  for (const auto& event : events) {
    if (event.kind == kHistoryRevisionKind) {
      const auto* revision = event.payload_as<::vossel::client::HistoryRevisionEvent>();
      if (revision == nullptr) continue;
      HistoryEntry entry;
      entry.identifier = hex_of_bytes(revision->revision);
      entry.parent = hex_of_bytes(revision->parent);
      // `parent` keeps an all-zero id as text, while the merge parent is left unset in that case.
      entry.merge_parent = merge_parent_text(revision->merge_parent);
      entry.number = revision->number;
      entry.local = !on_server;
      entry.on_server = on_server;
      entries.push_back(std::move(entry));
      continue;
    }
    const auto meta = metadata_of_event(event);
    // Metadata ahead of the first revision has no entry to belong to and is dropped.
    if (!meta || entries.empty()) continue;
    HistoryEntry& entry = entries.back();
    if (meta->key == "branch" && meta->type == kMetaId) {
      entry.branch = id16_text_of(*meta);
    } else if (meta->key == "message" && meta->type == kMetaText) {
      entry.message = git::utf8_lossy(meta->text);
    } else if (meta->key == "created-by" && meta->type == kMetaText) {
      entry.creator = git::utf8_lossy(meta->text);
    } else if (meta->key == "committed-by" && meta->type == kMetaText) {
      entry.committer = git::utf8_lossy(meta->text);
    } else if (meta->key == "Tarnwick-User" && meta->type == kMetaText) {
      // An empty value leaves a user set earlier in place.
      if (!meta->text.empty()) entry.user = git::utf8_lossy(meta->text);
    } else if (meta->key == "timestamp" && meta->type == kMetaNumber) {
      // The event carries milliseconds and the entry holds whole seconds, rounded down, also for
      // times before the epoch.
      entry.timestamp = floor_seconds_from_millis(static_cast<std::int64_t>(meta->number));
    } else if (meta->key == "fast-forward-merge" && meta->type == kMetaNumber) {
      entry.fast_forward_merge = meta->number != 0;
    }
  }
  return entries;
}

// Groups events as history_entries_from_events does, but the first value of each key wins. Later
// repeats for the same version are ignored.
std::vector<FileHistoryEntry> file_history_entries_from_events(std::span<const VosselEvent> events) {
  struct Seen {
    // Flags rather than tests for an empty field, because an empty first value counts as seen too:
    // after an empty user, a later non-empty one is not taken.
    bool message = false, creator = false, branch = false, user = false, timestamp = false;
  };
  std::vector<FileHistoryEntry> entries;
  Seen seen;
  for (const auto& event : events) {
    if (event.kind == kFileHistoryVersionKind) {
      const auto* version = event.payload_as<::vossel::client::FileHistoryEntryEvent>();
      if (version == nullptr) continue;
      FileHistoryEntry entry;
      entry.identifier = hex_of_bytes(version->revision);
      entry.parent = hex_of_bytes(version->parent);
      entry.path = std::string(version->path.view());
      entry.merge_parent = merge_parent_text(version->second_parent);
      if (!version->previous_path.view().empty()) entry.previous_path = std::string(version->previous_path.view());
      // The address holds a 32-byte hash followed by a 16-byte identity. The locator joins both in
      // hex as 64 digits, a dash and 32 digits, 97 characters in all.
      const std::span<const std::uint8_t> hash(version->address.data(), 32);
      const std::span<const std::uint8_t> identity(version->address.data() + 32, 16);
      const std::string hash_text = hex_of_bytes(hash);
      // With an all-zero hash, both the hash and the locator stay unset, whatever the identity
      // bytes hold.
      if (!is_all_zero_hex(hash_text)) {
        entry.content_hash = hash_text;
        entry.content_locator = hash_text + "-" + hex_of_bytes(identity);
      }
      entry.number = version->revision_number;
      entry.size = version->size;
      entry.change = file_change_code(version->change);
      entries.push_back(std::move(entry));
      // A new version starts with no key seen; without this reset its metadata would be skipped as
      // repeats.
      seen = Seen{};
      continue;
    }
    const auto meta = metadata_of_event(event);
    if (!meta || entries.empty()) continue;
    FileHistoryEntry& entry = entries.back();
    if (meta->key == "message" && meta->type == kMetaText && !seen.message) {
      entry.message = git::utf8_lossy(meta->text);
      seen.message = true;
    } else if (meta->key == "created-by" && meta->type == kMetaText && !seen.creator) {
      entry.creator = git::utf8_lossy(meta->text);
      seen.creator = true;
    } else if (meta->key == "branch" && meta->type == kMetaId && !seen.branch) {
      entry.branch = id16_text_of(*meta);
      seen.branch = true;
    } else if (meta->key == "Tarnwick-User" && meta->type == kMetaText && !seen.user) {
      if (!meta->text.empty()) entry.user = git::utf8_lossy(meta->text);
      seen.user = true;
    } else if (meta->key == "timestamp" && meta->type == kMetaNumber && !seen.timestamp) {
      entry.timestamp = floor_seconds_from_millis(static_cast<std::int64_t>(meta->number));
      seen.timestamp = true;
    }
  }
  // Has to wait until all events are read, since a version's message arrives after the version
  // itself. Only merges without a message get the default text.
  for (auto& entry : entries) {
    if (entry.merge_parent && entry.message.empty()) entry.message = "merged changes";
  }
  return entries;
}

// Keeps the order of the node events and skips other kinds. The reserved size is an upper bound.
std::vector<DumpEntry> dump_entries_from_events(std::span<const VosselEvent> events) {
  std::vector<DumpEntry> entries;
  entries.reserve(events.size());
  for (const auto& event : events) {
    if (event.kind != kDumpNodeKind) continue;
    const auto* node = event.payload_as<::vossel::storage::StateDumpNodeEvent>();
    if (node == nullptr) continue;
    DumpEntry entry;
    // Trailing slashes are removed, so "src/" is stored as "src" and a lone "/" as an empty path.
    std::string path(node->path.view());
    while (!path.empty() && path.back() == '/') path.pop_back();
    entry.path = std::move(path);
    entry.node = node->node_id;
    entry.parent = node->parent_id;
    entry.sibling = node->sibling_id;
    entry.size = node->size;
    entry.flags = node->flags;
    const std::string_view detail = node->detail.view();
    // The lowest flag bit decides how `detail` is read and which type `content` holds: text when
    // set, a child count when clear.
    if ((node->flags & 1) != 0) {
      std::string_view address = detail;
      if (address.starts_with("addr ")) address.remove_prefix(5);
      // Keeps the part before the first dash: "addr ab12-cd34" gives "ab12". Without a dash, find
      // returns npos and substr keeps everything.
      address = address.substr(0, address.find('-'));
      entry.content = std::string(address);
    } else {
      entry.content = child_count_of(detail);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Returns the detail of the first node event with this number and the lowest flag bit set. Unlike
// dump_entries_from_events it keeps the part after the dash, so "addr ab12-cd34" gives
// "ab12-cd34".
std::optional<std::string> address_for_node(std::span<const VosselEvent> events, std::uint32_t node_number) {
  for (const auto& event : events) {
    if (event.kind != kDumpNodeKind) continue;
    const auto* node = event.payload_as<::vossel::storage::StateDumpNodeEvent>();
    if (node == nullptr || node->node_id != node_number || (node->flags & 1) == 0) continue;
    std::string_view text = node->detail.view();
    if (text.size() > 4 && text.starts_with("addr ")) text.remove_prefix(5);
    return std::string(text);
  }
  return std::nullopt;
}

// One event kind can come with either of two payload types, tried in turn. The number in the pair
// is the move's value or the hashed file's size, depending on the type; an event with neither
// payload is skipped.
std::vector<std::pair<std::uint64_t, std::string>> disk_move_entries_from_events(std::span<const VosselEvent> events) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const auto& event : events) {
    if (event.kind != kDiskMoveKind) continue;
    if (const auto* move = event.payload_as<DiskMoveEvent>()) {
      out.emplace_back(move->value, hex_of_bytes(move->hash));
    } else if (const auto* hashed = event.payload_as<::vossel::client::FileHashEvent>()) {
      out.emplace_back(hashed->size, hex_of_bytes(hashed->address));
    }
  }
  return out;
}

}  // namespace tw2::vossel
