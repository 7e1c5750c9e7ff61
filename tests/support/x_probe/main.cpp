// tarnwick-x-probe: an X client for tests that drive a display from outside. It covers the screen
// with a known picture (four coloured quadrants), holds the keyboard focus, and reports on
// standard output, one JSON line each: {"ev":"ready","width":W,"height":H} once shown, then every
// button press and release and every key press. Lines on standard input ask for more:
//   pointer        -> {"ev":"pointer","x":X,"y":Y} (XQueryPointer on the root window)
//   fill R G B     repaint the whole window in one colour
//   quadrants      repaint the four quadrants
//   scene N        paint a busy desktop-like picture (bands, windows, lines of text), the same for
//                  the same N
// It ends on the end of standard input.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

struct Rgb {
  int r, g, b;
};

// Top left, top right, bottom left, bottom right.
constexpr std::array<Rgb, 4> kQuadrants{{{220, 40, 40}, {40, 200, 60}, {40, 80, 220}, {230, 200, 40}}};

// Holds the X connection and what the window currently shows. A non-negative scene takes
// precedence, then solid selects the one-colour fill, and otherwise the quadrants are drawn.
// Keeping this as state lets an Expose event redraw the current picture without knowing which
// command asked for it.
struct Probe {
  Display* dpy = nullptr;
  Window win = 0;
  GC gc = nullptr;
  int width = 0;
  int height = 0;
  bool solid = false;
  Rgb fill{0, 0, 0};
  long scene = -1;

  unsigned long pixel(Rgb c) const {
    XColor x{};
    // X colour channels have 16 bits; multiplying by 257 maps 0..255 exactly onto 0..65535, so 255
    // becomes 65535 and 220 becomes 56540.
    x.red = static_cast<unsigned short>(c.r * 257);
    x.green = static_cast<unsigned short>(c.g * 257);
    x.blue = static_cast<unsigned short>(c.b * 257);
    x.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &x);
    return x.pixel;
  }

  // Derives the whole picture from the scene number and the window size, so a repaint gives the
  // same result. The display must be wider than 200 and taller than 150 pixels, since the ranges
  // for the window corners are what remains after subtracting those sizes.
  void paint_scene() {
    std::uint32_t seed = static_cast<std::uint32_t>(scene) * 2654435761u + 12345u;
    const auto next = [&seed](int n) {
      seed = seed * 1664525u + 1013904223u;
      // The low bits of a generator modulo 2^32 repeat quickly, so the lowest eight are dropped.
      // The result lies in 0..n-1, and n must be positive.
      return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(n));
    };
    for (int y = 0; y < height; y += 8) {
      // The remainders keep each channel below 256: the band at y = 80 gets 20 + 20, 40 + 10 and
      // 90 + 20, that is (40, 50, 110).
      XSetForeground(dpy, gc, pixel({20 + y % 60, 40 + (y / 8) % 90, 90 + (y / 4) % 120}));
      XFillRectangle(dpy, win, gc, 0, y, static_cast<unsigned>(width), 8);
    }
    for (int w = 0; w < 14; ++w) {
      const int x = next(width - 200);
      const int y = next(height - 150);
      // A window may reach past the screen's edge; the X server clips what falls outside.
      const int ww = 200 + next(width / 2);
      const int wh = 150 + next(height / 2);
      // A braced list is evaluated left to right, which fixes the order of the three draws. Plain
      // function arguments would leave it to the compiler, and the same scene could then differ
      // between builds.
      XSetForeground(dpy, gc, pixel({next(256), next(256), next(256)}));
      XFillRectangle(dpy, win, gc, x, y, static_cast<unsigned>(ww), static_cast<unsigned>(wh));
      XSetForeground(dpy, gc, pixel({240, 240, 240}));
      XFillRectangle(dpy, win, gc, x, y, static_cast<unsigned>(ww), 22);
      XSetForeground(dpy, gc, pixel({10, 10, 10}));
      // The lines start below the 22-pixel title bar and end inside the window: a height of 150
      // gives 150 / 16 - 2 = 7 lines, the last with its baseline at y + 136.
      for (int line = 0; line < wh / 16 - 2; ++line) {
        std::string text = "scene " + std::to_string(scene) + " window " + std::to_string(w) + " line " +
                           std::to_string(line) + " the quick brown fox jumps over the lazy dog";
        XDrawString(dpy, win, gc, x + 6, y + 40 + line * 16, text.c_str(), static_cast<int>(text.size()));
      }
    }
  }

  // Draws according to the state and flushes, but does not wait for the server to finish.
  void paint() {
    if (scene >= 0) {
      paint_scene();
      XFlush(dpy);
      return;
    }
    if (solid) {
      XSetForeground(dpy, gc, pixel(fill));
      XFillRectangle(dpy, win, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    } else {
      const int hw = width / 2;
      const int hh = height / 2;
      const int xs[4] = {0, hw, 0, hw};
      const int ys[4] = {0, 0, hh, hh};
      for (int i = 0; i < 4; ++i) {
        XSetForeground(dpy, gc, pixel(kQuadrants[static_cast<std::size_t>(i)]));
        // The right and lower quadrants take the remainder, so an odd size leaves no gap: a width
        // of 1365 splits into 682 and 683.
        XFillRectangle(dpy, win, gc, xs[i], ys[i], static_cast<unsigned>(i % 2 ? width - hw : hw),
                       static_cast<unsigned>(i < 2 ? hh : height - hh));
      }
    }
    XFlush(dpy);
  }
};

