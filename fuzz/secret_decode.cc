// secret::Decode: the stored form of a keyring password (trimmed; Base64 or hex after their markers). Whatever
// decodes, and the input itself, also comes back through Encode unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "pkg/secret/secret.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  auto text = fuzz::Text(data, size);
  auto decoded = secret::Decode(text);
  if (decoded) {
    auto again = secret::Decode(secret::Encode(*decoded));
    if (!again || *again != *decoded) __builtin_trap();
  }
  auto round = secret::Decode(secret::Encode(text));
  if (!round || *round != text) __builtin_trap();
  return 0;
}
