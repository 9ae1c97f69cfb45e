// Name completion through the built tree: the cache file, its lifetime, the fetch, and where completers sit.
#include "cmd/helper_completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <sstream>

#include "cmd/forge_app_test.h"

namespace ostrel::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using nlohmann::json;
using testing::FakeForge;
using testing::GitFault;
using testing::GitRepo;
using testing::GitSeed;
using std::chrono::seconds;

// The quarter second shows up in the written timestamps as ".25", so a fraction lost on the way to
// the file would be noticed.
const Time kNow = *ParseRFC3339("2024-05-01T12:00:00.25Z");

/// A fixed zone for the offsets the cache writes; restored afterwards.
class FixedZone {
 public:
  explicit FixedZone(const char* tz) {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // gave.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // The C library takes up a changed TZ reliably only after tzset, hence the call here and again
    // after the restore.
    tzset();
  }
  ~FixedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor must tell from a TZ set to an empty
  // string: the first is unset again, the second written back.
  std::optional<std::string> saved_;
};

// "DO" keeps three of the four items, in list order and with their own spelling, and drops
// "ops/site". The empty prefix takes the early return that hands back the whole list.
TEST(FilterCompletions, IgnoresCaseAndKeepsOrderAndCase) {
  const std::vector<std::string> items{"Docker/authentik", "ops/site", "docker/misc", "DOCS/x"};
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"", items},
      {"DO", {"Docker/authentik", "docker/misc", "DOCS/x"}},
      {"dock", {"Docker/authentik", "docker/misc"}},
      {"Docker/A", {"Docker/authentik"}},
      {"zz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(filterCompletions(items, c.prefix), c.want) << c.prefix;
}

// Runs completions against a fake forge with a clock the test sets. Adding seconds to `now` ages
// the cache entries without waiting, and the request counters of the fake tell an answer from the
// cache from one that was fetched.
class CompletionTest : public ForgeAppTest {
 protected:
  CompletionTest() {
    // Captures the fixture and not a copy of the time, so a later change of `now` is seen by the
    // app at its next call. The cast brings the nanosecond time to the system clock's own
    // resolution.
    app.now = [this] { return std::chrono::time_point_cast<std::chrono::system_clock::duration>(now); };
    root = NewRootCommand(app);
  }

  std::string cachePath() const { return home / ".ostrel_cache.json"; }
  std::optional<std::string> cacheFile() const { return testing::ReadFile(cachePath()); }
  /// One entry of the file for an account of the fake, listed at `stamp`.
  json entry(const std::string& account, Time stamp, const json& repos, const json& owners, bool failed = false) {
    // The URL must be the fake's: isFor compares name and URL, so an entry with another URL would
    // be passed over and the account listed.
    return {{"account", account}, {"url", fake.URL()}, {"timestamp", FormatRFC3339(stamp)},
            {"failed", failed}, {"repos", repos}, {"owners", owners}};
  }
  void writeCache(const std::vector<json>& entries) {
    testing::WriteFile(cachePath(), json{{"entries", entries}}.dump());
  }
  void writeCache(Time stamp, const json& repos, const json& owners) {
    writeCache({entry("gitea", stamp, repos, owners)});
  }
  /// The file's entries by account.
  std::map<std::string, json> entries() {
    // Keyed by account name alone, so of two entries for one name at different URLs the later one
    // in the file wins. Tests that care about both parse the file themselves.
    std::map<std::string, json> out;
    // With exceptions turned off, text that does not parse gives a discarded value, which is no
    // object; a broken file thus reads as no entries, like a missing one.
    auto file = json::parse(cacheFile().value_or("{}"), nullptr, false);
    if (file.is_object() && file["entries"].is_array()) {
      for (const auto& e : file["entries"]) out[e.value("account", "?")] = e;
    }
    return out;
  }

  int listings() { return fake.GetCounters().Route("GET repos").requests; }
  /// Listings asked of each dialect: "gitea" or "github".
  std::map<std::string, int> listingsByDialect() {
    std::map<std::string, int> out;
    for (const auto& r : fake.Log()) {
      // Tells just these two dialects apart: a listing under /api/v1/ counts as Gitea, any other
      // path ending in /user/repos as GitHub.
      if (r.path.ends_with("/user/repos")) ++out[r.path.starts_with("/api/v1/") ? "gitea" : "github"];
    }
    return out;
  }

