#include "tw2/commands/feedback/feedback_commands.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <cstring>
#include <map>
#include <sstream>

#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/logging/log_router.hpp"
#include "tw2/logging/scrub.hpp"

namespace tw2::commands {
namespace {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kBuiltInServer = "https://www.tarnwick.app";
constexpr std::string_view kAppVersion = "1.0.0";
constexpr std::uint64_t kLogBudget = 2'097'152;
constexpr std::string_view kFeedbackTarget = "tw2_desktop::commands::feedback";

std::unexpected<json> err(std::string text) { return std::unexpected(json(std::move(text))); }

// Unicode white space: an address of only no-break spaces is blank.
std::string trim(std::string_view s) { return std::string(git::trim(s)); }

struct PostResult {
  long status = 0;
  std::string body;
};

struct BodySink {
  CURL* easy = nullptr;
  std::string* body = nullptr;
};

// Only a rejection's body is kept, for the warning. An accepted answer is
// judged by its status: reading on would hold the call, and the memory, for
// as long as the server keeps sending. Refusing the bytes ends the transfer,
// and the status already arrived.
size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) return 0;
  sink->body->append(data, size * count);
  return size * count;
}

// The host part of `url`, or the whole text when it does not parse.
std::string host_of(const std::string& url) {
  std::string out = url;
  if (CURLU* u = curl_url()) {
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr)
      out = host;
    curl_free(host);
    curl_url_cleanup(u);
  }
  return out;
}

// A refused TLS connection in words a person can act on. libcurl's own texts
// for it ("SSL peer certificate or SSH remote key was not OK") name neither
// the server nor what is wrong with its certificate.
std::optional<std::string> tls_failure_text(CURL* easy, CURLcode rc, const std::string& url) {
  if (rc != CURLE_PEER_FAILED_VERIFICATION && rc != CURLE_SSL_CONNECT_ERROR) return std::nullopt;
  const std::string host = host_of(url);
  if (rc == CURLE_SSL_CONNECT_ERROR) return "no secure connection could be made to " + host;
  long verify = X509_V_OK;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
  const std::string of = "the certificate of " + host;
  switch (verify) {
    // The chain was good and libcurl's own check of the names the certificate
    // is for refused it; libcurl then leaves "unspecified" as the result.
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return of + " is for another name";
    case X509_V_ERR_CERT_HAS_EXPIRED: return of + " has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return of + " is not valid yet";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return of + " is not trusted: no authority this computer trusts has signed it";
    default: return of + " could not be verified";
  }
}

struct CurlDeleter { void operator()(CURL* c) const { curl_easy_cleanup(c); } };
struct ListDeleter { void operator()(curl_slist* l) const { curl_slist_free_all(l); } };

// The web client: 10 s to connect, 120 s in all. `prepare` sets the request's
// body; what it returns lives until the request ends.
std::expected<PostResult, std::string> post(const std::string& url,
                                            const std::function<std::shared_ptr<void>(CURL*)>& prepare) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return std::unexpected(std::string("the web client could not be set up"));
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("the web client could not be set up"));
  PostResult result;
  BodySink sink{easy.get(), &result.body};
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  // The base address comes from the environment: any other scheme would
  // read a file or speak another protocol and pass for an answer.
  curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  // libcurl's own text names the address it failed on, the proxy's when one
  // is in use; the bare code's text names nothing.
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error_text);
  auto keep = prepare(easy.get());
  CURLcode rc = curl_easy_perform(easy.get());
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &result.status);
  if (rc == CURLE_OK) return result;
  // Only a failure before the final status arrived is a failure to send: the
  // server has answered, and a body that broke off counts as empty.
  if (result.status < 200) {
    if (auto tls = tls_failure_text(easy.get(), rc, url)) return std::unexpected(std::move(*tls));
    return std::unexpected(std::string(error_text[0] != '\0' ? error_text : curl_easy_strerror(rc)));
  }
  result.body.clear();
  return result;
}

