#include "base/strings.h"

namespace ostrel {

std::size_t FindControlByte(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto u = static_cast<unsigned char>(text[i]);
    if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0x7F) return i;
  }
  return std::string_view::npos;
}

}  // namespace ostrel
