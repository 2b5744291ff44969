#pragma once
// The shell's dialogs as plain values: file pickers (open one or several
// files, pick a folder, save under a name) through GTK's file chooser, and
// message and question boxes. Each dialog is modal to its parent window when
// that window exists and answers exactly once, also when it is destroyed.
//
// Threads: main thread only, like the rest of `Shell`; `done` runs there.

#include <optional>
#include <string>
#include <vector>

namespace tw2::web_shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" matches every file
};

enum class FileDialogKind { Open, OpenFolder, Save };

struct FileDialogOptions {
  FileDialogKind kind = FileDialogKind::Open;
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;  // Open and OpenFolder only
  // A folder to start in, or (Save) a file whose folder and name are proposed.
  std::optional<std::string> default_path;
  bool can_create_folders = true;
};

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialogOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  std::optional<std::string> ok_label, cancel_label;  // replace the buttons' own labels
};

}  // namespace tw2::web_shell
