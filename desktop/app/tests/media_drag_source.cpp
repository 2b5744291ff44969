// Another program on the display for the drop tests: a window whose whole
// face is a drag source of files (as text/uri-list, the way file managers
// offer files).
//
//   tw2-media-drag-source <file> <x> <y> <width> <height> [<more files>...]
//
// Writes "ready\n" once the window is drawn, "given\n" when a drop target
// takes the file's address, "failed {GtkDragResult}\n" when a drag finds no
// taker and "ended\n" when a drag ends; runs until killed.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;

void say(const char* line) { [[maybe_unused]] auto n = ::write(1, line, std::strlen(line)); }

void give_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& uri : uris) list.push_back(uri.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
  say("given\n");
}
void drag_ended(GtkWidget*, GdkDragContext*, gpointer) { say("ended\n"); }
gboolean drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
  say(("failed " + std::to_string(static_cast<int>(result)) + "\n").c_str());
  return TRUE;
}
gboolean say_ready(gpointer) {
  say("ready\n");
  return G_SOURCE_REMOVE;
}
gboolean drawn(GtkWidget*, cairo_t*, gpointer) {
  static bool once = false;
  if (!once) {
    once = true;
    g_idle_add(say_ready, nullptr);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; i = i == 1 ? 6 : i + 1) {
    gchar* text = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (!text) return 2;
    uris.emplace_back(text);
    g_free(text);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
  GtkWidget* box = gtk_event_box_new();
  gtk_widget_set_size_request(box, std::atoi(argv[4]), std::atoi(argv[5]));
  GtkWidget* label = gtk_label_new("drag me");
  gtk_container_add(GTK_CONTAINER(box), label);
  gtk_container_add(GTK_CONTAINER(window), box);

  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_set_target_list(box, targets);
  gtk_target_list_unref(targets);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uris), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(drag_ended), nullptr);
  g_signal_connect(box, "drag-failed", G_CALLBACK(drag_failed), nullptr);
  g_signal_connect(window, "draw", G_CALLBACK(drawn), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
