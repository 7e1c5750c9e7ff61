#pragma once
// The tray entry "tarnwick-tray" as a StatusNotifier indicator: the menu's "show" and "quit", the
// tooltip texts as its title, and its 36 × 36 icon in a private runtime file. Every failure leaves
// the application running without a tray (or without its icon). Main thread only.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/lib/app_state.hpp"

namespace tarnwick::app::shell {

inline constexpr std::string_view kTrayId = "tarnwick-tray";
inline constexpr std::string_view kTrayShowText = "打开 Tarnwick 工作台";
inline constexpr std::string_view kTrayQuitText = "退出 Tarnwick";
inline constexpr int kTrayIconSize = 36;

class Tray {
 public:
  // Menu choices go to handle_tray_menu_event through `handle`.
  static std::unique_ptr<Tray> create(std::weak_ptr<AppHandle> handle);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_title(std::string_view text);
  // The icon file ("" when none could be written).
  const std::filesystem::path& icon_file() const { return icon_file_; }

 private:
  Tray() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::filesystem::path icon_file_;
};

}  // namespace tarnwick::app::shell
