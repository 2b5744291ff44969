#include "vossel/service_link/request_messages.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/service_link/columnar_codec.hpp"

namespace vossel::service_link {

namespace {

struct CallEntry {
  const char* name;
  const char* notation;
};

// Position = call number. Named argument records are spelled out in their
// field order.
constexpr std::array<CallEntry, kCallVariantCount> kCallTable{{
    {"Call0", "[text]"},  // 0
    {"Call1", "text text text text text text"},  // 1
    {"AuthLogin", "text u8 u8"},  // 2
    {"AuthCheck", "u8"},  // 3
    {"Call4", "text text text"},  // 4
    {"Call5", "u8"},  // 5
    {"Call6", "text [text] u8 u8"},  // 6
    {"BranchCreate", "text text text"},  // 7 VosselBranchCreateArgs
    {"BranchInfoQuery", "text text"},  // 8 VosselBranchInfoArgs
    {"Call9", "text text text u8"},  // 9
    {"Call10", "text"},  // 10
    {"Call11", "text"},  // 11
    {"BranchArchive", "text text u8 text u8"},  // 12 VosselBranchArchiveArgs
    {"BranchList", "u8"},  // 13 VosselBranchListArgs
    {"BranchMergeAbort", "text u8"},  // 14 VosselBranchMergeAbortArgs
    {"BranchMergeUnresolve", "[text]"},  // 15 VosselBranchMergeUnresolveArgs
    {"Call16", "text id text text u8 [text]"},  // 16
    {"BranchMergeResolve", "[text]"},  // 17 VosselBranchMergeResolveArgs
    {"BranchMergeResolveMine", "[text]"},  // 18 VosselBranchMergeResolveMineArgs
    {"BranchMergeResolveTheirs", "[text]"},  // 19 VosselBranchMergeResolveTheirsArgs
    {"Call20", "[text]"},  // 20
    {"BranchMergeStart", "text text u8 text u8 [text] [text] [text]"},  // 21 VosselBranchMergeStartArgs
    {"BranchSwitch", "text text u8 u8"},  // 22 VosselBranchSwitchArgs
    {"BranchReset", "text text"},  // 23 VosselBranchResetArgs
    {"Call24", "text u32"},  // 24
    {"BranchPush", "text u8"},  // 25 VosselBranchPushArgs
    {"Call26", "text text"},  // 26
    {"Call27", "text [text] [text] [fmt]"},  // 27
    {"Call28", "text [text]"},  // 28
    {"FileInfo", "[text] text u8 u8"},  // 29 VosselFileInfoArgs
    {"Call30", "[text] text text u8 u32 u8 u8"},  // 30
    {"FileHash", "[text]"},  // 31 VosselFileHashArgs
    {"FileHistory", "text text text u32 u32"},  // 32 VosselFileHistoryArgs
    {"Call33", "text"},  // 33
    {"Call34", "text text text"},  // 34
    {"Call35", "text text"},  // 35
    {"Call36", "[text] [text] [text] [fmt] [u32]"},  // 36
    {"FileReset", "[text] text u8"},  // 37 VosselFileResetArgs
    {"Call38", "[text] text u8 u32"},  // 38
    {"FileStage", "[text] u32 u8"},  // 39 VosselFileStageArgs
    {"Call40", "[text]"},  // 40
    {"FileStageMove", "text text"},  // 41 VosselFileStageMoveArgs
    {"Call42", "[text]"},  // 42
    {"Call43", "text text"},  // 43
    {"Call44", "text text"},  // 44
    {"FileUnstage", "[text]"},  // 45 VosselFileUnstageArgs
    {"FileWrite", "text text text text"},  // 46 VosselFileWriteArgs
    {"Call47", "text text"},  // 47
    {"Call48", "text text"},  // 48
    {"Call49", "[text] [text] [text] [u32] [u32] u8"},  // 49
    {"Call50", "[text] [text] [text] [u32] [u32]"},  // 50
    {"Call51", "[text] text u8 u8 [text] u32"},  // 51
    {"Call52", "text text text text"},  // 52
    {"Call53", "text text u8"},  // 53
    {"Call54", ""},  // 54
    {"Call55", ""},  // 55
    {"Call56", "[text] text"},  // 56
    {"Call57", "[text] text"},  // 57
    {"Call58", "text text text"},  // 58
    {"Call59", "[text] text text text"},  // 59
    {"Call60", "text text text text u8"},  // 60
    {"Call61", "text"},  // 61
    {"Call62", "text"},  // 62
    {"Call63", ""},  // 63
    {"Call64", ""},  // 64
    {"Call65", "text text"},  // 65
    {"RepositoryClone", "text text text u8 u8 e4 text text text e3 text u8 [text] [text] u8 u32"},  // 66 VosselRepositoryCloneArgs
    {"Call67", "text"},  // 67
    {"RepositoryDump", "text text u64"},  // 68 VosselRepositoryDumpArgs
    {"RepositoryCreate", "text text text e4 e3 text"},  // 69 VosselRepositoryCreateArgs
    {"Call70", "text"},  // 70
    {"Call71", ""},  // 71
    {"Call72", ""},  // 72
    {"Call73", ""},  // 73
    {"Call74", ""},  // 74
    {"Call75", ""},  // 75
    {"Call76", "text"},  // 76
    {"Call77", ""},  // 77
    {"Call78", "text"},  // 78
    {"Call79", "text"},  // 79
    {"Call80", "[text] [text] [fmt]"},  // 80
    {"Call81", "[text]"},  // 81
    {"RepositoryStatus", "7*u8 [text]"},  // 82 VosselRepositoryStatusArgs
    {"Call83", "text u8"},  // 83
    {"Call84", "text u8"},  // 84
    {"Call85", "text text u8"},  // 85
    {"Call86", "text"},  // 86
    {"RevisionCommit", "text text [text] [text] text [text] [text]"},  // 87 VosselRevisionCommitArgs
    {"RevisionInfo", "text u8 u8"},  // 88 VosselRevisionInfoArgs
    {"RevisionDiff", "text text [text]"},  // 89 VosselRevisionDiffArgs
    {"Call90", "text text u64"},  // 90
    {"RevisionHistory", "text text u64 u32 u8"},  // 91 VosselRevisionHistoryArgs
    {"Call92", "text"},  // 92
    {"Call93", "text text u8 [text]"},  // 93
    {"RevisionCherryPickAbort", ""},  // 94 VosselRevisionCherryPickAbortArgs
    {"RevisionCherryPickUnresolve", "[text]"},  // 95 VosselRevisionCherryPickUnresolveArgs
    {"Call96", "[text]"},  // 96
    {"RevisionCherryPickResolve", "[text]"},  // 97 VosselRevisionCherryPickResolveArgs
    {"RevisionCherryPickResolveMine", "[text]"},  // 98 VosselRevisionCherryPickResolveMineArgs
    {"RevisionCherryPickResolveTheirs", "[text]"},  // 99 VosselRevisionCherryPickResolveTheirsArgs
    {"Call100", "text text u8"},  // 100
    {"RevisionRevertAbort", ""},  // 101 VosselRevisionRevertAbortArgs
    {"RevisionRevertUnresolve", "[text]"},  // 102 VosselRevisionRevertUnresolveArgs
    {"Call103", "[text]"},  // 103
    {"RevisionRevertResolve", "[text]"},  // 104 VosselRevisionRevertResolveArgs
    {"RevisionRevertResolveMine", "[text]"},  // 105 VosselRevisionRevertResolveMineArgs
    {"RevisionRevertResolveTheirs", "[text]"},  // 106 VosselRevisionRevertResolveTheirsArgs
    {"Call107", ""},  // 107
    {"Call108", "text text"},  // 108
    {"Call109", "text"},  // 109
    {"Call110", "[text] [text] [fmt]"},  // 110
    {"RevisionSync", "text u8 u8 [text] [text] u8 u32 text"},  // 111 VosselRevisionSyncArgs
    {"Call112", "text text"},  // 112
    {"Call113", ""},  // 113
    {"Call114", ""},  // 114
    {"Call115", "text"},  // 115
    {"Call116", "u8"},  // 116
    {"NotificationSubscribe", ""},  // 117 VosselNotificationSubscribeArgs
    {"NotificationUnsubscribe", ""},  // 118 VosselNotificationUnsubscribeArgs
    {"Call119", "text text u8"},  // 119
    {"Call120", ""},  // 120
    {"Call121", "u8"},  // 121
    {"Call122", "u8"},  // 122
    {"StorageOpen", "text u8 {text} u8 u8 u64 u64"},  // 123 VosselStorageOpenArgs
    {"StorageClose", "{u64}"},  // 124 VosselStorageCloseArgs
    {"StorageFlush", "{u64}"},  // 125 VosselStorageFlushArgs
    {"Call126", "u64 [u64 id id text u8 u8 u64]"},  // 126
    {"Call127", "u64 [u64 id addr u64 u64 u8 u8]"},  // 127
    {"Call128", "u64 [u64 id addr]"},  // 128
    {"Call129", "u64 [u64 id addr]"},  // 129
    {"Call130", "u64 [u64 id id addr id]"},  // 130
    {"Call131", "u64 [u64 id id text u8 u8 u64]"},  // 131
    {"StorageGetFile", "{u64} [u64 id addr text u64 u64 u8]"},  // 132 VosselStorageGetFileArgs
    {"Call133", "u64 [u64 id addr]"},  // 133
    {"Call134", "u64 [u64 id hash e16]"},  // 134
    {"Call135", "u64 [u64 id hash hash e16]"},  // 135
    {"Call136", "u64 [u64 id hash hash hash e16]"},  // 136
    {"Call137", "u64 [u64 id e16]"},  // 137
    {"Call138", "u64 id hash"},  // 138
    {"Call139", "u64 u64"},  // 139
    {"Call140", "u64 u64 text"},  // 140
    {"Call141", "u64 u64 u32"},  // 141
    {"Call142", "u64 u64 u32"},  // 142
    {"Call143", "u64 u64"},  // 143
    {"Call144", "u64 u64 u32"},  // 144
    {"Call145", "u64 u64 [u64 u32 u32 text u32 u16 u64 addr]"},  // 145
    {"Call146", "u64 u64 [u64 u32]"},  // 146
    {"Call147", "u64 u64 [u64 u32 u16 u64 addr]"},  // 147
    {"Call148", "u64 u64 [u64 u32 u32 text]"},  // 148
    {"Call149", "u64 u64 [u64 text meta]"},  // 149
    {"Call150", "u64 u64 u8 [u64 text]"},  // 150
    {"Call151", "u64 u64 [u64 text]"},  // 151
    {"Call152", "u64 u64 u8"},  // 152
    {"Call153", "u64 [u64 id addr u8 u8 u8]"},  // 153
    {"Call154", "u64 [u64 id addr text u8 u8 u64]"},  // 154
    {"Call155", "u64 [u64 id addr text u64 u64 u8]"},  // 155
    {"Call156", "u64 [u64 id addr text u8 u8 u64]"},  // 156
    {"Call157", ""},  // 157
    {"Call158", "text text u32 u8 u8"},  // 158
    {"Call159", ""},  // 159
    {"Call160", "text"},  // 160
    {"Call161", "text u8"},  // 161
}};

constexpr const char* kGlobalsNotation =
    "text text text text u8 u8 u8 u8 u8 u32 u32 u8 u8 u8 u64 u64 u64 u8 u64 u8 u8 text text u32 u64 e3 u8 u8";

const FieldList& request_globals_fields() {
  static const FieldList fields = *parse_field_list(kGlobalsNotation);
  return fields;
}

const FieldList& request_environment_string_fields() {
  static const FieldList fields = *parse_field_list("text");
  return fields;
}

WireValue req_text(const std::string& t) { return WireValue::text(t); }
WireValue req_num(std::uint64_t v) { return WireValue::number(v); }
WireValue req_texts(const std::vector<std::string>& t) { return WireValue::texts(t); }
WireValue req_address(const VosselFragmentAddress& a) {
  return WireValue::record(WireRecord{WireValue::fixed(a.hash), WireValue::fixed(a.partition)});
}

}  // namespace

std::string_view call_variant_name(std::uint8_t position) {
  return position < kCallVariantCount ? std::string_view(kCallTable[position].name) : std::string_view();
}

const FieldList& call_variant_fields(std::uint8_t position) {
  static const std::array<FieldList, kCallVariantCount> parsed = [] {
    std::array<FieldList, kCallVariantCount> out;
    for (std::size_t p = 0; p < kCallVariantCount; ++p) {
      auto fields = parse_field_list(kCallTable[p].notation);
      if (!fields) {
        std::fprintf(stderr, "call table entry %zu is malformed\n", p);
        std::abort();
      }
      out[p] = std::move(*fields);
    }
    return out;
  }();
  static const FieldList none;
  return position < kCallVariantCount ? parsed[position] : none;
}

WireRecord VosselGlobals::to_wire() const {
  return WireRecord{req_text(path), req_text(working_directory), req_text(call_id), req_text(identity),
                    req_num(force), req_num(offline), req_num(local), req_num(remote), req_num(dry_run),
                    req_num(storage_connection_count), req_num(setting_11), req_num(setting_12), req_num(setting_13),
                    req_num(setting_14), req_num(file_parallel_count_limit), req_num(setting_16),
                    req_num(compress_task_limit), req_num(setting_18), req_num(setting_19), req_num(setting_20),
                    req_num(setting_21), req_text(supplied_credential_1), req_text(supplied_credential_2),
                    req_num(setting_24), req_num(setting_25), req_num(static_cast<std::uint32_t>(auth_mode)),
                    req_num(skip_verify), req_num(setting_28)};
}

VosselGlobals VosselGlobals::from_wire(const WireRecord& r) {
  VosselGlobals g;
  if (r.size() != 28) return g;
  auto t = [&](std::size_t i) { return std::string(r[i].as_text()); };
  auto n8 = [&](std::size_t i) { return static_cast<std::uint8_t>(r[i].as_number()); };
  auto n32 = [&](std::size_t i) { return static_cast<std::uint32_t>(r[i].as_number()); };
  g.path = t(0);
  g.working_directory = t(1);
  g.call_id = t(2);
  g.identity = t(3);
  g.force = n8(4);
  g.offline = n8(5);
  g.local = n8(6);
  g.remote = n8(7);
  g.dry_run = n8(8);
  g.storage_connection_count = n32(9);
  g.setting_11 = n32(10);
  g.setting_12 = n8(11);
  g.setting_13 = n8(12);
  g.setting_14 = n8(13);
  g.file_parallel_count_limit = r[14].as_number();
  g.setting_16 = r[15].as_number();
  g.compress_task_limit = r[16].as_number();
  g.setting_18 = n8(17);
  g.setting_19 = r[18].as_number();
  g.setting_20 = n8(19);
  g.setting_21 = n8(20);
  g.supplied_credential_1 = t(21);
  g.supplied_credential_2 = t(22);
  g.setting_24 = n32(23);
  g.setting_25 = r[24].as_number();
  g.auth_mode = static_cast<VosselAuthMode>(n32(25));
  g.skip_verify = n8(26);
  g.setting_28 = n8(27);
  return g;
}

WireRecord VosselAuthLoginArgs::to_wire() const {
  return {req_text(remote), req_num(first_flag), req_num(second_flag)};
}
WireRecord VosselAuthCheckArgs::to_wire() const { return {req_num(flag)}; }
WireRecord VosselBranchCreateArgs::to_wire() const { return {req_text(branch), req_text(category), req_text(id)}; }
WireRecord VosselBranchInfoArgs::to_wire() const { return {req_text(branch), req_text(link)}; }
WireRecord VosselBranchArchiveArgs::to_wire() const {
  return {req_text(branch), req_text(layer), req_num(include_layers), req_text(link), req_num(include_links)};
}
WireRecord VosselBranchListArgs::to_wire() const { return {req_num(archived)}; }
WireRecord VosselBranchMergeAbortArgs::to_wire() const { return {req_text(link), req_num(ignore_links)}; }
WireRecord VosselBranchMergeStartArgs::to_wire() const {
  return {req_text(branch),       req_text(message),         req_num(no_commit),        req_text(link),
          req_num(ignore_links),  req_texts(inherit_metadata), req_texts(link_paths), req_texts(link_messages)};
}
WireRecord VosselBranchSwitchArgs::to_wire() const {
  return {req_text(branch), req_text(revision), req_num(reset), req_num(bare)};
}
WireRecord VosselBranchResetArgs::to_wire() const { return {req_text(revision), req_text(branch)}; }
WireRecord VosselBranchPushArgs::to_wire() const { return {req_text(branch), req_num(fast_forward_merge)}; }
WireRecord VosselFileInfoArgs::to_wire() const {
  return {req_texts(paths), req_text(revision), req_num(local), req_num(filtered)};
}
WireRecord VosselFileHistoryArgs::to_wire() const {
  return {req_text(path), req_text(revision), req_text(branch), req_num(length), req_num(depth)};
}
WireRecord VosselFileResetArgs::to_wire() const { return {req_texts(paths), req_text(revision), req_num(purge)}; }
WireRecord VosselFileStageArgs::to_wire() const { return {req_texts(paths), req_num(case_change), req_num(scan)}; }
WireRecord VosselFileStageMoveArgs::to_wire() const { return {req_text(from_path), req_text(to_path)}; }
WireRecord VosselFileWriteArgs::to_wire() const {
  return {req_text(address), req_text(path), req_text(revision), req_text(output)};
}
WireRecord VosselRepositoryCloneArgs::to_wire() const {
  return {req_text(repository_url),
          req_text(revision),
          req_text(view),
          req_num(bare),
          req_num(direct_file_write),
          req_num(static_cast<std::uint32_t>(vfs)),
          req_text(layer),
          req_text(layer_metadata),
          req_text(prefetch),
          req_num(static_cast<std::uint32_t>(use_shared_store)),
          req_text(shared_store_path),
          req_num(no_tracking),
          req_texts(root_files),
          req_texts(dependency_tags),
          req_num(dependency_recursive),
          req_num(dependency_depth_limit)};
}
WireRecord VosselRepositoryDumpArgs::to_wire() const { return {req_text(revision), req_text(path), req_num(max_depth)}; }
WireRecord VosselRepositoryCreateArgs::to_wire() const {
  return {req_text(repository_url), req_text(description), req_text(id), req_num(static_cast<std::uint32_t>(vfs)),
          req_num(static_cast<std::uint32_t>(use_shared_store)), req_text(shared_store_path)};
}
WireRecord VosselRepositoryStatusArgs::to_wire() const {
  return {req_num(staged),     req_num(scan),          req_num(check_dirty), req_num(reset),
          req_num(sync_point), req_num(revision_only), req_num(count),       req_texts(paths)};
}
WireRecord VosselRevisionCommitArgs::to_wire() const {
  return {req_text(message),  req_text(link),         req_texts(link_paths),    req_texts(link_messages),
          req_text(layer),    req_texts(layer_paths), req_texts(layer_messages)};
}
WireRecord VosselRevisionInfoArgs::to_wire() const { return {req_text(revision), req_num(delta), req_num(metadata)}; }
WireRecord VosselRevisionDiffArgs::to_wire() const {
  return {req_text(revision_source), req_text(revision_target), req_texts(paths)};
}
WireRecord VosselRevisionHistoryArgs::to_wire() const {
  return {req_text(revision), req_text(branch), req_num(date), req_num(length), req_num(only_branch)};
}
WireRecord VosselRevisionSyncArgs::to_wire() const {
  return {req_text(revision),       req_num(forward_changes),         req_num(reset),
          req_texts(root_files),    req_texts(dependency_tags),       req_num(dependency_recursive),
          req_num(dependency_depth_limit), req_text(view)};
}
WireRecord VosselStorageOpenArgs::to_wire() const {
  return {req_text(repository_path),
          req_num(in_memory),
          WireValue::record(WireRecord{req_text(remote_config.remote_url)}),
          req_num(has_remote_config),
          req_num(skip_verify),
          req_num(cache_target_bytes),
          req_num(cache_target_fragments)};
}
WireRecord VosselStorageCloseArgs::to_wire() const { return {WireValue::record(WireRecord{req_num(handle.handle_id)})}; }
WireRecord VosselStorageFlushArgs::to_wire() const { return {WireValue::record(WireRecord{req_num(handle.handle_id)})}; }
WireRecord VosselStorageGetFileArgs::to_wire() const {
  WireArray list;
  list.reserve(items.size());
  for (const auto& item : items)
    list.push_back(WireRecord{req_num(item.id), WireValue::fixed(item.repository), req_address(item.address),
                              req_text(item.path), req_num(item.offset), req_num(item.length), req_num(item.flags)});
  return {WireValue::record(WireRecord{req_num(handle.handle_id)}), WireValue::array(std::move(list))};
}

RequestEnvironment read_request_environment() {
  static constexpr const char* names[3] = {"VOSSEL_GLOBAL_PATH", "VOSSEL_AUTH_PATH", "VOSSEL_AUTH_STORE"};
  RequestEnvironment out;
  for (std::size_t i = 0; i < 3; ++i) {
    const char* value = std::getenv(names[i]);
    if (value != nullptr && error_set::is_valid_utf8(value)) out[i] = std::string(value);
  }
  return out;
}

std::vector<std::uint8_t> encode_service_request(const ServiceRequestRecord& record,
                                                 const RequestEnvironment& environment) {
  std::vector<std::uint8_t> out;
  encode_record(request_globals_fields(), record.globals.to_wire(), out);
  out.push_back(record.call.position);
  encode_record(call_variant_fields(record.call.position), record.call.args, out);
  for (const auto& value : environment) out.push_back(value ? 1 : 0);
  std::vector<WireRecord> strings;
  for (const auto& value : environment)
    if (value) strings.push_back(WireRecord{WireValue::text(*value)});
  std::vector<const WireRecord*> rows;
  for (const auto& s : strings) rows.push_back(&s);
  encode_columns(request_environment_string_fields(), rows, out);
  return out;
}

std::optional<DecodedServiceRequest> decode_service_request(std::span<const std::uint8_t> payload) {
  ColumnReader reader(payload);
  auto globals = reader.record(request_globals_fields());
  if (!globals) return std::nullopt;
  const std::uint8_t position = reader.byte();
  if (!reader.ok() || position >= kCallVariantCount) return std::nullopt;
  auto args = reader.record(call_variant_fields(position));
  if (!args) return std::nullopt;
  std::array<bool, 3> present{};
  std::size_t count = 0;
  for (auto& p : present) {
    const std::uint8_t mark = reader.byte();
    if (mark > 1) return std::nullopt;
    p = mark == 1;
    count += p ? 1 : 0;
  }
  auto strings = reader.records(request_environment_string_fields(), count);
  if (!reader.at_end()) return std::nullopt;
  DecodedServiceRequest out;
  out.record.globals = VosselGlobals::from_wire(*globals);
  out.record.call = VosselCall{position, std::move(*args)};
  std::size_t next = 0;
  for (std::size_t i = 0; i < 3; ++i)
    if (present[i]) out.environment[i] = std::string(strings[next++][0].as_text());
  return out;
}

}  // namespace vossel::service_link
