/*
 * Maps an event's kind number to its name and to the layout of its fields. One constant table
 * holds both as text, with the row's position serving as the kind number. The name and notation
 * lookups read the table directly, while event_kind_fields parses all the notations on its first
 * call and then serves the parsed lists, the form that the columnar encoder and reader work from.
 * The three lookups answer an unknown kind with an empty result instead of failing, whereas a
 * malformed row ends the process.
 */
#include "vossel/service_link/event_catalogue.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace vossel::service_link {

namespace {

// One row of the table. The row carries no number of its own, and the number in the comment behind
// it is not checked, so inserting or removing a row in the middle renumbers all the kinds after
// it. A new kind goes at the end, together with a larger kEventKindCount: too many rows do not
// compile, but too few leave null pointers in the last entries, which the lookups would then read
// as text.
struct CatalogueEntry {
  // A label only: finding or parsing a layout does not use it, so changing a name leaves the
  // encoded bytes as they are. Many rows just carry "Event" and their number, and such a name has
  // to be kept in step with the position by hand.
  const char* name;
  // The fields in wire order, in the notation of parse_field_list. The order fixes both the bytes
  // and the index of each value in the decoded record: "e6 u32 u64 text text" of kind 4 gives five
  // values, with the texts at 3 and 4. Braces change the record's shape but not its bytes: "8*u64
  // u8" of kind 135 decodes to nine values, while "{8*u64 u8}" in kind 136 is one nested record,
  // and either takes 65 bytes.
  const char* notation;
};

// Kind number = position. "{8*u64 u8}" is the block of kind 180, "{e5 text u8
// text}" the fields of kind 22, "{id u32 text u32 text id u8 hash u32}" those
// of kind 120.
constexpr std::array<CatalogueEntry, kEventKindCount> kCatalogue{{
    {"Event0", "u32"},  // 0
    {"ErrorMessage", "u32 text"},  // 1
    {"CallFinished", "u32 report"},  // 2
    {"MetadataEntry", "text meta"},  // 3
    {"LogMessage", "e6 u32 u64 text text"},  // 4
    {"Event5", "u32"},  // 5
    {"Event6", "text"},  // 6
    {"LoginUrl", "text text"},  // 7
    {"LoginUser", "text text"},  // 8
    {"Event9", "text text text text u8 u64 u64 u8 u8"},  // 9
    {"Event10", "text text text text u64 text"},  // 10
    {"BranchCreated", "text hash u8"},  // 11
    {"Event12", "id [id] [text]"},  // 12
    {"Event13", "text"},  // 13
    {"BranchListBegin", "bool"},  // 14
    {"BranchListItem", "bool id text text hash [id hash] text u64 u8 u8"},  // 15
    {"BranchListEnd", "bool u64"},  // 16
    {"MergeAbortStates", "hash hash"},  // 17
    {"MergeAbortDone", "u32"},  // 18
    {"BranchInfoResult", "id text text hash hash id hash text u64 [id hash] u8"},  // 19
    {"Event20", "id text hash id text hash hash"},  // 20
    {"Event21", "u64"},  // 21
    {"Event22", "e5 text u8 text"},  // 22
    {"Event23", "u32"},  // 23
    {"Event24", "u64"},  // 24
    {"Event25", "{e5 text u8 text} {e5 text u8 text}"},  // 25
    {"Event26", "u32"},  // 26
    {"Event27", "u32"},  // 27
    {"Event28", "id hash"},  // 28
    {"MergeLinkPath", "text"},  // 29
    {"MergeLinkSkipped", "text id u8"},  // 30
    {"MergeUnresolvedPath", "text"},  // 31
    {"MergeUnresolveDone", "id hash"},  // 32
    {"Event33", "u64"},  // 33
    {"Event34", "text e5 u64 u8 u8 u8"},  // 34
    {"Event35", "u64"},  // 35
    {"Event36", "u64"},  // 36
    {"FragmentTransferProgress", "u64 u64"},  // 37
    {"Event38", "u64"},  // 38
    {"Event39", "hash u64"},  // 39
    {"Event40", "u64"},  // 40
    {"Event41", "u64"},  // 41
    {"MergeResolvedPath", "text"},  // 42
    {"MergeResolveDone", "id hash"},  // 43
    {"Event44", "id hash u64"},  // 44
    {"Event45", "{8*u64 u8} hash u8"},  // 45
    {"Event46", "id hash u64"},  // 46
    {"Event47", "{8*u64 u8} hash u8"},  // 47
    {"CherryPickAbortStates", "hash hash"},  // 48
    {"CherryPickAbortDone", "u32"},  // 49
    {"CherryPickLinkPath", "text"},  // 50
    {"CherryPickUnresolvedPath", "text"},  // 51
    {"CherryPickUnresolveDone", "id hash"},  // 52
    {"CherryPickResolvedPath", "text"},  // 53
    {"CherryPickResolveDone", "id hash"},  // 54
    {"Event55", "id hash u64"},  // 55
    {"Event56", "{8*u64 u8} hash u8"},  // 56
    {"RevertAbortStates", "hash hash"},  // 57
    {"RevertAbortDone", "u32"},  // 58
    {"RevertResolvedPath", "text"},  // 59
    {"RevertResolveDone", "id hash"},  // 60
    {"RevertLinkPath", "text"},  // 61
    {"RevertUnresolvedPath", "text"},  // 62
    {"RevertUnresolveDone", "id hash"},  // 63
    {"Event64", "text"},  // 64
    {"Event65", "text id id text hash hash u64 u64 u8 u8 u8 u8"},  // 65
    {"Event66", "id id hash hash hash"},  // 66
    {"Event67", "id id hash"},  // 67
    {"Event68", "id id u64 u64"},  // 68
    {"PushUploadProgress", "id id u64 u64 u64 u64"},  // 69
    {"Event70", "id id u64 u64"},  // 70
    {"Event71", "id id hash"},  // 71
    {"Event72", "id id hash"},  // 72
    {"Event73", "id id hash hash"},  // 73
    {"Event74", "id id hash hash u64"},  // 74
    {"Event75", "id id hash hash u64 text u8"},  // 75
    {"Event76", "id text hash"},  // 76
    {"Event77", "id text hash hash hash bool"},  // 77
    {"Event78", "id text hash hash hash bool"},  // 78
    {"Event79", "text"},  // 79
    {"FileInfo", "text id hash 6*u8 u16 u64 u64 hash u64"},  // 80
    {"Event81", "text text e5"},  // 81
    {"FileHash", "text u64 hash"},  // 82
    {"FileHistoryItem", "text id hash u64 hash2 addr u64 e5 text"},  // 83
    {"FileWritten", "text"},  // 84
    {"Event85", "addr u64 u64"},  // 85
    {"Event86", "addr u32 u32 u64 u8"},  // 86
    {"Event87", "u64 u64"},  // 87
    {"Event88", "text text [text]"},  // 88
    {"Event89", "u64"},  // 89
    {"Event90", "u64 u64"},  // 90
    {"Event91", "text text [text]"},  // 91
    {"Event92", "u64"},  // 92
    {"Event93", "u64"},  // 93
    {"Event94", "text u64"},  // 94
    {"Event95", "text [text] u32"},  // 95
    {"Event96", "text"},  // 96
    {"Event97", "u64"},  // 97
    {"Event98", "u64"},  // 98
    {"FileResetProgress", "u64 u64 u64 u64"},  // 99
    {"Event100", "u64 u64 u64 u64"},  // 100
    {"Event101", "text e5 text"},  // 101
    {"PathState", "u8 text"},  // 102
    {"Event103", "u64"},  // 103
    {"StageProgress", "9*u64"},  // 104
    {"Event105", "9*u64"},  // 105
    {"Event106", "id hash"},  // 106
    {"Event107", "text text e5"},  // 107
    {"Event108", "u64"},  // 108
    {"UnstageProgress", "5*u64"},  // 109
    {"Event110", "5*u64"},  // 110
    {"Event111", "id hash"},  // 111
    {"Event112", "text e5"},  // 112
    {"Event113", "{u32 u32 u64} u8"},  // 113
    {"Event114", "text id text text hash"},  // 114
    {"Event115", "text id text text hash"},  // 115
    {"Event116", "text id text hash u8 u8 u64 u64 u64"},  // 116
    {"Event117", "text id u64"},  // 117
    {"Event118", "text id id hash u8"},  // 118
    {"Event119", "text id id hash e5"},  // 119
    {"Event120", "id u32 text u32 text id u8 hash u32"},  // 120
    {"Event121", "{id u32 text u32 text id u8 hash u32} hash e4 u64"},  // 121
    {"Event122", "u64 u8"},  // 122
    {"Event123", "text"},  // 123
    {"Event124", "u64"},  // 124
    {"Event125", "text text u64"},  // 125
    {"Event126", "u64"},  // 126
    {"Event127", "id text text u64"},  // 127
    {"Event128", "u64 u8"},  // 128
    {"Event129", "text"},  // 129
    {"Event130", "text"},  // 130
    {"Event131", "hash"},  // 131
    {"InvalidPathIgnored", "text"},  // 132
    {"Event133", "id text text"},  // 133
    {"Event134", "id text hash text"},  // 134
    {"CloneProgress", "8*u64 u8"},  // 135
    {"Event136", "text hash {8*u64 u8}"},  // 136
    {"Event137", "u64"},  // 137
    {"Event138", "text text [text]"},  // 138
    {"Event139", "u64"},  // 139
    {"Event140", "text id id text text id text text u64"},  // 140
    {"Event141", "text text"},  // 141
    {"Event142", "id hash"},  // 142
    {"Event143", "u32"},  // 143
    {"Event144", "id text"},  // 144
    {"Event145", "id text text id hash u8"},  // 145
    {"Event146", "u32"},  // 146
    {"Event147", "hash"},  // 147
    {"Event148", "hash u32 u32 text u32 u32 u32 [u32 u32 id hash id u32 u32 u64 u32 u32 u64] text"},  // 148
    {"Event149", "u32 u32 id hash id u32 u32 u64 u32 u32 u64"},  // 149
    {"Event150", "hash id u8 u8 text"},  // 150
    {"Event151", "u64 hash hash u64"},  // 151
    {"Event152", "text u32 u32 u32 u16 u64 u16 text"},  // 152
    {"RepositoryStatusRevision", "id id text hash u64 hash hash hash hash u64 hash u64 u8 u8 u8 u8 u8"},  // 153
    {"Event154", "text u64 e5 e3 8*u8 text"},  // 154
    {"Event155", "u64 u64"},  // 155
    {"Event156", "7*u64"},  // 156
    {"Event157", "addr u8 u32 u8 u8 u32 u32 u64"},  // 157
    {"Event158", "u32"},  // 158
    {"CommitProgress", "9*u64 u8"},  // 159
    {"Event160", "9*u64 u8"},  // 160
    {"CommitRevision", "id id hash u64 hash hash"},  // 161
    {"RevisionInfo", "id hash u64 hash2"},  // 162
    {"Event163", "text u64 e5 u8 u8 u8 text"},  // 163
    {"RevisionDiffEntry", "text e5 u8 u8 addr addr text"},  // 164
    {"Event165", "hash"},  // 165
    {"Event166", "id id"},  // 166
    {"Event167", "hash u64 hash2"},  // 167
    {"Event168", "u64"},  // 168
    {"Event169", "text e5 u64 u8 u8 u8"},  // 169
    {"Event170", "u64"},  // 170
    {"Event171", "u64"},  // 171
    {"FragmentRestoreProgress", "u64 u64"},  // 172
    {"Event173", "u64"},  // 173
    {"Event174", "hash u64"},  // 174
    {"Event175", "u64"},  // 175
    {"Event176", "u64"},  // 176
    {"Event177", "id id e3 u64 hash u8 u8"},  // 177
    {"Event178", "text id id text hash u64 hash u64 u8 u8 u8 u8"},  // 178
    {"Event179", "text u64 e5 u8"},  // 179
    {"WorkingCopyUpdateProgress", "8*u64 u8"},  // 180
    {"Event181", "id hash u64 u8 u8"},  // 181
    {"Event182", "u64 u64 u64 u8"},  // 182
    {"NotificationBranchCreated", "id"},  // 183
    {"NotificationBranchDeleted", "id"},  // 184
    {"NotificationBranchPushed", "hash u64 id text"},  // 185
    {"NotificationResourceLocked", "text id [text]"},  // 186
    {"NotificationResourceUnlocked", "text id [text]"},  // 187
    {"NotificationSubscribed", "id"},  // 188
    {"NotificationUnsubscribed", "id"},  // 189
    {"Event190", "text"},  // 190
    {"Event191", "u8 [text] [text] [u8]"},  // 191
    {"Event192", "[text text [text] [id]]"},  // 192
    {"Event193", "text id u64"},  // 193
    {"StorageOpened", "u64"},  // 194
    {"Event195", "u64 addr report u8 u8"},  // 195
    {"Event196", "u64 addr u64"},  // 196
    {"Event197", "u64 addr u64 view"},  // 197
    {"Event198", "u64 addr report"},  // 198
    {"Event199", "u64 addr {u32 u32 u64} report"},  // 199
    {"Event200", "u64 id id addr id report"},  // 200
    {"Event201", "u64 addr u8 u8 u8 u8 report"},  // 201
    {"Event202", "u64 addr u8 report"},  // 202
    {"Event203", "u64"},  // 203
    {"Event204", "u64 u32 id hash status"},  // 204
    {"Event205", "u64 u32 text u32 u32 u32 u16 u64 addr status"},  // 205
    {"Event206", "u64 u32 id hash text u32 u32 u32 u16 u64 addr id status"},  // 206
    {"Event207", "u64 id hash text status"},  // 207
    {"Event208", "u64 u32 status"},  // 208
    {"Event209", "u64 u64 status"},  // 209
    {"Event210", "u64 u32 status"},  // 210
    {"Event211", "u64 u32 status"},  // 211
    {"Event212", "u64 status"},  // 212
    {"Event213", "u64 text meta status"},  // 213
    {"Event214", "u64 hash hash status"},  // 214
    {"Event215", "u64 status"},  // 215
    {"Event216", "u64 id hash status"},  // 216
    {"Event217", "u64 id hash hash2 u64 text u32 status"},  // 217
    {"Event218", "u64 hash report"},  // 218
    {"Event219", "u64 report"},  // 219
    {"Event220", "u64 hash report"},  // 220
    {"Event221", "u64 hash hash"},  // 221
    {"Event222", "u64 report"},  // 222
    {"Event223", "u64"},  // 223
    {"Event224", "u64"},  // 224
    {"Event225", "u64"},  // 225
    {"Event226", "u64"},  // 226
    {"Event227", "u64"},  // 227
    {"Event228", "u64"},  // 228
    {"Event229", "u64 status"},  // 229
    {"Event230", "u64 u8 status"},  // 230
    {"Event231", "34*u64"},  // 231
    {"Event232", "u64 u64 u64"},  // 232
    {"Event233", "u8 text u64 u32 u32"},  // 233
    {"Event234", "e6 text"},  // 234
    {"LoginPolling", "u64 u64 u64"},  // 235
    {"Event236", "u64 addr u64 {u32 u32 u64} view"},  // 236
    {"Event237", "id hash u32 u32 e8"},  // 237
    {"Event238", "id text u8"},  // 238
    {"Event239", "e3"},  // 239
    {"Event240", "id"},  // 240
    {"Event241", "id text text"},  // 241
    {"Event242", "id text"},  // 242
    {"Event243", "id text text e3 text text u64 u64 u64 text"},  // 243
    {"Event244", "e4 text u64 u64 u64"},  // 244
    {"Event245", "id text u64 u64 u64"},  // 245
}};

}  // namespace

