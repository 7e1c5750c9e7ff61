/*
 * Turns a start-up failure into wording for a person and shows it in a modal GTK error box. The
 * dialog builder rewords the reason itself, so callers pass the raw text; it returns with the box
 * open, and the answer comes later through the callback.
 */
#include "app/shell/refusal_dialog.hpp"

#include "app/lib/lifecycle.hpp"
#include "app/shell/shell.hpp"

namespace tarnwick::app::shell {

std::string refusal_reason_text(std::string_view reason) {
  if (!reason.starts_with(kEngineStartFailedText)) return std::string(reason);
  std::string_view rest = reason.substr(kEngineStartFailedText.size());
  // Read before the loop strips it. Only the outermost kind counts: "service error: storage error:
  // x" gets the general sentence.
  const bool stored = rest.starts_with("storage error: ");
  static constexpr std::string_view kKinds[] = {
      "storage error: ", "I/O error: ",           "service error: ",
      "crypto error: ",  "IPC error: ",           "protocol error: ",
      "SQLite error: ",  "serialization error: ", "cryptography error: "};
  // Kinds nest in any order, so passes repeat until one removes nothing: "I/O error: storage
  // error: x" needs a second pass, as the storage kind stands earlier in the list.
  for (bool more = true; more;) {
    more = false;
    for (const std::string_view kind : kKinds) {
      if (rest.starts_with(kind)) {
        rest.remove_prefix(kind.size());
        more = true;
      }
    }
  }
  return (stored ? "Tarnwick could not open what it stores in its data folder: "
                 : "The part of Tarnwick that serves this computer and its connections could not "
                   "start: ") +
         std::string(rest);
}

GtkWidget* show_refusal_dialog(GtkApplication* app, const std::string& reason,
                               const std::string& made, void (*on_close)(gpointer), gpointer data) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", "Tarnwick cannot start");
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kRefusalTitle).c_str());
  // No window of its own to stand over: in the middle of the screen, where a person looks.
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  const std::string outcome = (made.empty() ? std::string("Nothing was changed.") : made) +
                              " Start Tarnwick again once this is mended.";
  // The reason goes in as an argument, so a percent sign in a path stays literal.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s\n\n%s",
                                           refusal_reason_text(reason).c_str(), outcome.c_str());
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = labels; l != nullptr; l = l->next) {
    if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
  }
  // Frees the list alone; the labels still belong to the message area.
  g_list_free(labels);
  gtk_window_set_application(GTK_WINDOW(dialog), app);
  // Swapped, so `data` arrives first, as `on_close` expects; Escape also arrives as a response.
  g_signal_connect_swapped(dialog, "response", G_CALLBACK(on_close), data);
  gtk_widget_show_all(dialog);
  // Selectable labels can take the focus too, so Close is given it explicitly.
  if (GtkWidget* close =
          gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE)) {
    gtk_widget_grab_focus(close);
  }
  gtk_window_present(GTK_WINDOW(dialog));
  return dialog;
}

}  // namespace tarnwick::app::shell
