#pragma once
// The argument records' printed form (private): `Name { field: value, ... }`,
// texts quoted with invalid UTF-8 replaced, numbers in decimal, a list of at
// most 16 elements element by element and a longer one as "[{n} items...]".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossel::client::detail {

class RecordText {
 public:
  explicit RecordText(std::string_view name) : out_(name) {}
  RecordText& text(std::string_view name, std::string_view value);
  RecordText& optional_text(std::string_view name, const std::optional<std::string>& value);
  RecordText& number(std::string_view name, std::uint64_t value);
  RecordText& texts(std::string_view name, const std::vector<std::string>& values);
  // Each element printed by `show`.
  RecordText& numbers(std::string_view name, const std::vector<std::uint32_t>& values,
                      const std::function<std::string(std::uint32_t)>& show);
  // A credential field: "[REDACTED]" when set, "\"\"" when empty.
  RecordText& secret(std::string_view name, std::string_view value);
  RecordText& atom(std::string_view name, std::string_view value);
  std::string done() const;

 private:
  RecordText& field(std::string_view name, std::string value);
  std::string out_;
  bool any_ = false;
};

std::string quoted_lossy(std::string_view text);

}  // namespace vossel::client::detail