  /// What the shell would get for `words` (the last one is the partial word), through the request command.
  std::pair<std::vector<std::string>, std::string> complete(std::vector<std::string> words) {
    std::istringstream in;
    std::ostringstream out, err;
    app.io = cli::IO{&in, &out, &err};
    // A new tree for each call, so flag values set by one completion cannot leak into the next
    // one's account selection.
    auto tree = NewRootCommand(app);
    words.insert(words.begin(), "__complete");
    // Completion has to succeed even with nothing to offer; the tests with broken settings or an
    // unknown account rely on this check too.
    EXPECT_EQ(cli::Execute(*tree, words, app.io), 0) << err.str();
    std::vector<std::string> lines;
    std::istringstream text(out.str());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // The output is one candidate a line and then the directive: "ops/site" and ":4" on two lines
    // become the list {"ops/site"} and the directive ":4".
    std::string directive = lines.empty() ? "" : lines.back();
    if (!lines.empty()) lines.pop_back();
    return {lines, directive};
  }

  Time nowOf() const { return now; }

  Time now = kNow;
  std::unique_ptr<cli::Command> root;
};

// Guards the table against a renamed command or flag: findCommand or the flag lookup would then
// miss, and the target would come back by name.
TEST_F(CompletionTest, EveryTargetOfTheTableExists) {
  auto tree = NewRootCommand(app);
  EXPECT_THAT(attachCompleters(app, *tree), IsEmpty());
}

TEST_F(CompletionTest, AMissingTargetIsReported) {
  // Holds just "git" and "git list", so both kinds of miss occur: "git list" is found but lacks
  // its flag, while "git webhook list" fails at the command itself.
  cli::Command bare;
  bare.use = "ostrel";
  cli::Command& git = bare.AddCommand();
  git.use = "git";
  cli::Command& list = git.AddCommand();
  list.use = "list";  // without --account
  auto missing = attachCompleters(app, bare);
  EXPECT_THAT(missing, ::testing::Contains("git list --account"));
  EXPECT_THAT(missing, ::testing::Contains("git webhook list"));
  // No target can be attached here. The one command found, "git list", is in the table for its
  // flag and not for positional words, so the count must equal the whole table.
  EXPECT_EQ(missing.size(), completionTargets().size());
}

// Every place of the table answers directive 4 even with nothing to offer (no settings file, no cache).
TEST_F(CompletionTest, EveryCompleterRefusesFileNames) {
  // Turns a target into the words a user would have typed: path "git init-repo" with flag "org"
  // becomes git, init-repo, --org and an empty partial word.
  for (const auto& t : completionTargets()) {
    std::vector<std::string> words;
    std::istringstream path{std::string(t.path)};
    for (std::string w; path >> w;) words.push_back(w);
    if (!t.flag.empty()) words.push_back("--" + std::string(t.flag));
    words.push_back("");
    auto [candidates, directive] = complete(words);
    EXPECT_THAT(candidates, IsEmpty()) << t.path << " " << t.flag;
    EXPECT_EQ(directive, ":4") << t.path << " " << t.flag;
  }
  EXPECT_FALSE(cacheFile()) << "nothing to fetch for, so nothing written";
}

TEST_F(CompletionTest, OnlyTheTableHasCompleters) {
  std::vector<std::string> unexpected;
  // A std::function and not a plain lambda, because the walk calls itself for the child commands.
  std::function<void(cli::Command&)> walk = [&](cli::Command& c) {
    // The command path starts with the root's name. "ostrel git list" is cut to " git list" and
    // then, without the space, to "git list", the form the table uses; the root itself gives an
    // empty path.
    std::string path = c.CommandPath().substr(std::string("ostrel").size());
    if (!path.empty()) path = path.substr(1);
    auto listed = [&](std::string_view flag) {
      for (const auto& t : completionTargets()) {
        if (t.path == path && t.flag == flag) return true;
      }
      return false;
    };
    // The reverse of the check that the targets exist: a completer set somewhere else shows up
    // here. Positional completers of the "completion" commands are let through, as they are not
    // part of the table.
    if (c.valid_args && !listed("") && !path.starts_with("completion")) unexpected.push_back(path);
    for (const auto& f : c.Flags().flags()) {
      if (f->completer && !listed(f->name)) unexpected.push_back(path + " --" + f->name);
    }
    for (const auto& child : c.Commands()) walk(*child);
  };
  walk(*root);
  EXPECT_THAT(unexpected, IsEmpty());
}

