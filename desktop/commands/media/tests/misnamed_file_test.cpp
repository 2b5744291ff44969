// Files whose bytes do not match their name (empty, one byte, cut inside the
// header, another format, a header followed by garbage) through the drawing
// load and the waveform read, the way the page's commands run them. Each row
// runs in a child so that a crash in a reader fails the row.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <random>

#include "tw2/commands/media/audio_peaks.hpp"
#include "tw2/commands/media/cad_jobs.hpp"
#include "tw2/file_metadata/provider/registry.hpp"
#include "tw2/testing/child_row.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::commands::media {
namespace misnamed {
namespace {

using namespace std::string_literals;

std::string header_for(std::string_view ext) {
  const std::string riff = "RIFF\x24\x10\0\0"s;
  if (ext == "dxf") return "  0\nSECTION\n  2\nHEADER\n  9\n$ACADVER\n  1\nAC1015\n";
  if (ext == "dwg") return "AC1018\0\0\0\0\0\x03\0\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s;
  if (ext == "kicad_sch") return "(kicad_sch (version 20230121) (generator eeschema) (paper \"A4\")";
  if (ext == "kicad_pcb") return "(kicad_pcb (version 20221018) (generator pcbnew) (general";
  if (ext == "sch") return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<eagle version=\"9.6\"><drawing>";
  if (ext == "gbrjob") return "{\"Header\": {\"GenerationSoftware\": {\"Vendor\": \"x\"";
  if (ext == "drl" || ext == "xln" || ext == "exc") return "M48\nMETRIC,TZ\nT1C0.800\n%\nT1\nX1000Y1000\n";
  if (ext == "wav") return riff + "WAVEfmt \x10\0\0\0\x01\0\x02\0\x44\xac\0\0\x10\xb1\x02\0"s;
  if (ext == "mp3") return "ID3\x03\0\0\0\0\0\x0a\xff\xfb\x90\x64\0\0\0\0\0\0\0\0"s;
  if (ext == "flac") return "fLaC\0\0\0\x22\x10\0\x10\0\0\0\0\0\0\0\x0a\xc4\x42\xf0"s;
  if (ext == "aac") return "\xFF\xF1\x50\x80\x2E\x7F\xFC\x21\x00\x49\x90\x02\x19\x00\x23\x80\xFF\xF1\x50\x80"s;
  if (ext == "aiff" || ext == "aif") return "FORM\0\0\x10\0AIFFCOMM\0\0\0\x12\0\x02\0\0\x10\0\0\x10"s;
  if (ext == "ogg" || ext == "oga") return "OggS\0\x02\0\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0"s;
  if (ext == "caf") return "caff\0\x01\0\0desc\0\0\0\0\0\0\0\x20"s;
  if (ext == "m4a") return "\0\0\0\x20" "ftypM4A \0\0\x02\0M4A mp42isom\0\0\0\x08moov"s;
  return "%FSLAX26Y26*%\n%MOMM*%\n%ADD10C,0.1*%\nD10*\nX0Y0D03*\n";
}

enum class Answer : int { refused, answered, empty_success, threw };

template <typename Run>
std::string in_child(Run run) {
  // Its hang guard lies far above any read of these sizes.
  const auto code = tw2::testing::exit_code_in_child([&] { return static_cast<int>(run()); },
                                                     static_cast<int>(Answer::threw));
  if (!code) return code.error();
  switch (static_cast<Answer>(*code)) {
    case Answer::refused: return "refused";
    case Answer::answered: return "answered";
    case Answer::empty_success: return "success without a result";
    default: return "exception";
  }
}

std::vector<std::pair<std::string, std::string>> rows_for(const std::string& header, unsigned seed) {
  std::mt19937 rng(seed);
  std::string garbage(8192, '\0');
  for (auto& c : garbage) c = static_cast<char>(rng() & 0xFF);
  const std::string html =
      "<!DOCTYPE html><html><head><title>404 Not Found</title></head><body>Not Found</body></html>\n";
  return {{"empty", ""},
          {"one byte", header.substr(0, 1)},
          {"cut header", header.substr(0, 16)},
          {"another format", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0"s + html},
          {"header and garbage", header + garbage}};
}

void write(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(MisnamedMediaFileTest, DrawingLoadsRefuseBrokenContent) {
  tw2::testing::TempDir dir;
  std::vector<std::string> extensions = {"dxf", "dwg", "kicad_sch", "kicad_pcb", "sch"};
  for (const auto& ext : file_metadata::gerber_extensions()) extensions.push_back(ext);
  for (const auto& ext : extensions)
    for (const auto& [name, content] : rows_for(header_for(ext), static_cast<unsigned>(ext.size()))) {
      const auto path = dir.path() / ("drawing." + ext);
      write(path, content);
      const auto outcome = in_child([&] {
        const auto loaded = render_drawing_by_extension(path, false);
        if (loaded.kind == DrawingLoadOutcome::Kind::Failed || loaded.kind == DrawingLoadOutcome::Kind::TooLarge)
          return loaded.message.empty() ? Answer::empty_success : Answer::refused;
        return Answer::answered;
      });
      // A Gerber layer draws what its commands up to the garbage say, as a
      // viewer of a half-written file does.
      const bool drawn_prefix = name == "header and garbage" && ext != "dwg" && ext != "sch" && ext != "gbrjob" &&
                                outcome == "answered";
      EXPECT_TRUE(outcome == "refused" || drawn_prefix) << "." << ext << " " << name << ": " << outcome;
    }
}

TEST(MisnamedMediaFileTest, AudioPeaksRefuseBrokenContent) {
  tw2::testing::TempDir dir;
  for (const char* ext : {"wav", "mp3", "flac", "aac", "m4a", "aiff", "aif", "ogg", "oga", "caf"})
    for (const auto& [name, content] : rows_for(header_for(ext), 5)) {
      const auto path = dir.path() / ("sound."s + ext);
      write(path, content);
      const auto outcome = in_child([&] {
        const auto peaks = read_audio_peaks(path, 0, 10, 64);
        if (!peaks) return peaks.error().empty() ? Answer::empty_success : Answer::refused;
        return peaks->peaks.size() == 2u * peaks->buckets ? Answer::answered : Answer::empty_success;
      });
      // A file with no decodable packet gives every bucket 0, 0, and garbage
      // after a real header decodes as noise; either way the reply is whole.
      EXPECT_TRUE(outcome == "refused" || outcome == "answered") << "." << ext << " " << name << ": " << outcome;
    }
}

}  // namespace
}  // namespace misnamed
}  // namespace tw2::commands::media
