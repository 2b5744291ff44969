#pragma once
// Typed readers of a command's arguments and the reply helpers every command
// body uses. A reader looks its key up in the values the dispatcher read
// (absent stays absent; null of an optional argument is absent) and converts
// it; a failure is the reply itself: the JSON string
// "invalid args `<key>` for command `<name>`: <reason>". Bodies read in
// declaration order and return the first failure, so of several bad arguments
// only the first is reported.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::dispatch {

template <typename T>
using ArgResult = std::expected<T, nlohmann::json>;

// The argument error value for `key` of the body's command.
nlohmann::json arg_error(const CommandArgs& args, std::string_view key, std::string_view reason);

// "null", "boolean `true`", "integer `5`", "floating point `1.0`",
// "string \"x\"", "sequence", "map": how a type error names what it got.
std::string describe_json_value(const nlohmann::json& value);
// "invalid type: <description>, expected <what>".
std::string type_error_text(const nlohmann::json& value, std::string_view expected);
// "invalid value: <description>, expected <what>".
std::string value_error_text(const nlohmann::json& value, std::string_view expected);
// Nothing when `value` is a JSON integer in [0, max]; else the reason: the
// value error for a negative or too large integer, the type error for any
// other value. For readers of unsigned counts nested in other arguments.
std::optional<std::string> unsigned_fault(const nlohmann::json& value, std::uint64_t max, std::string_view expected);

// A unit-variant enumeration: a string naming the variant, or a one-member
// object naming it by the member (whose value must be null). The result is
// the variant's index in `names`; the error is the reason.
std::expected<std::size_t, std::string> unit_variant(const nlohmann::json& value,
                                                     std::initializer_list<std::string_view> names);

ArgResult<std::string> read_string(const CommandArgs& args, std::string_view key);
ArgResult<std::optional<std::string>> read_opt_string(const CommandArgs& args, std::string_view key);
// Canonical (lower-case hyphenated) UUID text.
ArgResult<std::string> read_uuid(const CommandArgs& args, std::string_view key);
ArgResult<std::optional<std::string>> read_opt_uuid(const CommandArgs& args, std::string_view key);
ArgResult<bool> read_bool(const CommandArgs& args, std::string_view key);
ArgResult<std::optional<bool>> read_opt_bool(const CommandArgs& args, std::string_view key);
ArgResult<std::uint64_t> read_u64(const CommandArgs& args, std::string_view key);
ArgResult<std::uint64_t> read_usize(const CommandArgs& args, std::string_view key);
ArgResult<std::optional<std::uint32_t>> read_opt_u32(const CommandArgs& args, std::string_view key);
ArgResult<std::optional<std::uint64_t>> read_opt_usize(const CommandArgs& args, std::string_view key);
ArgResult<std::vector<std::string>> read_string_list(const CommandArgs& args, std::string_view key);
ArgResult<std::optional<std::vector<std::string>>> read_opt_string_list(const CommandArgs& args,
                                                                        std::string_view key);
// As read_string_list, an element of the wrong kind being named against
// "path string".
ArgResult<std::vector<std::string>> read_path_list(const CommandArgs& args, std::string_view key);
// A required array of integers 0 to 255 ("u8").
ArgResult<std::vector<std::uint8_t>> read_byte_list(const CommandArgs& args, std::string_view key);
// Any value but null, passed on unchanged.
std::optional<nlohmann::json> read_opt_json(const CommandArgs& args, std::string_view key);

// --- replies -----------------------------------------------------------------

// The text of a file-system path for a reply, or the writer's message
// "path contains invalid UTF-8 characters" when it is not valid UTF-8.
std::expected<std::string, std::string> path_reply_text(const std::filesystem::path& path);
// The text with every byte sequence that is not valid UTF-8 replaced by
// U+FFFD: for names inside lists, where one bad name must not fail the reply.
std::string lossy_text(std::string_view text);
bool is_valid_utf8(std::string_view text);
// "JSON error: <message>": a reply that could not be written.
nlohmann::json json_error(std::string_view message);
// The reply text of `value` (compact JSON), or, when the writer refuses a
// text that is not UTF-8, the error value's text: the JSON string "JSON error:
// path contains invalid UTF-8 characters".
std::expected<std::string, std::string> reply_json_text(const nlohmann::ordered_json& value);

}  // namespace tw2::dispatch