void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Output to a pipe is normally held in a buffer; without the flush a test waiting for this line
  // could block.
  std::fflush(stdout);
}

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Unknown commands and malformed arguments are ignored without an answer and leave the picture as
// it was. The painting commands send no confirmation either.
void handle_command(Probe& p, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "pointer") {
    Window root = 0, child = 0;
    int x = -1, y = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    // This waits for the server's reply. Requests on one connection are handled in order, so
    // painting asked for earlier has been processed by the time the answer is printed.
    XQueryPointer(p.dpy, DefaultRootWindow(p.dpy), &root, &child, &x, &y, &wx, &wy, &mask);
    emit("{\"ev\":\"pointer\",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}");
  } else if (cmd == "fill") {
    Rgb c{};
    if (in >> c.r >> c.g >> c.b) {
      // The scene must be cleared, or it would still win over the fill in the next paint.
      p.scene = -1;
      p.solid = true;
      p.fill = c;
      p.paint();
    }
  } else if (cmd == "quadrants") {
    p.scene = -1;
    p.solid = false;
    p.paint();
  } else if (cmd == "scene") {
    long n = 0;
    if (in >> n && n >= 0) {
      p.scene = n;
      p.paint();
    }
  }
}

void handle_event(Probe& p, XEvent& e) {
  switch (e.type) {
    case Expose:
      // The count tells how many Expose events of the same series are still to come; waiting for
      // zero repaints once per series.
      if (e.xexpose.count == 0) p.paint();
      break;
    case MapNotify:
      // X refuses the focus to a window that is not viewable, so this waits for the map event
      // instead of following the map request directly.
      XSetInputFocus(p.dpy, p.win, RevertToParent, CurrentTime);
      p.paint();
      // Waits until the server has processed the focus and paint requests, so a reader of the
      // ready line can rely on them. False keeps queued events for the main loop.
      XSync(p.dpy, False);
      emit("{\"ev\":\"ready\",\"width\":" + std::to_string(p.width) +
           ",\"height\":" + std::to_string(p.height) + "}");
      break;
    case ButtonPress:
    case ButtonRelease:
      emit(std::string("{\"ev\":\"") + (e.type == ButtonPress ? "press" : "release") +
           "\",\"button\":" + std::to_string(e.xbutton.button) +
           ",\"x\":" + std::to_string(e.xbutton.x_root) + ",\"y\":" + std::to_string(e.xbutton.y_root) +
           "}");
      break;
    case KeyPress: {
      char text[16] = {};
      KeySym sym = NoSymbol;
      // The text is not terminated by XLookupString, so its returned length is used below. Keys
      // such as Shift produce a name but empty text.
      const int n = XLookupString(&e.xkey, text, sizeof text - 1, &sym, nullptr);
      const char* name = XKeysymToString(sym);
      emit("{\"ev\":\"key\",\"keysym\":" + json_text(name ? name : "") +
           ",\"text\":" + json_text(std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0)) +
           ",\"state\":" + std::to_string(e.xkey.state) + "}");
      break;
    }
    default:
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--display") == 0 && i + 1 < argc) {
      // Takes the name that follows; a trailing --display without one falls through to the usage
      // message.
      display = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tarnwick-x-probe [--display NAME]\n");
      return 2;
    }
  }
  Probe p;
  p.dpy = XOpenDisplay(display);
  if (!p.dpy) {
    std::fprintf(stderr, "tarnwick-x-probe: cannot open display %s\n", display ? display : "(none)");
    return 1;
  }
  const int screen = DefaultScreen(p.dpy);
  p.width = DisplayWidth(p.dpy, screen);
  p.height = DisplayHeight(p.dpy, screen);
  XSetWindowAttributes attrs{};
  // Keeps a window manager from placing, decorating or focusing the window, which is why the probe
  // sets the focus itself.
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(p.dpy, screen);
  p.win = XCreateWindow(p.dpy, DefaultRootWindow(p.dpy), 0, 0, static_cast<unsigned>(p.width),
                        static_cast<unsigned>(p.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect | CWBackPixel, &attrs);
  // StructureNotifyMask brings the MapNotify that triggers the ready line, so events are selected
  // before the window is mapped.
  XSelectInput(p.dpy, p.win,
               ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask);
  p.gc = XCreateGC(p.dpy, p.win, 0, nullptr);
  XMapRaised(p.dpy, p.win);
  XFlush(p.dpy);

  std::string pending;
  pollfd fds[2] = {{ConnectionNumber(p.dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    // Drain Xlib's queue before polling: a call that waits for a reply may already have read
    // events off the socket, and poll would not report those.
    while (XPending(p.dpy) > 0) {
      XEvent e;
      XNextEvent(p.dpy, &e);
      handle_event(p, e);
    }
    // After a failed poll, such as one interrupted by a signal, revents cannot be relied on, so
    // the loop starts over.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[256];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      // A read may end inside a line or hold several. After "quadrants\nfill 1", the first command
      // runs and "fill 1" stays until its newline arrives; an unfinished line at end of input is
      // dropped.
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        handle_command(p, pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }
  XCloseDisplay(p.dpy);
  return 0;
}
