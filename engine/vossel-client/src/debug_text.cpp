#include "debug_text.hpp"

#include "vossel/error_set/debug_form.hpp"

namespace vossel::client::detail {
namespace {
constexpr std::size_t kListedElements = 16;
}  // namespace

std::string quoted_lossy(std::string_view text) {
  return error_set::quote_debug_bytes(text);
}

RecordText& RecordText::field(std::string_view name, std::string value) {
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_ += name;
  out_ += ": ";
  out_ += value;
  return *this;
}

RecordText& RecordText::text(std::string_view name, std::string_view value) { return field(name, quoted_lossy(value)); }

RecordText& RecordText::optional_text(std::string_view name, const std::optional<std::string>& value) {
  return field(name, value ? "Some(" + quoted_lossy(*value) + ")" : std::string("None"));
}

RecordText& RecordText::number(std::string_view name, std::uint64_t value) {
  return field(name, std::to_string(value));
}

RecordText& RecordText::atom(std::string_view name, std::string_view value) { return field(name, std::string(value)); }

RecordText& RecordText::texts(std::string_view name, const std::vector<std::string>& values) {
  if (values.size() > kListedElements) return field(name, "[" + std::to_string(values.size()) + " items...]");
  std::string list = "[";
  for (std::size_t i = 0; i < values.size(); ++i) list += (i ? ", " : "") + quoted_lossy(values[i]);
  return field(name, list + "]");
}

RecordText& RecordText::numbers(std::string_view name, const std::vector<std::uint32_t>& values,
                                const std::function<std::string(std::uint32_t)>& show) {
  if (values.size() > kListedElements) return field(name, "[" + std::to_string(values.size()) + " items...]");
  std::string list = "[";
  for (std::size_t i = 0; i < values.size(); ++i) list += (i ? ", " : "") + show(values[i]);
  return field(name, list + "]");
}

RecordText& RecordText::secret(std::string_view name, std::string_view value) {
  return field(name, value.empty() ? std::string("\"\"") : std::string("[REDACTED]"));
}

std::string RecordText::done() const { return any_ ? out_ + " }" : out_; }

}  // namespace vossel::client::detail
