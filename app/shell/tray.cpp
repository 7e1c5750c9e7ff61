/*
 * Puts an application entry with a two-item menu in the desktop's tray and passes menu choices on
 * to the application. Creation draws the icon to disk first, because the indicator is built from
 * its path, then attaches the menu and turns the entry active. Destruction hides the entry, drops
 * both GTK references and deletes the icon's folder.
 */
#include "app/shell/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include "app/assets/assets.hpp"
#include "app/lib/lifecycle.hpp"

namespace tarnwick::app::shell {
namespace {

namespace fs = std::filesystem;

// The menu-bar glyph drawn at 36 × 36 into a folder of this process under the user's runtime
// folder (the indicator takes a file or an icon name, not pixels).
fs::path write_icon() {
  const assets::Asset* asset = assets::find("/assets/tarnwick-menubar.svg");
  if (!asset) return {};
  auto svg = assets::decompress(*asset);
  if (!svg) return {};
  // The stream borrows the bytes without copying them, so `svg` has to outlive it.
  GInputStream* in =
      g_memory_input_stream_new_from_data(svg->data(), static_cast<gssize>(svg->size()), nullptr);
  // TRUE keeps the aspect ratio: a 72 × 36 drawing would come out as 36 × 18.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_stream_at_scale(in, kTrayIconSize, kTrayIconSize, TRUE, nullptr, nullptr);
  g_object_unref(in);
  if (!pixbuf) return {};
  const fs::path dir =
      fs::path(g_get_user_runtime_dir()) / ("tarnwick-" + std::to_string(::getpid()));
  // Errors here are not checked: if the folder can't be made, the save below fails and the result
  // is an empty path.
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, ec);
  const fs::path file = dir / "tarnwick-tray.png";
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved ? file : fs::path{};
}

}  // namespace

struct Tray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::weak_ptr<AppHandle> handle;
};

std::unique_ptr<Tray> Tray::create(std::weak_ptr<AppHandle> handle) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->impl_ = std::make_unique<Impl>();
  Impl& impl = *tray->impl_;
  impl.handle = std::move(handle);
  tray->icon_file_ = write_icon();
  const std::string id(kTrayId);
  impl.indicator =
      app_indicator_new(id.c_str(), tray->icon_file_.empty() ? "" : tray->icon_file_.c_str(),
                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Returning here destroys `tray`, whose destructor removes the icon already written.
  if (!impl.indicator) return nullptr;
  impl.menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes it ours, matched by the unref in the
  // destructor.
  g_object_ref_sink(impl.menu);
  for (auto [text, item_id] :
       {std::pair{kTrayShowText, "show"}, std::pair{kTrayQuitText, "quit"}}) {
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
    // Stored without a free function, since the ids are string literals that outlive the item.
    g_object_set_data(G_OBJECT(item), "tarnwick-item", const_cast<char*>(item_id));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                       auto* impl = static_cast<Impl*>(data);
                       auto* which = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(self), "tarnwick-item"));
                       // The weak handle doesn't keep the application alive; once it is gone, a
                       // click does nothing.
                       if (auto h = impl->handle.lock()) handle_tray_menu_event(*h, which);
                     }),
                     &impl);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), item);
  }
  gtk_widget_show_all(impl.menu);
  app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
  app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  if (!impl_) return;
  if (impl_->indicator) {
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(impl_->indicator);
  }
  if (impl_->menu) g_object_unref(impl_->menu);
  // The folder belongs to this process alone, so it goes as a whole.
  if (!icon_file_.empty()) {
    std::error_code ec;
    fs::remove_all(icon_file_.parent_path(), ec);
  }
}

void Tray::set_title(std::string_view text) {
  if (impl_ && impl_->indicator)
    app_indicator_set_title(impl_->indicator, std::string(text).c_str());
}

}  // namespace tarnwick::app::shell
