// The Git answer decoders, the same for both dialects: repository listings, one repository, webhook listings.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "pkg/git/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  auto text = fuzz::Text(data, size);
  std::vector<git::Repository> repos;
  if (!git::DecodeRepositories(text, repos) && !repos.empty()) __builtin_trap();  // a failure keeps nothing
  git::Repository repo;
  if (git::DecodeRepository(text, repo)) (void)repo.IsAutoDeleteBranch();
  std::vector<git::Hook> hooks;
  if (git::DecodeHooks(text, hooks)) {
    for (const auto& h : hooks) (void)h.TargetURL();
  } else if (!hooks.empty()) {
    __builtin_trap();
  }
  return 0;
}
