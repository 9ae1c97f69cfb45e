// The UTF-8 decoder: NextCodePoint walks exactly the texts IsValidUtf8 accepts, and AppendUtf8 writes back the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  auto text = fuzz::Text(data, size);
  std::string again;
  std::size_t i = 0;
  bool walked = true;
  while (i < text.size()) {
    std::size_t before = i;
    char32_t c = 0;
    if (!NextCodePoint(text, i, c)) {
      if (i != before) __builtin_trap();  // nothing consumed on failure
      walked = false;
      break;
    }
    if (i <= before || i - before > 4 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) __builtin_trap();
    (void)IsControl(c);
    (void)IsSpace(c);
    (void)IsPrint(c);
    AppendUtf8(again, c);
  }
  if (walked != IsValidUtf8(text)) __builtin_trap();
  if (walked && again != text) __builtin_trap();
  return 0;
}
