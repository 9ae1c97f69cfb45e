// The members of every command's --output json records, in one table: what the records hold, what each command's
// help lists and what the README documents must all be this table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "base/strings.h"
#include "cmd/forge_app_test.h"

namespace ostrel::cmd {
namespace {

using nlohmann::json;

const std::vector<std::string> kHook = {"account", "host",   "repository", "id",         "type",      "name",
                                        "url",     "active", "events",     "created_at", "updated_at"};

struct Shape {
  std::string readme;                // the first cell of its row in the README's table of members
  std::vector<std::string> command;  // its words, for --help
  std::vector<std::string> args;     // more arguments of a run that gives at least one such record
  std::string within;                // the member that holds these records inside each record; empty: the records
  std::vector<std::string> members;  // in order
};

const Shape kShapes[] = {
    {"`kmd list`",
     {"kmd", "list"},
     {},
     "",
     {"id", "name", "server", "state", "status", "host", "repository", "branch", "webhook_enabled", "tags"}},
    {"`git accounts`", {"git", "accounts"}, {}, "", {"account", "type", "host", "api_url", "user", "default"}},
    {"`git list repos`",
     {"git", "list", "repos"},
     {"--all-accounts"},
     "",
     {"account", "host", "repository", "description", "private", "fork", "default_branch", "auto_delete_branch",
      "html_url", "clone_url", "ssh_url", "updated_at", "webhooks"}},
    {"`git list repos`, each of its `webhooks`",
     {"git", "list", "repos"},
     {"--all-accounts"},
     "webhooks",
     {"id", "type", "name", "url", "active", "events", "created_at", "updated_at"}},
    {"`git webhook list`", {"git", "webhook", "list"}, {"Docker/authentik"}, "", kHook},
    {"`git webhook prune --dry-run`", {"git", "webhook", "prune"}, {"-u", "old-ci", "--dry-run", "--all-accounts"}, "",
     kHook},
};

std::vector<std::string> keysOf(const nlohmann::ordered_json& record) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  return keys;
}

// The names after `lead` up to the end of its sentence: "Lead: a, b,\nc." gives a, b and c.
std::vector<std::string> listAfter(const std::string& text, const std::string& lead) {
  std::size_t at = text.find(lead);
  if (at == std::string::npos) return {};
  at += lead.size();
  std::string names = text.substr(at, text.find('.', at) - at);
  std::vector<std::string> out;
  std::istringstream words(names);
  for (std::string w; std::getline(words, w, ',');) out.emplace_back(TrimSpace(w));
  return out;
}

// Every `name` in `cell`.
std::vector<std::string> namesIn(const std::string& cell) {
  std::vector<std::string> out;
  for (std::size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
    std::size_t end = cell.find('`', at + 1);
    if (end == std::string::npos) break;
    out.push_back(cell.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

// The README's "Output for scripts": the table of members by its first cells, and the names the vocabulary defines.
struct Documented {
  std::map<std::string, std::vector<std::string>> members;
  std::set<std::string> vocabulary;
};

Documented readme() {
  auto text = testing::ReadFile(std::string(OSTREL_SOURCE_DIR) + "/README.md");
  EXPECT_TRUE(text.has_value());
  Documented d;
  std::istringstream lines(text.value_or(""));
  bool inSection = false;
  std::string table;  // the header of the table being read
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("### ")) inSection = line == "### Output for scripts";
    if (!inSection || line.starts_with("|---")) continue;
    if (!line.starts_with("| ")) {
      table.clear();
      continue;
    }
    if (table.empty()) {
      table = line;
      continue;
    }
    std::size_t split = line.find(" | ");
    if (split == std::string::npos) continue;
    std::string first = line.substr(2, split - 2);
    std::string rest = line.substr(split + 3);
    if (table.starts_with("| command |")) d.members[first] = namesIn(rest);
    if (table.starts_with("| member |")) {
      for (auto& name : namesIn(first)) d.vocabulary.insert(name);
    }
  }
  return d;
}

class JsonMembersTest : public ForgeAppTest {
 protected:
  void SetUp() override {
    json s = testing::KomodoSeed({testing::KomodoStack("immich", 1)}, "k", "s");
    s.update(testing::GitSeed("gitea", {{"ops", "t-gitea", {"Docker"}}},
                              {testing::GitRepo("Docker", "authentik", {"https://old-ci.example.com/a"})}));
    s.update(testing::GitSeed("github", {{"octo", "t-github", {}}},
                              {testing::GitRepo("octo", "site", {"https://old-ci.example.com/gh"})}));
    s.update(testing::GitSeed("gitlab", {{"gl", "t-gitlab", {"Docker", "Docker/sub"}}},
                              {testing::GitRepo("Docker/sub", "app", {"https://old-ci.example.com/gl"})}));
    fake.Seed(s);
    accounts({"gitea", "github", "gitlab"});
    testing::WriteFile(path(), file().value() + "komodo_url: " + fake.URL() + "\n");
    app.env.Set("OSTREL_KOMODO_KEY", "k");
    app.env.Set("OSTREL_KOMODO_SECRET", "s");
  }
};

TEST_F(JsonMembersTest, RecordsHelpAndReadmeNameTheSameMembers) {
  Documented documented = readme();
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.readme);
    std::vector<std::string> args = shape.command;
    args.insert(args.end(), shape.args.begin(), shape.args.end());
    args.insert(args.end(), {"-o", "json"});
    Outcome o = run(args);
    ASSERT_EQ(o.code, 0) << o.err;
    nlohmann::ordered_json records = nlohmann::ordered_json::parse(o.out);
    std::size_t seen = 0;
    for (const auto& record : records) {
      if (shape.within.empty()) {
        EXPECT_EQ(keysOf(record), shape.members);
        ++seen;
        continue;
      }
      for (const auto& inner : record[shape.within]) {
        EXPECT_EQ(keysOf(inner), shape.members);
        ++seen;
      }
    }
    EXPECT_GT(seen, 0u) << "the run gives no record to compare";

    std::vector<std::string> help = shape.command;
    help.push_back("--help");
    Outcome h = run(help);
    std::string lead = shape.within.empty() ? "Members of each record of --output json:"
                                            : "Members of each of its " + shape.within + ":";
    EXPECT_EQ(listAfter(h.out, lead), shape.members) << h.out;

    EXPECT_EQ(documented.members[shape.readme], shape.members);
    for (const auto& m : shape.members) EXPECT_TRUE(documented.vocabulary.contains(m)) << m << " has no meaning";
  }
}

}  // namespace
}  // namespace ostrel::cmd
