// The Komodo answer decoders: the stack listing, one stack, and the full records of all stacks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "pkg/komodo/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  auto text = fuzz::Text(data, size);
  std::vector<komodo::StackListItem> list;
  if (!komodo::DecodeStackList(text, list) && !list.empty()) __builtin_trap();  // a failure keeps nothing
  komodo::Stack stack;
  (void)komodo::DecodeStack(text, stack);
  std::vector<komodo::Stack> full;
  if (!komodo::DecodeFullStackList(text, full) && !full.empty()) __builtin_trap();
  return 0;
}
