/*
 * Turns engine events and back-end status records into the service's own value types. Input that
 * doesn't fit is given a default or skipped, never reported, so an empty result only means that
 * nothing usable was found.
 */
#include "tw2/vossel_service/event_records.hpp"

#include "vossel/client/auth.hpp"

namespace tw2::vossel_service {

VosselStatusEntry vossel_status_entry_from_backend(const vossel::BackendStatusEntry& e) {
  VosselStatusEntry entry;
  entry.path = e.path;
  entry.old_path = e.second_path;
  entry.staged = e.staged;
  entry.further_flags = {e.merge, e.unresolved, e.dirty};
  // The back end's kind bytes and state codes are the record's values.
  entry.kind = e.kind <= 3 ? static_cast<VosselNodeKind>(e.kind) : VosselNodeKind::File;
  // Only 0 to 8 are cast; a state of 9 becomes Modified and the entry is kept.
  entry.status = e.state <= 8 ? static_cast<VosselFileStatus>(e.state) : VosselFileStatus::Modified;
  return entry;
}

std::vector<VosselStatusEntry> vossel_status_entries_from_events(std::span<const vossel::VosselEvent> events) {
  std::vector<VosselStatusEntry> out;
  for (const vossel::BackendStatusEntry& e : vossel::status_entries_from_events(events))
    out.push_back(vossel_status_entry_from_backend(e));
  return out;
}

// Cuts at commas, trims each piece and drops blank ones: "a, ,b " gives "a" and "b", and an empty
// text gives an empty list.
std::vector<std::string> split_comma_list(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    const auto first = piece.find_first_not_of(kSpace);
    if (first != std::string_view::npos) {
      const auto last = piece.find_last_not_of(kSpace);
      out.emplace_back(piece.substr(first, last - first + 1));
    }
    // Must come before the cut below: npos + 1 wraps to 0, so the loop would never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<StoredSignIn> stored_sign_ins_from_events(std::span<const vossel::VosselEvent> events) {
  namespace auth = ::vossel::client::auth;
  std::vector<StoredSignIn> out;
  for (const vossel::VosselEvent& event : events) {
    if (event.kind != auth::kRemoteIdentityEventKind) continue;
    const auto* record = event.payload_as<auth::VosselRemoteIdentityEvent>();
    // An event of the right kind may still yield no payload.
    if (record == nullptr) continue;
    StoredSignIn sign_in{record->identity, record->server, {}, record->expiry_ms};
    // One element can itself hold a comma list: {"x,y", "z"} gives three remotes.
    for (const std::string& names : record->remotes)
      for (std::string& name : split_comma_list(names)) sign_in.remotes.push_back(std::move(name));
    out.push_back(std::move(sign_in));
  }
  return out;
}

}  // namespace tw2::vossel_service
