// The host pointer's position on the X display named by $DISPLAY (where the injector works).
#include <unistd.h>

#include <mutex>
#include <set>
#include <vector>

#include "engine/session/live_loops.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace tarnwick::engine::live {

namespace {

// A broken connection goes to the process-wide I/O error handler, whose default ends the process.
// Ours returns for the pointer's connections (their exit handler marks them lost) and passes every
// other connection to the handler it replaced.
std::mutex g_mutex;
std::set<Display*> g_ours;  // under g_mutex
std::set<Display*> g_lost;  // under g_mutex
XIOErrorHandler g_previous_io = nullptr;

int on_io_error(Display* d) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (g_ours.contains(d)) {
      g_lost.insert(d);
      return 0;
    }
    previous = g_previous_io;
  }
  return previous ? previous(d) : 0;
}

void on_io_exit(Display* d, void*) {
  std::lock_guard lock(g_mutex);
  g_lost.insert(d);
}

Display* open_display() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    std::lock_guard lock(g_mutex);
    g_previous_io = XSetIOErrorHandler(on_io_error);
  });
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return nullptr;
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  std::lock_guard lock(g_mutex);
  g_ours.insert(d);
  return d;
}

bool lost(Display* d) {
  std::lock_guard lock(g_mutex);
  return g_lost.contains(d);
}

// Connections whose server went away. XCloseDisplay on one can block for ever on the display's
// lock, which the I/O error may leave held (seen when the server was killed during a query), and
// with it the engine's thread and the program's shutdown; their socket is closed and the rest of
// the connection kept here, a few hundred bytes each time a server goes away.
// Never destroyed, so they stay reachable to the end, after the static destructors.
auto* const g_abandoned = new std::vector<Display*>;  // under g_mutex

void close_display(Display* d) {
  {
    std::lock_guard lock(g_mutex);
    if (g_lost.contains(d)) {
      ::close(ConnectionNumber(d));
      g_abandoned->push_back(d);
      g_ours.erase(d);
      g_lost.erase(d);
      return;
    }
  }
  // Outside the lock: a connection lost during the close comes back to our handler.
  XCloseDisplay(d);
  std::lock_guard lock(g_mutex);
  g_ours.erase(d);
  g_lost.erase(d);
}

}  // namespace

HostPointer::HostPointer() = default;

HostPointer::~HostPointer() {
  if (display_ != nullptr) close_display(static_cast<Display*>(display_));
}

std::optional<std::pair<double, double>> HostPointer::position() {
  auto* dpy = static_cast<Display*>(display_);
  if (dpy != nullptr && lost(dpy)) {
    close_display(dpy);
    dpy = nullptr;
    display_ = nullptr;
  }
  // (Re)connects on use, so a display that comes back later is found again.
  if (dpy == nullptr) {
    dpy = open_display();
    display_ = dpy;
    if (dpy == nullptr) return std::nullopt;
  }
  Window root = 0;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &root_x, &root_y, &win_x, &win_y,
                     &mask) ||
      lost(dpy)) {
    return std::nullopt;
  }
  return std::pair<double, double>{root_x, root_y};
}

}  // namespace tarnwick::engine::live
