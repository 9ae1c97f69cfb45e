// What an error answer's body says (BodyMessage, BodyExcerpt): any body a server sends, with any Content-Type.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "pkg/http/answer_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  auto text = fuzz::Text(data, size);
  // The first line is the Content-Type, the rest the body.
  auto line_end = text.find('\n');
  http::Response res;
  res.status_code = 500;
  res.status = "500 Internal Server Error";
  if (line_end != std::string_view::npos) {
    res.headers.emplace_back("Content-Type", std::string(text.substr(0, line_end)));
    text.remove_prefix(line_end + 1);
  }
  res.body = std::string(text);
  (void)http::BodyMessage(res);
  (void)http::RefusalDetail(res);
  // A cut body is never longer than its limit, however the bytes fall: the lead, the characters and the mark.
  std::string excerpt = http::BodyExcerpt(res);
  if (excerpt.size() > 4 * http::kMaxBodyExcerpt + 3 + 2 * res.Header("Content-Type").size() + 64) __builtin_trap();
  return 0;
}
