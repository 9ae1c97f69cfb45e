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

// The quarter second makes expected stamps carry a fraction, written as ".25", and puts the age
// limits off a whole second: a cache stamped 11:57:00.25 is exactly 180 s old.
const Time kNow = *ParseRFC3339("2024-05-01T12:00:00.25Z");

/// A fixed zone for the offsets the cache writes; restored afterwards.
class FixedZone {
 public:
  // The old value is copied into a string before setenv, because the pointer getenv returns need
  // not survive a change of the environment. tzset makes the C library take up the new zone.
  explicit FixedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A TZ that was unset is removed again, not set to an empty text, because the C library treats
  // the two differently. The second tzset is needed so that later tests do not keep this zone.
  ~FixedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty text.
  std::optional<std::string> saved_;
};

// Both sides are compared in lower case: "DO" takes all three names beginning with "do", while
// "dock" drops "DOCS/x" at its fourth letter. "Docker/A" shows that the slash is matched like any
// other character.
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

class CompletionTest : public ForgeAppTest {
 protected:
  CompletionTest() {
    // The clock reads the member `now` at each call, so a test ages the cache by adding to `now`
    // instead of sleeping. The cast is there because app.now answers in the system clock's own
    // tick.
    app.now = [this] { return std::chrono::time_point_cast<std::chrono::system_clock::duration>(now); };
    root = NewRootCommand(app);
  }

  std::string cachePath() const { return home / ".ostrel_cache.json"; }
  // Empty when there is no file, which is how the tests check that nothing was written.
  std::optional<std::string> cacheFile() const { return testing::ReadFile(cachePath()); }
  // Goes round saveCache, which would put app.now in place of `stamp`; this way a test can give
  // the file any age. The stacks and accounts members are left out, as loading does without them,
  // and passing nullptr for a list writes null.
  void writeCache(Time stamp, const json& repos, const json& owners) {
    json j = {{"timestamp", FormatRFC3339(stamp)}, {"repos", repos}, {"owners", owners}};
    testing::WriteFile(cachePath(), j.dump());
  }

  // Counts listing requests alone, so a test can tell one fetch per account from the total over
  // all routes. The count runs from the last Reset of the fake.
  int listings() { return fake.GetCounters().Route("GET repos").requests; }

  /// What the shell would get for `words` (the last one is the partial word), through the request command.
  std::pair<std::vector<std::string>, std::string> complete(std::vector<std::string> words) {
    std::istringstream in;
    std::ostringstream out, err;
    app.io = cli::IO{&in, &out, &err};
    // A new tree for each request, so flag values parsed by an earlier call cannot leak into this
    // one.
    auto tree = NewRootCommand(app);
    words.insert(words.begin(), "__complete");
    // Completion has to exit with 0 even when it has nothing to offer. This is an EXPECT because
    // an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(cli::Execute(*tree, words, app.io), 0) << err.str();
    std::vector<std::string> lines;
    std::istringstream text(out.str());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // The last line printed is the directive and the lines before it are candidates: "Work",
    // "work2", ":4" becomes two names and ":4". With no output the directive stays empty, so a
    // comparison with ":4" fails.
    std::string directive = lines.empty() ? "" : lines.back();
    if (!lines.empty()) lines.pop_back();
    return {lines, directive};
  }

  Time now = kNow;
  std::unique_ptr<cli::Command> root;
};

// Renaming a command or flag without changing the table fails here; otherwise its completion would
// just stop working.
TEST_F(CompletionTest, EveryTargetOfTheTableExists) {
  auto tree = NewRootCommand(app);
  EXPECT_THAT(attachCompleters(app, *tree), IsEmpty());
}

TEST_F(CompletionTest, AMissingTargetIsReported) {
  cli::Command bare;
  bare.use = "ostrel";
  cli::Command& git = bare.AddCommand();
  git.use = "git";
  cli::Command& list = git.AddCommand();
  list.use = "list";  // without --account
  // "git list" exists but lacks the flag, so it is reported with "--account"; "git webhook list"
  // is absent as a command and is reported by its path alone. Nothing in the table fits this small
  // tree, hence the count equal to the whole table.
  auto missing = attachCompleters(app, bare);
  EXPECT_THAT(missing, ::testing::Contains("git list --account"));
  EXPECT_THAT(missing, ::testing::Contains("git webhook list"));
  EXPECT_EQ(missing.size(), completionTargets().size());
}

