#pragma once
// Saving and updating one settings record in its INI file: under the settings
// files lock, on the document as it is on disk now, so keys and comments the
// record does not know survive. Each record's file supplies how the record is
// read from and written into the document.

#include <expected>
#include <filesystem>
#include <functional>

#include "tw2/settings/ini_file.hpp"
#include "tw2/settings/settings_file_lock.hpp"

namespace tw2::settings::detail {

template <class Record>
struct RecordCodec {
  Record (*read)(const IniDocument&);
  std::expected<void, SettingsError> (*write)(IniDocument&, const Record&);
};

template <class Record>
std::expected<void, SettingsError> save_record_file(const std::filesystem::path& ini_path, const Record& record,
                                                    RecordCodec<Record> codec) {
  const SettingsFileLock lock = lock_settings_files();
  auto doc = load_ini_for_update(ini_path);
  if (!doc) return std::unexpected(doc.error());
  if (auto r = codec.write(*doc, record); !r) return r;
  return store_ini(ini_path, *doc);
}

template <class Record>
std::expected<Record, SettingsError> update_record_file(const std::filesystem::path& ini_path,
                                                        const std::function<void(Record&)>& change,
                                                        RecordCodec<Record> codec) {
  const SettingsFileLock lock = lock_settings_files();
  auto doc = load_ini_for_update(ini_path);
  if (!doc) return std::unexpected(doc.error());
  Record record = codec.read(*doc);
  if (change) change(record);
  if (auto r = codec.write(*doc, record); !r) return std::unexpected(r.error());
  if (auto r = store_ini(ini_path, *doc); !r) return std::unexpected(r.error());
  return record;
}

}  // namespace tw2::settings::detail