// Archives one folder (sub-folders first) into `a`.
std::expected<void, std::string> zip_folder(archive* a, const fs::path& folder, const fs::path& base) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected("read " + folder.string() + ": " + ec.message());
  struct Candidate { std::string name; std::uint64_t rank; fs::path path; };
  std::vector<Candidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("read " + folder.string() + ": " + ec.message());
    auto status = it->symlink_status(ec);
    if (ec) return std::unexpected("read " + it->path().string() + ": " + ec.message());
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (auto sub = zip_folder(a, it->path(), base); !sub) return sub;
      continue;
    }
    auto rank = feedback_log_rank(it->path().filename().string());
    if (!rank) continue;
    auto rel = it->path().lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") return std::unexpected(std::string("prefix not found"));
    std::string name = rel.generic_string();
    std::replace(name.begin(), name.end(), '\\', '/');
    candidates.push_back({name, *rank, it->path()});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    return std::tie(x.rank, x.name, x.path) < std::tie(y.rank, y.name, y.path);
  });
  std::uint64_t budget = kLogBudget;
  for (const auto& c : candidates) {
    auto size = fs::file_size(c.path, ec);
    if (ec || size == 0) continue;
    if (size > budget) break;
    budget -= size;
    std::ifstream in(c.path, std::ios::binary);
    if (!in) return std::unexpected("open " + c.path.string() + ": " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    // What leaves the machine holds no credential.
    std::string scrubbed = logging::scrub_text(text.str());
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), c.name.c_str());
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(scrubbed.size()));
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK ||
        archive_write_data(a, scrubbed.data(), scrubbed.size()) < 0)
      return std::unexpected(std::string(archive_error_string(a) ? archive_error_string(a) : "archive write failed"));
  }
  return {};
}

// A step of the report names itself and leaves the rest of the operation's
// display as it was.
void describe_step(OperationRunner& operations, const RunningOperation& op, const std::string& step) {
  OperationUpdate update;
  update.description = std::optional<std::string>(step);
  operations.update(op.id, update);
}

CommandResult send_feedback(CommandContext& ctx, const CommandArgs& a) {
  auto subject = dispatch::read_string(a, "subject");
  if (!subject) return std::unexpected(subject.error());
  auto message = dispatch::read_string(a, "message");
  if (!message) return std::unexpected(message.error());
  auto email = dispatch::read_string(a, "email");
  if (!email) return std::unexpected(email.error());
  auto logs = dispatch::read_bool(a, "attachLogs");
  if (!logs) return std::unexpected(logs.error());
  auto screenshot = dispatch::read_bool(a, "attachScreenshot");
  if (!screenshot) return std::unexpected(screenshot.error());
  if (trim(*email).empty()) return err("an email address is required");
  if (!ctx.operations) return err(std::string(kNoOperationsText));
  OperationRecord record;
  record.kind = "feedback";
  record.icon = "mail";
  record.title = "Sending message";
  auto op = ctx.operations->begin_unscoped(record);
  FailOnUnwind unwind(*ctx.operations, op->id);
  std::optional<std::string> png, zip;
  if (*screenshot) {
    describe_step(*ctx.operations, *op, "Taking a screenshot");
    auto shot = ctx.capture_main_window ? ctx.capture_main_window()
                                        : std::expected<std::string, std::string>(std::unexpected("main window not found"));
    if (shot) png = std::move(*shot);
    else logging::log(logging::Level::Warn, kFeedbackTarget, "failed to capture screenshot for feedback, sending without",
                      {{"error", shot.error()}});
  }
  if (*logs) {
    describe_step(*ctx.operations, *op, "Collecting logs");
    auto archive = zip_feedback_logs(logging::log_folder(ctx.data_dir));
    if (archive) zip = std::move(*archive);
    else logging::log(logging::Level::Warn, kFeedbackTarget, "failed to zip logs for feedback, sending without",
                      {{"error", archive.error()}});
  }
  describe_step(*ctx.operations, *op, "Uploading");
  auto result = post(webhook_base_address() + "/webhooks/feedback", [&](CURL* easy) {
    curl_mime* mime = curl_mime_init(easy);
    auto text_part = [&](const char* name, const std::string& value) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, name);
      curl_mime_data(part, value.data(), value.size());
    };
    text_part("email", *email);
    text_part("subject", *subject);
    text_part("message", *message);
    text_part("app_version", std::string(kAppVersion));
    text_part("os", "macos");
    auto file_part = [&](const char* name, const std::string& bytes, const char* file, const char* type) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, name);
      curl_mime_data(part, bytes.data(), bytes.size());
      curl_mime_filename(part, file);
      curl_mime_type(part, type);
    };
    if (zip) file_part("logs", *zip, "logs.zip", "application/zip");
    if (png) file_part("screenshot", *png, "screenshot.png", "image/png");
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
    return std::shared_ptr<void>(mime, [](void* m) { curl_mime_free(static_cast<curl_mime*>(m)); });
  });
  unwind.defuse();
  std::string failure;
  if (!result) {
    failure = "failed to send feedback: " + result.error();
  } else if (result->status < 200 || result->status > 299) {
    logging::log(logging::Level::Warn, kFeedbackTarget, "feedback webhook rejected",
                 {{"status", static_cast<std::int64_t>(result->status)}, {"body", dispatch::lossy_text(result->body)}});
    failure = "feedback webhook returned " + status_text(result->status);
  }
  if (!failure.empty()) {
    ctx.operations->fail(*op, failure);
    return err(failure);
  }
  ctx.operations->finish(*op);
  telemetry::capture_telemetry_event(ctx.telemetry, "feedback_sent", telemetry::Properties::object());
  return nullptr;
}

