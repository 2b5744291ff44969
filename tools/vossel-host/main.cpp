// vossel-host: loopback stand-in of the engine's servers for tests.
//
//   vossel-host --folder DIR
//
// Writes its test CA (DIR/ca.pem) and certificate, listens on 127.0.0.1 on
// free ports, and prints one ready line on standard output:
//   {"ready":true,"port":N,"ca":"DIR/ca.pem","identity":"https://127.0.0.1:N",
//    "grpc_port":G,"grpcs_port":S,"quic_port":Q,"uds_socket":"DIR/storage.sock"}
// `port` serves the identity provider and the control endpoints over HTTPS;
// `grpc_port` the gRPC services in the clear, `grpcs_port` over TLS with the
// test CA; `quic_port` the QUIC storage protocol (UDP, TLS 1.3 with the
// test CA) over the same stores; `uds_socket` the machine server's storage
// socket over them too (empty when DIR's path is too long for a socket). It runs until its standard input closes (the test ends), or until
// SIGTERM or SIGINT.

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/request_record.hpp"
#include "tw2/tools/test_ca.hpp"
#include "environment/environment_service.hpp"
#include "grpc_common/fault_book.hpp"
#include "grpc_common/silent_answer.hpp"
#include "identity/identity_provider.hpp"
#include "admin/admin_service.hpp"
#include "catalog/catalog.hpp"
#include "lock/lock_service.hpp"
#include "login/login_service.hpp"
#include "notification/notification_service.hpp"
#include "repository/repository_service.hpp"
#include "revision/revision_service.hpp"
#include "storage/storage_service.hpp"
#include "storage/store_run.hpp"
#include "vossel/storage/compression.hpp"
#include "vossel/store/immutable_storage.hpp"
#include "quic/quic_storage_host.hpp"
#include "uds/uds_storage_host.hpp"
#include "tw2/tools/listen_in_background.hpp"

