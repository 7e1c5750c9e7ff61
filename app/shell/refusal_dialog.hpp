#pragma once
// The dialog a start of the application that cannot go on shows in place of its window: the
// reason as selectable text (a command in it can be copied) and what it means, a Close button
// that has the focus (Return or Escape close it from the keyboard alone), in the middle of the
// screen. It belongs to `app`, which keeps running while it is open. Main thread only.
#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace tarnwick::app::shell {

// The reason as the dialog shows it: a failed engine start is said in words, without the names
// of the code's parts and error kinds its text begins with; any other reason as it is.
std::string refusal_reason_text(std::string_view reason);

// `made` says what the start made before it failed (a sentence, with its full stop); empty when
// nothing was changed. `on_close(data)` runs once the dialog has been answered or closed; the
// caller destroys it.
GtkWidget* show_refusal_dialog(GtkApplication* app, const std::string& reason,
                               const std::string& made, void (*on_close)(gpointer), gpointer data);

}  // namespace tarnwick::app::shell
