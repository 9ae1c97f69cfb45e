// The completion cache file ~/.ostrel_cache.json as loadCache reads it; a cache that loads writes back and loads
// again to the same names.
#include <cstddef>
#include <cstdint>

#include "cmd/helper_completion.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ostrel::fuzz::IsolateProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  static fuzz::ScratchHome home;
  home.Clear();
  std::string path = home.File(cmd::kCacheFileName);
  fuzz::WriteWhole(path, fuzz::Text(data, size));
  auto app = fuzz::NewApp(home);
  auto cache = cmd::loadCache(*app);
  if (!cache) return 0;
  auto text = cmd::encodeCache(*cache);
  if (!text) return 0;
  fuzz::WriteWhole(path, *text);
  auto again = cmd::loadCache(*app);
  if (!again || again->Repos != cache->Repos || again->Owners != cache->Owners) __builtin_trap();
  return 0;
}