TEST_F(CompletionTest, AccountNamesFromTheSettingsFile) {
  testing::WriteFile(path(), "git_accounts:\n    Work: {type: gitea}\n    work2: {type: gitea}\n    home: {}\n");
  auto [all, d1] = complete({"git", "webhook", "list", "--account", ""});
  EXPECT_THAT(all, ::testing::UnorderedElementsAre("Work", "work2", "home"));
  // The short flag leads to the same completer, and "WO" matches "Work" and "work2" whatever their
  // case, but not "home".
  auto [some, d2] = complete({"git", "list", "-A", "WO"});
  EXPECT_THAT(some, ::testing::UnorderedElementsAre("Work", "work2"));
  // Here flag and value share one word; the completer must be given just "h", or nothing would
  // match.
  auto [eq, d3] = complete({"git", "pr-autodel", "enable", "--account=h"});
  EXPECT_THAT(eq, ElementsAre("home"));
  auto [arg, d4] = complete({"git", "set-default", "w"});
  EXPECT_THAT(arg, ::testing::UnorderedElementsAre("Work", "work2"));
  // An account name is already in the arguments, so the firstWordOnly check in completerFor
  // answers before the settings file is read.
  auto [second, d5] = complete({"git", "set-default", "Work", ""});
  EXPECT_THAT(second, IsEmpty()) << "set-default takes one name";
  for (const auto& d : {d1, d2, d3, d4, d5}) EXPECT_EQ(d, ":4");
  EXPECT_FALSE(cacheFile()) << "account names never touch the cache";

  // The unclosed bracket is no valid YAML, so loading the settings fails. That must end as an
  // empty answer with the same directive and not as an error at the prompt.
  testing::WriteFile(path(), "git_accounts: [unclosed\n");
  auto [broken, d6] = complete({"git", "set-default", ""});
  EXPECT_THAT(broken, IsEmpty());
  EXPECT_EQ(d6, ":4");
}

TEST_F(CompletionTest, CacheFileFormat) {
  // In this zone summer time runs from the last Sunday of March to the last of October. 1 May is
  // thus two hours ahead, and 12:00:00.12Z has to be written as 14:00:00.12+02:00.
  FixedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  cacheEntry listed;
  listed.Account = "gitea";
  listed.URL = "https://git.example";
  listed.Timestamp = *ParseRFC3339("2024-05-01T12:00:00.120000000Z");
  // The same name twice must appear twice in the text, since repositories are written as listed
  // and only owners are made distinct.
  listed.Repos = {"Docker/authentik", "Docker/authentik"};
  listed.Owners = {"Docker"};
  cacheEntry failed;
  // URL and both lists stay unset, which shows the empty forms: an empty string for the URL, but
  // null for the lists.
  failed.Account = "github";
  failed.Timestamp = listed.Timestamp;
  failed.Failed = true;
  EXPECT_EQ(encodeCache(completionCache{{listed, failed}}),
            R"({"entries":[{"account":"gitea","url":"https://git.example","timestamp":"2024-05-01T14:00:00.12+02:00",)"
            R"("failed":false,"repos":["Docker/authentik","Docker/authentik"],"owners":["Docker"]},)"
            R"({"account":"github","url":"","timestamp":"2024-05-01T14:00:00.12+02:00","failed":true,)"
            R"("repos":null,"owners":null}]})");
  // With no entries the member is still an array and not null, because encodeCache starts from an
  // empty array.
  EXPECT_EQ(encodeCache(completionCache{}), R"({"entries":[]})");
  // The byte 0xff occurs nowhere in UTF-8, so dump throws and encodeCache turns that into no text;
  // saveCache then leaves the file as it is.
  listed.Repos = {"bad\xff/name"};
  EXPECT_FALSE(encodeCache(completionCache{{listed}})) << "a name that is no UTF-8 is not written";
}

