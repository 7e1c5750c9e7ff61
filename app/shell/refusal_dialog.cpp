#include "app/shell/refusal_dialog.hpp"

#include "app/shell/shell.hpp"

namespace tarnwick::app::shell {

GtkWidget* show_refusal_dialog(GtkApplication* app, const std::string& reason,
                               void (*on_close)(gpointer), gpointer data) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", "Tarnwick cannot start");
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kRefusalTitle).c_str());
  // No window of its own to stand over: in the middle of the screen, where a person looks.
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s\n\n%s", reason.c_str(),
      "Nothing was changed. Start Tarnwick again once this is mended.");
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = labels; l != nullptr; l = l->next) {
    if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
  }
  g_list_free(labels);
  gtk_window_set_application(GTK_WINDOW(dialog), app);
  g_signal_connect_swapped(dialog, "response", G_CALLBACK(on_close), data);
  gtk_widget_show_all(dialog);
  if (GtkWidget* close =
          gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE)) {
    gtk_widget_grab_focus(close);
  }
  gtk_window_present(GTK_WINDOW(dialog));
  return dialog;
}

}  // namespace tarnwick::app::shell