// Kind 7 gives "LoginUrl". An empty name can only mean an unknown kind, since each row has a name.
std::string_view event_kind_name(std::uint32_t kind) {
  // The kind is unsigned, so the one comparison covers the whole range. The view points at a
  // string literal and stays valid for the life of the process, so callers may keep it without
  // copying.
  return kind < kEventKindCount ? std::string_view(kCatalogue[kind].name) : std::string_view();
}

// Gives the layout as written in the table, without parsing or checking it: kind 69 gives "id id
// u64 u64 u64 u64". Code that encodes or decodes needs the parsed form from event_kind_fields.
std::string_view event_kind_notation(std::uint32_t kind) {
  // As no row has an empty notation, an empty result marks an unknown kind here too.
  return kind < kEventKindCount ? std::string_view(kCatalogue[kind].notation) : std::string_view();
}

// Returns a reference into a static table, so repeated lookups neither parse nor copy, and the
// reference stays good until the statics are destroyed at exit. The lists are constant after the
// first call and can be read from several threads at once.
const FieldList& event_kind_fields(std::uint32_t kind) {
  // The first call fills the whole table, even if it asks for an unknown kind, and the language
  // makes other threads wait until that is done. A bad row therefore shows on the first lookup of
  // any kind, not only when an event of its own kind turns up.
  static const std::array<FieldList, kEventKindCount> parsed = [] {
    std::array<FieldList, kEventKindCount> out;
    for (std::size_t k = 0; k < kEventKindCount; ++k) {
      auto fields = parse_field_list(kCatalogue[k].notation);
      // An empty list is refused along with a malformed notation because it is the answer for an
      // unknown kind; a row without fields could not be told apart from a missing one.
      if (!fields || fields->empty()) {
        // The index printed is the kind number, which leads straight to the row. It has to be
        // written before the abort, which ends the process without returning.
        std::fprintf(stderr, "event catalogue entry %zu is malformed\n", k);
        std::abort();
      }
      // Moving hands over the nested field vectors instead of copying them; `fields` is not used
      // again in this round.
      out[k] = std::move(*fields);
    }
    return out;
  }();
  // Static because the function returns a reference: a local list would be gone by the time the
  // caller read it.
  static const FieldList none;
  // Callers should test for the empty list before decoding. With no fields, encode_record writes
  // nothing and ColumnReader::record succeeds with an empty record without consuming a byte, so an
  // unknown kind would pass as a valid, empty event and its payload would stay unread.
  return kind < kEventKindCount ? parsed[kind] : none;
}

}  // namespace vossel::service_link