TEST_F(CompletionTest, SaveWritesPrivatelyAndKeepsOtherAccounts) {
  // At offset zero the timestamps end in "Z", so the expected text does not depend on the
  // machine's zone.
  FixedZone zone("UTC0");
  auto listedAs = [&](const std::string& account, const std::string& url, std::vector<std::string> repos) {
    cacheEntry e;
    e.Account = account;
    e.URL = url;
    e.Timestamp = nowOf();
    e.Repos = std::move(repos);
    return e;
  };
  saveCache(app, {listedAs("gitea", "u1", {"a/b"})});
  struct stat st{};
  ASSERT_EQ(stat(cachePath().c_str(), &st), 0);
  // Created by this save, the file is readable by its owner alone, as it names the user's
  // repositories.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(cacheFile(), R"({"entries":[{"account":"gitea","url":"u1","timestamp":"2024-05-01T12:00:00.25Z",)"
                         R"("failed":false,"repos":["a/b"],"owners":null}]})");

  // Another account is added beside it; the same account at another URL is another entry.
  now += seconds(100);
  // The first entry is 100 s old and still fresh. Neither new entry replaces it, since sameAccount
  // compares name and URL and "u3" differs from "u1", so three remain.
  saveCache(app, {listedAs("github", "u2", {"o/t"}), listedAs("gitea", "u3", {"x/y"})});
  EXPECT_EQ(loadCache(app).Entries.size(), 3u);
  // A new listing of an account replaces its entry; entries gone stale are dropped on the way.
  now += seconds(100);
  // Gives the file a mode other than the one a new file gets, so the check after the next save can
  // tell a kept mode from a fresh one.
  chmod(cachePath().c_str(), 0640);
  // Now 200 s after the first save: the entry at "u1" is past 180 s and goes when saveCache reads
  // the file again, the one at "u3" is 100 s old and stays, and github's is replaced.
  saveCache(app, {listedAs("github", "u2", {"o/new"})});
  ASSERT_EQ(stat(cachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640) << "an existing file keeps its mode";
  auto file = entries();
  EXPECT_EQ(file.size(), 2u) << cacheFile().value_or("");
  EXPECT_EQ(file["github"]["repos"], json({"o/new"}));
  EXPECT_EQ(file["gitea"]["url"], "u3") << "gitea at u1 was 200 s old";

  // Without a home folder there is nowhere to write, and nothing to read.
  app.env.Unset("HOME");
  EXPECT_FALSE(getCachePath(app));
  // Nothing to assert on the call itself: without a path saveCache returns quietly, and completion
  // must not fail for it.
  saveCache(app, {listedAs("gitea", "u1", {})});
  EXPECT_THAT(loadCache(app).Entries, IsEmpty());
}

TEST_F(CompletionTest, LoadTakesOnlyFreshEntriesOfADecodableFile) {
  auto oneEntry = [](const std::string& stamp) {
    // nlohmann::json reads a brace list made up of string-keyed pairs as an object, so the
    // additional braces are what make "entries" an array holding one object. "failed" and "owners"
    // are left out, which the decoder accepts.
    return json{{"entries", {{{"account", "gitea"}, {"url", "u"}, {"timestamp", stamp}, {"repos", {"a/b"}}}}}}.dump();
  };
  // loadCache drops what is older than now minus 180 s, so exactly 180 s passes and one nanosecond
  // more does not. In "local offset", 13:59:00.25+02:00 is 11:59:00.25Z, one minute old. A member
  // of the wrong type makes the whole file count as empty, not just its entry.
  struct Case {
    std::string name;
    std::string text;
    size_t fresh;
  } cases[] = {
      {"179 s old", oneEntry(FormatRFC3339(kNow - seconds(179))), 1},
      {"exactly 180 s", oneEntry(FormatRFC3339(kNow - seconds(180))), 1},
      {"180.000000001 s", oneEntry(FormatRFC3339(kNow - seconds(180) - std::chrono::nanoseconds(1))), 0},
      {"181 s old", oneEntry(FormatRFC3339(kNow - seconds(181))), 0},
      {"in the future", oneEntry("2030-01-01T00:00:00+02:00"), 1},
      {"local offset", oneEntry("2024-05-01T13:59:00.25+02:00"), 1},
      {"one fresh, one stale",
       json{{"entries",
             {{{"account", "a"}, {"timestamp", FormatRFC3339(kNow)}},
              {{"account", "b"}, {"timestamp", FormatRFC3339(kNow - seconds(181))}}}}}
           .dump(),
       1},
      {"unknown and null members",
       R"({"x":[1,{}],"entries":[{"account":"a","timestamp":"2024-05-01T12:00:00Z","stacks":5,"repos":null}]})", 1},
      {"no timestamp", R"({"entries":[{"account":"a","repos":["a/b"]}]})", 0},
      // The older file: one list for whatever account was asked last.
      {"no account key", json{{"timestamp", FormatRFC3339(kNow)}, {"repos", {"a/b"}}, {"owners", {"a"}}}.dump(), 0},
      {"empty object", "{}", 0},
      {"not JSON", "timestamp: now", 0},
      {"truncated", R"({"entries":[{"account":"a","timestamp":"2024-05-01T12:00:00Z")", 0},
      {"repos of another type", R"({"entries":[{"timestamp":"2024-05-01T12:00:00Z","repos":"a/b"}]})", 0},
      {"failed of another type", R"({"entries":[{"timestamp":"2024-05-01T12:00:00Z","failed":"yes"}]})", 0},
      {"bad time", R"({"entries":[{"timestamp":"yesterday"}]})", 0},
      // Centuries away from now: the age is not computed by a difference that would overflow.
      {"the earliest time held", oneEntry("1678-01-01T00:00:00Z"), 0},
      {"the latest time held", oneEntry("2261-12-31T23:59:59Z"), 1},
      {"an array", "[]", 0},
  };
  for (const auto& c : cases) {
    testing::WriteFile(cachePath(), c.text);
    EXPECT_EQ(loadCache(app).Entries.size(), c.fresh) << c.name;
  }
  // Also clears the path for mkfifo, which fails where a file exists.
  std::filesystem::remove(cachePath());
  EXPECT_THAT(loadCache(app).Entries, IsEmpty()) << "no file";
  // No one opens the writing end, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(mkfifo(cachePath().c_str(), 0600), 0);
  EXPECT_THAT(loadCache(app).Entries, IsEmpty()) << "a FIFO is no cache, and reading it does not block";
}

