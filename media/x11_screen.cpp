#include "media/x11_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

namespace tarnwick::media {
namespace {

constexpr std::size_t kMaxDisplays = 16;
// The display id used when the server reports no monitors (no XRandR): the whole screen.
constexpr std::uint32_t kWholeScreenId = 1;
// What the server reports as drawn is fetched on its own when it is this many rectangles or less
// and at most a quarter of the image; else the whole image is taken. The whole image is also
// taken at least this often, so nothing drawn unreported (e.g. straight to the hardware) stays.
constexpr int kMaxDamageRects = 16;
constexpr std::chrono::seconds kWholeImageEvery{1};

// X protocol errors are reported to one process-wide handler. Ours records errors of the display
// this thread is working on and passes every other one to the handler it replaced (a toolkit in
// the same process keeps its own error traps).
using XErrorHandlerFn = int (*)(Display*, XErrorEvent*);
XErrorHandlerFn g_previous_handler = nullptr;
thread_local Display* t_trapping = nullptr;
thread_local int t_error = 0;

int on_x_error(Display* dpy, XErrorEvent* event) {
  if (dpy == t_trapping) {
    t_error = event->error_code;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(dpy, event) : 0;
}

// A broken connection goes to the process-wide I/O error handler, whose default ends the
// process. Ours returns for our own connections (their exit handler then marks them lost) and
// leaves every other connection to the handler it replaced.
using XIOErrorHandlerFn = int (*)(Display*);
XIOErrorHandlerFn g_previous_io_handler = nullptr;
std::mutex g_ours_mutex;
std::set<Display*> g_ours;

int on_x_io_error(Display* dpy) {
  {
    std::lock_guard lock(g_ours_mutex);
    if (g_ours.contains(dpy)) return 0;
  }
  return g_previous_io_handler ? g_previous_io_handler(dpy) : 0;
}

void install_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_handler = XSetErrorHandler(on_x_error);
    g_previous_io_handler = XSetIOErrorHandler(on_x_io_error);
  });
}

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy) : dpy_(dpy) {
    t_trapping = dpy;
    t_error = 0;
  }
  ~ErrorTrap() { t_trapping = nullptr; }
  // Waits for the server to have handled everything sent so far.
  bool failed() {
    XSync(dpy_, False);
    return t_error != 0;
  }
  // For a request that waited for its reply: Xlib handled its errors before returning, so no
  // second round trip is needed (one less on every captured frame).
  bool failed_with_reply() const { return t_error != 0; }

 private:
  Display* dpy_;
};

struct Monitor {
  std::uint32_t id;
  int x, y, width, height;
  bool primary;
};

}  // namespace

struct X11ScreenSource::Impl {
  std::mutex mutex;
  std::string name;
  Display* dpy = nullptr;
  bool lost = false;  // the server went away; reopen on the next call
  bool has_randr = false;
  bool use_shm = false;
  // Shared-memory images taken in turn, so the one before stays readable beside the newest;
  // each is reused while the size stays.
  struct Shot {
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    std::uint64_t serial = 0;  // 0: holds no complete image
    int x = 0, y = 0;          // where on the root window it was taken
  };
  Shot shots[2];
  int next_shot = 0;  // the other one holds the newest image
  // What is drawn on the root window and its children, when the server reports it (DAMAGE).
  Damage damage = 0;
  XserverRegion region = 0;
  std::chrono::steady_clock::time_point whole_taken{};

  // Called by Xlib instead of exit() when the connection breaks.
  static void on_io_exit(Display*, void* self) { static_cast<Impl*>(self)->lost = true; }

