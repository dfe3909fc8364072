/*
 * Converts Markdown with md4c, which hands over its HTML in pieces; the callback joins them in a
 * local string that outlives the call, and a non-zero status discards what was gathered.
 */
#include "cli/markdown.h"

#include <md4c-html.h>

namespace tarv::cli {
namespace {

void append(const MD_CHAR* text, MD_SIZE size, void* userdata) {
  static_cast<std::string*>(userdata)->append(text, size);
}

}  // namespace

Result<std::string> markdown_to_html(std::string_view markdown) {
  std::string html;
  unsigned flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
  int rc = md_html(markdown.data(), static_cast<MD_SIZE>(markdown.size()), append, &html, flags, 0);
  if (rc != 0) return fail("the Markdown parser gave up on this text");
  return html;
}

}  // namespace tarv::cli
