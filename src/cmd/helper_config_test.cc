/*
 * Exercises the settings file end to end: each test puts a file in a test home directory, runs the
 * load or change operations on it, then compares the record, the bytes on disk and the keyring
 * items. The fixture ties the settings reader to that home and to the app's environment, so both
 * the file and the environment can feed a migration. Many checks depend on order: a file must be
 * read before the keyring is touched, and secrets must be stored before the file is written. The
 * keyring double is steered by its fail_with and fail_code fields and counts its calls, which lets
 * a test prove that an operation stopped early. State left in the keyring, the environment or the
 * settings reader carries over between the cases of one test, so the loops reset what matters to
 * them.
 */
#include "cmd/helper_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "cmd/app_test.h"

namespace ostrel::cmd {
namespace {

using testing::ReadFile;
using testing::WriteFile;

class ConfigTest : public AppTest {
 protected:
  // The reader gets the address of app.env, so a variable that a test sets after this point is
  // still picked up by a later load.
  ConfigTest() { app.settings.Init(home.path(), &app.env); }
  // Replaces the file and makes the settings reader read it again, so that the reader does not go
  // on holding keys from the previous content. A test that calls WriteFile directly has to do the
  // second step itself when the reader matters.
  void writeFile(const std::string& content) {
    WriteFile(path(), content);
    app.settings.ReadInConfig();
  }
};

// Builds an expected or input record. The order of the list has no effect, because the map sorts
// by NaturalLess, and of two entries with the same name emplace keeps the first.
AppConfig record(std::string default_account, std::vector<std::pair<std::string, GitAccount>> accounts) {
  AppConfig c;
  c.DefaultGitAccount = std::move(default_account);
  for (auto& [name, account] : accounts) c.GitAccounts.emplace(name, account);
  return c;
}

// Username and token default to empty, which for a saved account means that the file has no line
// for them.
GitAccount account(std::string type, std::string url, std::string username = "", std::string token = "") {
  GitAccount a;
  a.Type = std::move(type);
  a.URL = std::move(url);
  a.Username = std::move(username);
  a.Token = std::move(token);
  return a;
}

// Compares field by field so that a failure names the differing field, and for account fields also
// the account.
void expectSame(const AppConfig& a, const AppConfig& b) {
  EXPECT_EQ(a.KomodoURL, b.KomodoURL);
  EXPECT_EQ(a.KomodoKey, b.KomodoKey);
  EXPECT_EQ(a.KomodoSecret, b.KomodoSecret);
  EXPECT_EQ(a.DefaultGitAccount, b.DefaultGitAccount);
  // The sizes have to match before the walk below, which stops only at the end of a; with a
  // shorter b it would step past b's last account. A failed ASSERT leaves this helper only, and
  // the calling test goes on.
  ASSERT_EQ(a.GitAccounts.size(), b.GitAccounts.size());
  // Both maps use the same ordering, so equal records line up pair by pair.
  for (auto ia = a.GitAccounts.begin(), ib = b.GitAccounts.begin(); ia != a.GitAccounts.end(); ++ia, ++ib) {
    EXPECT_EQ(ia->first, ib->first);
    EXPECT_EQ(ia->second.Type, ib->second.Type) << ia->first;
    EXPECT_EQ(ia->second.URL, ib->second.URL) << ia->first;
    EXPECT_EQ(ia->second.Username, ib->second.Username) << ia->first;
    EXPECT_EQ(ia->second.Token, ib->second.Token) << ia->first;
  }
}

// ---- The file's shape -------------------------------------------------------------------------------------

TEST_F(ConfigTest, NoFileIsAnEmptyRecordAndCreatesNothing) {
  // Loading is a pure read here: with nothing to migrate, it must not leave an empty file behind.
  AppConfig c = load();
  EXPECT_EQ(c.KomodoURL, "");
  EXPECT_EQ(c.DefaultGitAccount, "");
  EXPECT_TRUE(c.GitAccounts.empty());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ConfigTest, WritesTheExactShape) {
  // An empty record still writes the URL, the default and the account map, while the empty key and
  // secret get no line at all.
  ASSERT_TRUE(saveAppConfig(app, AppConfig{}));
  EXPECT_EQ(file(), "komodo_url: \"\"\ndefault_git_account: \"\"\ngit_accounts: {}\n");

  // work10 is listed before work2 on purpose. Natural order compares the numbers, 2 before 10, so
  // the file has work2 first, whereas plain byte order would put work10 first.
  AppConfig c = record("work2", {{"work10", account("gitea", "https://git.example.com")},
                                 {"work2", account("forgejo", "https://forge.example.com/", "bob")},
                                 {"gh", account("github", "https://api.github.com", "", "hand-written")}});
  c.KomodoURL = "https://komodo.example.com";
  // Only the secret is set, which shows that key and secret are left out independently of each
  // other.
  c.KomodoSecret = "kept";
  ASSERT_TRUE(saveAppConfig(app, c));
  EXPECT_EQ(file(),
            "komodo_url: https://komodo.example.com\n"
            "komodo_secret: kept\n"
            "default_git_account: work2\n"
            "git_accounts:\n"
            "    gh:\n"
            "        type: github\n"
            "        url: https://api.github.com\n"
            "        token: hand-written\n"
            "    work2:\n"
            "        type: forgejo\n"
            "        url: https://forge.example.com/\n"
            "        username: bob\n"
            "    work10:\n"
            "        type: gitea\n"
            "        url: https://git.example.com\n");
  // The omitted lines must come back as empty strings, not as errors.
  expectSame(load(), c);
}

TEST_F(ConfigTest, TextsThatWouldReadAsSomethingElseAreQuoted) {
  // The text to store, and the exact form it must take in the file.
  struct Case {
    std::string text, written;
  };
  // The first seven texts stay plain, since a colon or hash inside a word has no meaning in YAML.
  // The rest would be read as a boolean, null, number, date, merge key or syntax, or would lose
  // spaces or control characters. For example, 1:20 is a base-60 number to YAML 1.1 readers. The
  // text with a zero byte needs its explicit length of 4, and the byte order mark is a separate
  // literal because the b of bom would otherwise extend the hex escape.
  std::vector<Case> cases = {
      {"https://git.example.com/api/v1", "https://git.example.com/api/v1"},
      {"work", "work"},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"back\\slash", "back\\slash"},
      {"über", "über"},
      {"日本", "日本"},
      {"", "\"\""},
      {"yes", "\"yes\""},
      {"No", "\"No\""},
      {"on", "\"on\""},
      {"OFF", "\"OFF\""},
      {"y", "\"y\""},
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"NULL", "\"NULL\""},
      {"123", "\"123\""},
      {"1e3", "\"1e3\""},
      {"0x1F", "\"0x1F\""},
      {"0o17", "\"0o17\""},
      {"1.5", "\"1.5\""},
      {".5", "\".5\""},
      {"+1", "\"+1\""},
      {"-1", "\"-1\""},
      {".inf", "\".inf\""},
      {"-.Inf", "\"-.Inf\""},
      {".NaN", "\".NaN\""},
      {"2001-12-14", "\"2001-12-14\""},
      {"1:20", "\"1:20\""},
      {"<<", "\"<<\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"ends:", "\"ends:\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"#x", "\"#x\""},
      {"-x", "\"-x\""},
      {"? x", "\"? x\""},
      {"*x", "\"*x\""},
      {"&x", "\"&x\""},
      {"!x", "\"!x\""},
      {"%x", "\"%x\""},
      {"@x", "\"@x\""},
      {"[x]", "\"[x]\""},
      {"{x}", "\"{x}\""},
      {"'x'", "\"'x'\""},
      {"\"x\"", "\"\\\"x\\\"\""},
      {"|x", "\"|x\""},
      {">x", "\">x\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"cr\r", "\"cr\\r\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"bell\a", "\"bell\\a\""},
      {"del\x7f", "\"del\\x7F\""},
      {"next\xc2\x85line", "\"next\\x85line\""},
      {"c1\xc2\x90", "\"c1\\x90\""},
      {"ls\xe2\x80\xa8", "\"ls\\L\""},
      {"\xef\xbb\xbf" "bom", "\"\\uFEFFbom\""},
      {"quote\" and \\ back: x", "\"quote\\\" and \\\\ back: x\""},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control bytes, so the trace stays readable for the texts that contain
    // them.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    // The same text goes into the default, the account name and each account field, so one pass
    // covers it both as a map key and as a value.
    AppConfig config = record(c.text, {{c.text, account(c.text, c.text, c.text, c.text)}});
    config.KomodoURL = c.text;
    ASSERT_TRUE(saveAppConfig(app, config));
    std::string expected_url = "komodo_url: " + c.written + "\n";
    // Only the URL line and the account key are compared as written text; the other fields are
    // covered by the round trip below. For the text yes, the file must start with komodo_url:
    // "yes" and hold an indented "yes": line.
    EXPECT_EQ(file()->substr(0, expected_url.size()), expected_url);
    EXPECT_NE(file()->find("\n    " + c.written + ":\n"), std::string::npos) << *file();
    AppConfig back = load();
    expectSame(back, config);
  }
}

TEST_F(ConfigTest, AwkwardRecordsRoundTrip) {
  // Each entry strains a different rule: outer spaces, a name that looks like a number, a user
  // that looks like a boolean, and a name of 2000 characters, beyond the 1024 that YAML allows for
  // a simple key. The names a01 and a1 differ only in a leading zero, the closest two names can
  // come in an ordering by number.
  AppConfig c = record("my gitea: #1", {
                                           {"my gitea: #1", account("Forgejo ", " https://x/ ", "Ünïcode user", "~")},
                                           {"123", account("github", "", "yes", "")},
                                           {std::string(2000, 'k'), account("gitea", "https://long")},
                                           {"a01", account("gitea", "u1")},
                                           {"a1", account("gitea", "u2")},
                                       });
  c.KomodoURL = "http://10.0.0.1:9120";
  c.KomodoKey = "key with 'quotes' and \"double\"";
  ASSERT_TRUE(saveAppConfig(app, c));
  std::string first = *file();
  expectSame(load(), c);
  // Saving what was just loaded must give the same bytes, so repeated saves do not slowly change
  // the file.
  ASSERT_TRUE(saveAppConfig(app, load()));
  EXPECT_EQ(file(), first);
}

TEST_F(ConfigTest, TextsThatAreNoUtf8AreRefusedAndTheFileStays) {
  writeFile("komodo_url: https://k\n");
  // The record goes straight to saveAppConfig because SaveGitAccount would refuse the name
  // earlier, with a different message. The refusal has to come before the file is opened for
  // replacement, which the last check confirms.
  auto s = saveAppConfig(app, record("", {{"bad\xff", account("gitea", "u")}}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to serialize configuration: an account name is not valid UTF-8");
  EXPECT_EQ(file(), "komodo_url: https://k\n");
}

TEST_F(ConfigTest, NewFileIsOwnerOnlyAndAnExistingOneKeepsItsMode) {
  ASSERT_TRUE(SaveGitAccount(app, "work", "", "https://git.example.com", "tok", ""));
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A mode the user widened must survive: the next save keeps 0640 and does not go back to 0600.
  chmod(path().c_str(), 0640);
  ASSERT_TRUE(SetDefaultGitAccount(app, "work"));
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ConfigTest, SymlinkedFileStaysALink) {
  std::filesystem::create_directory(home / "dotfiles");
  WriteFile(home / "dotfiles/ostrel.yaml", "komodo_url: https://k\n", 0644);
  // The link target is relative, so it is resolved from the directory that holds the link, not
  // from the working directory.
  ASSERT_EQ(symlink("dotfiles/ostrel.yaml", path().c_str()), 0);
  ASSERT_TRUE(SaveGitAccount(app, "work", "", "https://git.example.com", "tok", ""));
  // Renaming a new file over the link path would replace the link with a regular file and leave
  // the real file in dotfiles stale. The save therefore has to reach the target.
  EXPECT_TRUE(std::filesystem::is_symlink(path()));
  EXPECT_NE(ReadFile(home / "dotfiles/ostrel.yaml")->find("work:"), std::string::npos);
  EXPECT_EQ(load().KomodoURL, "https://k");
}

// ---- Files that cannot be used ----------------------------------------------------------------------------

TEST_F(ConfigTest, BrokenFilesAreReportedAndNeverOverwritten) {
  struct Case {
    std::string content, problem;
  };
  std::vector<Case> cases = {
      {"git_accounts:\n    work: [unclosed\n", "line 3, column 1: end of sequence flow not found"},
      {"- a\n- b\n", "the top level is not a mapping"},
      {"just text\n", "the top level is not a mapping"},
      {"git_accounts:\n    - work\n", "git_accounts is not a mapping of account names (line 2)"},
      {"git_accounts:\n    work: gitea\n", "git_accounts.work is not a mapping (line 2)"},
      {"komodo_url:\n    nested: x\n", "komodo_url is not a text (line 2)"},
      {"git_accounts:\n    work:\n        url: [a, b]\n", "git_accounts.work.url is not a text (line 3)"},
      // The YAML reader would stop at the byte and hand back the accounts before it.
      {"git_accounts:\n    a:\n        url: ua\n" + std::string(1, '\0') + "    b:\n        url: ub\n",
       "line 4, column 1: control byte 0x00 is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(c.content);
    auto loaded = LoadAppConfig(app);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "cannot read settings file " + path() + ": " + c.problem);
    // Each operation reads the file before doing anything else, so a broken file stops it before
    // the keyring is called or the file is written. The user's content stays byte for byte and can
    // still be repaired by hand.
    EXPECT_FALSE(SaveGitAccount(app, "work", "", "https://x", "tok", ""));
    EXPECT_FALSE(SaveKomodoConfig(app, "https://k", "key", "secret"));
    EXPECT_FALSE(SetDefaultGitAccount(app, "work"));
    EXPECT_FALSE(DeleteGitAccount(app, "work"));
    EXPECT_EQ(file(), c.content);
    EXPECT_EQ(keyring->calls, 0);
  }
}

TEST_F(ConfigTest, UnreadableFileIsReported) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string problem;
  };
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that simply
  // opened the path would hang here instead of failing.
  std::vector<Case> cases = {
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }, "Is a directory"},
      {"a FIFO that no one writes", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case created; this also removes an empty folder, and a path that
    // does not exist is no error.
    std::filesystem::remove(path());
    c.make(path());
    auto loaded = LoadAppConfig(app);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "cannot read settings file " + path() + ": " + c.problem);
  }
}

