// Libraries opened at run time (libcurl, libsecret) come from where the build found them, never from a search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/process.h"

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

#ifdef __linux__
// A copy planted in the working folder, which an empty entry of the library path makes the loader search, as
// macOS's loader searches it on its own for a bare file name. The planted file is no library: loading it fails.
TEST(RunTimeLibraries, CopiesPlantedInTheWorkingFolderAreNeverLoaded) {
  struct Case {
    const char* soname;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool needs_session_bus;
    int exit_code;
    std::string err_part;              // what the run reports when the real library was used
    std::vector<std::string> cleanup;  // run afterwards in the same home
  };
  const std::string account = "e2e-planted-" + std::to_string(getpid());
  std::vector<Case> cases = {
      {"libcurl.so.4",
       {"kmd", "list"},
       {{"OSTREL_KOMODO_URL", "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort())},
        {"OSTREL_KOMODO_KEY", "k"},
        {"OSTREL_KOMODO_SECRET", "s"}},
       false,
       1,
       "Failed to connect",
       {}},
      {"libsecret-1.so.0", {"git", "configure", "--no-check", "--name", account, "--url", "https://x", "--token", "t"}, {}, true, 0,
       "", {"git", "delete-account", account}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    if (c.needs_session_bus && std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) continue;
    testing::TempDir home, work;
    testing::WriteFile(work / c.soname, "not a library\n");
    testing::RunOptions options;
    options.env = testing::BaseEnv(home.path());
    options.env["LD_LIBRARY_PATH"] = ":";
    for (const auto& [k, v] : c.env) options.env[k] = v;
    options.cwd = work.path();
    std::vector<std::string> argv{OSTREL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testing::Run(argv, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr(c.soname)));
    EXPECT_THAT(r.err, HasSubstr(c.err_part));
    if (!c.cleanup.empty()) testing::RunOstrel(c.cleanup, home.path());
  }
}
#endif

}  // namespace
}  // namespace ostrel