std::vector<json> dockerRepos() {
  // The fake keeps one owner per name whatever its case; the full name shows the case of docker/misc.
  return {GitRepo("Docker", "authentik"), GitRepo("Docker", "misc", {}, {{"full_name", "docker/misc"}}),
          GitRepo("ops", "site")};
}

TEST_F(CompletionTest, RepositoriesFromAFreshEntryWithoutRequests) {
  seed(dockerRepos());
  accounts({"gitea"});
  // One second inside the lifetime. The owners lack "ops", which a listing of the seeded
  // repositories would have added, so the owner check below also shows that the names come from
  // the entry.
  writeCache(kNow - seconds(179), {"Docker/authentik", "docker/misc", "ops/site"}, {"Docker"});
  auto before = cacheFile();
  auto [all, d1] = complete({"git", "webhook", "list", ""});
  EXPECT_THAT(all, ElementsAre("Docker/authentik", "docker/misc", "ops/site"));
  auto [some, d2] = complete({"git", "webhook", "delete", "--account", "gitea", "DO"});
  EXPECT_THAT(some, ElementsAre("Docker/authentik", "docker/misc"));
  auto [owners, d3] = complete({"git", "init-repo", "--org", ""});
  EXPECT_THAT(owners, ElementsAre("Docker"));
  EXPECT_EQ(d1, ":4");
  EXPECT_EQ(d2, ":4");
  EXPECT_EQ(d3, ":4");
  EXPECT_EQ(fake.GetCounters().requests, 0);
  // Equal text means no rewrite with other content: saveCache is called just when something was
  // listed, and serving from the cache does not renew the timestamp.
  EXPECT_EQ(cacheFile(), before);
}

// Each account offers its own names, whichever was completed first, and completing in turn asks each only once.
TEST_F(CompletionTest, EachAccountOffersOnlyItsOwnNames) {
  seed(dockerRepos(), {GitRepo("octo", "tool")});
  const std::vector<std::string> gitea{"Docker/authentik", "docker/misc", "ops/site"};
  const std::vector<std::string> github{"octo/tool"};
  struct Step {
    std::vector<std::string> words;
    std::vector<std::string> want;
  };
  // The last two steps ask for owners after repositories were completed, so one listing has to
  // serve both kinds of names.
  const Step defaultFirst[] = {
      {{"git", "webhook", "list", ""}, gitea},
      {{"git", "webhook", "list", "-A", "github", ""}, github},
      {{"git", "webhook", "list", ""}, gitea},
      {{"git", "pr-autodel", "enable", "--account", "github", "--owner", ""}, {"octo"}},
      {{"git", "pr-autodel", "enable", "--owner", ""}, {"Docker", "ops"}},
  };
  // Starts with the account that is not the default, to show that a cached list of one account is
  // not handed out for the other.
  const Step otherFirst[] = {
      {{"git", "webhook", "list", "-A", "github", ""}, github},
      {{"git", "webhook", "list", ""}, gitea},
      {{"git", "webhook", "list", "--account=github", ""}, github},
      {{"git", "init-repo", "--owner", ""}, {"Docker", "ops"}},
  };
  // Spans let arrays of five and four steps share one loop.
  for (const auto& order : {std::span<const Step>(defaultFirst), std::span<const Step>(otherFirst)}) {
    // Both orders have to start without a cache, or the second would be served by what the first
    // one listed.
    std::filesystem::remove(cachePath());
    accounts({"gitea", "github"});
    fake.Reset();
    for (const auto& step : order) {
      auto [got, d] = complete(step.words);
      EXPECT_EQ(got, step.want) << ::testing::PrintToString(step.words);
      EXPECT_EQ(d, ":4");
      // Five steps of 10 s stay well below the 180 s lifetime, so no entry goes stale and one
      // listing for each account must do.
      now += seconds(10);
    }
    EXPECT_EQ(listingsByDialect(), (std::map<std::string, int>{{"gitea", 1}, {"github", 1}}));
    EXPECT_EQ(entries().size(), 2u);
    // Sets the clock back behind the newer entry: in the second order gitea was listed 10 s after
    // kNow. A timestamp in the future counts as fresh, so both entries still serve the requests
    // below.
    now = kNow;
  }

  // Both accounts at once come from their two entries.
  fake.Reset();
  auto [both, d] = complete({"git", "webhook", "prune", "--all-accounts", "--account", ""});
  EXPECT_THAT(both, ::testing::UnorderedElementsAre("gitea", "github")) << "account names, as ever";
  auto [all, d2] = complete({"git", "pr-autodel", "enable", "--all-accounts", ""});
  // Entries are joined in the order of the selection, gitea's names before github's, and not
  // sorted.
  EXPECT_THAT(all, ElementsAre("Docker/authentik", "docker/misc", "ops/site", "octo/tool"));
  EXPECT_EQ(fake.GetCounters().requests, 0);
}

