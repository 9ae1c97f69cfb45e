// The settings file ~/.ostrel.yaml as LoadAppConfig reads it, older single-account layout and migration included.
#include <cstddef>
#include <cstdint>

#include "cmd/helper_config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ostrel::fuzz::IsolateProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  static fuzz::ScratchHome home;
  home.Clear();
  fuzz::WriteWhole(home.File(".ostrel.yaml"), fuzz::Text(data, size));
  auto app = fuzz::NewApp(home);
  app->settings.Init(app->Home(), &app->env);
  auto config = cmd::LoadAppConfig(*app);
  if (config) {
    for (const auto& [name, account] : config->GitAccounts) (void)name.size();
  }
  return 0;
}
