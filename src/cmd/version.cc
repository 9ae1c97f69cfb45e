// The version of this build and of the libcurl it loads: `ostrel --version` and `ostrel version`.
#include <memory>
#include <string>

#include "cmd/commands.h"
#include "ostrel_version.h"
#include "pkg/http/curl_api.h"

namespace ostrel::cmd {

std::string versionText() { return "ostrel " OSTREL_BUILD_VERSION "\n" + http::CurlVersion() + "\n"; }

void addVersionCommand(cli::Command& root) {
  root.version = versionText;
  auto& cmd = root.AddCommand();
  cmd.use = "version";
  cmd.short_help = "Print the version of ostrel and of the libcurl it uses";
  cmd.args = cli::ExactArgs(0);
  cmd.run = [](cli::Command& c, const Args&) -> Status {
    c.Out() << versionText();
    return {};
  };
}

}  // namespace ostrel::cmd