// GitLab's owners are namespaces, nested groups by their full path; its repositories complete as full paths.
TEST_F(CompletionTest, GitLabOffersNestedOwnersAndFullPaths) {
  seed({}, {}, json::object(), json::object(),
       {GitRepo("Docker/sub", "app"), GitRepo("Docker", "top"), GitRepo("gl", "mine")});
  accounts({"gitlab"});
  auto [repos, d1] = complete({"git", "webhook", "list", ""});
  EXPECT_THAT(repos, ElementsAre("Docker/sub/app", "Docker/top", "gl/mine"));
  // The slash in the prefix rules out the plain "Docker". Finding "Docker/sub" shows that the
  // owner is the one the provider reported, as the fallback in listAccount would cut
  // "Docker/sub/app" at its first slash.
  auto [nested, d2] = complete({"git", "pr-autodel", "enable", "--owner", "docker/"});
  EXPECT_THAT(nested, ElementsAre("Docker/sub"));
  auto [owners, d3] = complete({"git", "init-repo", "--owner", ""});
  // Owners keep the order in which the repositories first showed them, so the nested group comes
  // before its parent.
  EXPECT_THAT(owners, ElementsAre("Docker/sub", "Docker", "gl"));
  EXPECT_EQ(listings(), 1) << "one listing, then the cache";
}

TEST_F(CompletionTest, AnAccountPointedAtAnotherServerIsListedAgain) {
  seed(dockerRepos());
  accounts({"gitea"});
  // Fresh by its time and right by its name, so the URL alone is what keeps this entry from being
  // used.
  json moved = entry("gitea", kNow, {"old/repo"}, {"old"});
  moved["url"] = "https://old.example";
  writeCache({moved});
  auto [repos, d] = complete({"git", "webhook", "list", ""});
  EXPECT_THAT(repos, ElementsAre("Docker/authentik", "docker/misc", "ops/site"));
  EXPECT_EQ(listings(), 1);
  auto file = json::parse(cacheFile().value());
  // saveCache removes an old entry just when name and URL both match, and appends the new one,
  // which is why it is found at index 1.
  ASSERT_EQ(file["entries"].size(), 2u) << "the old server's entry stays while fresh, unused";
  EXPECT_EQ(file["entries"][1]["url"], fake.URL());
}

// A settings file written by hand may put a password in the URL; the cache file does not copy it.
TEST_F(CompletionTest, AnEntryKeepsNoUserInformation) {
  seed(dockerRepos());
  accounts({"gitea"});
  std::string yaml = file().value();
  // Puts user name and password right after the scheme, seven characters long, where entryURL has
  // to cut up to the "@".
  yaml.replace(yaml.find("http://"), 7, "http://ops:pw-s3cret@");
  testing::WriteFile(path(), yaml);
  complete({"git", "webhook", "list", ""});
  EXPECT_THAT(cacheFile().value_or(""), ::testing::Not(::testing::HasSubstr("s3cret")));
  EXPECT_EQ(entries()["gitea"]["url"], fake.URL());
  // Both the stored URL and the one looked up go through entryURL. Were just one of them stripped,
  // they would not match and each completion would list the account again.
  fake.Reset();
  complete({"git", "webhook", "list", ""});
  EXPECT_EQ(fake.GetCounters().requests, 0) << "the entry is still the account's";
}

