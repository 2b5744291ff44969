#pragma once
// Runs a test's code under an LC_NUMERIC locale whose decimal point is a
// comma, as GTK's start-up sets one from a German environment. An installed
// locale is used when there is one; otherwise one is compiled with
// localedef (the Debian package "locales") into a temporary folder.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "vossel/testing/temp_dir.hpp"

namespace vossel::testing {

class DecimalCommaLocale {
 public:
  // Fails the test (and leaves the locale as it was) when none can be had.
  DecimalCommaLocale() {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    previous_ = old ? old : "C";
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "nl_NL.UTF-8"})
      if (try_locale(name)) return;
    folder_.emplace();
    const std::string out = (folder_->path() / "de_DE.UTF-8").string();
    const std::string command = "localedef -i de_DE -f UTF-8 '" + out + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
      const char* locpath = std::getenv("LOCPATH");
      if (locpath) previous_locpath_ = locpath;
      setenv("LOCPATH", folder_->path().c_str(), 1);
      if (try_locale("de_DE.UTF-8")) return;
    }
    ADD_FAILURE() << "no locale with a decimal comma: install the Debian package locales (scripts/bootstrap)";
  }
  ~DecimalCommaLocale() {
    std::setlocale(LC_NUMERIC, previous_.c_str());
    if (folder_) {
      if (previous_locpath_) setenv("LOCPATH", previous_locpath_->c_str(), 1);
      else unsetenv("LOCPATH");
    }
  }
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  bool active() const { return active_; }

 private:
  bool try_locale(const char* name) {
    if (!std::setlocale(LC_NUMERIC, name)) return false;
    if (std::localeconv()->decimal_point[0] != '.') return active_ = true;
    std::setlocale(LC_NUMERIC, previous_.c_str());
    return false;
  }
  std::string previous_;
  std::optional<std::string> previous_locpath_;
  std::optional<TempDir> folder_;
  bool active_ = false;
};

}  // namespace vossel::testing
