#include "app/shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "app/lib/lifecycle.hpp"
#include "app/shell/refusal_dialog.hpp"
#include "app/shell/tray.hpp"
#include "base/log.hpp"

namespace tarnwick::app::shell {
namespace {

const std::shared_ptr<spdlog::logger>& shell_logger() {
  static const std::shared_ptr<spdlog::logger> logger = base::logger("tarnwick_app");
  return logger;
}

// Runs `fn` on the thread that owns `context` (at once when that is the caller's).
void run_on(GMainContext* context, std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The screen's work area (without panels and docks) of the primary monitor, else the first;
// none without a monitor.
std::optional<GdkRectangle> work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

// The page's own background in the theme the web view gives it (WebKitGTK follows GTK's dark
// preference), painted under the view and the window until the page's first frame: never grey.
const char* page_background() {
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
               "gtk-theme-name", &theme, nullptr);
  const bool dark = prefer_dark || (theme && g_str_has_suffix(theme, "-dark"));
  g_free(theme);
  return dark ? "#0f1218" : "#f7f8fb";
}

std::string path_of(std::string_view uri) {
  // "tarnwick-app://local/..." → "/...", without query or fragment.
  std::string_view rest = uri.substr(kAssetOrigin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

bool in_origin(std::string_view uri) {
  return uri.starts_with(kAssetOrigin) &&
         (uri.size() == kAssetOrigin.size() || uri[kAssetOrigin.size()] == '/');
}

// A command name as the registry spells them; anything else never reaches the dispatcher.
bool plain_command_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

struct Answer {
  int status = 200;
  std::string mime = "application/json";
  std::string body;
  bool policy = false;
};

void finish(WebKitURISchemeRequest* request, Answer answer, const std::string& policy) {
  auto* owned = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  // WebKit wants the bare type here; the parameters travel in the header.
  const std::string essence = answer.mime.substr(0, answer.mime.find(';'));
  webkit_uri_scheme_response_set_content_type(response, essence.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (answer.policy)
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

Answer error_answer(int status, std::string_view text) {
  return {status, "application/json", json_string(text), false};
}

// Reads the request's body up to the bound; none when it is larger (or unreadable).
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  std::string out;
  if (!body) return out;
  char chunk[64 * 1024];
  bool ok = true;
  for (;;) {
    const gssize n = g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxRequestBody) {
      ok = false;
      break;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  g_input_stream_close(body, nullptr, nullptr);
  g_object_unref(body);
  if (!ok) return std::nullopt;
  return out;
}

class Shell;

// The handle commands hold; outlives the window, so every call after it is gone does nothing.
class ShellHandle final : public AppHandle, public std::enable_shared_from_this<ShellHandle> {
 public:
  ShellHandle(GMainContext* context, Shell* shell) : context_(context), shell_(shell) {}

  void emit(std::string_view event, std::string_view payload_json) override;
  void exit(int status) override;
  void show_main_window() override;
  void hide_main_window() override;
  void focus_main_window() override;
  void set_tray_tooltip(std::string_view text) override;

  // Main thread: the shell is going away.
  void detach() {
    std::lock_guard lock(mutex_);
    shell_ = nullptr;
    events_.clear();
    queued_bytes_ = 0;
    counted_events_ = 0;
  }
  void flush_events();

 private:
  void on_main(std::function<void(Shell&)> fn);

  GMainContext* context_;
  std::mutex mutex_;
  Shell* shell_;  // main thread only, except the null check under the mutex
  std::deque<std::pair<std::string, std::string>> events_;
  std::size_t queued_bytes_ = 0;    // of the bounded events
  std::size_t counted_events_ = 0;  // bounded events waiting
  std::size_t dropped_ = 0;
};

class Shell {
 public:
  explicit Shell(ShellConfig config) : config_(std::move(config)) {}

  int run() {
    if (auto broken = first_broken_asset(config_.asset_table)) {
      std::fprintf(stderr,
                   "tarnwick-app: the embedded application context failed during creation "
                   "(asset %s does not decode)\n",
                   broken->c_str());
      return kAssetCheckStatus;
    }
    if (!config_.resources) config_.resources = embedded_resources(config_.asset_table);
    context_ = g_main_context_default();
    handle_ = std::make_shared<ShellHandle>(context_, this);

    // Arguments are forwarded to the running instance as they are (not as GIO's files, which
    // may rewrite a link before it is parsed).
    app_ = gtk_application_new(config_.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app_, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self) {
                       static_cast<Shell*>(self)->on_command_line(line);
                       return 0;
                     }),
                     this);
    const guint sigint = g_unix_signal_add(SIGINT, &Shell::on_signal, this);
    const guint sigterm = g_unix_signal_add(SIGTERM, &Shell::on_signal, this);
    std::vector<char*> argv;
    for (std::string& a : config_.args) argv.push_back(a.data());
    std::string arg0 = "tarnwick-app";
    if (argv.empty()) argv.push_back(arg0.data());
    argv.push_back(nullptr);
    const int app_status =
        g_application_run(G_APPLICATION(app_), static_cast<int>(argv.size() - 1), argv.data());
    g_source_remove(sigint);
    g_source_remove(sigterm);
    // A quit that did not come through exit() (the loop ended on its own) still runs the handler.
    exit_now(app_status == 0 ? status_ : app_status);
    join_setup();
    handle_->detach();
    g_object_unref(app_);
    return failed_ ? 1 : status_;
  }

  // Main thread.
  void request_exit(int status) {
    if (exiting_) return;
    status_ = status;
    // The window and the tray go at once; the engine's graceful stop (seconds at worst) runs
    // behind them in the exit handler.
    if (window_ && shown_) {
      gtk_widget_hide(window_);
      gdk_display_flush(gdk_display_get_default());
    }
    tray_.reset();
    // Leave the signal or request handler first: the exit handler may block for seconds.
    g_idle_add(
        +[](gpointer self) -> gboolean {
          static_cast<Shell*>(self)->exit_now(static_cast<Shell*>(self)->status_);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void show() {
    hide_requested_ = false;
    if (!window_ || !shown_) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
  }
  // Before the window is first shown (during the set-up) the request waits for that moment.
  void hide() {
    if (!shown_) {
      hide_requested_ = true;
    } else if (window_) {
      gtk_widget_hide(window_);
    }
  }
  void focus() {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
  }

  void evaluate(const std::string& script) {
    if (view_ && page_ready_) {
      webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

 private:
  static gboolean on_signal(gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    shell->refusal_ ? shell->close_refusal() : shell->request_exit(0);
    return G_SOURCE_CONTINUE;
  }

  // A start that cannot go on: its reason on standard error and in a dialog in place of the
  // window, with what the start made before it failed (`made`, empty when nothing); closing the
  // dialog ends the program with status 1.
  void show_refusal(const std::string& error, const std::string& made = {}) {
    std::fprintf(stderr, "tarnwick-app: start-up failed: %s\n", error.c_str());
    if (!made.empty()) std::fprintf(stderr, "tarnwick-app: %s\n", made.c_str());
    failed_ = true;
    exiting_ = exited_ = true;
    if (GtkWidget* w = std::exchange(window_, nullptr)) gtk_widget_destroy(w);
    view_ = nullptr;
    refusal_ = show_refusal_dialog(
        app_, error, made, +[](gpointer self) { static_cast<Shell*>(self)->close_refusal(); },
        this);
  }
  void close_refusal() {
    if (GtkWidget* dialog = std::exchange(refusal_, nullptr)) gtk_widget_destroy(dialog);
    g_application_quit(G_APPLICATION(app_));
  }

  void exit_now(int status) {
    if (exited_) return;
    exited_ = exiting_ = true;
    status_ = status;
    // An engine still starting finishes its start first: the exit handler then stops it.
    join_setup();
    // A second launch hands over to the running instance and has nothing of its own to stop.
    if (activated_ && config_.on_exit) config_.on_exit();
    handle_->detach();
    tray_.reset();
    if (drag_.leave_timer) g_source_remove(drag_.leave_timer);
    if (page_wait_) {
      g_source_remove(page_wait_);
      page_wait_ = 0;
    }
    drag_ = {};
    destroy_window_and_quit();
  }

  void destroy_window_and_quit() {
    if (window_) {
      GtkWidget* w = window_;
      window_ = nullptr;
      view_ = nullptr;
      gtk_widget_destroy(w);
    }
    g_application_quit(G_APPLICATION(app_));
  }

  void on_command_line(GApplicationCommandLine* line) {
    if (!activated_) {
      activate();
      return;
    }
    if (exiting_ || !config_.on_second_launch) return;
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args;
    for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    // While the engine starts the application state does not exist yet: the launch waits.
    if (setup_pending_) {
      if (queued_launches_.size() < kMaxHeldInvokes) queued_launches_.push_back(std::move(args));
      return;
    }
    config_.on_second_launch(handle_, args);
  }

  void activate() {
    if (window_ || exiting_) {
      focus();
      return;
    }
    activated_ = true;
    // Nothing else starts on a refusal: no engine, no web process, no exit handler to run.
    if (auto refused = config_.precheck ? config_.precheck() : std::nullopt) {
      return show_refusal(*refused);
    }
    window_ = gtk_application_window_new(app_);
    gtk_widget_set_name(window_, "main");
    gtk_window_set_title(GTK_WINDOW(window_), std::string(kWindowTitle).c_str());
    // Within the work area on a small screen (the page lays itself out down to 800 x 600).
    int width = kWindowWidth, height = kWindowHeight;
    int min_width = kWindowMinWidth, min_height = kWindowMinHeight;
    if (const auto area = work_area()) {
      width = std::min(width, area->width);
      height = std::min(height, area->height);
      min_width = std::min(min_width, area->width);
      min_height = std::min(min_height, area->height);
    }
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    const char* background = page_background();
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = std::string("window { background-color: ") + background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    GdkGeometry geometry{};
    geometry.min_width = min_width;
    geometry.min_height = min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->request_exit(0);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->fullscreen_ =
                           (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                       return FALSE;
                     }),
                     this);

    WebKitWebContext* web = webkit_web_context_get_default();
    if (!scheme_registered_) {
      scheme_registered_ = true;
      webkit_web_context_register_uri_scheme(
          web, std::string(kAssetScheme).c_str(),
          +[](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<Shell*>(self)->on_request(request);
          },
          this, nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
      const std::string scheme(kAssetScheme);
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string pattern = std::string(kAssetOrigin) + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    const std::string source(bridge_user_script());
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                         "user-content-manager", content, nullptr));
    g_object_unref(content);
    GdkRGBA paper{};
    gdk_rgba_parse(&paper, background);
    webkit_web_view_set_background_color(view_, &paper);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (g_getenv("TARNWICK_WEBVIEW_CONSOLE"))
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&Shell::on_permission), this);
    g_signal_connect(view_, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                       auto* s = static_cast<Shell*>(self);
                       s->press_ = *e;
                       s->have_press_ = true;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       auto* s = static_cast<Shell*>(self);
                       // Events before the document's start have no listeners to reach.
                       if (event == WEBKIT_LOAD_COMMITTED) s->page_ready_ = true;
                       if (event == WEBKIT_LOAD_STARTED) s->page_ready_ = false;
                       if (event == WEBKIT_LOAD_FINISHED) s->page_loaded();
                     }),
                     this);
    connect_drops();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    // The page loads (in the web process) while the engine starts on a thread of its own; its
    // commands wait for the dispatcher. The window and the tray appear only once the engine has
    // started, so a start that fails leaves neither, and once the page has loaded, so the window
    // never maps blank: the web process's own start takes seconds on a busy machine, longer than
    // the engine's.
    const std::string entry = std::string(kAssetOrigin) + "/index.html";
    webkit_web_view_load_uri(view_, entry.c_str());
    gtk_widget_show(GTK_WIDGET(view_));
    if (!config_.setup) {
      finish_setup(std::shared_ptr<Dispatcher>());
      return;
    }
    setup_pending_ = true;
    setup_thread_ = std::thread([this, handle = handle_, context = context_] {
      auto result = config_.setup(handle);
      run_on(context, [this, result = std::move(result)]() mutable {
        if (!result) {
          fail_setup(result.error());
        } else {
          finish_setup(std::move(*result));
        }
      });
    });
  }

  void join_setup() {
    if (setup_thread_.joinable()) setup_thread_.join();
  }

  // Main thread, once the engine has started.
  void finish_setup(std::shared_ptr<Dispatcher> dispatcher) {
    setup_pending_ = false;
    if (exiting_ || !window_) {
      answer_held(false);
      return;
    }
    dispatcher_ = std::move(dispatcher);
    // Without a tray host the application runs on.
    tray_ = Tray::create(handle_);
    if (tray_ && !tray_title_.empty()) tray_->set_title(tray_title_);
    engine_started_ = true;
    answer_held(true);
    auto launches = std::move(queued_launches_);
    queued_launches_.clear();
    for (const auto& args : launches) config_.on_second_launch(handle_, args);
    if (page_may_show()) {
      show_first_time("page");
    } else {
      // A page that never finishes (loading, or its first render) must not keep the application
      // invisible.
      page_wait_ = g_timeout_add(
          kFirstShowWaitMs,
          +[](gpointer self) -> gboolean {
            auto* s = static_cast<Shell*>(self);
            s->page_wait_ = 0;
            s->show_first_time("time limit");
            return G_SOURCE_REMOVE;
          },
          this);
    }
  }

  bool page_may_show() const {
    return page_loaded_ && (!config_.wait_for_page_ready || page_rendered_);
  }

  void page_loaded() {
    page_loaded_ = true;
    if (engine_started_ && page_may_show()) show_first_time("page");
  }

  // The page's "ready": its first render is complete. A reload sends it again; only the first
  // counts.
  void page_rendered() {
    page_rendered_ = true;
    if (engine_started_ && page_may_show()) show_first_time("page");
  }

  void show_first_time(const char* after) {
    if (page_wait_) {
      g_source_remove(page_wait_);
      page_wait_ = 0;
    }
    if (shown_ || exiting_ || !window_) return;
    shell_logger()->info(base::format_fields("window shown", {{"after", after}}));
    gtk_widget_show_all(window_);
    shown_ = true;
    if (hide_requested_) gtk_widget_hide(window_);
  }

  void fail_setup(const std::string& error) {
    setup_pending_ = false;
    join_setup();
    answer_held(false);
    handle_->detach();
    if (!exiting_) {
      return show_refusal(
          error, config_.made_by_failed_start ? config_.made_by_failed_start() : std::string());
    }
    // A close or a signal came first: the person already chose to stop.
    std::fprintf(stderr, "tarnwick-app: start-up failed: %s\n", error.c_str());
    failed_ = true;
    exited_ = true;
    destroy_window_and_quit();
  }

  // Commands the page sent while the engine was starting: dispatched now, or refused when the
  // start did not complete.
  void answer_held(bool dispatch) {
    auto held = std::move(held_);
    held_.clear();
    for (auto& h : held) {
      if (dispatch) {
        invoke(h.request, h.name, h.body);
      } else {
        finish(h.request, error_answer(500, "command not found"), {});
      }
      g_object_unref(h.request);
    }
  }

  // Drags from other programs become the page's "tarnwick://os-drag" events, taken before the
  // view's own handling (which would open a dropped file in place of the page). Positions are the
  // view's own coordinates: CSS pixels at zoom 1. The paths come from a data request at the first
  // motion and again at the drop.
  struct DragState {
    bool inside = false;
    bool enter_pending = false;
    bool dropping = false;
    double x = 0, y = 0;
    guint leave_timer = 0;
  };

  static std::vector<std::filesystem::path> dropped_paths(GtkSelectionData* data) {
    std::vector<std::filesystem::path> paths;
    gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
    if (!uris) return paths;
    for (gchar** u = uris; *u; ++u) {
      // Percent escapes and the host part are decoded; other schemes and other hosts are dropped.
      gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
      if (file) paths.emplace_back(file);
      g_free(file);
    }
    g_strfreev(uris);
    return paths;
  }

  void request_uris(GtkWidget* widget, GdkDragContext* context, guint time) {
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  }

  void connect_drops() {
    g_signal_connect(view_, "drag-motion",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint x, gint y, guint time,
                                    gpointer self) -> gboolean {
                       auto* s = static_cast<Shell*>(self);
                       DragState& d = s->drag_;
                       if (d.leave_timer) {
                         g_source_remove(d.leave_timer);
                         d.leave_timer = 0;
                       }
                       d.x = x;
                       d.y = y;
                       if (!d.inside) {
                         d.inside = true;
                         d.enter_pending = true;
                         s->request_uris(w, c, time);
                       } else if (!d.enter_pending) {
                         emit_os_drag(*s->handle_, os_drag_over(x, y));
                       }
                       gdk_drag_status(c, GDK_ACTION_COPY, time);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view_, "drag-leave",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext*, guint, gpointer self) {
                       auto* s = static_cast<Shell*>(self);
                       g_signal_stop_emission_by_name(w, "drag-leave");
                       // GTK reports a leave just before a drop: it counts only if no drop follows.
                       if (!s->drag_.inside || s->drag_.leave_timer) return;
                       s->drag_.leave_timer = g_timeout_add(
                           100,
                           +[](gpointer self) -> gboolean {
                             auto* s = static_cast<Shell*>(self);
                             s->drag_.leave_timer = 0;
                             if (!s->drag_.dropping) {
                               s->drag_ = {};
                               emit_os_drag(*s->handle_, os_drag_leave());
                             }
                             return G_SOURCE_REMOVE;
                           },
                           s);
                     }),
                     this);
    g_signal_connect(view_, "drag-drop",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint x, gint y, guint time,
                                    gpointer self) -> gboolean {
                       auto* s = static_cast<Shell*>(self);
                       if (s->drag_.leave_timer) {
                         g_source_remove(s->drag_.leave_timer);
                         s->drag_.leave_timer = 0;
                       }
                       s->drag_.dropping = true;
                       s->drag_.x = x;
                       s->drag_.y = y;
                       s->request_uris(w, c, time);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint, gint,
                                    GtkSelectionData* data, guint, guint time, gpointer self) {
                       auto* s = static_cast<Shell*>(self);
                       g_signal_stop_emission_by_name(w, "drag-data-received");
                       DragState& d = s->drag_;
                       if (d.dropping) {
                         const auto paths = dropped_paths(data);
                         gtk_drag_finish(c, !paths.empty(), FALSE, time);
                         emit_os_drag(*s->handle_, os_drag_drop(paths, d.x, d.y));
                         d = {};
                       } else if (d.enter_pending) {
                         d.enter_pending = false;
                         emit_os_drag(*s->handle_, os_drag_enter(dropped_paths(data), d.x, d.y));
                       }
                     }),
                     this);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && in_origin(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      shell_logger()->info(base::format_fields(
          "navigation refused",
          {{"new_window", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION}}));
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    const char* uri = webkit_web_view_get_uri(view);
    if (G_TYPE_CHECK_INSTANCE_TYPE(request, WEBKIT_TYPE_CLIPBOARD_PERMISSION_REQUEST) && uri &&
        in_origin(uri)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  bool from_own_page(WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (view != view_ || !view) return false;
    const char* page = webkit_web_view_get_uri(view);
    if (!page || !in_origin(page)) return false;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    return !origin || std::string_view(origin) == kAssetOrigin;
  }

  void on_request(WebKitURISchemeRequest* request) {
    const char* uri_text = webkit_uri_scheme_request_get_uri(request);
    const std::string_view uri = uri_text ? uri_text : "";
    const char* method_text = webkit_uri_scheme_request_get_http_method(request);
    const std::string_view method = method_text ? method_text : "GET";
    if (!in_origin(uri)) {
      finish(request, error_answer(404, "not found"), {});
      return;
    }
    const std::string path = path_of(uri);
    if (method == "GET") {
      auto resource = config_.resources ? config_.resources(path) : std::nullopt;
      if (!resource) {
        finish(request, {404, "text/plain; charset=utf-8", "not found", true},
               config_.content_security_policy);
        return;
      }
      finish(request, {200, std::move(resource->mime), std::move(resource->body), true},
             config_.content_security_policy);
      return;
    }
    if (method != "POST") {
      finish(request, error_answer(405, "method not allowed"), {});
      return;
    }
    if (!from_own_page(request)) {
      finish(request, error_answer(403, "forbidden"), {});
      return;
    }
    auto body = read_body(request);
    if (!body) {
      finish(request, error_answer(413, "request too large"), {});
      return;
    }
    if (path.starts_with("/window/")) {
      finish(request, window_op(path.substr(8), *body), {});
      return;
    }
    if (!path.starts_with("/ipc/")) {
      finish(request, error_answer(404, "not found"), {});
      return;
    }
    invoke(request, path.substr(5), *body);
  }

  void invoke(WebKitURISchemeRequest* request, const std::string& name, const std::string& body) {
    if (setup_pending_ && plain_command_name(name)) {
      if (held_.size() >= kMaxHeldInvokes) {
        finish(request, error_answer(503, "the engine is still starting"), {});
        return;
      }
      g_object_ref(request);
      held_.push_back({request, name, body});
      return;
    }
    if (!dispatcher_ || !plain_command_name(name)) {
      finish(request, error_answer(500, "command not found"), {});
      return;
    }
    g_object_ref(request);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    GMainContext* context = context_;
    dispatcher_->dispatch(name, body.empty() ? std::string_view("{}") : std::string_view(body),
                          [request, finished, context](Reply reply) {
                            if (finished->exchange(true)) return;
                            run_on(context, [request, reply = std::move(reply)]() mutable {
                              Answer answer;
                              answer.body = std::move(reply.body);
                              if (reply.kind == Reply::Kind::bytes) {
                                answer.mime = "application/octet-stream";
                              } else if (reply.kind == Reply::Kind::error) {
                                answer.status = 500;
                              }
                              // A request of a page that has gone is finished all the same;
                              // WebKit drops the answer.
                              finish(request, std::move(answer), {});
                              g_object_unref(request);
                            });
                          });
  }

  Answer window_op(std::string_view op, const std::string& body) {
    GtkWindow* window = window_ ? GTK_WINDOW(window_) : nullptr;
    if (!window) return error_answer(500, "no window");
    if (op == "minimize") {
      gtk_window_iconify(window);
    } else if (op == "toggle_maximize") {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    } else if (op == "close") {
      request_exit(0);
    } else if (op == "ready") {
      page_rendered();
    } else if (op == "start_dragging") {
      if (have_press_) {
        gtk_window_begin_move_drag(window, static_cast<gint>(press_.button),
                                   static_cast<gint>(press_.x_root),
                                   static_cast<gint>(press_.y_root), press_.time);
      }
    } else if (op == "is_fullscreen") {
      return {200, "application/json", fullscreen_ ? "true" : "false", false};
    } else if (op == "set_fullscreen") {
      const auto args = nlohmann::json::parse(body, nullptr, false);
      const bool on = args.is_object() && args.value("on", false) == true;
      if (on) {
        gtk_window_fullscreen(window);
      } else {
        gtk_window_unfullscreen(window);
      }
    } else {
      return error_answer(404, "unknown window operation");
    }
    return {200, "application/json", "null", false};
  }

  struct HeldInvoke {
    WebKitURISchemeRequest* request;
    std::string name;
    std::string body;
  };
  // The page's start-up asks for a handful; a page that loops while it waits is cut off.
  static constexpr std::size_t kMaxHeldInvokes = 256;

  ShellConfig config_;
  std::thread setup_thread_;
  bool engine_started_ = false;
  bool page_loaded_ = false;
  bool page_rendered_ = false;
  guint page_wait_ = 0;
  bool setup_pending_ = false;
  std::vector<HeldInvoke> held_;
  std::vector<std::vector<std::string>> queued_launches_;
  std::string tray_title_;
  GtkWidget* window_ = nullptr;
  bool shown_ = false;
  bool hide_requested_ = false;
  bool activated_ = false;
  GtkWidget* refusal_ = nullptr;  // the dialog of a start that cannot go on
  GMainContext* context_ = nullptr;
  GtkApplication* app_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<ShellHandle> handle_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<Tray> tray_;
  DragState drag_;
  GdkEventButton press_{};
  bool have_press_ = false;
  bool fullscreen_ = false;
  bool page_ready_ = false;
  bool scheme_registered_ = false;
  bool exiting_ = false;
  bool exited_ = false;
  bool failed_ = false;
  int status_ = 0;

  friend class ShellHandle;
};

void ShellHandle::on_main(std::function<void(Shell&)> fn) {
  run_on(context_, [this_handle = shared_from_this(), fn = std::move(fn)] {
    // Main thread: shell_ is only cleared here too.
    if (this_handle->shell_) fn(*this_handle->shell_);
  });
}

void ShellHandle::emit(std::string_view event, std::string_view payload_json) {
  if (!nlohmann::json::accept(payload_json)) return;
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (!shell_) return;
    // Terminal output is never dropped: a lost piece would corrupt the screen it draws. Its pumps
    // take no more from the engine while the page has not acknowledged what they sent, so it
    // stays bounded without counting against the other events' bounds.
    const bool bounded = event != kPtyDataEvent;
    const std::size_t bytes = bounded ? event.size() + payload_json.size() : 0;
    if (bounded &&
        (counted_events_ >= kMaxQueuedEvents || queued_bytes_ + bytes > kMaxQueuedEventBytes)) {
      if (dropped_++ == 0) shell_logger()->warn("events dropped: the page is not keeping up");
      return;
    }
    schedule = events_.empty();
    events_.emplace_back(std::string(event), std::string(payload_json));
    queued_bytes_ += bytes;
    counted_events_ += bounded ? 1 : 0;
  }
  if (schedule) run_on(context_, [self = shared_from_this()] { self->flush_events(); });
}

void ShellHandle::flush_events() {
  std::deque<std::pair<std::string, std::string>> batch;
  Shell* shell = nullptr;
  {
    std::lock_guard lock(mutex_);
    batch.swap(events_);
    queued_bytes_ = 0;
    counted_events_ = 0;
    dropped_ = 0;
    shell = shell_;
  }
  if (!shell || batch.empty()) return;
  std::string script = "window.__TARNWICK_SHELL_DELIVER__&&window.__TARNWICK_SHELL_DELIVER__([";
  bool first = true;
  for (const auto& [name, payload] : batch) {
    if (!first) script += ',';
    first = false;
    script += '[';
    script += json_string(name);
    script += ',';
    script += payload;
    script += ']';
  }
  script += "]);";
  shell->evaluate(script);
}

void ShellHandle::exit(int status) {
  on_main([status](Shell& s) { s.request_exit(status); });
}
void ShellHandle::show_main_window() {
  on_main([](Shell& s) { s.show(); });
}
void ShellHandle::hide_main_window() {
  on_main([](Shell& s) { s.hide(); });
}
void ShellHandle::set_tray_tooltip(std::string_view text) {
  on_main([text = std::string(text)](Shell& s) {
    // The set-up names the tray before it exists; it takes the title when it is made.
    s.tray_title_ = text;
    if (s.tray_) s.tray_->set_title(text);
  });
}
void ShellHandle::focus_main_window() {
  on_main([](Shell& s) { s.focus(); });
}

}  // namespace

ResourceLookup embedded_resources(std::span<const assets::Asset> table) {
  return [table](std::string_view path) -> std::optional<Resource> {
    const assets::Asset* asset = assets::find(path);
    if (!asset) return std::nullopt;
    // find() looks in the shipped table; a different table (tests) is searched by path.
    for (const assets::Asset& a : table) {
      if (a.path == asset->path) {
        auto body = assets::decompress(a);
        if (!body) return std::nullopt;
        return Resource{std::string(a.mime), std::move(*body)};
      }
    }
    return std::nullopt;
  };
}

std::optional<std::string> first_broken_asset(std::span<const assets::Asset> table) {
  for (const assets::Asset& a : table) {
    if (!assets::decompress(a)) return std::string(a.path);
  }
  return std::nullopt;
}

void answer_second_launch(AppHandle& handle, AppState* state,
                          const std::vector<std::string>& args) {
  if (auto link = parse_startup_deep_link_from_args(args)) {
    handle_deep_link(handle, state, *link, true);
  } else {
    bring_main_window_forward(handle);
  }
}

int run(ShellConfig config) {
  Shell shell(std::move(config));
  return shell.run();
}

}  // namespace tarnwick::app::shell