TEST_F(ConfigTest, EmptyOrNullFileIsAnEmptyRecord) {
  // Covers no bytes, a comment alone, a null document, and null values under known keys. Null
  // counts as absent, unlike a value of the wrong shape, which is an error.
  for (std::string content : {"", "\n# only a comment\n", "~\n", "git_accounts:\nkomodo_url: ~\n"}) {
    writeFile(content);
    AppConfig c = load();
    EXPECT_TRUE(c.GitAccounts.empty()) << content;
    EXPECT_EQ(c.KomodoURL, "") << content;
  }
}

TEST_F(ConfigTest, UnknownHomeFailsEveryOperation) {
  app.env.Unset("HOME");
  // The path is worked out first in each operation, and its error is passed on without a further
  // prefix, so one text fits all the calls below.
  std::string message = "unable to determine user home directory: $HOME is not set";
  EXPECT_EQ(getConfigFilePath(app).error().message(), message);
  EXPECT_EQ(LoadAppConfig(app).error().message(), message);
  EXPECT_EQ(saveAppConfig(app, AppConfig{}).error().message(), message);
  EXPECT_EQ(SaveGitAccount(app, "w", "", "https://x", "t", "").error().message(), message);
  EXPECT_EQ(SetDefaultGitAccount(app, "w").error().message(), message);
}