TEST_F(CompletionTest, AStaleEntryIsListedAndRewritten) {
  FixedZone zone("UTC0");
  // Docker/authentik is seen by both Gitea accounts; "loose" has neither an owner login nor a "/".
  seed({GitRepo("Docker", "authentik"), GitRepo("ops", "site", {}, {{"_drop", {"owner.login"}}}),
        GitRepo("ops", "loose", {}, {{"full_name", "loose"}, {"_drop", {"owner.login"}}})});
  accounts({"gitea", "gitea2"});
  writeCache({entry("gitea", kNow - seconds(181), {"old/one"}, {"old"}),
              entry("gitea2", kNow - seconds(181), {"old/two"}, {"old"})});
  auto [repos, d] = complete({"git", "pr-autodel", "enable", "--all-accounts", ""});
  EXPECT_EQ(d, ":4");
  // The repository both accounts can see is offered twice, since completeRepoNames joins the
  // entries without removing duplicates.
  EXPECT_THAT(repos, ElementsAre("Docker/authentik", "ops/site", "loose", "Docker/authentik"));
  EXPECT_EQ(listings(), 2);
  auto file = entries();
  ASSERT_EQ(file.size(), 2u);
  // "ops/site" came without an owner login, so its owner is the part before the slash. "loose" has
  // no slash either and adds no owner, which leaves "Docker" and "ops".
  EXPECT_EQ(file["gitea"], json({{"account", "gitea"},
                                 {"url", fake.URL()},
                                 {"timestamp", "2024-05-01T12:00:00.25Z"},
                                 {"failed", false},
                                 {"repos", {"Docker/authentik", "ops/site", "loose"}},
                                 {"owners", {"Docker", "ops"}}}));
  EXPECT_EQ(file["gitea2"]["repos"], json({"Docker/authentik"}));

  // The new entries serve the next request.
  fake.Reset();
  now += seconds(60);
  // Without --all-accounts the default account alone is used; of its three names just "ops/site"
  // begins with "o".
  auto [again, d2] = complete({"git", "webhook", "list", "o"});
  EXPECT_THAT(again, ElementsAre("ops/site"));
  EXPECT_EQ(fake.GetCounters().requests, 0);
}

TEST_F(CompletionTest, ASecondPositionalWordGetsNothing) {
  seed(dockerRepos());
  accounts({"gitea"});
  // The two cases stop at different points: repository names are refused as soon as an argument is
  // there, while owners still look into the cache but may not list.
  for (auto words : std::vector<std::vector<std::string>>{{"git", "webhook", "list", "Docker/authentik", ""},
                                                           {"git", "pr-autodel", "enable", "a/b", "--owner", ""}}) {
    auto [candidates, d] = complete(words);
    EXPECT_THAT(candidates, IsEmpty());
    EXPECT_EQ(d, ":4");
  }
  EXPECT_EQ(fake.GetCounters().requests, 0);
  EXPECT_FALSE(cacheFile());
  // With a fresh entry, owners still come from it after a positional word.
  writeCache(kNow, {"Docker/authentik"}, {"Docker"});
  // The same words as above now get an answer, because a fresh entry costs no request.
  auto [owners, d] = complete({"git", "pr-autodel", "enable", "a/b", "--owner", ""});
  EXPECT_THAT(owners, ElementsAre("Docker"));
}

// A listing that failed is remembered while fresh, like one that worked: the next key press does not ask again.
TEST_F(CompletionTest, AFailedListingIsRemembered) {
  seed(dockerRepos(), {GitRepo("octo", "tool")}, json::object(),
       {{"faults", {GitFault("GET repos", "", {{"status", 500}, {"body", "boom"}})}}});
  accounts({"github", "gitea"});
  auto [names, d1] = complete({"git", "webhook", "prune", "--all-accounts", "--account", ""});
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("github", "gitea")) << "--account still completes names";
  EXPECT_EQ(d1, ":4");
  auto [repos, d2] = complete({"git", "pr-autodel", "enable", "--all-accounts", ""});
  EXPECT_THAT(repos, ElementsAre("Docker/authentik", "docker/misc", "ops/site")) << "the GitHub account failed";
  auto file = entries();
  EXPECT_EQ(file["github"]["failed"], true);
  // A failed entry has empty lists, and those are written as null.
  EXPECT_EQ(file["github"]["repos"], nullptr);
  EXPECT_EQ(file["gitea"]["failed"], false);

  fake.Reset();
  // 170 s after the failure its entry is still fresh. It matches the account like a good one and
  // offers nothing, so the server is left alone.
  now += seconds(170);
  auto [nothing, d3] = complete({"git", "webhook", "list", ""});  // the default, github
  EXPECT_THAT(nothing, IsEmpty());
  EXPECT_EQ(d3, ":4");
  auto [owners, d4] = complete({"git", "pr-autodel", "enable", "--owner", ""});
  EXPECT_THAT(owners, IsEmpty());
  EXPECT_EQ(fake.GetCounters().requests, 0);

  // Once stale, the account is asked again.
  now += seconds(11);
  // 170 + 11 makes 181 s, past the lifetime, so github is listed again. gitea is stale too but not
  // selected, hence the single request.
  complete({"git", "webhook", "list", ""});
  EXPECT_EQ(listingsByDialect(), (std::map<std::string, int>{{"github", 1}}));
}

