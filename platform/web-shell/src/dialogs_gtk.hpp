#pragma once
// GTK side of the shell's dialogs; `parent` may be null.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "tw2/web_shell/dialogs.hpp"

namespace tw2::web_shell {

void run_file_dialog(GtkWindow* parent, const FileDialogOptions& options,
                     std::function<void(std::vector<std::string>)> done);
void run_message_dialog(GtkWindow* parent, const MessageDialogOptions& options, std::function<void(bool)> done);

}  // namespace tw2::web_shell