// ---- Migration of the older single-account layout -----------------------------------------------------------

TEST_F(ConfigTest, OlderLayoutBecomesANamedAccount) {
  struct Case {
    std::string url, name, type;
  };
  // Both GitHub hosts give the name github and the type github. The other two hosts give the type
  // gitea, but their account names differ: gitea for one and default for the other.
  for (const auto& c : std::vector<Case>{
           {"https://github.com/", "github", "github"},
           {"https://api.github.com", "github", "github"},
           {"https://git.example.com/", "gitea", "gitea"},
           {"https://forge.example.com", "default", "gitea"},
       }) {
    SCOPED_TRACE(c.url);
    // Two cases share the name github, so a token left from the first would hide a failure to
    // store the second.
    keyring->items.clear();
    writeFile("komodo_url: https://k\ngit_url: " + c.url + "\ngit_token: legacy-token\n");
    AppConfig first = load();
    ASSERT_EQ(first.GitAccounts.size(), 1u);
    EXPECT_EQ(first.GitAccounts.begin()->first, c.name);
    EXPECT_EQ(first.GitAccounts.begin()->second.Type, c.type);
    EXPECT_EQ(first.GitAccounts.begin()->second.URL, c.url);  // trailing slash kept
    // The token is empty in the record because the keyring accepted it; the record carries it only
    // after a refusal.
    EXPECT_EQ(first.GitAccounts.begin()->second.Token, "");
    EXPECT_EQ(first.DefaultGitAccount, c.name);
    EXPECT_EQ(stored("git:" + c.name + ":token"), "legacy-token");
    std::string rewritten = *file();
    // The rewritten file keeps komodo_url and has neither git_url nor git_token, so the token no
    // longer sits on disk.
    EXPECT_EQ(rewritten, "komodo_url: https://k\ndefault_git_account: " + c.name + "\ngit_accounts:\n    " + c.name +
                             ":\n        type: " + c.type + "\n        url: " + c.url + "\n");
    EXPECT_EQ(app.settings.GetString("git_url"), "");  // the reader has seen the new file

    // A second load finds named accounts and nothing to migrate, so it must leave the file alone
    // and make no further keyring calls.
    int calls = keyring->calls;
    expectSame(load(), first);
    EXPECT_EQ(file(), rewritten);
    EXPECT_EQ(keyring->calls, calls);
  }
}

