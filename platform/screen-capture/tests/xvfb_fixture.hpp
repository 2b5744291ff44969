#pragma once
// A private X server for one test: Xvfb on a free display number, DISPLAY
// pointed at it while the fixture lives, and a helper that paints a
// rectangle of the root window.

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace tw2::screen_capture::testing_support {

class Xvfb {
 public:
  Xvfb(int width, int height) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(), "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    if (painter_) XCloseDisplay(painter_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (old_) ::setenv("DISPLAY", old_->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }
  bool started() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

  // A borderless window of one colour at (x, y), shown until the fixture
  // ends; returns once the server has drawn it.
  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    if (!painter_) painter_ = XOpenDisplay(display_.c_str());
    if (!painter_) return;
    XSetWindowAttributes attrs{};
    attrs.background_pixel = rgb;
    attrs.override_redirect = True;
    attrs.event_mask = ExposureMask;
    Window win = XCreateWindow(painter_, DefaultRootWindow(painter_), x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(painter_, win);
    XEvent e;
    do XNextEvent(painter_, &e);
    while (e.type != Expose);
    XSync(painter_, False);
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> old_;
  ::Display* painter_ = nullptr;
};

}  // namespace tw2::screen_capture::testing_support
