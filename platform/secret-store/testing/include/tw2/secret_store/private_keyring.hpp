#pragma once
// A Secret Service that belongs to one test: a private session bus
// (dbus-daemon) with gnome-keyring's secrets component on it, its keyring
// files in a folder of the test's. While it lives, DBUS_SESSION_BUS_ADDRESS
// and the XDG folders of this process point at it; the destructor restores
// them and stops the bus (the keyring daemon leaves with its bus).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tw2::secret_store::testing {

class PrivateKeyring {
 public:
  explicit PrivateKeyring(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "data");
    std::filesystem::create_directories(folder / "run");
    std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
    set("XDG_DATA_HOME", (folder / "data").string());
    set("XDG_RUNTIME_DIR", (folder / "run").string());
    set("HOME", folder.string());
    unset("DISPLAY");
    FILE* bus = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!bus) return;
    char line[512];
    std::string address, pid;
    if (std::fgets(line, sizeof line, bus)) address = trim(line);
    if (std::fgets(line, sizeof line, bus)) pid = trim(line);
    ::pclose(bus);
    if (address.empty() || pid.empty()) return;
    bus_pid_ = std::stoi(pid);
    set("DBUS_SESSION_BUS_ADDRESS", address);
    // --unlock reads the keyring password on stdin and returns once the
    // daemon has taken its name on the bus.
    FILE* keyring = ::popen("gnome-keyring-daemon --unlock --components=secrets >/dev/null", "w");
    if (!keyring) return;
    std::fputs("test-keyring-password", keyring);
    ready_ = ::pclose(keyring) == 0;
  }
  ~PrivateKeyring() {
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // True once the keyring answers on the private bus.
  bool ready() const { return ready_; }

 private:
  static std::string trim(const char* s) {
    std::string out(s);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

  std::map<std::string, std::optional<std::string>> saved_;
  int bus_pid_ = -1;
  bool ready_ = false;
};

}  // namespace tw2::secret_store::testing