// A server that does not answer holds a completion only for the time limit. The account it cut short is
// remembered; one the time ran out before is asked at the next key press.
TEST_F(CompletionTest, AStalledServerIsGivenTheTimeLimitOnce) {
  seed(dockerRepos(), {GitRepo("octo", "tool")}, {{"faults", {GitFault("GET repos", "", {{"stall_ms", 60000}})}}});
  accounts({"gitea", "github"});
  // gitea comes first and has the whole 2 s, which the 60 s stall uses up, so its timeout is
  // recorded as a failure. Less than 100 ms is then left, and github is skipped without a request
  // or an entry.
  auto [first, d1] = complete({"git", "pr-autodel", "disable", "--all-accounts", ""});
  EXPECT_THAT(first, IsEmpty());
  EXPECT_EQ(d1, ":4");
  // With only the transport's own 5 s, Gitea would have failed after them and GitHub been asked as well.
  EXPECT_EQ(listingsByDialect(), (std::map<std::string, int>{{"gitea", 1}}));
  EXPECT_EQ(entries()["gitea"]["failed"], true);
  EXPECT_FALSE(entries().contains("github"));

  fake.Reset();
  // gitea's failed entry answers at once with nothing, so the new time limit is there for github
  // alone.
  auto [second, d2] = complete({"git", "pr-autodel", "disable", "--all-accounts", ""});
  EXPECT_THAT(second, ElementsAre("octo/tool"));
  EXPECT_EQ(listingsByDialect(), (std::map<std::string, int>{{"github", 1}}));
  fake.Reset();
  auto [third, d3] = complete({"git", "pr-autodel", "disable", "--all-accounts", ""});
  EXPECT_THAT(third, ElementsAre("octo/tool"));
  EXPECT_EQ(fake.GetCounters().requests, 0);

}

TEST_F(CompletionTest, AccountsThatCannotBeAskedGiveNothing) {
  seed(dockerRepos());
  accounts({"gitea", "gitea2"});
  // Without a token: nothing, and nothing remembered.
  app.env.Unset("OSTREL_GIT_GITEA_TOKEN");
  // Making the client fails before any listing, so nothing is collected to save and the cache file
  // does not come into being.
  auto [missing, d1] = complete({"git", "webhook", "list", "--account", "gitea", ""});
  EXPECT_THAT(missing, IsEmpty());
  EXPECT_EQ(d1, ":4");
  EXPECT_FALSE(cacheFile());
  // Beside an account that has one, the other's names are offered.
  auto [others, d2] = complete({"git", "pr-autodel", "disable", "--all-accounts", ""});
  // gitea2 sees the Docker repositories but not "ops/site", so these names can only be its own.
  EXPECT_THAT(others, ElementsAre("Docker/authentik", "docker/misc"));
  EXPECT_EQ(entries().size(), 1u);
  // An unknown name, or no account at all.
  auto [unknown, d3] = complete({"git", "webhook", "list", "-A", "nosuch", ""});
  EXPECT_THAT(unknown, IsEmpty());
  // The completion for all accounts has written a file, which must go first for the check below to
  // mean anything.
  std::filesystem::remove(cachePath());
  std::filesystem::remove(path());
  auto [unconfigured, d4] = complete({"git", "webhook", "list", ""});
  EXPECT_THAT(unconfigured, IsEmpty());
  EXPECT_FALSE(cacheFile());
  for (const auto& dd : {d2, d3, d4}) EXPECT_EQ(dd, ":4");
}

TEST_F(CompletionTest, AnUnwritableCacheStillCompletes) {
  seed(dockerRepos());
  accounts({"gitea"});
  // Reading fails here as well as writing. Both count as "no cache": loadCache gives no entries,
  // and saveCache ignores the failed write.
  std::filesystem::create_directory(cachePath());  // the file cannot be written where a folder stands
  auto [repos, d1] = complete({"git", "webhook", "list", "ops"});
  EXPECT_THAT(repos, ElementsAre("ops/site"));
  auto [owners, d2] = complete({"git", "init-repo", "--org", ""});
  // The names come from the listing just made and not from the file, so they are offered although
  // saving failed. "docker/misc" adds no owner of its own, since its owner login is "Docker".
  EXPECT_THAT(owners, ElementsAre("Docker", "ops"));
  EXPECT_EQ(d2, ":4");
  EXPECT_EQ(listings(), 2) << "nothing could be remembered";
}

}  // namespace
}  // namespace ostrel::cmd
