// A small GTK application with a tab strip, for reading a real
// application's elements over AT-SPI in tests: two tabs whose labels carry a
// close button each, and a text view below. Prints "ready" once shown.
#include <gtk/gtk.h>

#include <cstdio>
#include <initializer_list>

namespace {

GtkWidget* tabLabel(const char* text) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new(text), TRUE, TRUE, 0);
  GtkWidget* close = gtk_button_new_with_label("x");
  AtkObject* accessible = gtk_widget_get_accessible(close);
  atk_object_set_name(accessible, "Close tab");
  gtk_box_pack_start(GTK_BOX(box), close, FALSE, FALSE, 0);
  gtk_widget_show_all(box);
  return box;
}

gboolean announce(gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "tabs");
  gtk_window_set_default_size(GTK_WINDOW(window), 500, 300);
  GtkWidget* notebook = gtk_notebook_new();
  for (const char* name : {"First", "Second"})
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), gtk_text_view_new(), tabLabel(name));
  gtk_container_add(GTK_CONTAINER(window), notebook);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  g_timeout_add(300, announce, nullptr);
  gtk_main();
  return 0;
}
