// The completion cache file ~/.ostrel_cache.json as loadCache reads it; the entries that load write back and load
// again to the same accounts and names.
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
  if (cache.Entries.empty()) return 0;
  auto text = cmd::encodeCache(cache);
  if (!text) return 0;
  fuzz::WriteWhole(path, *text);
  auto again = cmd::loadCache(*app);
  if (again.Entries.size() != cache.Entries.size()) __builtin_trap();
  for (std::size_t i = 0; i < cache.Entries.size(); ++i) {
    const auto& a = cache.Entries[i];
    const auto& b = again.Entries[i];
    if (a.Account != b.Account || a.URL != b.URL || a.Failed != b.Failed || a.Repos != b.Repos ||
        a.Owners != b.Owners) {
      __builtin_trap();
    }
  }
  return 0;
}
