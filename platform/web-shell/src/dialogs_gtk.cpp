// Dialogs run without a nested main loop: shown, then answered from their
// "response" signal, so invokes and events keep flowing while one is open.
#include "dialogs_gtk.hpp"

#include "tw2/logging/contained.hpp"

#include <filesystem>
#include <memory>

namespace tw2::web_shell {
namespace {

namespace fs = std::filesystem;

// What one open dialog keeps for its answer. The run functions allocate it and hand it to the
// dialog's signal handlers; the response handler and on_destroyed both look at `answered`, so
// whichever comes first calls `done` and the other does not. Only on_destroyed frees it.
template <typename Done>
struct Pending {
  Done done;
  bool answered = false;
};

// Changes a to z only, whatever the locale, so the bytes of a UTF-8 extension stay intact.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_toupper(c));
  return s;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      // GTK's patterns are case-sensitive; file names here often are not.
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      // "png" gives "*.png" and "*.PNG"; "PNG" equals its upper form and gives one pattern.
      if (upper(ext) != ext) gtk_file_filter_add_pattern(filter, ("*." + upper(ext)).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Uses the error_code overloads throughout, so a path that is missing or unreadable counts as "no"
// instead of throwing. For Save, "/home/me/out.pdf" starts in "/home/me" with "out.pdf" proposed,
// and a bare "out.pdf" sets just the name. An existing folder sets no name, and a missing file
// leaves an open dialog as it was.
void apply_default_path(GtkFileChooser* chooser, FileDialogKind kind, const std::string& path) {
  std::error_code ec;
  const fs::path p(path);
  if (fs::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
  } else if (kind == FileDialogKind::Save) {
    if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
      gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  } else if (fs::exists(p, ec)) {
    gtk_file_chooser_set_filename(chooser, p.c_str());
  }
}

using FileDone = std::function<void(std::vector<std::string>)>;

void on_file_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending<FileDone>*>(data);
  std::vector<std::string> paths;
  // Any other response, closing the window included, leaves the list empty, which callers read as
  // cancelled.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      // GTK hands over both the strings and the list, so each name is copied before it is freed.
      paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  if (!pending->answered) {
    // Marked before the call: the destroy below ends in on_destroyed, which must find it answered,
    // also when the callback threw.
    pending->answered = true;
    logging::run_contained("file dialog", [&] { pending->done(std::move(paths)); });
  }
  // This frees `pending` through on_destroyed, so nothing may use it afterwards.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

using MessageDone = std::function<void(bool)>;

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending<MessageDone>*>(data);
  if (!pending->answered) {
    pending->answered = true;
    // Cancel, No and a closed box all come out as false.
    logging::run_contained("message dialog", [&] { pending->done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES); });
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog destroyed without a response (its parent closed) still answers.
template <typename Done>
void on_destroyed(gpointer data, GClosure*) {
  // Takes ownership back, so the state is freed on every way out, answered or not.
  std::unique_ptr<Pending<Done>> pending(static_cast<Pending<Done>*>(data));
  if (pending->answered) return;
  pending->answered = true;
  logging::run_contained("dialog closed", [&] {
    if constexpr (std::is_same_v<Done, FileDone>)
      pending->done({});
    else
      pending->done(false);
  });
}

}  // namespace

void run_file_dialog(GtkWindow* parent, const FileDialogOptions& o, FileDone done) {
  GtkFileChooserAction action = o.kind == FileDialogKind::Save         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : o.kind == FileDialogKind::OpenFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                       : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = o.kind == FileDialogKind::Save         ? "_Save"
                       : o.kind == FileDialogKind::OpenFolder ? "_Select"
                                                              : "_Open";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(o.title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  accept, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // Without a parent the dialog stays non-modal, so it does not block the program's other windows.
  gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
  // Closing the parent destroys the dialog too, which leads to on_destroyed and its empty answer.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, o.can_create_folders);
  // GTK cannot combine multiple selection with saving, so `multiple` is ignored for Save; there
  // the user is asked before an existing file is accepted.
  if (o.kind != FileDialogKind::Save)
    gtk_file_chooser_set_select_multiple(chooser, o.multiple);
  else
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, o.filters);
  if (o.default_path && !o.default_path->empty()) apply_default_path(chooser, o.kind, *o.default_path);
  auto* pending = new Pending<FileDone>{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending);
  // The empty handler exists for its closure notify: GLib calls on_destroyed when the dialog drops
  // its handlers. The "response" connection shares the pointer without a notify, since a second
  // one would free it twice.
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {}), pending, on_destroyed<FileDone>,
                        GConnectFlags(0));
  // Returns at once; the answer comes later from the main loop.
  gtk_widget_show(dialog);
}

void run_message_dialog(GtkWindow* parent, const MessageDialogOptions& o, MessageDone done) {
  GtkMessageType type = o.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : o.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
  // The message goes through "%s", so a "%" in it is shown as it is and not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type,
                                             GTK_BUTTONS_NONE, "%s", o.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  const bool yes_no = o.buttons == MessageButtons::YesNo;
  // A custom label changes only the text; the response id still follows `buttons`, and
  // on_message_response relies on that. An underscore in a label marks its mnemonic.
  if (o.buttons != MessageButtons::Ok)
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          o.cancel_label ? o.cancel_label->c_str()
                          : yes_no       ? "_No"
                                         : "_Cancel",
                          yes_no ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog),
                        o.ok_label ? o.ok_label->c_str()
                        : yes_no   ? "_Yes"
                                   : "_OK",
                        yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
  // Owned as in run_file_dialog: freed by the notify of the "destroy" connection.
  auto* pending = new Pending<MessageDone>{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {}), pending, on_destroyed<MessageDone>,
                        GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace tw2::web_shell