namespace {

int g_stop_pipe[2] = {-1, -1};

void on_signal(int) {
  const char c = 's';
  [[maybe_unused]] auto n = ::write(g_stop_pipe[1], &c, 1);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kHelp =
    "usage: vossel-host --folder DIR [--ports HTTPS,GRPC,GRPCS]\n"
    "                   [--environment-endpoint full|none|empty-sign-in]\n"
    "\n"
    "Loopback stand-in of the Vossel servers for tests, on 127.0.0.1 only.\n"
    "DIR keeps the test CA (ca.pem), the server certificate, the stores, the\n"
    "catalog of repositories, branches and pushed revisions (catalog.json)\n"
    "and the identity provider's signing secret and refresh tokens\n"
    "(identity.json); all of it survives restarts on the same folder.\n"
    "gRPC services: environment, storage, repository, revision, lock,\n"
    "notification (events of pushes, branches, locks, obliterations), admin\n"
    "and login (sign-in sessions approved at once, or on their login page).\n"
    "Locks are kept in DIR/locks.json. --ports listens on those ports (0: any\n"
    "free one), so a restart on the same folder keeps its addresses; default:\n"
    "any free ones.\n"
    "--environment-endpoint shapes the environment's answer: \"full\" (default)\n"
    "names this host in all seven endpoint URLs, \"none\" sends no endpoint\n"
    "record, \"empty-sign-in\" leaves the sign-in URL empty.\n"
    "DIR/storage.sock serves the storage commands as a machine server's\n"
    "storage socket does (the \"vossel-unix\" remotes' VOSSEL_UDS_SOCKET); for\n"
    "a DIR too deep for a socket's path, a folder of its own in the temporary\n"
    "folder.\n"
    "\n"
    "Prints one JSON ready line with the HTTPS port (identity provider and\n"
    "control endpoints), the gRPC ports (plain and TLS) and the CA file.\n"
    "Control (HTTPS, JSON bodies):\n"
    "  POST /_control/grpc/fault   {\"method\", \"code\", \"message\", \"details_hex\",\n"
    "                               \"count\" (-1 always), \"delay_ms\", \"drop_after\",\n"
    "                               \"item_delay_ms\", \"answer_hex\", \"bad_text\",\n"
    "                               \"end_ok\", \"no_headers\"}; a call cut\n"
    "                               during its delay is not carried out\n"
    "  POST /_control/grpc/reset   forget every gRPC fault\n"
    "  POST /_control/grpc/require_token {\"token\": \"\"} refuse calls without\n"
    "                               \"Bearer <token>\" or one login issued\n"
    "                               (not environment, login);\n"
    "                               {\"issued\": true}: any token login issued\n"
    "  POST /_control/grpc/environment {\"lock_url\": \"\", \"issuer\": \"\", ...}\n"
    "                              replace fields of the environment's answer\n"
    "                              (an endpoint field brings the record back);\n"
    "                              \"oidc_preferred\": true favours the identity provider\n"
    "  GET  /_control/record       what was received (metadata of gRPC calls)\n"
    "  POST /_control/record/clear\n"
    "  POST /_control/login/on_page {\"on\": true} sign-in sessions wait until\n"
    "                              their page <https>/login/<code> is answered\n"
    "                              (form: user, decision approve|deny)\n"
    "  PUT  /_bench/blob, GET /_bench/blob?size=N  plain HTTPS transfers (benchmarks)\n"
    "  POST /_control/identity/... identity provider knobs\n"
    "  POST /_control/quic/fault   {\"cmd\", \"count\", \"status\", \"reset\", \"drop\",\n"
    "                               \"abandon\", \"silent\", \"unknown_id\", \"oversize\",\n"
    "                               \"answer_hex\", \"delay_ms\", \"refuse_token\"}\n"
    "  POST /_control/quic/loss    {\"share\": 0.05} drop that share of sent datagrams\n"
    "  POST /_control/quic/silent  {\"on\": true}\n"
    "  POST /_control/quic/reset   forget every QUIC knob\n"
    "  (the storage socket honours \"refuse_token\", \"status\" and \"answer_hex\")\n"
    "Stops when standard input closes, or on SIGTERM / SIGINT.\n";

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path folder;
  // Ports asked for (0: any free one), so a restart keeps the addresses
  // its clients hold.
  int wanted_https_port = 0, wanted_grpc_port = 0, wanted_grpcs_port = 0;
  vossel_host::EndpointMode endpoint_mode = vossel_host::EndpointMode::full;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--folder" && i + 1 < argc) folder = argv[++i];
    if (arg == "--environment-endpoint" && i + 1 < argc) {
      const std::string text = argv[++i];
      const auto mode = vossel_host::parse_endpoint_mode(text);
      if (!mode) {
        std::fprintf(stderr, "vossel-host: not an endpoint shape (full, none, empty-sign-in): %s\n", text.c_str());
        return 2;
      }
      endpoint_mode = *mode;
    }
    if (arg == "--ports" && i + 1 < argc) {
      const std::string text = argv[++i];
      int* wanted[] = {&wanted_https_port, &wanted_grpc_port, &wanted_grpcs_port};
      std::size_t at = 0;
      for (int* slot : wanted) {
        const std::size_t comma = text.find(',', at);
        const std::string piece = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char* end = nullptr;
        const long port = std::strtol(piece.c_str(), &end, 10);
        if (piece.empty() || *end != '\0' || port < 0 || port > 65535) {
          std::fprintf(stderr, "vossel-host: not a list of three ports: %s\n", text.c_str());
          return 2;
        }
        *slot = static_cast<int>(port);
        if (comma == std::string::npos && slot != wanted[2]) {
          std::fprintf(stderr, "vossel-host: not a list of three ports: %s\n", text.c_str());
          return 2;
        }
        at = comma + 1;
      }
    }
  }
  if (folder.empty()) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) {
    std::fprintf(stderr, "vossel-host: cannot make %s: %s\n", folder.c_str(), made.message().c_str());
    return 1;
  }
  // DIR holds the identity provider's signing secret and refresh tokens, the
  // server key and the storage socket: under an open umask anyone could read
  // them, swap them or connect.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, made);
  if (made) {
    std::fprintf(stderr, "vossel-host: cannot restrict %s: %s\n", folder.c_str(), made.message().c_str());
    return 1;
  }
  if (::pipe(g_stop_pipe) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  const auto certs = tw2::tools::write_test_certificates(folder, "vossel-host test CA");
  httplib::SSLServer server(certs.cert_file.c_str(), certs.key_file.c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "vossel-host: TLS set-up failed\n");
    return 1;
  }
  const int port = wanted_https_port > 0 ? (server.bind_to_port("127.0.0.1", wanted_https_port) ? wanted_https_port : -1)
                                         : server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "vossel-host: cannot listen\n");
    return 1;
  }
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  vossel_host::RequestRecord record;
  std::unique_ptr<vossel_host::IdentityProvider> identity;
  try {
    identity = std::make_unique<vossel_host::IdentityProvider>(record, base, folder / "identity.json");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vossel-host: %s\n", e.what());
    return 1;
  }
  identity->mount(server);
  vossel_host::FaultBook faults(record);
  faults.mount(server);
  server.Get("/_control/record", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(record.to_json().dump(), "application/json");
  });
  server.Post("/_control/record/clear", [&](const httplib::Request&, httplib::Response& res) {
    record.clear();
    res.status = 204;
  });
  // Plain HTTPS transfers for the storage benchmark's comparison: an upload
  // that is read and dropped, and a download of "size" bytes.
  server.Put("/_bench/blob", [](const httplib::Request&, httplib::Response& res,
                                const httplib::ContentReader& content) {
    std::uint64_t received = 0;
    content([&](const char*, std::size_t n) {
      received += n;
      return true;
    });
    res.set_content(std::to_string(received), "text/plain");
  });
  server.Get("/_bench/blob", [](const httplib::Request& req, httplib::Response& res) {
    std::uint64_t size = 0;
    try {
      size = std::stoull(req.get_param_value("size"));
    } catch (const std::exception&) {
      res.status = 400;
      return;
    }
    auto block = std::make_shared<std::string>(std::size_t{1} << 20, '\x5b');
    res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                             [block](std::size_t, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(block->data(), std::min(length, block->size()));
                             });
  });

  // The gRPC services, in the clear and over TLS with the test CA.
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({read_file(certs.key_file), read_file(certs.cert_file)});
  int grpc_port = 0;
  int grpcs_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(wanted_grpc_port), grpc::InsecureServerCredentials(),
                           &grpc_port);
  builder.AddListeningPort("127.0.0.1:" + std::to_string(wanted_grpcs_port), grpc::SslServerCredentials(tls),
                           &grpcs_port);
  builder.SetMaxReceiveMessageSize(-1);
  // The environment names the TLS port; known only after start, so the
  // service reads it through these strings once set.
  auto grpc_url = std::make_shared<std::string>();
  auto auth_url = std::make_shared<std::string>();
  vossel_host::EnvironmentService environment(faults, grpc_url, auth_url, base, endpoint_mode);
  environment.mount(server);
  builder.RegisterService(&environment);
  std::unique_ptr<vossel_host::StorageService> storage;
  try {
    storage = std::make_unique<vossel_host::StorageService>(faults, folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vossel-host: %s\n", e.what());
    return 1;
  }
  builder.RegisterService(storage.get());
  std::unique_ptr<vossel_host::Catalog> catalog;
  try {
    catalog = std::make_unique<vossel_host::Catalog>(folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vossel-host: %s\n", e.what());
    return 1;
  }
  vossel_host::RepositoryService repositories(faults, *catalog);
  builder.RegisterService(&repositories);
  vossel_host::NotificationService notifications(faults);
  builder.RegisterService(&notifications);
  auto publish = [&notifications](vossel::notification::Event event) { notifications.publish(std::move(event)); };
  // A listed revision carries its state header when the storage holds it.
  const vossel_host::StoreAccess state_stores = storage->stores();
  vossel_host::StateReader read_state = [state_stores](const std::string& repository,
                                                       const std::string& signature) -> std::string {
    if (repository.size() != 16 || signature.size() != 32) return {};
    vossel::storage::Id16 partition{};
    std::copy_n(repository.begin(), partition.size(), partition.begin());
    vossel::storage::Address address;
    std::copy_n(signature.begin(), address.hash.size(), address.hash.begin());
    auto found = vossel_host::run(*state_stores.pool, state_stores.immutable->get_fragment(partition, address));
    if (!found) return {};
    std::string bytes(found->payload.begin(), found->payload.end());
    if (vossel::storage::is_compressed(found->header)) {
      auto plain = vossel::storage::decompress_fragment(found->header, std::as_bytes(std::span(found->payload)));
      if (!plain) return {};
      bytes.assign(reinterpret_cast<const char*>(plain->payload.data()), plain->payload.size());
    }
    return bytes.size() == 320 ? bytes : std::string();
  };
  vossel_host::RevisionService revisions(
      faults, *catalog,
      [&notifications](const std::string& repository, const std::string& branch, const std::string& revision,
                       std::uint64_t number, const std::string& user) {
        vossel::notification::Event event;
        event.set_repository(repository);
        auto* pushed = event.mutable_branch_pushed();
        pushed->set_revision(revision);
        pushed->set_revision_number(number);
        pushed->set_branch(branch);
        pushed->set_user_id(user);
        notifications.publish(std::move(event));
      },
      std::move(read_state));
  builder.RegisterService(&revisions);
  std::unique_ptr<vossel_host::LockService> locks;
  try {
    locks = std::make_unique<vossel_host::LockService>(faults, publish, folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vossel-host: %s\n", e.what());
    return 1;
  }
  builder.RegisterService(locks.get());
  vossel_host::AdminService admin(faults, *storage, publish);
  builder.RegisterService(&admin);
  vossel_host::LoginService login(faults, base);
  login.mount(server);
  builder.RegisterService(&login);
  vossel_host::SilentAnswer unknown_methods;
  builder.RegisterCallbackGenericService(&unknown_methods);
  auto grpc_server = builder.BuildAndStart();
  if (!grpc_server || grpc_port <= 0 || grpcs_port <= 0) {
    std::fprintf(stderr, "vossel-host: cannot start the gRPC services\n");
    return 1;
  }
  *grpc_url = "grpcs://127.0.0.1:" + std::to_string(grpcs_port);
  *auth_url = "https://127.0.0.1:" + std::to_string(grpcs_port);
  // The QUIC storage protocol over the same stores, with the test CA, on the
  // UDP port of the same number as the gRPC TLS port.
  std::unique_ptr<vossel_host::QuicStorageHost> quic;
  try {
    quic = std::make_unique<vossel_host::QuicStorageHost>(record, storage->stores(), certs.cert_file, certs.key_file,
                                                          static_cast<std::uint16_t>(grpcs_port));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vossel-host: QUIC: %s\n", e.what());
    return 1;
  }
  quic->mount(server);
  // The machine server's storage socket. A socket's path holds at most 107
  // bytes: below a deep folder (a test's temporary folder on a RAM file
  // system) it goes into a short folder of its own in the temporary folder
  // (which a test run removes as a whole, also after a killed host), named
  // after the host's folder so a restarted host takes the same one, and
  // removed when the host stops.
  std::unique_ptr<vossel_host::UdsStorageHost> uds;
  std::filesystem::path uds_path = std::filesystem::absolute(folder) / "storage.sock";
  std::filesystem::path uds_short_dir;
  if (uds_path.string().size() >= 100) {
    char name[64];
    std::snprintf(name, sizeof(name), "vossel-host-%016zx", std::hash<std::string>{}(uds_path.string()));
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec || temp.string().size() > 60) temp = "/tmp";
    uds_short_dir = temp / name;
    std::filesystem::create_directories(uds_short_dir, ec);
    std::filesystem::permissions(uds_short_dir, std::filesystem::perms::owner_all, ec);
    uds_path = uds_short_dir / "storage.sock";
  }
  {
    try {
      uds = std::make_unique<vossel_host::UdsStorageHost>(record, *quic, uds_path);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vossel-host: storage socket: %s\n", e.what());
      return 1;
    }
  }

  std::thread listener = tw2::tools::listen_in_background(server);
  // The paths are under the folder a test chose: a quote, a backslash or a
  // line break in it must not end the ready line's strings or the line.
  const nlohmann::json ready{{"ready", true},          {"port", port},
                             {"ca", certs.ca_file.string()}, {"identity", base},
                             {"grpc_port", grpc_port}, {"grpcs_port", grpcs_port},
                             {"quic_port", quic->port()}, {"uds_socket", uds ? uds_path.string() : std::string()}};
  std::printf("%s\n", ready.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  std::fflush(stdout);

  pollfd fds[2] = {{0, POLLIN, 0}, {g_stop_pipe[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      char c;
      if (::read(0, &c, 1) <= 0) break;
    }
  }
  // Storage and notification streams stay open for as long as their
  // sessions; end them now.
  notifications.close();
  grpc_server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  grpc_server->Wait();
  uds.reset();
  if (!uds_short_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(uds_short_dir, ec);
  }
  quic.reset();
  storage->flush();
  server.stop();
  listener.join();
  return 0;
}