// Every place of the table answers directive 4 even with nothing to offer (no settings file, no cache).
TEST_F(CompletionTest, EveryCompleterRefusesFileNames) {
  for (const auto& t : completionTargets()) {
    // Turns a target into the words a user would type: path "git webhook list" with flag "account"
    // gives git, webhook, list, --account and an empty word. That last empty word is the one being
    // completed, so it must come after the flag.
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

// The reverse of the table check: it walks the whole tree and collects each completer that the
// table does not list, so one attached elsewhere by hand is noticed.
TEST_F(CompletionTest, OnlyTheTableHasCompleters) {
  std::vector<std::string> unexpected;
  // Held in a std::function so that the lambda can call itself for the child commands.
  std::function<void(cli::Command&)> walk = [&](cli::Command& c) {
    // Brings the command path to the table's form: "ostrel git list" loses the root name and then
    // the leading space, leaving "git list". The root itself gives an empty path, and the check
    // keeps substr(1) from throwing on it.
    std::string path = c.CommandPath().substr(std::string("ostrel").size());
    if (!path.empty()) path = path.substr(1);
    // An empty `flag` asks about the positional words, as in the table.
    auto listed = [&](std::string_view flag) {
      for (const auto& t : completionTargets()) {
        if (t.path == path && t.flag == flag) return true;
      }
      return false;
    };
    // Commands under "completion" are exempt, since they may complete their own words without
    // being in the table.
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
  // "home: {}" has neither type nor URL, yet the settings reader accepts an empty mapping as an
  // account, so its name is offered too.
  testing::WriteFile(path(), "git_accounts:\n    Work: {type: gitea}\n    work2: {type: gitea}\n    home: {}\n");
  auto [all, d1] = complete({"git", "webhook", "list", "--account", ""});
  EXPECT_THAT(all, ::testing::UnorderedElementsAre("Work", "work2", "home"));
  // The requests cover the ways a name can be typed: after the long flag, after the short one,
  // joined with "=", and as a positional word.
  auto [some, d2] = complete({"git", "list", "-A", "WO"});
  EXPECT_THAT(some, ::testing::UnorderedElementsAre("Work", "work2"));
  auto [eq, d3] = complete({"git", "pr-autodel", "enable", "--account=h"});
  EXPECT_THAT(eq, ElementsAre("home"));
  auto [arg, d4] = complete({"git", "set-default", "w"});
  EXPECT_THAT(arg, ::testing::UnorderedElementsAre("Work", "work2"));
  auto [second, d5] = complete({"git", "set-default", "Work", ""});
  EXPECT_THAT(second, IsEmpty()) << "set-default takes one name";
  for (const auto& d : {d1, d2, d3, d4, d5}) EXPECT_EQ(d, ":4");
  EXPECT_FALSE(cacheFile()) << "account names never touch the cache";

  // The unclosed bracket makes the settings file fail to parse. Completion then offers no names
  // but still exits with 0 and answers ":4", so a broken file puts no error text among the
  // candidates.
  testing::WriteFile(path(), "git_accounts: [unclosed\n");
  auto [broken, d6] = complete({"git", "set-default", ""});
  EXPECT_THAT(broken, IsEmpty());
  EXPECT_EQ(d6, ":4");
}

TEST_F(CompletionTest, CacheFileFormat) {
  // In a POSIX zone text the sign is reversed, so CET-1 is one hour ahead of UTC. Summer time runs
  // from March to October, so on 1 May 12:00Z is written as 14:00+02:00.
  FixedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  completionCache c;
  // The trailing zeros of the fraction must be dropped: .120000000 is written as .12.
  c.Timestamp = *ParseRFC3339("2024-05-01T12:00:00.120000000Z");
  c.Repos = {"Docker/authentik", "Docker/authentik"};
  c.Accounts = {"gitea"};
  EXPECT_EQ(encodeCache(c),
            R"({"timestamp":"2024-05-01T14:00:00.12+02:00","repos":["Docker/authentik","Docker/authentik"],)"
            R"("owners":null,"stacks":null,"accounts":["gitea"]})");
  // The byte 0xFF occurs nowhere in UTF-8. One such name leaves the whole cache unencoded, not
  // just that entry.
  c.Repos = {"bad\xff/name"};
  EXPECT_FALSE(encodeCache(c)) << "a name that is no UTF-8 is not written";
}

TEST_F(CompletionTest, SaveStampsAndWritesPrivately) {
  FixedZone zone("UTC0");
  // The zero time and the Stacks entry are there to be discarded: the file must show app.now as
  // its stamp and null for stacks.
  saveCache(app, completionCache{Time{}, {"a/b"}, {"a"}, {"ignored?"}, {"gitea"}});
  struct stat st{};
  ASSERT_EQ(stat(cachePath().c_str(), &st), 0);
  // The mask removes the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(cacheFile(), R"({"timestamp":"2024-05-01T12:00:00.25Z","repos":["a/b"],"owners":["a"],)"
                         R"("stacks":null,"accounts":["gitea"]})");
  // An existing file keeps its mode when it is rewritten.
  chmod(cachePath().c_str(), 0640);
  // An empty cache is still stamped and written, with each list as null.
  saveCache(app, completionCache{});
  ASSERT_EQ(stat(cachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640);
  EXPECT_EQ(cacheFile(), R"({"timestamp":"2024-05-01T12:00:00.25Z","repos":null,"owners":null,)"
                         R"("stacks":null,"accounts":null})");
  // Without a home folder there is nowhere to write, and nothing to read.
  app.env.Unset("HOME");
  EXPECT_FALSE(getCachePath(app));
  saveCache(app, completionCache{});
  EXPECT_FALSE(loadCache(app));
}

TEST_F(CompletionTest, LoadTakesOnlyAFreshDecodableCache) {
  // `fresh` is whether loadCache should return a cache. The limit is inclusive: 180 s passes and
  // one nanosecond more does not. Ages are compared as instants, so 13:59:00.25+02:00 is
  // 11:59:00.25Z and only 60 s old. A stacks member of the wrong type is ignored, while repos of
  // the wrong type rejects the file.
  struct Case {
    std::string name;
    std::string text;
    bool fresh;
  } cases[] = {
      {"179 s old", json{{"timestamp", FormatRFC3339(kNow - seconds(179))}, {"repos", {"a/b"}}}.dump(), true},
      {"exactly 180 s", json{{"timestamp", FormatRFC3339(kNow - seconds(180))}, {"repos", {"a/b"}}}.dump(), true},
      {"180.000000001 s",
       json{{"timestamp", FormatRFC3339(kNow - seconds(180) - std::chrono::nanoseconds(1))}}.dump(), false},
      {"181 s old", json{{"timestamp", FormatRFC3339(kNow - seconds(181))}, {"repos", {"a/b"}}}.dump(), false},
      {"in the future", json{{"timestamp", "2030-01-01T00:00:00+02:00"}, {"repos", {"a/b"}}}.dump(), true},
      {"local offset", json{{"timestamp", "2024-05-01T13:59:00.25+02:00"}}.dump(), true},
      {"unknown and null members", R"({"timestamp":"2024-05-01T12:00:00Z","x":[1,{}],"stacks":5,"repos":null})",
       true},
      {"empty object", "{}", false},
      {"not JSON", "timestamp: now", false},
      {"truncated", R"({"timestamp":"2024-05-01T12:00:00Z","repos":["a/b")", false},
      {"repos of another type", R"({"timestamp":"2024-05-01T12:00:00Z","repos":"a/b"})", false},
      {"bad time", R"({"timestamp":"yesterday"})", false},
      // Centuries away from now: the age is not computed by a difference that would overflow.
      {"the earliest time held", R"({"timestamp":"1678-01-01T00:00:00Z","repos":["a/b"]})", false},
      {"the latest time held", R"({"timestamp":"2261-12-31T23:59:59Z","repos":["a/b"]})", true},
      {"an array", "[]", false},
  };
  for (const auto& c : cases) {
    testing::WriteFile(cachePath(), c.text);
    EXPECT_EQ(loadCache(app).has_value(), c.fresh) << c.name;
  }
  std::filesystem::remove(cachePath());
  EXPECT_FALSE(loadCache(app)) << "no file";
  // mkfifo fails if the path exists, so the file is removed first. An ordinary open for reading
  // would wait for a writer that does not come and hang the test.
  ASSERT_EQ(mkfifo(cachePath().c_str(), 0600), 0);
  EXPECT_FALSE(loadCache(app)) << "a FIFO is no cache, and reading it does not block";
}

std::vector<json> dockerRepos() {
  // The fake keeps one owner per name whatever its case; the full name shows the case of docker/misc.
  return {GitRepo("Docker", "authentik"), GitRepo("Docker", "misc", {}, {{"full_name", "docker/misc"}}),
          GitRepo("ops", "site")};
}

TEST_F(CompletionTest, RepositoriesFromAFreshCacheWithoutRequests) {
  seed(dockerRepos());
  accounts({"gitea"});
  // The owners list deliberately lacks "ops" although a cached repository belongs to it: the
  // answer "Docker" alone shows that owners are read from their own list and not worked out from
  // repos.
  writeCache(kNow - seconds(179), {"Docker/authentik", "docker/misc", "ops/site"}, {"Docker"});
  auto before = cacheFile();
  auto [all, d1] = complete({"git", "webhook", "list", ""});
  EXPECT_THAT(all, ElementsAre("Docker/authentik", "docker/misc", "ops/site"));
  auto [some, d2] = complete({"git", "webhook", "delete", "--account", "github", "DO"});
  EXPECT_THAT(some, ElementsAre("Docker/authentik", "docker/misc")) << "one cache for every account";
  auto [owners, d3] = complete({"git", "init-repo", "--org", ""});
  EXPECT_THAT(owners, ElementsAre("Docker"));
  EXPECT_EQ(d1, ":4");
  EXPECT_EQ(d2, ":4");
  EXPECT_EQ(d3, ":4");
  EXPECT_EQ(fake.GetCounters().requests, 0);
  // Serving from the cache does not restamp it, so frequent completions cannot extend its life
  // past the limit.
  EXPECT_EQ(cacheFile(), before);
}

TEST_F(CompletionTest, AStaleCacheIsFetchedAndRewritten) {
  FixedZone zone("UTC0");
  // Docker/authentik is seen by both Gitea accounts; "loose" has neither an owner login nor a "/".
  seed({GitRepo("Docker", "authentik"), GitRepo("ops", "site", {}, {{"_drop", {"owner.login"}}}),
        GitRepo("ops", "loose", {}, {{"full_name", "loose"}, {"_drop", {"owner.login"}}})});
  accounts({"gitea", "gitea2"});
  writeCache(kNow - seconds(181), {"old/one"}, {"old"});
  auto [repos, d] = complete({"git", "pr-autodel", "enable", "--all-accounts", ""});
  EXPECT_EQ(d, ":4");
  // Names follow account order, then listing order. The repository seen by both accounts stays
  // twice, with one listing request for each account.
  EXPECT_THAT(repos, ElementsAre("Docker/authentik", "ops/site", "loose", "Docker/authentik"));
  EXPECT_EQ(listings(), 2);
  auto file = json::parse(cacheFile().value());
  EXPECT_EQ(file["timestamp"], "2024-05-01T12:00:00.25Z");
  EXPECT_EQ(file["repos"], json({"Docker/authentik", "ops/site", "loose", "Docker/authentik"}));
  // Owners are distinct, unlike repos. "ops" comes from the part before the slash in "ops/site",
  // whose owner login was dropped; "loose" offers neither source and adds no owner.
  EXPECT_EQ(file["owners"], json({"Docker", "ops"}));
  EXPECT_EQ(file["stacks"], nullptr);
  EXPECT_EQ(file["accounts"], json({"gitea", "gitea2"}));

  // The new file serves the next request.
  fake.Reset();
  now += seconds(60);
  auto [again, d2] = complete({"git", "webhook", "list", "o"});
  // "old/one" would also match "o", so its absence shows that the fetch replaced the stale names
  // and did not add to them.
  EXPECT_THAT(again, ElementsAre("ops/site"));
  EXPECT_EQ(fake.GetCounters().requests, 0);
}

TEST_F(CompletionTest, ASecondPositionalWordGetsNothing) {
  seed(dockerRepos());
  accounts({"gitea"});
  // The second request asks for an owner, but without a cache that depends on a repository fetch,
  // and none is made once a positional word is present.
  for (auto words : std::vector<std::vector<std::string>>{{"git", "webhook", "list", "Docker/authentik", ""},
                                                           {"git", "pr-autodel", "enable", "a/b", "--owner", ""}}) {
    auto [candidates, d] = complete(words);
    EXPECT_THAT(candidates, IsEmpty());
    EXPECT_EQ(d, ":4");
  }
  EXPECT_EQ(fake.GetCounters().requests, 0);
  EXPECT_FALSE(cacheFile());
  // With a fresh cache, owners still come from it after a positional word.
  writeCache(kNow, {"Docker/authentik"}, {"Docker"});
  auto [owners, d] = complete({"git", "pr-autodel", "enable", "a/b", "--owner", ""});
  EXPECT_THAT(owners, ElementsAre("Docker"));
}

TEST_F(CompletionTest, EmptyListsInAFreshCache) {
  seed(dockerRepos());
  accounts({"gitea"});
  // The two lists are judged separately: owners can be served from this file, while the null repos
  // list counts as nothing cached and leads to a fetch.
  writeCache(kNow, nullptr, {"Docker", "ops"});
  auto [owners, d1] = complete({"git", "pr-autodel", "disable", "--owner", "O"});
  EXPECT_THAT(owners, ElementsAre("ops"));
  EXPECT_EQ(listings(), 0) << "owners are served from the cache";
  auto [repos, d2] = complete({"git", "webhook", "list", ""});
  EXPECT_THAT(repos, ElementsAre("Docker/authentik", "docker/misc", "ops/site"));
  EXPECT_EQ(listings(), 1) << "an empty repos list fetches";
}

TEST_F(CompletionTest, FailuresGiveFewerNames) {
  // The GitHub account fails; the Gitea accounts are offered and cached.
  seed(dockerRepos(), {GitRepo("octo", "tool")}, json::object(),
       {{"faults", {GitFault("GET repos", "", {{"status", 500}, {"body", "boom"}})}}});
  accounts({"github", "gitea"});
  auto [some, d1] = complete({"git", "webhook", "prune", "--all-accounts", "--account", ""});
  EXPECT_EQ(d1, ":4");
  EXPECT_THAT(some, ::testing::UnorderedElementsAre("github", "gitea")) << "--account still completes names";
  // The failing GitHub account is skipped without spoiling the result, so the names are those of
  // the Gitea account alone.
  auto [repos, d2] = complete({"git", "pr-autodel", "enable", "--all-accounts", ""});
  EXPECT_THAT(repos, ElementsAre("Docker/authentik", "docker/misc", "ops/site"));

  // Every account fails: nothing offered, and an empty cache makes the next request fetch again.
  std::filesystem::remove(cachePath());
  auto [nothing, d3] = complete({"git", "webhook", "list", ""});  // the default, github
  EXPECT_THAT(nothing, IsEmpty());
  EXPECT_EQ(d3, ":4");
  // The file is written even though no account answered. Its null lists keep it from serving
  // names, although its stamp is fresh.
  auto file = json::parse(cacheFile().value());
  EXPECT_EQ(file["repos"], nullptr);
  EXPECT_EQ(file["owners"], nullptr);
  auto [owners, d4] = complete({"git", "pr-autodel", "enable", "--owner", ""});
  EXPECT_THAT(owners, IsEmpty());

  // An account without a token, or none at all: no candidates and no cache.
  std::filesystem::remove(cachePath());
  app.env.Unset("OSTREL_GIT_GITEA_TOKEN");
  auto [missing, d5] = complete({"git", "webhook", "list", "--account", "gitea", ""});
  EXPECT_THAT(missing, IsEmpty());
  EXPECT_EQ(d5, ":4");
  std::filesystem::remove(path());
  auto [unconfigured, d6] = complete({"git", "webhook", "list", ""});
  EXPECT_THAT(unconfigured, IsEmpty());
  // Covers both requests above: with a missing token or no account, completion stops before
  // anything is cached.
  EXPECT_FALSE(cacheFile());
}

TEST_F(CompletionTest, AnUnwritableCacheStillCompletesRepositories) {
  seed(dockerRepos());
  accounts({"gitea"});
  std::filesystem::create_directory(cachePath());  // the file cannot be written where a folder stands
  // The candidates come straight from the fetched list, so the failed write costs only the reuse
  // by later requests.
  auto [repos, d1] = complete({"git", "webhook", "list", "ops"});
  EXPECT_THAT(repos, ElementsAre("ops/site"));
  auto [owners, d2] = complete({"git", "init-repo", "--org", ""});
  EXPECT_THAT(owners, IsEmpty()) << "owners are only read back from the file";
  EXPECT_EQ(d2, ":4");
}

}  // namespace
}  // namespace ostrel::cmd