CommandResult send_onboarding(CommandContext& ctx, const CommandArgs& a) {
  auto heard = dispatch::read_string(a, "heardFrom");
  if (!heard) return std::unexpected(heard.error());
  auto other = dispatch::read_opt_string(a, "heardFromOther");
  if (!other) return std::unexpected(other.error());
  auto usage = dispatch::read_string(a, "usage");
  if (!usage) return std::unexpected(usage.error());
  auto updates = dispatch::read_bool(a, "getUpdates");
  if (!updates) return std::unexpected(updates.error());
  auto email = dispatch::read_opt_string(a, "email");
  if (!email) return std::unexpected(email.error());
  nlohmann::ordered_json body;
  body["email"] = trim(email->value_or(""));
  body["heard_from"] = *heard;
  body["heard_from_other"] = other->value_or("");
  body["usage"] = *usage;
  body["get_updates"] = *updates;
  body["app_version"] = kAppVersion;
  body["os"] = "macos";
  std::string text = body.dump();
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "content-type: application/json"));
  auto result = post(webhook_base_address() + "/webhooks/onboarding", [&](CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
    return std::shared_ptr<void>();
  });
  if (!result) return err("failed to send onboarding answers: " + result.error());
  if (result->status < 200 || result->status > 299) {
    logging::log(logging::Level::Warn, kFeedbackTarget, "onboarding webhook rejected",
                 {{"status", static_cast<std::int64_t>(result->status)}, {"body", dispatch::lossy_text(result->body)}});
    return err("onboarding webhook returned " + status_text(result->status));
  }
  telemetry::Properties props = telemetry::Properties::object();
  props["heard_from"] = *heard;
  telemetry::capture_telemetry_event(ctx.telemetry, "onboarding_completed", props);
  return nullptr;
}

}  // namespace

std::string webhook_base_address() {
  const char* env = std::getenv("TW2_DEFAULT_SERVER");
  std::string base = env && dispatch::is_valid_utf8(env) ? env : std::string(kBuiltInServer);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::optional<std::uint64_t> feedback_log_rank(std::string_view file_name) {
  std::string name(file_name);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.size() < 4) return std::nullopt;
  if (name.ends_with(".txt")) return UINT64_MAX;
  if (!name.ends_with(".log")) return std::nullopt;
  std::size_t stem_end = name.size() - 4;
  std::uint64_t rank = 0;
  auto all_digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto dot = name.rfind('.', stem_end == 0 ? 0 : stem_end - 1);
  if (dot != std::string::npos && dot < stem_end && all_digits(std::string_view(name).substr(dot + 1, stem_end - dot - 1))) {
    // Only the value can overflow: leading zeros make a long number, not a big one.
    auto digits = name.substr(dot + 1, stem_end - dot - 1);
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(digits.c_str(), &end, 10);
    if (errno == ERANGE) return std::nullopt;
    rank = v;
    stem_end = dot;
  }
  auto dash = name.rfind('-', stem_end == 0 ? 0 : stem_end - 1);
  if (dash != std::string::npos && dash < stem_end && all_digits(std::string_view(name).substr(dash + 1, stem_end - dash - 1)))
    return std::nullopt;
  return rank;
}

std::expected<std::string, std::string> zip_feedback_logs(const fs::path& logs) {
  // The archive grows as it is written: its size follows what the budgets
  // let in, not the size of everything lying in the folder. Declared before
  // the archive: freeing an archive left open (a failed folder) still writes
  // its end into the sink.
  std::string bytes;
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  if (!a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK)
    return std::unexpected(std::string("the log archive could not be started"));
  auto append = [](archive*, void* sink, const void* data, size_t size) -> la_ssize_t {
    static_cast<std::string*>(sink)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open(a.get(), &bytes, nullptr, append, nullptr) != ARCHIVE_OK)
    return std::unexpected(std::string("the log archive could not be started"));
  if (auto done = zip_folder(a.get(), logs, logs); !done) return std::unexpected(done.error());
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return std::unexpected(std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : "archive close failed"));
  return bytes;
}

// The registered reason phrases (RFC 9110 and the codes in common use).
std::string status_text(long status) {
  static const std::map<long, std::string_view> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"}};
  auto it = phrases.find(status);
  return std::to_string(status) + " " + (it == phrases.end() ? std::string("<unknown status code>") : std::string(it->second));
}

void install_feedback_commands(dispatch::Dispatcher& d, CommandContext& ctx) {
  d.set_body("send_feedback", [&ctx](const CommandArgs& a) { return send_feedback(ctx, a); });
  d.set_body("send_onboarding", [&ctx](const CommandArgs& a) { return send_onboarding(ctx, a); });
}

}  // namespace tw2::commands
