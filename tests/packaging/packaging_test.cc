// The manual page, `cmake --install` and the Debian package, checked against the built binary itself: the page
// documents what `--help` prints, and every packaged file sits where its reader looks for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;

using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

const std::string kBuild = OSTREL_BUILD_DIR;

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) { return testing::Run(argv, options); }

const std::string kPage = kBuild + "/generated/ostrel.1";

/// Where the test's own PATH finds `name`, empty when nowhere.
std::string findTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

RunOptions toolOptions(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  RunOptions o;
  o.env = testing::BaseEnv("/nonexistent");
  if (const char* path = std::getenv("PATH")) o.env["PATH"] = path;
  o.timeout = timeout;
  return o;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string squeeze(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool space = c == ' ' || c == '\t' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

/// One command's `--help`, in its parts.
struct Help {
  std::vector<std::string> description;  // trimmed non-empty lines before "Usage:"
  std::map<std::string, std::vector<std::string>> sections;  // "Usage", "Aliases", "Flags", ...: trimmed lines
  std::map<std::string, std::vector<std::string>> raw;       // the same lines as printed
};

Help parseHelp(const std::string& text) {
  Help h;
  std::string section;
  for (const std::string& line : lines(text)) {
    if (!line.empty() && line[0] != ' ' && line.back() == ':' && line.find(' ') == line.rfind(' ')) {
      section = line.substr(0, line.size() - 1);
      continue;
    }
    std::string trimmed = squeeze(line);
    if (trimmed.empty() || trimmed.starts_with("Use \"")) continue;
    if (section.empty()) {
      h.description.push_back(trimmed);
    } else {
      h.sections[section].push_back(trimmed);
      h.raw[section].push_back(line);
    }
  }
  return h;
}

RunResult help(const std::vector<std::string>& path) {
  std::vector<std::string> args(path.begin() + 1, path.end());
  args.push_back("--help");
  TempDir home;
  return testing::RunOstrel(args, home.path());
}

/// Every command the help lists, depth first, as its words ("ostrel", "git", "list").
void walk(const std::vector<std::string>& path, std::vector<std::vector<std::string>>& out) {
  RunResult r = help(path);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Help h = parseHelp(r.out);
  for (const std::string& line : h.sections["Available Commands"]) {
    std::vector<std::string> child = path;
    child.push_back(line.substr(0, line.find(' ')));
    out.push_back(child);
    walk(child, out);
  }
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

TEST(ManPage, RendersWithoutWarnings) {
  if (std::string groff = findTool("groff"); !groff.empty()) {
    RunResult r = run({groff, "-man", "-Tutf8", "-ww", "-z", kPage}, toolOptions());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
  } else if (std::string mandoc = findTool("mandoc"); !mandoc.empty()) {
    RunResult r = run({mandoc, "-Tlint", "-Wwarning", kPage}, toolOptions());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  } else {
    GTEST_SKIP() << "neither groff nor mandoc is installed";
  }
}

// Rendered on one endless line per paragraph, each command's part of the page holds what its --help says.
TEST(ManPage, DocumentsEveryCommandAsItsHelpDoes) {
  std::string groff = findTool("groff");
  if (groff.empty()) GTEST_SKIP() << "groff is not installed";
  RunResult rendered = run({groff, "-man", "-Tutf8", "-rLL=4000n", "-P-cbou", kPage}, toolOptions());
  ASSERT_EQ(rendered.exit_code, 0) << rendered.err;
  // Groff may draw "\-" as a minus sign; the page's text is compared as typed.
  std::string text = rendered.out;
  for (const std::string sign : {"\u2212", "\u2010"}) {
    for (size_t at; (at = text.find(sign)) != std::string::npos;) text.replace(at, sign.size(), "-");
  }

  std::map<std::string, std::string> parts;  // command path -> its part of the page, squeezed
  std::string current;
  for (const std::string& line : lines(text)) {
    if (line.starts_with("   ostrel") && !line.starts_with("    ")) {
      current = line.substr(3);
      continue;
    }
    if (!line.empty() && line[0] != ' ') current.clear();  // the next section
    if (!current.empty()) parts[current] += squeeze(line) + "\n";
  }

  std::vector<std::vector<std::string>> commands;
  walk({"ostrel"}, commands);
  ASSERT_GT(commands.size(), 10u);
  for (const auto& path : commands) {
    std::string name = joined(path);
    SCOPED_TRACE(name);
    ASSERT_TRUE(parts.contains(name));
    std::string part = parts[name];
    std::string flat = squeeze(part);
    Help h = parseHelp(help(path).out);
    for (const std::string& line : h.description) EXPECT_THAT(flat, HasSubstr(line));
    for (const std::string& line : h.sections["Usage"]) EXPECT_THAT(part, HasSubstr(line + "\n"));
    for (const std::string& line : h.sections["Examples"]) EXPECT_THAT(part, HasSubstr(line + "\n"));
    if (!h.sections["Aliases"].empty()) {
      std::string aliases = h.sections["Aliases"][0];
      EXPECT_THAT(part, HasSubstr("Aliases: " + aliases.substr(aliases.find(", ") + 2) + "\n"));
    }
    for (const std::string& raw : h.raw["Flags"]) {
      // "  -A, --account string   Select ...": the names on the tag line, the text under it.
      size_t split = raw.find("   ", 2);
      std::string names = squeeze(raw.substr(0, split));
      std::string usage = split == std::string::npos ? "" : squeeze(raw.substr(split));
      if (names == "-h, --help") continue;  // described once, under OPTIONS
      if (!names.starts_with("-")) {
        EXPECT_THAT(flat, HasSubstr(names)) << raw;  // a continuation line of a longer text
        continue;
      }
      EXPECT_THAT(part, HasSubstr(names + "\n")) << raw;
      EXPECT_THAT(flat, HasSubstr(usage)) << raw;
    }
  }
  std::string page = squeeze(text);
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "ENVIRONMENT", "FILES",
                              "EXIT STATUS"}) {
    EXPECT_THAT(text, HasSubstr("\n" + std::string(section) + "\n"));
  }
  for (const char* name : {"--no-header", "--version", "ostrel version", "OSTREL_KOMODO_URL", "OSTREL_KOMODO_KEY", "OSTREL_KOMODO_SECRET",
                           "OSTREL_GIT_<ACCOUNT>_TOKEN", "SSL_CERT_FILE", "SSL_CERT_DIR", "~/.ostrel.yaml",
                           "~/.ostrel_cache.json"}) {
    EXPECT_THAT(page, HasSubstr(name));
  }
}

/// The page's roff source as text: "\-" as "-", font changes dropped.
std::string roffText(std::string line) {
  for (const std::string code : {"\\fB", "\\fR", "\\fI"}) {
    for (size_t at; (at = line.find(code)) != std::string::npos;) line.erase(at, code.size());
  }
  for (size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
  return line;
}

// The ENVIRONMENT section names exactly the variables the program reads: its own, the ones libcurl reads for it,
// and the ones it hands to or reads for git and the keyring.
TEST(ManPage, EnvironmentNamesEveryVariableTheProgramReads) {
  const std::set<std::string> read = {
      "OSTREL_KOMODO_URL", "OSTREL_KOMODO_KEY", "OSTREL_KOMODO_SECRET", "OSTREL_KOMODO_WEBHOOK_SECRET",
      "OSTREL_GIT_<ACCOUNT>_TOKEN", "OSTREL_GIT_URL", "OSTREL_GIT_TOKEN", "OSTREL_TEST_HTTP_TIMEOUT_MS",
      "OSTREL_TEST_HTTP_MAX_BODY", "SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "HTTPS_PROXY", "https_proxy",
      "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "HOME", "COLUMNS", "PATH", "TMPDIR", "GIT_SSH_COMMAND",
      "GIT_SSH", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
  std::set<std::string> named;
  bool in_section = false, tag_next = false;
  for (const std::string& line : lines(ReadFile(kPage).value_or(""))) {
    if (line.starts_with(".SH")) in_section = line == ".SH \"ENVIRONMENT\"";
    if (!in_section) continue;
    if (tag_next) {
      std::stringstream names(roffText(line));
      for (std::string name; std::getline(names, name, ',');) named.insert(squeeze(name));
    }
    tag_next = line == ".TP";
  }
  EXPECT_EQ(named, read);
}

/// `ostrel completion <shell>` of the built binary.
std::string completionScript(const std::string& shell) {
  TempDir home;
  RunResult r = testing::RunOstrel({"completion", shell}, home.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

/// The packaged files below a root (an install prefix or an unpacked package's /usr).
void expectFilesInPlace(const std::string& prefix, const std::string& man_page) {
  EXPECT_EQ(access((prefix + "/bin/ostrel").c_str(), X_OK), 0);
  EXPECT_EQ(man_page, ReadFile(kPage).value_or("(no page)"));
  EXPECT_EQ(ReadFile(prefix + "/share/bash-completion/completions/ostrel"), completionScript("bash"));
  EXPECT_EQ(ReadFile(prefix + "/share/zsh/vendor-completions/_ostrel"), completionScript("zsh"));
  EXPECT_EQ(ReadFile(prefix + "/share/fish/vendor_completions.d/ostrel.fish"), completionScript("fish"));
}

TEST(Install, PutsBinaryPageAndScriptsUnderThePrefix) {
  TempDir prefix;
  RunResult r = run({CMAKE_COMMAND_BIN, "--install", kBuild, "--prefix", prefix.path()},
                    toolOptions(std::chrono::seconds(120)));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expectFilesInPlace(prefix.path(), ReadFile(prefix / "share/man/man1/ostrel.1").value_or(""));
}

/// The file names a package holds, as "./usr/bin/ostrel".
std::set<std::string> packageFiles(const std::string& listing) {
  std::set<std::string> out;
  for (const std::string& line : lines(listing)) {
    if (line.empty() || line[0] == 'd') continue;
    out.insert(line.substr(line.rfind(' ') + 1));
  }
  return out;
}

// The version header names the checkout's commit as it is at each build, is rewritten only when its text changes
// (so that a build with nothing new compiles nothing), and names the version alone outside a checkout.
TEST(VersionHeader, FollowsTheCommitAndIsRewrittenOnlyOnChange) {
  std::string git = findTool("git");
  if (git.empty()) GTEST_SKIP() << "git is not installed";
  TempDir tree, home;
  RunOptions o = toolOptions();
  o.env["HOME"] = home.path();
  o.env["GIT_AUTHOR_NAME"] = o.env["GIT_COMMITTER_NAME"] = "Test";
  o.env["GIT_AUTHOR_EMAIL"] = o.env["GIT_COMMITTER_EMAIL"] = "test@example.org";
  o.cwd = tree.path();
  auto commit = [&] {
    EXPECT_EQ(run({git, "commit", "-q", "--allow-empty", "-m", "a step"}, o).exit_code, 0);
    return squeeze(run({git, "rev-parse", "--short", "HEAD"}, o).out);
  };
  const std::string header = tree / "out/ostrel_version.h";
  auto write = [&] {
    RunResult r = run({CMAKE_COMMAND_BIN, "-DSOURCE_DIR=" + tree.path(), "-DVERSION=1.2.3", "-DOUTPUT=" + header,
                       "-P", std::string(OSTREL_SOURCE_DIR) + "/cmake/version_header.cmake"},
                      o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string text = ReadFile(header).value_or("");
    size_t at = text.find("#define OSTREL_BUILD_VERSION ");
    return at == std::string::npos ? text : text.substr(at + 29, text.find('\n', at) - at - 29);
  };
  auto modified = [&] {
    struct stat st {};
    EXPECT_EQ(stat(header.c_str(), &st), 0);
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  };
  ASSERT_EQ(run({git, "init", "-q"}, o).exit_code, 0);
  std::string first = commit();
  EXPECT_EQ(write(), "\"1.2.3 (" + first + ")\"");

  // Unchanged text: the file is left alone. Set its time back to see that.
  timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, header.c_str(), old_times, 0), 0);
  EXPECT_EQ(write(), "\"1.2.3 (" + first + ")\"");
  EXPECT_EQ(modified(), 1000000000LL * 1000000000LL);

  std::string second = commit();
  ASSERT_NE(second, first);
  EXPECT_EQ(write(), "\"1.2.3 (" + second + ")\"");
  EXPECT_NE(modified(), 1000000000LL * 1000000000LL);

  // A tree without .git, as the release tarball unpacks.
  std::filesystem::remove_all(tree / ".git");
  EXPECT_EQ(write(), "\"1.2.3\"");
}

/// What `ninja -t query` lists as built from `node` in the build folder (its "outputs:").
std::vector<std::string> dependents(const std::string& ninja, const std::string& node) {
  RunResult r = run({ninja, "-C", kBuild, "-t", "query", node}, toolOptions());
  EXPECT_EQ(r.exit_code, 0) << node << ": " << r.err;
  std::vector<std::string> out;
  bool in_outputs = false;
  for (const std::string& line : lines(r.out)) {
    if (line == "  outputs:") {
      in_outputs = true;
    } else if (!line.starts_with("    ")) {
      in_outputs = false;
    } else if (in_outputs) {
      out.push_back(squeeze(line));
    }
  }
  return out;
}

// `(cd build/release && cpack -G DEB)` right after scripts/demo.sh: every file the package takes from the build
// folder (the install rules name them) is built by the targets the demo builds. Read from the build graph of this
// folder, which has the same rules as the demo's release folder; the package itself is built by the test below.
TEST(DemoBuild, BuildsEveryFileThePackageTakes) {
  std::string ninja = findTool("ninja");
  if (ninja.empty() || access((kBuild + "/build.ninja").c_str(), R_OK) != 0) GTEST_SKIP() << "not a Ninja build";
  std::set<std::string> targets;
  for (const std::string& line : lines(ReadFile(std::string(OSTREL_SOURCE_DIR) + "/scripts/demo.sh").value_or(""))) {
    std::string l = squeeze(line);
    if (!l.starts_with("targets=(") || !l.ends_with(")")) continue;
    std::stringstream words(l.substr(9, l.size() - 10));
    for (std::string w; words >> w;) targets.insert(w);
  }
  ASSERT_TRUE(targets.contains("ostrel")) << "scripts/demo.sh has no targets=(...) line";

  std::set<std::string> taken;
  std::string install = ReadFile(kBuild + "/cmake_install.cmake").value_or("");
  const std::string from = "FILES \"" + kBuild + "/";
  for (size_t at = install.find(from); at != std::string::npos; at = install.find(from, at + 1)) {
    size_t begin = at + from.size();
    taken.insert(install.substr(begin, install.find('"', begin) - begin));
  }
  EXPECT_TRUE(taken.contains("ostrel") && taken.contains("generated/ostrel.1")) << ::testing::PrintToString(taken);

  for (const std::string& file : taken) {
    // Up the graph from the file until one of the demo's targets is met.
    std::vector<std::string> queue{file};
    std::set<std::string> seen{file};
    bool built = false;
    for (size_t i = 0; i < queue.size() && i < 200 && !built; ++i) {
      if (targets.contains(queue[i])) {
        built = true;
        break;
      }
      for (std::string next : dependents(ninja, queue[i])) {
        if (next.starts_with("|| ") || next.starts_with("| ")) next = next.substr(next.find(' ') + 1);
        if (seen.insert(next).second) queue.push_back(next);
      }
    }
    EXPECT_TRUE(built) << file << " is built by none of the demo's targets";
  }
}

// An `apt-get install` of the package would change this machine (the tests run as root), and a throw-away root
// made by debootstrap needs the network: the package is unpacked with `dpkg -x` and its fields are read instead.
TEST(DebianPackage, HoldsEveryFileAndDeclaresEveryLibrary) {
  std::string dpkg_deb = findTool("dpkg-deb"), dpkg_query = findTool("dpkg-query"), objdump = findTool("objdump");
  if (dpkg_deb.empty() || dpkg_query.empty() || objdump.empty() || findTool("dpkg-shlibdeps").empty()) {
    GTEST_SKIP() << "needs dpkg-deb, dpkg-query, dpkg-shlibdeps and objdump";
  }
  TempDir out;
  RunResult built = run({CPACK_COMMAND_BIN, "-G", "DEB", "--config", kBuild + "/CPackConfig.cmake", "-B", out.path()},
                        toolOptions(std::chrono::seconds(240)));
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  RunResult found = run({"/bin/sh", "-c", "ls \"$0\"/ostrel_*.deb", out.path()}, toolOptions());
  ASSERT_EQ(found.exit_code, 0) << found.err;
  std::string deb = squeeze(found.out);

  RunResult listing = run({dpkg_deb, "-c", deb}, toolOptions());
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  EXPECT_EQ(packageFiles(listing.out),
            (std::set<std::string>{"./usr/bin/ostrel", "./usr/share/man/man1/ostrel.1.gz",
                                   "./usr/share/bash-completion/completions/ostrel",
                                   "./usr/share/zsh/vendor-completions/_ostrel",
                                   "./usr/share/fish/vendor_completions.d/ostrel.fish"}));

  // Depends names the package of every library the binary links, and libcurl, which it opens when a request is
  // made; libsecret, opened for the keyring, is at least recommended.
  std::string depends = squeeze(run({dpkg_deb, "-f", deb, "Depends"}, toolOptions()).out);
  std::string recommends = squeeze(run({dpkg_deb, "-f", deb, "Recommends"}, toolOptions()).out);
  // Every package holding a file of that name ("libc6", "libc6-i386" for libm.so.6): one of them must be listed.
  auto packagesOf = [&](const std::string& file) {
    RunResult r = run({dpkg_query, "-S", file}, toolOptions());
    EXPECT_EQ(r.exit_code, 0) << file << ": " << r.err;
    std::vector<std::string> owners;
    for (const std::string& line : lines(r.out)) {
      std::stringstream names(line.substr(0, line.find(": ")));
      for (std::string name; std::getline(names, name, ',');) {
        name = squeeze(name);
        owners.push_back(name.substr(0, name.find(':')));
      }
    }
    return owners;
  };
  auto listed = [](const std::string& field, const std::vector<std::string>& packages) {
    std::string padded = ", " + field + ",";
    for (const std::string& package : packages) {
      for (const std::string before : {", ", "| "}) {
        for (const std::string after : {" ", ",", " |"}) {
          if (padded.find(before + package + after) != std::string::npos) return true;
        }
      }
    }
    return false;
  };
  RunResult needed = run({objdump, "-p", OSTREL_BIN}, toolOptions());
  ASSERT_EQ(needed.exit_code, 0) << needed.err;
  int libraries = 0;
  for (const std::string& line : lines(needed.out)) {
    std::string l = squeeze(line);
    if (!l.starts_with("NEEDED ")) continue;
    ++libraries;
    EXPECT_TRUE(listed(depends, packagesOf("*/" + l.substr(7)))) << l << ": not in Depends: " << depends;
  }
  EXPECT_GT(libraries, 0);
  EXPECT_TRUE(listed(depends, packagesOf("*/libcurl.so.4"))) << depends;
  std::vector<std::string> secret = packagesOf("*/libsecret-1.so.0");
  EXPECT_TRUE(listed(depends, secret) || listed(recommends, secret)) << depends << " / " << recommends;

  TempDir root;
  RunResult unpacked = run({dpkg_deb, "-x", deb, root.path()}, toolOptions());
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  RunResult page = run({"/bin/sh", "-c", "gzip -dc \"$0\"", root / "usr/share/man/man1/ostrel.1.gz"}, toolOptions());
  EXPECT_EQ(page.exit_code, 0) << page.err;
  expectFilesInPlace(root / "usr", page.out);

  TempDir home;
  RunOptions o = toolOptions();
  o.env["HOME"] = home.path();
  o.cwd = home.path();
  RunResult started = run({root / "usr/bin/ostrel", "--help"}, o);
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, help({"ostrel"}).out);

  // Each shell finds its script in the package's folders, as it would under /usr/share.
  o.env["PATH"] = root / "usr/bin:" + o.env["PATH"];
  o.env["XDG_DATA_DIRS"] = root / "usr/share";
  const std::string bash_completion = "/usr/share/bash-completion/bash_completion";
  if (!findTool("bash").empty() && access(bash_completion.c_str(), R_OK) == 0) {
    RunResult r = run({"bash", "-c", "source " + bash_completion + "; __load_completion ostrel; complete -p ostrel"},
                      o);
    EXPECT_THAT(r.out, HasSubstr("-F __ostrel_complete ostrel")) << r.err;
  }
  if (!findTool("zsh").empty()) {
    RunResult r = run({"zsh", "-f", "-c",
                       "fpath=(" + root / "usr/share/zsh/vendor-completions" +
                           " $fpath); autoload -U compinit; compinit -u -D; print -r -- $_comps[ostrel]"},
                      o);
    EXPECT_EQ(r.out, "_ostrel\n") << r.err;
  }
  if (!findTool("fish").empty()) {
    // Not --no-config: that also skips the system set-up which adds the vendor folders; HOME is a fresh folder.
    RunResult r = run({"fish", "-c", "complete -C 'ostrel gi'"}, o);
    EXPECT_THAT(r.out, HasSubstr("git")) << r.err;
  }
}

}  // namespace
}  // namespace ostrel
