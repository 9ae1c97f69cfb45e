// parseRepoArg: "owner/name", a web or clone address, or anything else a user types.
#include <cstddef>
#include <cstdint>

#include "cmd/helper_clients.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  auto parsed = cmd::parseRepoArg(fuzz::Text(data, size));
  if (!parsed) return 0;
  // What it answers goes into URL paths: one segment each, never empty, never "." or "..".
  for (const auto& part : {parsed->first, parsed->second}) {
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) __builtin_trap();
  }
  return 0;
}
