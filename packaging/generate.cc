// Build-time program: writes the manual page and the bash, zsh and fish completion scripts of the command tree
// into one folder, from the same tree and the same generator functions the ostrel binary uses.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/manpage.h"
#include "cmd/app.h"

namespace {

using ostrel::cli::ManEntry;
using ostrel::cli::ManSection;

std::vector<ManSection> extraSections() {
  return {
      {"Environment",
       "Every secret can come from a variable instead of the system keyring; the variable wins. Its name is OSTREL_ "
       "and the secret's key in upper case, with ':' and '-' turned into '_'. A variable set to the empty text "
       "counts as unset. These are all the variables ostrel reads; git, run by git init-repo, reads its own as "
       "well.",
       {
           {"OSTREL_KOMODO_URL", "The Komodo Core URL, when the settings file holds none."},
           {"OSTREL_KOMODO_KEY", "The Komodo API key (keyring key komodo:key)."},
           {"OSTREL_KOMODO_SECRET", "The Komodo API secret (keyring key komodo:secret)."},
           {"OSTREL_KOMODO_WEBHOOK_SECRET",
            "The secret kmd webhooks --fix signs new hooks with for stacks that have no webhook secret of their own, "
            "when --secret is not given (keyring key komodo:webhook_secret)."},
           {"OSTREL_GIT_<ACCOUNT>_TOKEN",
            "The token of the Git account <account> (keyring key git:<account>:token): OSTREL_GIT_WORK_TOKEN for "
            "the account work, OSTREL_GIT_MY_GITEA_TOKEN for my-gitea."},
           {"OSTREL_GIT_URL, OSTREL_GIT_TOKEN",
            "The older single-account settings git_url and git_token. When the settings file has no Git account, "
            "one is made from them (named github, gitea or default after the URL) and saved, its token in the "
            "keyring."},
           {"SSL_CERT_FILE", "A file of certificate authorities to trust besides the system's, for a server with "
                             "a private authority. Certificates and host names are always verified."},
           {"SSL_CERT_DIR", "A folder of certificate authorities (hashed names, as c_rehash makes them) to trust "
                            "besides the system's."},
           {"http_proxy, HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy, NO_PROXY, no_proxy",
            "Proxies, read by libcurl: http_proxy (lower case only) for http URLs, HTTPS_PROXY or https_proxy for "
            "https URLs, ALL_PROXY or all_proxy for both when those are unset, and NO_PROXY or no_proxy for the "
            "hosts reached directly."},
           {"HOME", "The folder of the settings and cache files."},
           {"COLUMNS", "The width of the terminal when it is a positive number, else the terminal's own; a table "
                       "row wider than that has its last column cut. Only read when standard output is a terminal."},
           {"PATH", "Where git init-repo looks for git."},
           {"TMPDIR", "Where git init-repo makes a scratch repository while it lists the files of a folder that "
                      "is no git repository yet; /tmp when it is unset, relative or inside that folder."},
           {"GIT_SSH_COMMAND, GIT_SSH", "When neither is set, git init-repo runs git's ssh in batch mode, so that "
                                        "it never waits for a password."},
           {"DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR",
            "Where the Secret Service is reached on Linux: the session bus, else the per-user bus in "
            "$XDG_RUNTIME_DIR/bus."},
           {"OSTREL_TEST_HTTP_TIMEOUT_MS, OSTREL_TEST_HTTP_MAX_BODY",
            "For the test suite: a shorter time limit per request (milliseconds) and a smaller limit on an "
            "answer's size (bytes). Only a limit tighter than the built-in one is taken."},
       }},
      {"Files",
       "",
       {
           {"~/.ostrel.yaml",
            "The settings: the Komodo URL, the Git accounts (name, type, URL, optional user name) and the default "
            "account. Created with mode 0600 and always written whole, through a new file renamed over the old "
            "one. It holds no secret that ostrel put there: secrets live in the system keyring under the service "
            "ostrel (on Linux the Secret Service over D-Bus, on macOS the login keychain)."},
           {"~/.ostrel_cache.json",
            "Repository and owner names for shell completion, one entry per account (by its name and URL), each "
            "kept for 3 minutes, also when the listing failed or ran out of time (mode 0600). Delete it to fetch "
            "the names again at once."},
       }},
      {"Exit Status",
       "",
       {
           {"0",
            "Success, also for help, for a group command given without a subcommand, and for a question answered "
            "no (\"Cancelled.\") after everything was read."},
           {"1", "Any error: a wrong command line, a missing setting, a failed request, a question that got no "
                 "answer. The error is printed on standard error. Also exit status 1 when any account or repository "
                 "could not be read, or any change could not be made; the output holds the rest, with a warning or "
                 "error line for each failure and the summary line (git list repos, git webhook delete and prune, "
                 "git pr-autodel, kmd webhooks)."},
           {"130, 143", "An interrupt (SIGINT, SIGTERM) ended the run. A run that was making changes reports what "
                        "it did, and what was not started, before it ends."},
       }},
  };
}

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) {
    std::cerr << "ostrel_generate: cannot write " << path << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ostrel_generate <output folder>\n";
    return 2;
  }
  const std::string dir = argv[1];

  // Building the tree touches neither the keyring nor the network; an empty environment keeps the run's own
  // settings file out of it.
  ostrel::cmd::App app;
  std::istringstream in;
  std::ostringstream ignored;
  app.io = {&in, &ignored, &ignored};

  auto tree = ostrel::cmd::NewRootCommand(app);
  ostrel::cli::ManPageInfo info;
  info.source = "ostrel " OSTREL_VERSION;
  info.sections = extraSections();
  if (!writeFile(dir + "/ostrel.1", ostrel::cli::ManPage(*tree, info))) return 1;

  // Each script exactly as `ostrel completion <shell>` prints it.
  const std::pair<const char*, const char*> scripts[] = {
      {"bash", "ostrel.bash"}, {"zsh", "_ostrel"}, {"fish", "ostrel.fish"}};
  for (const auto& [shell, file] : scripts) {
    auto root = ostrel::cmd::NewRootCommand(app);
    std::ostringstream out, err;
    int status = ostrel::cli::Execute(*root, {"completion", shell}, {&in, &out, &err});
    if (status != 0) {
      std::cerr << "ostrel_generate: completion " << shell << " failed: " << err.str();
      return 1;
    }
    if (!writeFile(dir + "/" + file, out.str())) return 1;
  }
  return 0;
}
