// Text that came from outside (a peer's file name, a space name in an offer, a probe label)
// made safe to show on a terminal or write into a log line: every control character is
// written as an escape, so that such text can neither drive the terminal (colours, titles,
// clearing the screen) nor start a line of its own. Everything else is left as it is.
#pragma once

#include <string>
#include <string_view>

namespace tarv {

// Whether a line break stays one. A message the program composed over several lines (a report,
// instructions) keeps its breaks; the text from outside inside it still cannot drive the terminal.
enum class LineBreaks { Escape, Keep };

// C0 controls and DEL as "\n", "\r", "\t" or "\xNN"; the C1 controls (U+0080 to U+009F)
// as "\u0080" to "\u009f"; every byte that is not part of well-formed UTF-8 as "\xNN", since
// a terminal that reads 8-bit controls takes a lone 0x9b for the start of a sequence.
std::string escape_controls(std::string_view text, LineBreaks breaks = LineBreaks::Escape);

}  // namespace tarv
