// The settings reader's view of the settings file: top-level keys and their values.
#include <cstddef>
#include <cstdint>

#include "base/env.h"
#include "cli/settings_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  static fuzz::ScratchHome home;
  home.Clear();
  fuzz::WriteWhole(home.File(".ostrel.yaml"), fuzz::Text(data, size));
  Env env;
  cli::SettingsReader reader;
  reader.Init(home.path(), &env);
  for (auto key : {"komodo_url", "komodo_key", "komodo_secret", "git_url", "git_token", "default_git_account"}) {
    (void)reader.GetString(key);
  }
  return 0;
}
