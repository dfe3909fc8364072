// libFuzzer entry for board files: any text read as lines, rendered, and read again. The
// invariant: rendered lines read back to the same lines, and render the same text again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crdt/board_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarv::crdt::board;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Lines once = parse_lines(text).lines;
  const std::string rendered = render_lines(once);
  const ParsedLines again = parse_lines(rendered);
  if (again.lines != once || again.skipped != 0) __builtin_trap();
  if (render_lines(again.lines) != rendered) __builtin_trap();
  (void)parse_rev_note(text);
  (void)parse_item_conflict(text);
  (void)copy_shape_line(text);
  return 0;
}