  bool connect() {
    if (lost) drop();
    if (dpy) return true;
    install_error_handlers();
    dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!dpy) return false;
    {
      std::lock_guard lock(g_ours_mutex);
      g_ours.insert(dpy);
    }
    XSetIOErrorExitHandler(dpy, &Impl::on_io_exit, this);
    int event_base = 0, error_base = 0;
    has_randr = XRRQueryExtension(dpy, &event_base, &error_base) != 0;
    use_shm = XShmQueryExtension(dpy) != 0;
    int damage_event = 0, damage_error = 0, fixes_event = 0, fixes_error = 0;
    int damage_major = 1, damage_minor = 1, fixes_major = 2, fixes_minor = 0;
    if (use_shm && XDamageQueryExtension(dpy, &damage_event, &damage_error) &&
        XDamageQueryVersion(dpy, &damage_major, &damage_minor) &&
        XFixesQueryExtension(dpy, &fixes_event, &fixes_error) &&
        XFixesQueryVersion(dpy, &fixes_major, &fixes_minor)) {
      ErrorTrap trap(dpy);
      damage = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportNonEmpty);
      region = XFixesCreateRegion(dpy, nullptr, 0);
      if (trap.failed()) damage = region = 0;
    }
    return true;
  }

  // The rectangles drawn since the last call, clipped to and placed in the given part of the
  // root window; none when the server does not report them.
  std::optional<std::vector<ImageRect>> take_damage(int x0, int y0, int width, int height) {
    if (!damage || lost) return std::nullopt;
    ErrorTrap trap(dpy);
    XDamageSubtract(dpy, damage, None, region);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(dpy, region, &count);
    // Only the fact of a change is announced by events; the region says where.
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
    }
    if (trap.failed_with_reply() || !rects) {
      if (rects) XFree(rects);
      return std::nullopt;
    }
    std::vector<ImageRect> out;
    for (int i = 0; i < count; ++i) {
      const int left = std::max<int>(rects[i].x, x0), top = std::max<int>(rects[i].y, y0);
      const int right = std::min<int>(rects[i].x + rects[i].width, x0 + width);
      const int bottom = std::min<int>(rects[i].y + rects[i].height, y0 + height);
      if (right <= left || bottom <= top) continue;
      out.push_back({static_cast<std::uint32_t>(left - x0), static_cast<std::uint32_t>(top - y0),
                     static_cast<std::uint32_t>(right - left),
                     static_cast<std::uint32_t>(bottom - top)});
    }
    XFree(rects);
    return out;
  }

  // Takes the rectangles into `newest` (the whole image of the same part, taken before), through
  // the other shot's segment. False leaves `newest` incomplete.
  bool patch(Shot& newest, Shot& scratch, const std::vector<ImageRect>& rects, int x0, int y0) {
    Window root = DefaultRootWindow(dpy);
    Screen* screen = DefaultScreenOfDisplay(dpy);
    for (const ImageRect& r : rects) {
      XImage* part =
          XShmCreateImage(dpy, DefaultVisualOfScreen(screen), DefaultDepthOfScreen(screen), ZPixmap,
                          scratch.shm.shmaddr, &scratch.shm, r.width, r.height);
      if (!part) return false;
      ErrorTrap trap(dpy);
      const bool got = XShmGetImage(dpy, root, part, x0 + int(r.x), y0 + int(r.y), AllPlanes) &&
                       !trap.failed_with_reply() && part->bits_per_pixel == 32 &&
                       part->bytes_per_line >= int(r.width) * 4;
      if (got) {
        const std::size_t pitch = static_cast<std::size_t>(newest.image->bytes_per_line);
        for (std::uint32_t y = 0; y < r.height; ++y) {
          std::memcpy(newest.image->data + (r.y + y) * pitch + std::size_t{r.x} * 4,
                      part->data + std::size_t(y) * part->bytes_per_line, std::size_t{r.width} * 4);
        }
      }
      part->data = nullptr;
      XDestroyImage(part);
      if (!got) return false;
    }
    return true;
  }

  void free_image(Shot& shot) {
    if (!shot.image) return;
    if (!lost) {
      XShmDetach(dpy, &shot.shm);
      XSync(dpy, False);
    }
    XDestroyImage(shot.image);  // frees the XImage; the segment is detached below
    shmdt(shot.shm.shmaddr);
    shot = {};
  }
  void free_images() {
    for (auto& shot : shots) free_image(shot);
  }

  void drop() {
    if (!dpy) return;
    free_images();
    damage = region = 0;  // freed by the server with the connection
    XCloseDisplay(dpy);
    {
      std::lock_guard lock(g_ours_mutex);
      g_ours.erase(dpy);
    }
    dpy = nullptr;
    lost = false;
  }

  std::vector<Monitor> monitors() {
    std::vector<Monitor> out;
    Window root = DefaultRootWindow(dpy);
    int count = 0;
    XRRMonitorInfo* info = has_randr ? XRRGetMonitors(dpy, root, True, &count) : nullptr;
    for (int i = 0; info && i < count && out.size() < kMaxDisplays; ++i) {
      if (info[i].width <= 0 || info[i].height <= 0) continue;
      out.push_back({static_cast<std::uint32_t>(info[i].name), info[i].x, info[i].y, info[i].width,
                     info[i].height, info[i].primary != 0});
    }
    if (info) XRRFreeMonitors(info);
    if (out.empty() && !lost) {
      Screen* screen = DefaultScreenOfDisplay(dpy);
      out.push_back({kWholeScreenId, 0, 0, WidthOfScreen(screen), HeightOfScreen(screen), true});
    }
    // One main display: the primary monitor, else the first.
    auto main = std::find_if(out.begin(), out.end(), [](const Monitor& m) { return m.primary; });
    for (auto& m : out) m.primary = false;
    if (!out.empty()) (main == out.end() ? out.front() : *main).primary = true;
    return out;
  }

  bool ensure_shm_image(Shot& shot, int width, int height) {
    XImage*& image = shot.image;
    XShmSegmentInfo& shm = shot.shm;
    if (image && image->width == width && image->height == height) return true;
    free_image(shot);
    Screen* screen = DefaultScreenOfDisplay(dpy);
    image = XShmCreateImage(dpy, DefaultVisualOfScreen(screen), DefaultDepthOfScreen(screen),
                            ZPixmap, nullptr, &shm, width, height);
    if (!image) return false;
    shm.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      XDestroyImage(image);
      image = nullptr;
      return false;
    }
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    bool attached = false;
    if (shm.shmaddr != reinterpret_cast<char*>(-1)) {
      ErrorTrap trap(dpy);
      attached = XShmAttach(dpy, &shm) && !trap.failed();
    }
    // Marked for removal now: it goes away with the last detach, even if we crash.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
      image->data = nullptr;
      XDestroyImage(image);
      shot = {};
      use_shm = false;  // e.g. a server on another machine: plain XGetImage from now on
      free_images();
      return false;
    }
    return true;
  }
};