TEST_F(ConfigTest, OlderLayoutFromTheEnvironmentKeepsAnExistingDefault) {
  // The default names an account that does not exist, yet it is kept: migration fills in the
  // default only when it is empty.
  writeFile("default_git_account: other\n");
  app.env.Set("OSTREL_GIT_URL", "https://git.example.com");
  AppConfig c = load();
  EXPECT_EQ(c.DefaultGitAccount, "other");
  ASSERT_EQ(c.GitAccounts.count("gitea"), 1u);
  EXPECT_EQ(stored("git:gitea:token"), "<none>");  // no token anywhere: nothing stored
  EXPECT_NE(file()->find("    gitea:\n"), std::string::npos);
}

TEST_F(ConfigTest, OlderKeysStayWhileAccountsExistUntilTheNextSave) {
  std::string content =
      "git_url: https://github.com\ngit_token: legacy\ngit_accounts:\n    work:\n        type: gitea\n        url: u\n";
  // Existing accounts switch migration off, so the load neither rewrites the file nor moves the
  // older token to the keyring.
  writeFile(content);
  AppConfig c = load();
  EXPECT_EQ(c.GitAccounts.size(), 1u);
  EXPECT_EQ(file(), content);
  EXPECT_EQ(keyring->calls, 0);
  // AppConfig has no fields for the older keys, and no migration is pending here, so the first
  // save that writes the whole record drops them.
  ASSERT_TRUE(SetDefaultGitAccount(app, "work"));
  EXPECT_EQ(file()->find("git_url"), std::string::npos);
  EXPECT_EQ(file()->find("legacy"), std::string::npos);
}

