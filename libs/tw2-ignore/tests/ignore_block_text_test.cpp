/*
 * Checks the text side of the ignore block by itself: add_ignore_lines takes the content of an
 * ignore file and the lines to add, and returns the new content, so no file is needed. Every row
 * adds the same two lines, which leaves the shape of the old text as the one thing that decides
 * the outcome. A block at the end is extended in front of its end marker; otherwise a new block is
 * appended.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tw2/ignore/ignore_block.hpp"

namespace tw2::ignore {
namespace {

// A block can be extended when the last line that is not empty is an end marker and the nearest
// marker above it is an opening one. With two end markers in a row the nearest one above is
// another end marker, so a new block is started.
TEST(AddIgnoreLines, TableOfFileShapes) {
  const std::vector<std::string> lines = {"**/Saved/", "*.sln"};
  const struct {
    const char* name;
    // "" and "\n" differ: an empty text gets the block alone, while a text of one blank line gets
    // a separating empty line first, so the result begins with two newlines.
    const char* before;
    const char* after;
  } cases[] = {
      {"empty file gets just the block", "",
       "# Added by Tarnwick\n**/Saved/\n*.sln\n# End Added by Tarnwick\n"},
      {"user file gets an empty line then the block", "build/\n",
       "build/\n\n# Added by Tarnwick\n**/Saved/\n*.sln\n# End Added by Tarnwick\n"},
      {"user file without final newline", "build/",
       "build/\n\n# Added by Tarnwick\n**/Saved/\n*.sln\n# End Added by Tarnwick\n"},
      {"blank-only file is not empty", "\n",
       "\n\n# Added by Tarnwick\n**/Saved/\n*.sln\n# End Added by Tarnwick\n"},
      {"lines go in front of the end marker", "a\n# Added by Tarnwick\nx\n# End Added by Tarnwick\n",
       "a\n# Added by Tarnwick\nx\n**/Saved/\n*.sln\n# End Added by Tarnwick\n"},
      {"empty lines after the block stay",
       "# Added by Tarnwick\nx\n# End Added by Tarnwick\n\n\n",
       "# Added by Tarnwick\nx\n**/Saved/\n*.sln\n# End Added by Tarnwick\n\n\n"},
      {"end marker without final newline gets one", "# Added by Tarnwick\n# End Added by Tarnwick",
       "# Added by Tarnwick\n**/Saved/\n*.sln\n# End Added by Tarnwick\n"},
      {"markers with blanks around them count", "  # Added by Tarnwick \nx\n\t# End Added by Tarnwick  \n",
       "  # Added by Tarnwick \nx\n**/Saved/\n*.sln\n\t# End Added by Tarnwick  \n"},
      {"a user line after the block starts a new block",
       "# Added by Tarnwick\nx\n# End Added by Tarnwick\nmine\n",
       "# Added by Tarnwick\nx\n# End Added by Tarnwick\nmine\n\n# Added by Tarnwick\n**/Saved/\n*.sln\n"
       "# End Added by Tarnwick\n"},
      {"an end marker without an opening marker starts a new block", "x\n# End Added by Tarnwick\n",
       "x\n# End Added by Tarnwick\n\n# Added by Tarnwick\n**/Saved/\n*.sln\n# End Added by Tarnwick\n"},
      {"two end markers: the nearest marker above decides",
       "# Added by Tarnwick\n# End Added by Tarnwick\n# End Added by Tarnwick\n",
       "# Added by Tarnwick\n# End Added by Tarnwick\n# End Added by Tarnwick\n\n# Added by Tarnwick\n**/Saved/\n"
       "*.sln\n# End Added by Tarnwick\n"},
      {"CRLF file keeps CRLF", "build/\r\n", "build/\r\n\r\n# Added by Tarnwick\r\n**/Saved/\r\n*.sln\r\n# End Added by Tarnwick\r\n"},
      {"CRLF block", "# Added by Tarnwick\r\nx\r\n# End Added by Tarnwick\r\n",
       "# Added by Tarnwick\r\nx\r\n**/Saved/\r\n*.sln\r\n# End Added by Tarnwick\r\n"},
      {"CRLF block without final newline", "# Added by Tarnwick\r\nx\r\n# End Added by Tarnwick",
       "# Added by Tarnwick\r\nx\r\n**/Saved/\r\n*.sln\r\n# End Added by Tarnwick\r\n"},
  };
  // EXPECT lets the remaining rows run after a failure, and the streamed name says which shape
  // went wrong.
  for (const auto& c : cases) EXPECT_EQ(add_ignore_lines(c.before, lines), c.after) << c.name;
}

}  // namespace
}  // namespace tw2::ignore