X11ScreenSource::X11ScreenSource(std::string display_name) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(display_name);
}

X11ScreenSource::~X11ScreenSource() { impl_->drop(); }

std::vector<protocol::DisplayInfo> X11ScreenSource::enumerate_displays() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->connect()) return {};
  auto monitors = impl_->monitors();
  std::vector<protocol::DisplayInfo> out;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    protocol::DisplayInfo d;
    d.id = m.id;
    d.name = m.primary ? fmt::format("Linux Display {} (Primary)", i + 1)
                       : fmt::format("Linux Display {}", i + 1);
    d.origin_x = m.x;
    d.origin_y = m.y;
    d.width = static_cast<std::uint32_t>(m.width);
    d.height = static_cast<std::uint32_t>(m.height);
    d.scale_factor = 1.0f;
    d.refresh_hz = 60;
    d.is_primary = m.primary;
    d.is_virtual = false;
    out.push_back(std::move(d));
  }
  return out;
}

bool X11ScreenSource::capture_permitted() {
  std::lock_guard lock(impl_->mutex);
  return impl_->connect();
}

bool X11ScreenSource::capture_bgra(std::uint32_t display_id,
                                   const std::function<void(const BgraView&)>& use) {
  std::lock_guard lock(impl_->mutex);
  Impl& x = *impl_;
  if (!x.connect()) return false;
  std::optional<Monitor> target;
  for (const auto& m : x.monitors()) {
    if (display_id == 0 ? m.primary : m.id == display_id) target = m;
  }
  if (!target || x.lost) return false;
  // Only the part of the monitor that lies on the root window can be read.
  Screen* screen = DefaultScreenOfDisplay(x.dpy);
  const int x0 = std::max(target->x, 0), y0 = std::max(target->y, 0);
  const int x1 = std::min(target->x + target->width, WidthOfScreen(screen));
  const int y1 = std::min(target->y + target->height, HeightOfScreen(screen));
  if (x1 <= x0 || y1 <= y0) return false;
  const int width = x1 - x0, height = y1 - y0;

  Window root = DefaultRootWindow(x.dpy);
  XImage* image = nullptr;
  bool owned = false;
  Impl::Shot* shot = nullptr;
  Impl::Shot& newest = x.shots[1 - x.next_shot];
  const bool same_part = newest.serial != 0 && newest.x == x0 && newest.y == y0 &&
                         newest.image->width == width && newest.image->height == height;
  // Where the server says nothing was drawn, the newest image is still right: only the drawn
  // rectangles are taken into it. What is drawn is told once, so from here on the newest image
  // is a base for later captures only if it is brought up to date now; else it can at most be
  // shown as the image before a whole new one, if left untouched.
  const std::uint64_t newest_serial = same_part ? newest.serial : 0;
  newest.serial = 0;
  bool newest_intact = true;
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::vector<ImageRect>> drawn = x.take_damage(x0, y0, width, height);
  std::uint64_t patched_from = 0;
  if (drawn && newest_serial != 0 && now - x.whole_taken < kWholeImageEvery) {
    std::uint64_t area = 0;
    std::uint32_t left = std::uint32_t(width), top = std::uint32_t(height), right = 0, bottom = 0;
    for (const ImageRect& r : *drawn) {
      area += std::uint64_t{r.width} * r.height;
      left = std::min(left, r.x);
      top = std::min(top, r.y);
      right = std::max(right, r.x + r.width);
      bottom = std::max(bottom, r.y + r.height);
    }
    if (drawn->size() > std::size_t(kMaxDamageRects)) {
      *drawn = {ImageRect{left, top, right - left, bottom - top}};
      area = std::uint64_t{right - left} * (bottom - top);
    }
    Impl::Shot& scratch = x.shots[x.next_shot];
    if (area * 4 <= std::uint64_t(width) * height && x.ensure_shm_image(scratch, width, height)) {
      scratch.serial = 0;
      newest_intact = false;
      if (x.patch(newest, scratch, *drawn, x0, y0) && !x.lost) {
        newest.serial = next_image_serial();
        image = newest.image;
        patched_from = newest_serial;
      }
    }
  }
  if (!image && x.use_shm && !x.lost) {
    Impl::Shot& s = x.shots[x.next_shot];
    s.serial = 0;
    if (x.ensure_shm_image(s, width, height)) {
      ErrorTrap trap(x.dpy);
      if (XShmGetImage(x.dpy, root, s.image, x0, y0, AllPlanes) && !trap.failed_with_reply()) {
        image = s.image;
        shot = &s;
        x.whole_taken = now;
        if (newest_intact) newest.serial = newest_serial;
      }
    }
  }
  if (!image && !x.lost) {
    ErrorTrap trap(x.dpy);
    image = XGetImage(x.dpy, root, x0, y0, width, height, AllPlanes, ZPixmap);
    if (trap.failed_with_reply() && image) {
      XDestroyImage(image);
      image = nullptr;
    }
    owned = image != nullptr;
  }
  if (!image || x.lost) {
    if (owned) XDestroyImage(image);
    return false;
  }
  const bool bgrx = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                    image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                    image->blue_mask == 0xff && image->bytes_per_line >= width * 4;
  if (bgrx) {
    const std::size_t stride = static_cast<std::size_t>(image->bytes_per_line);
    const std::size_t size = stride * static_cast<std::size_t>(height);
    BgraView view;
    view.width = static_cast<std::uint32_t>(width);
    view.height = static_cast<std::uint32_t>(height);
    view.bytes_per_row = stride;
    view.bytes = base::ByteView(reinterpret_cast<const std::uint8_t*>(image->data), size);
    if (patched_from != 0) {
      view.serial = newest.serial;
      view.previous_serial = patched_from;
      view.damage = &*drawn;
    } else if (shot) {
      shot->serial = next_image_serial();
      shot->x = x0;
      shot->y = y0;
      const Impl::Shot& before = x.shots[1 - x.next_shot];
      if (before.serial != 0 && before.x == x0 && before.y == y0 && before.image->width == width &&
          before.image->height == height && before.image->bytes_per_line == image->bytes_per_line) {
        view.previous =
            base::ByteView(reinterpret_cast<const std::uint8_t*>(before.image->data), size);
        view.previous_serial = before.serial;
      }
      view.serial = shot->serial;
      x.next_shot = 1 - x.next_shot;
    }
    use(view);
  }
  if (owned) XDestroyImage(image);
  return bgrx;
}

std::vector<std::string> X11ScreenSource::tool_environment() {
  std::string name = impl_->name;
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (env) name = env;
  }
  if (name.empty()) return {};
  return {"DISPLAY=" + name};
}

}  // namespace tarnwick::media