TEST_F(ConfigTest, RefusedTokenLeavesTheFileForTheNextRun) {
  std::string content = "git_url: https://github.com\ngit_token: legacy-token\n";
  writeFile(content);
  // The message and the code are set together so that the refusal looks like a missing keyring and
  // not some other failure.
  keyring->fail_with = "system keyring unavailable (no D-Bus session bus)";
  keyring->fail_code = ErrorCode::kKeyringUnavailable;
  AppConfig c = load();
  ASSERT_EQ(c.GitAccounts.count("github"), 1u);
  EXPECT_EQ(c.GitAccounts.at("github").Token, "legacy-token");  // this run still has it
  // The file is still the only lasting copy of the token, so the load must not rewrite it after
  // the refusal.
  EXPECT_EQ(file(), content);

  keyring->fail_with.clear();  // next run: the keyring works again
  load();
  EXPECT_EQ(stored("git:github:token"), "legacy-token");
  EXPECT_EQ(file()->find("legacy-token"), std::string::npos);
}

TEST_F(ConfigTest, RefusedTokenSurvivesEverySaveOfThatRun) {
  struct Case {
    const char* name;
    std::string content;  // the file before the run; empty: no file
    std::map<std::string, std::string> env;
    std::string saved;    // the file after a save in the run whose keyring refused the token
    std::string token;    // what the next run stores
  };
  const std::string older = "git_url: https://github.com\ngit_token: file-token\n";
  // The account list stays empty although the default already names github. Writing the account
  // would make the next load find an account and skip the migration, and the token would not reach
  // the keyring.
  const std::string after = "komodo_url: \"\"\ndefault_git_account: github\ngit_accounts: {}\n";
  // An environment token wins over the file's for use and for storing, but a save must not copy it
  // into the file. In the second case the file therefore keeps file-token while the next run
  // stores env-token, and in the third the file gets neither older key.
  std::vector<Case> cases = {
      {"token in the file", older, {}, after + older, "file-token"},
      {"token in the file and the environment", older, {{"OSTREL_GIT_TOKEN", "env-token"}}, after + older,
       "env-token"},
      {"URL and token in the environment only", "",
       {{"OSTREL_GIT_URL", "https://github.com"}, {"OSTREL_GIT_TOKEN", "env-token"}}, after, "env-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    if (!c.content.empty()) WriteFile(path(), c.content);
    for (const auto& [k, v] : c.env) app.env.Set(k, v);
    // Has to follow the change of file and environment, or the reader would still hold the
    // previous case's keys.
    app.settings.ReadInConfig();
    keyring->items.clear();
    keyring->fail_with = "system keyring unavailable (no D-Bus session bus)";
    keyring->fail_code = ErrorCode::kKeyringUnavailable;

    EXPECT_EQ(load().GitAccounts.at("github").Token, c.token);  // this run still has it
    // The github account is not in the file. The operation finds it because its own load attempts
    // the migration again, is refused again, and holds the account for this run.
    ASSERT_TRUE(SetDefaultGitAccount(app, "github"));
    EXPECT_EQ(file(), c.saved);

    keyring->fail_with.clear();  // the next run: the keyring works again
    AppConfig next = load();
    EXPECT_EQ(stored("git:github:token"), c.token);
    EXPECT_EQ(next.GitAccounts.at("github").Token, "");
    // Finds both a leftover git_token key and either token value, since all of them contain the
    // word token.
    EXPECT_EQ(file()->find("token"), std::string::npos) << *file();
    // A variable left set would feed the next case's migration.
    for (const auto& [k, v] : c.env) app.env.Unset(k);
  }
}

// ---- The operations -------------------------------------------------------------------------------------------

TEST_F(ConfigTest, SaveGitAccountNormalisesAndStoresTheTokenOnlyInTheKeyring) {
  // Outer spaces are cut from name and type, the type becomes lower case, and both trailing
  // slashes of the URL go. The user name is stored exactly as given, spaces included. As the first
  // account it also becomes the default.
  ASSERT_TRUE(SaveGitAccount(app, "  work  ", "  GitHub ", "https://ghe.example.com//", "s3cr3t-token", " bob "));
  AppConfig c = load();
  ASSERT_EQ(c.GitAccounts.count("work"), 1u);
  EXPECT_EQ(c.GitAccounts.at("work").Type, "github");
  EXPECT_EQ(c.GitAccounts.at("work").URL, "https://ghe.example.com");
  EXPECT_EQ(c.GitAccounts.at("work").Username, " bob ");
  EXPECT_EQ(c.DefaultGitAccount, "work");
  EXPECT_EQ(stored("git:work:token"), "s3cr3t-token");
  EXPECT_EQ(file()->find("s3cr3t"), std::string::npos);

  // A name pasted with a no-break space around it is the same name.
  ASSERT_TRUE(SaveGitAccount(app, "\u00a0work\u2003", "", "https://git.example.com", "t2", ""));
  EXPECT_EQ(load().GitAccounts.size(), 1u);
}

TEST_F(ConfigTest, SaveGitAccountDerivesTypeAndURL) {
  struct Case {
    std::string type, url, stored_type, stored_url;
  };
  // An empty type is derived from the URL, and for github an empty URL becomes the API endpoint. A
  // gitea account without a URL keeps it empty, as there is no endpoint to assume.
  for (const auto& c : std::vector<Case>{
           {"", "https://github.com/", "github", "https://github.com"},
           {"", "https://git.example.com", "gitea", "https://git.example.com"},
           {"github", "", "github", "https://api.github.com"},
           {"gitea", "", "gitea", ""},
           {"forgejo", "https://f/", "forgejo", "https://f"},
       }) {
    // The name is the same in each pass, so this also shows that saving replaces the earlier
    // account's type and URL.
    ASSERT_TRUE(SaveGitAccount(app, "a", c.type, c.url, "t", ""));
    GitAccount a = load().GitAccounts.at("a");
    EXPECT_EQ(a.Type, c.stored_type) << c.type << " " << c.url;
    EXPECT_EQ(a.URL, c.stored_url) << c.type << " " << c.url;
  }
}

TEST_F(ConfigTest, UnusableTextsAreRefusedBeforeAnythingIsTouched) {
  const std::string kUserInfo =
      "URL cannot contain a user name or password: it would be stored in the settings file, while credentials "
      "belong in the OS keyring";
  struct Case {
    const char* name;
    std::function<Status(App&)> save;
    std::string message;
  };
  std::vector<Case> cases = {
      {"empty name", [](App& a) { return SaveGitAccount(a, " \t ", "", "https://x", "t", ""); },
       "account name cannot be empty"},
      {"name not UTF-8", [](App& a) { return SaveGitAccount(a, "w\xff", "", "https://x", "t", ""); },
       "account name is not valid UTF-8"},
      {"name with a line break", [](App& a) { return SaveGitAccount(a, "work\nevil", "", "https://x", "t", ""); },
       "account name cannot contain control characters"},
      {"line break that trimming would hide",
       [](App& a) { return SaveGitAccount(a, "work\n", "", "https://x", "t", ""); },
       "account name cannot contain control characters"},
      {"type not UTF-8", [](App& a) { return SaveGitAccount(a, "w", "gitea\xc3", "https://x", "t", ""); },
       "account type is not valid UTF-8"},
      {"URL not UTF-8", [](App& a) { return SaveGitAccount(a, "w", "", "https://x\xff", "t", ""); },
       "URL is not valid UTF-8"},
      {"user not UTF-8", [](App& a) { return SaveGitAccount(a, "w", "", "https://x", "t", "b\x80" "b"); },
       "username is not valid UTF-8"},
      {"Komodo URL not UTF-8", [](App& a) { return SaveKomodoConfig(a, "https://k\xff", "k", "s"); },
       "URL is not valid UTF-8"},
      {"type with an escape", [](App& a) { return SaveGitAccount(a, "w", "gitea\x1b[2J", "https://x", "t", ""); },
       "account type cannot contain control characters"},
      {"URL with a space", [](App& a) { return SaveGitAccount(a, "w", "", "https://git example.com", "t", ""); },
       "URL cannot contain spaces or control characters"},
      {"URL with a tab", [](App& a) { return SaveGitAccount(a, "w", "", "https://x/\t", "t", ""); },
       "URL cannot contain spaces or control characters"},
      {"Komodo URL with a line break", [](App& a) { return SaveKomodoConfig(a, "https://k\r\nX: y", "k", "s"); },
       "URL cannot contain spaces or control characters"},
      {"URL with a password", [](App& a) { return SaveGitAccount(a, "w", "", "https://me:pw@x/api", "t", ""); },
       kUserInfo},
      {"URL with a token as the user", [](App& a) { return SaveGitAccount(a, "w", "", "ghp_abc@github.com", "t", ""); },
       kUserInfo},
      {"Komodo URL with a password", [](App& a) { return SaveKomodoConfig(a, "https://me:pw@k?x=/", "k", "s"); },
       kUserInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.save(app);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    // Neither the file nor a keyring item may exist after a refusal, so the texts are checked
    // ahead of both stores.
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_EQ(keyring->calls, 0);
  }
}

// Longer than a command line can pass on most systems; a name beyond YAML's simple keys becomes an explicit key.
TEST_F(ConfigTest, MebibyteTextsRoundTrip) {
  // 1 << 20 is 1,048,576 characters, used for the account name, the URL and the keyring item name
  // alike.
  const std::string big(std::size_t{1} << 20, 'm');
  ASSERT_TRUE(SaveGitAccount(app, big, "forgejo", "https://x/" + big, "t", "me"));
  expectSame(load(), record(big, {{big, account("forgejo", "https://x/" + big, "me")}}));
  EXPECT_EQ(stored("git:" + big + ":token"), "t");

  auto before = file();
  // The name is one character longer than the stored one, so a lookup that cut long names would
  // wrongly find the account. The error must also carry the name in full.
  EXPECT_EQ(SetDefaultGitAccount(app, big + "x").error().message(),
            "account '" + big + "x' not found. View configured accounts with 'ostrel git accounts'");
  EXPECT_EQ(file(), before);
}

TEST_F(ConfigTest, AnAtSignAfterTheHostIsNoUserInformation) {
  // The host part ends at the first slash after the scheme, so the at signs in the path, query and
  // fragment are ordinary characters.
  ASSERT_TRUE(SaveGitAccount(app, "w", "", "https://x/@team?q=a@b#c@d", "t", ""));
  EXPECT_EQ(load().GitAccounts.at("w").URL, "https://x/@team?q=a@b#c@d");
  ASSERT_TRUE(SaveKomodoConfig(app, "https://k/@x", "k", "s"));
  EXPECT_EQ(load().KomodoURL, "https://k/@x");
}

TEST_F(ConfigTest, DefaultFollowsTheFirstAndTheOnlyAccount) {
  ASSERT_TRUE(SaveGitAccount(app, "first", "", "https://a", "t", ""));
  ASSERT_TRUE(SaveGitAccount(app, "second", "", "https://b", "t", ""));
  // Only the first account claims the default by itself; adding a second leaves it in place.
  EXPECT_EQ(load().DefaultGitAccount, "first");

  // The default points to an account that does not exist. Saving the sole account repairs it, even
  // though the old value was not empty.
  writeFile("default_git_account: gone\ngit_accounts:\n    only:\n        type: gitea\n        url: u\n");
  ASSERT_TRUE(SaveGitAccount(app, "only", "", "https://c", "t", ""));
  EXPECT_EQ(load().DefaultGitAccount, "only");
}

TEST_F(ConfigTest, RefusedSecretsWriteNothing) {
  writeFile("komodo_url: https://old\n");
  keyring->fail_with = "keychain locked";
  // The keyring's message comes back unchanged. Secrets go to the keyring before the file is
  // written, so a refusal leaves the old URL and no account without a token.
  EXPECT_EQ(SaveGitAccount(app, "w", "", "https://x", "t", "").error().message(), "keychain locked");
  EXPECT_EQ(SaveKomodoConfig(app, "https://new", "k", "s").error().message(), "keychain locked");
  EXPECT_EQ(file(), "komodo_url: https://old\n");
}

TEST_F(ConfigTest, SaveKomodoConfigKeepsOnlyTheURLInTheFile) {
  writeFile("komodo_url: https://old\nkomodo_key: hand-key\nkomodo_secret: hand-secret\n");
  // All three trailing slashes are cut. The hand-written key and secret lines disappear because
  // the new values are now in the keyring.
  ASSERT_TRUE(SaveKomodoConfig(app, "https://komodo.example.com///", "the-key", "the-secret"));
  EXPECT_EQ(file(), "komodo_url: https://komodo.example.com\ndefault_git_account: \"\"\ngit_accounts: {}\n");
  EXPECT_EQ(stored("komodo:key"), "the-key");
  EXPECT_EQ(stored("komodo:secret"), "the-secret");
  EXPECT_EQ(app.settings.GetString("komodo_url"), "https://komodo.example.com");  // re-read after the save
}

TEST_F(ConfigTest, HandWrittenSecretsSurviveUnrelatedSaves) {
  writeFile(
      "komodo_url: https://k\nkomodo_key: hk\nkomodo_secret: hs\ndefault_git_account: a\ngit_accounts:\n"
      "    a:\n        type: gitea\n        url: ua\n        token: ta\n"
      "    b:\n        type: gitea\n        url: ub\n        token: tb\n");
  // Changing the default rewrites the whole file, so tokens that exist only there have to travel
  // through the record or they would be lost.
  ASSERT_TRUE(SetDefaultGitAccount(app, "b"));
  AppConfig c = load();
  EXPECT_EQ(c.KomodoKey, "hk");
  EXPECT_EQ(c.KomodoSecret, "hs");
  EXPECT_EQ(c.GitAccounts.at("a").Token, "ta");
  EXPECT_EQ(c.GitAccounts.at("b").Token, "tb");

  // A new token for account a goes to the keyring and clears the one in the file for a alone; b
  // and the Komodo key keep theirs.
  ASSERT_TRUE(SaveGitAccount(app, "a", "", "https://ua", "new", ""));
  c = load();
  EXPECT_EQ(c.GitAccounts.at("a").Token, "");
  EXPECT_EQ(c.GitAccounts.at("b").Token, "tb");
  EXPECT_EQ(c.KomodoKey, "hk");
}

TEST_F(ConfigTest, SetDefaultNeedsTheExactName) {
  ASSERT_TRUE(SaveGitAccount(app, "Work", "", "https://x", "t", ""));
  ASSERT_TRUE(SaveGitAccount(app, "other", "", "https://y", "t", ""));
  std::string before = *file();
  // Names are matched by exact case, so work does not select Work, and the failed call leaves the
  // file as it was.
  auto s = SetDefaultGitAccount(app, "work");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "account 'work' not found. View configured accounts with 'ostrel git accounts'");
  EXPECT_EQ(file(), before);
  ASSERT_TRUE(SetDefaultGitAccount(app, "other"));
  EXPECT_EQ(load().DefaultGitAccount, "other");
}

TEST_F(ConfigTest, DeletingAccountsMovesTheDefaultInNaturalOrder) {
  for (std::string name : {"work10", "work2", "main"}) ASSERT_TRUE(SaveGitAccount(app, name, "", "https://x", "t", ""));
  // Needed because work10, saved first, became the default.
  ASSERT_TRUE(SetDefaultGitAccount(app, "main"));

  ASSERT_TRUE(DeleteGitAccount(app, "work10"));  // not the default: the default stays
  EXPECT_EQ(load().DefaultGitAccount, "main");
  EXPECT_EQ(stored("git:work10:token"), "<none>");

  // Bringing work10 back leaves two candidates once main is deleted. Natural order picks work2,
  // while byte order would pick work10.
  ASSERT_TRUE(SaveGitAccount(app, "work10", "", "https://x", "t", ""));
  ASSERT_TRUE(DeleteGitAccount(app, "main"));
  EXPECT_EQ(load().DefaultGitAccount, "work2");

  keyring->items.clear();  // an item already gone is no failure
  ASSERT_TRUE(DeleteGitAccount(app, "work2"));
  ASSERT_TRUE(DeleteGitAccount(app, "work10"));
  // Deleting the last account also empties the default, so it does not name an account that is
  // gone.
  EXPECT_EQ(file(), "komodo_url: \"\"\ndefault_git_account: \"\"\ngit_accounts: {}\n");

  auto s = DeleteGitAccount(app, "work10");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "account 'work10' not found");
}

TEST_F(ConfigTest, DeleteSucceedsWhenTheKeyringIsUnavailable) {
  ASSERT_TRUE(SaveGitAccount(app, "a", "", "https://x", "t", ""));
  keyring->fail_with = "system keyring unavailable (no D-Bus session bus)";
  keyring->fail_code = ErrorCode::kKeyringUnavailable;
  // The token cannot be removed while the keyring is unavailable, but that must not keep the user
  // from removing the account from the file.
  ASSERT_TRUE(DeleteGitAccount(app, "a"));
  EXPECT_TRUE(load().GitAccounts.empty());
}

}  // namespace
}  // namespace ostrel::cmd
