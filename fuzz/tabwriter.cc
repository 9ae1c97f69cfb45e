// The table writer: cells separated by tabs, rows by line breaks, any bytes inside. The first byte chooses the
// padding; the text is written in two parts split at the second byte, as rows arrive in pieces.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "cli/tabwriter.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  if (size < 2) return 0;
  int padding = data[0] % 8;
  auto text = fuzz::Text(data + 2, size - 2);
  std::size_t split = text.empty() ? 0 : data[1] % (text.size() + 1);
  std::ostringstream out;
  cli::TabWriter w(out, padding);
  w.Write(text.substr(0, split));
  w.Write(text.substr(split));
  if (!w.Flush()) __builtin_trap();  // a string stream does not fail
  return 0;
}
