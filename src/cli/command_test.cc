#include "cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

/// A small tree: app (--no-header persistent) with `sub` (flags of every kind), `group` (two children,
/// one hidden) and `pick` (exactly one argument); every run records what it saw.
struct Fixture {
  Command root;
  Command* sub = nullptr;
  Command* group = nullptr;
  Command* pick = nullptr;
  std::vector<std::string> events;
  std::vector<std::string> seen_args;
  std::ostringstream out, err;
  std::istringstream in;
  bool silence_in_hook = true;
  Status run_result;

  Fixture() {
    root.use = "app";
    root.short_help = "app - a test tool";
    root.PersistentFlags().Bool("no-header", 0, false, "Omit table headers from tabular output");
    root.OnInitialize([this] { events.push_back("init"); });
    root.persistent_pre_run = [this](Command& cmd, const std::vector<std::string>&) -> Status {
      events.push_back("hook");
      if (silence_in_hook) cmd.SetSilenceUsage(true);
      return {};
    };

    sub = &root.AddCommand();
    sub->use = "sub [words]";
    sub->aliases = {"s", "su"};
    sub->short_help = "Run the sub command";
    sub->example = "  app sub --account work";
    sub->Flags().Bool("yes", 'y', false, "Skip the question");
    sub->Flags().Bool("all", 'a', false, "Everything");
    sub->Flags().String("account", 'A', "", "Select an account");
    sub->Flags().String("branch", 0, "main", "Branch name");
    sub->Flags().Int64("id", 'i', 0, "ID of the thing");
    sub->run = [this](Command&, const std::vector<std::string>& args) {
      events.push_back("run");
      seen_args = args;
      return run_result;
    };

    group = &root.AddCommand();
    group->use = "group";
    group->aliases = {"g"};
    group->short_help = "A group of commands";
    group->long_help = "A group of commands, with a longer text.";
    group->Flags().Bool("deep", 'd', false, "Look deeper");
    Command& leaf = group->AddCommand();
    leaf.use = "leaf";
    leaf.short_help = "A leaf";
    leaf.run = [this](Command&, const std::vector<std::string>&) -> Status {
      events.push_back("leaf");
      return {};
    };
    Command& secret = group->AddCommand();
    secret.use = "secret";
    secret.short_help = "Hidden";
    secret.hidden = true;
    secret.run = leaf.run;

    pick = &root.AddCommand();
    pick->use = "pick <name>";
    pick->short_help = "Pick one";
    pick->args = ExactArgs(1);
    pick->run = [this](Command&, const std::vector<std::string>& args) -> Status {
      events.push_back("pick");
      seen_args = args;
      return {};
    };
  }

  int Run(std::vector<std::string> args) { return Execute(root, args, IO{&in, &out, &err}); }
};

// ---- flag forms ----

struct FlagCase {
  std::vector<std::string> args;
  std::map<std::string, std::string> values;  // flag name -> value after parsing
  std::vector<std::string> positional;
};

TEST(FlagParsing, AcceptsEveryForm) {
  const FlagCase cases[] = {
      {{"sub", "--account", "work"}, {{"account", "work"}}, {}},
      {{"sub", "--account=work"}, {{"account", "work"}}, {}},
      {{"sub", "--account="}, {{"account", ""}}, {}},
      {{"sub", "-A", "work"}, {{"account", "work"}}, {}},
      {{"sub", "-Awork"}, {{"account", "work"}}, {}},
      {{"sub", "-A=work"}, {{"account", "work"}}, {}},
      {{"sub", "--account", "-x"}, {{"account", "-x"}}, {}},
      {{"sub", "-ya"}, {{"yes", "true"}, {"all", "true"}}, {}},
      {{"sub", "-yAwork"}, {{"yes", "true"}, {"account", "work"}}, {}},
      {{"sub", "-yA", "work"}, {{"yes", "true"}, {"account", "work"}}, {}},
      {{"sub", "--yes=false"}, {{"yes", "false"}}, {}},
      {{"sub", "-y=false"}, {{"yes", "false"}}, {}},
      {{"sub", "--yes", "false"}, {{"yes", "true"}}, {"false"}},
      {{"sub", "--yes=T"}, {{"yes", "true"}}, {}},
      {{"sub", "--id", "42"}, {{"id", "42"}}, {}},
      {{"sub", "--id", "-5"}, {{"id", "-5"}}, {}},
      {{"sub", "--id=0x1F"}, {{"id", "31"}}, {}},
      {{"sub", "--id=010"}, {{"id", "10"}}, {}},  // never octal
      {{"sub", "--id=1_000"}, {{"id", "1000"}}, {}},
      {{"sub", "-i", "9223372036854775807"}, {{"id", "9223372036854775807"}}, {}},
      {{"sub", "--id=-9223372036854775808"}, {{"id", "-9223372036854775808"}}, {}},
      {{"--no-header", "sub"}, {{"no-header", "true"}}, {}},
      {{"sub", "--no-header"}, {{"no-header", "true"}}, {}},
      {{"sub", "x", "--no-header", "y"}, {{"no-header", "true"}}, {"x", "y"}},
      {{"--account", "work", "sub"}, {{"account", "work"}}, {}},
      {{"s", "a", "-", "b"}, {}, {"a", "-", "b"}},
      {{"sub", "--", "--yes", "-A"}, {{"yes", "false"}}, {"--yes", "-A"}},
      {{"sub", "--branch", "dev", "--branch", "prod"}, {{"branch", "prod"}}, {}},
      {{"sub"}, {{"branch", "main"}, {"yes", "false"}, {"id", "0"}}, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(f.Run(c.args), 0) << label << "\n" << f.err.str();
    EXPECT_THAT(f.events, ElementsAre("init", "hook", "run")) << label;
    EXPECT_EQ(f.seen_args, c.positional) << label;
    for (const auto& [name, value] : c.values) {
      Flag* flag = f.sub->LookupFlag(name);
      ASSERT_NE(flag, nullptr) << name;
      EXPECT_EQ(flag->value, value) << label << " --" << name;
    }
  }
}

TEST(FlagParsing, ReportsErrorsInTheUsersWords) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"sub", "--foo"}, "unknown flag: --foo"},
      {{"sub", "--foo=1"}, "unknown flag: --foo"},
      {{"sub", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"sub", "-yx"}, "unknown shorthand flag: 'x' in -x"},
      {{"sub", "---x"}, "bad flag syntax: ---x"},
      {{"sub", "--=x"}, "bad flag syntax: --=x"},
      {{"sub", "--account"}, "flag needs an argument: --account"},
      {{"sub", "-A"}, "flag needs an argument: 'A' in -A"},
      {{"sub", "-yA"}, "flag needs an argument: 'A' in -A"},
      {{"sub", "--id", "abc"}, "invalid value \"abc\" for --id: not a whole number"},
      {{"sub", "--id=0b2"}, "invalid value \"0b2\" for --id: not a whole number"},
      {{"sub", "--id=1__0"}, "invalid value \"1__0\" for --id: not a whole number"},
      {{"sub", "--id", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for --id: out of range (at most 9223372036854775807)"},
      {{"sub", "-i", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for --id: out of range (at least -9223372036854775808)"},
      {{"sub", "--yes=maybe"}, "invalid value \"maybe\" for --yes: use true or false"},
      {{"pick", "--yes"}, "unknown flag: --yes"},  // another command's flag
  };
  for (const auto& [args, message] : cases) {
    Fixture f;
    EXPECT_EQ(f.Run(args), 1);
    std::string err = f.err.str();
    EXPECT_EQ(err.substr(0, err.find('\n')), "Error: " + message) << ::testing::PrintToString(args);
    EXPECT_THAT(err, HasSubstr("\nUsage:\n")) << "usage follows a flag error";
    EXPECT_THAT(f.events, IsEmpty()) << "nothing runs after a flag error";
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagParsing, TypedGettersAndMergedLookup) {
  Fixture f;
  ASSERT_EQ(f.Run({"sub", "-i", "7", "-A", "w", "--no-header"}), 0);
  EXPECT_EQ(f.sub->GetInt64("id").value(), 7);
  EXPECT_EQ(f.sub->GetString("account").value(), "w");
  EXPECT_EQ(f.sub->GetBool("no-header").value(), true);
  EXPECT_EQ(f.sub->LookupFlag("no-header"), f.root.PersistentFlags().Lookup("no-header"));
  EXPECT_NE(f.sub->LookupFlag("help"), nullptr);
  EXPECT_EQ(f.sub->GetBool("nope").error().message(), "flag accessed but not defined: nope");
  EXPECT_EQ(f.sub->GetBool("account").error().message(), "trying to get bool value of flag of type string");
  EXPECT_EQ(f.pick->LookupFlag("account"), nullptr) << "a sibling's flag is not inherited";
}

TEST(FlagParsing, EachRunStartsFromTheDefaults) {
  Fixture f;
  ASSERT_EQ(f.Run({"sub", "--yes", "--account", "w"}), 0);
  ASSERT_EQ(f.Run({"sub"}), 0);
  EXPECT_EQ(f.sub->LookupFlag("yes")->value, "false");
  EXPECT_FALSE(f.sub->LookupFlag("account")->changed);
}

// ---- the order of a run ----

TEST(RunOrder, StepsAndWhereUsageIsShown) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Status run_result;
    int status;
    std::vector<std::string> events;
    bool usage;
    std::string error_line;
  };
  const Case cases[] = {
      {"success", {"sub"}, {}, 0, {"init", "hook", "run"}, false, ""},
      {"run error", {"sub"}, Fail("it broke"), 1, {"init", "hook", "run"}, false, "Error: it broke"},
      {"too few", {"pick"}, {}, 1, {"init"}, true, "Error: accepts 1 arg(s), received 0"},
      {"too many", {"pick", "a", "b"}, {}, 1, {"init"}, true, "Error: accepts 1 arg(s), received 2"},
      {"exactly one", {"pick", "a"}, {}, 0, {"init", "hook", "pick"}, false, ""},
      {"help", {"sub", "--help"}, {}, 0, {}, false, ""},
      {"short help", {"sub", "-h", "x"}, {}, 0, {}, false, ""},
      {"group", {"group"}, {}, 0, {}, false, ""},
      {"unknown word under a group", {"group", "nope"}, {}, 1, {}, false,
       "Error: unknown command \"nope\" for \"app group\""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.run_result = c.run_result;
    EXPECT_EQ(f.Run(c.args), c.status) << c.name;
    EXPECT_EQ(f.events, c.events) << c.name;
    std::string err = f.err.str();
    EXPECT_EQ(err.find("Usage:") != std::string::npos, c.usage) << c.name << "\n" << err;
    if (c.error_line.empty()) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_EQ(err.substr(0, err.find('\n')), c.error_line) << c.name;
      EXPECT_EQ(err.find("Error:", 1), std::string::npos) << "exactly one error line";
    }
  }
}

TEST(RunOrder, FlagsOfOneExclusiveGroupFailBeforeAnyHookWithUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error_line;
  } cases[] = {
      {{"sub", "--all"}, 0, ""},
      {{"sub", "--all", "--yes"}, 0, ""},  // not in the group
      {{"sub", "--all", "-i", "3"}, 1, "Error: flags --all and --id cannot be used together"},
      {{"sub", "-A", "w", "--id=0", "-a"}, 1, "Error: flags --all, --id and --account cannot be used together"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.sub->exclusive_flags = {{"all", "id", "account"}};
    EXPECT_EQ(f.Run(c.args), c.status) << c.args.size();
    std::string err = f.err.str();
    EXPECT_EQ(err.substr(0, err.find('\n')), c.error_line);
    if (c.status != 0) {
      EXPECT_THAT(err, HasSubstr("Usage:"));
      EXPECT_THAT(f.events, IsEmpty());
    }
  }
}

TEST(RunOrder, AnIncompleteRunEndsWithOneAndNoFurtherLine) {
  Fixture f;
  f.run_result = Fail(Error("", ErrorCode::kIncomplete));
  EXPECT_EQ(f.Run({"sub"}), 1);
  EXPECT_EQ(f.err.str(), "");
  Fixture g;
  g.run_result = Fail(Error::Wrap("while listing: ", Error("2 of 3 read", ErrorCode::kIncomplete)));
  EXPECT_EQ(g.Run({"sub"}), 1);
  EXPECT_EQ(g.err.str(), "Error: while listing: 2 of 3 read\n");
}

TEST(RunOrder, UsageAfterArgumentErrorIsTheUsageTextOnStandardError) {
  Fixture f;
  ASSERT_EQ(f.Run({"pick"}), 1);
  EXPECT_EQ(f.err.str(), "Error: accepts 1 arg(s), received 0\n" + f.pick->UsageText() + "\n");
  EXPECT_EQ(f.out.str(), "");
}

TEST(RunOrder, WithoutTheSilencingHookARunErrorShowsUsage) {
  Fixture f;
  f.silence_in_hook = false;
  f.run_result = Fail("it broke");
  ASSERT_EQ(f.Run({"sub"}), 1);
  EXPECT_THAT(f.err.str(), HasSubstr("Usage:"));
}

TEST(RunOrder, HelpAndGroupsPrintToStandardOutput) {
  Fixture f;
  ASSERT_EQ(f.Run({"group", "--no-header"}), 0);
  EXPECT_EQ(f.out.str(), f.group->HelpText());
  Fixture g;
  ASSERT_EQ(g.Run({"help", "group"}), 0);
  EXPECT_EQ(g.out.str(), g.group->HelpText());
  Fixture h;
  ASSERT_EQ(h.Run({}), 0);
  EXPECT_EQ(h.out.str(), h.root.HelpText());
}

// The root's --version prints its text and nothing runs: no initializer, hook or help, also next to --help. Only
// the root has the flag, and only when it has a version.
TEST(RunOrder, VersionFlagOfTheRoot) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--version", "--help"}, {"--help", "--version"}, {"--no-header", "--version"}}) {
    Fixture f;
    f.root.version = [] { return std::string("app 1.2.3\nlib 4\n"); };
    EXPECT_EQ(f.Run(args), 0) << args[0];
    EXPECT_EQ(f.out.str(), "app 1.2.3\nlib 4\n");
    EXPECT_EQ(f.err.str(), "");
    EXPECT_THAT(f.events, IsEmpty());
  }
  Fixture f;
  f.root.version = [] { return std::string("app 1.2.3\n"); };
  EXPECT_EQ(f.Run({"sub", "--version"}), 1);
  EXPECT_THAT(f.err.str(), HasSubstr("Error: unknown flag: --version\n"));
  Fixture help;
  help.root.version = [] { return std::string("app 1.2.3\n"); };
  ASSERT_EQ(help.Run({"--help"}), 0);
  EXPECT_THAT(help.out.str(), HasSubstr("      --version     Print the version and exit\n"));
  Fixture without;
  EXPECT_EQ(without.Run({"--version"}), 1);
  EXPECT_EQ(without.err.str(), "Error: unknown flag: --version\n" + without.root.UsageText() + "\n");
}


// ---- unknown commands and suggestions ----

TEST(UnknownCommand, ErrorWithSuggestions) {
  const std::pair<std::string, std::string> cases[] = {
      {"sbu", "\n\nDid you mean this?\n\tsub\n"},
      {"SUB", "\n\nDid you mean this?\n\tsub\n"},                 // case is ignored
      {"gr", "\n\nDid you mean this?\n\tgroup\n"},                // prefix
      {"pik", "\n\nDid you mean this?\n\tpick\n"},              // distance
      {"compl", "\n\nDid you mean this?\n\tcompletion\n"},       // the framework's own commands too
      {"hel", "\n\nDid you mean this?\n\thelp\n"},                 // help too, though listed apart
      {"secret", ""},                                             // hidden commands are never suggested
      {"completely-else", ""},
  };
  for (const auto& [word, block] : cases) {
    Fixture f;
    EXPECT_EQ(f.Run({word, "--no-header"}), 1);
    EXPECT_EQ(f.err.str(), "Error: unknown command \"" + word + "\" for \"app\"" + block +
                               "\nRun 'app --help' for usage.\n")
        << word;
    EXPECT_EQ(f.out.str(), "");
    EXPECT_THAT(f.events, IsEmpty());
  }
}

// Under a group, and as the topic of `help`, a word that names no subcommand fails as it does at the root, and
// points to the help of the group it was looked up in.
TEST(UnknownCommand, UnderAGroupAndAsAHelpTopic) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string group_help = "\nRun 'app group --help' for usage.\n";
  const std::string root_help = "\nRun 'app --help' for usage.\n";
  const Case cases[] = {
      {{"group", "nope"}, "Error: unknown command \"nope\" for \"app group\"" + group_help},
      {{"group", "lef"}, "Error: unknown command \"lef\" for \"app group\"\n\nDid you mean this?\n\tleaf\n" + group_help},
      {{"g", "--deep", "LAEF"},  // through an alias, after a flag; case is ignored
       "Error: unknown command \"LAEF\" for \"app group\"\n\nDid you mean this?\n\tleaf\n" + group_help},
      {{"group", "secre"}, "Error: unknown command \"secre\" for \"app group\"" + group_help},  // hidden: no hint
      {{"help", "nope"}, "Error: unknown command \"nope\" for \"app\"" + root_help},
      {{"help", "sbu"}, "Error: unknown command \"sbu\" for \"app\"\n\nDid you mean this?\n\tsub\n" + root_help},
      {{"help", "group", "lef"},
       "Error: unknown command \"lef\" for \"app group\"\n\nDid you mean this?\n\tleaf\n" + group_help},
  };
  for (const auto& c : cases) {
    for (bool silence : {true, false}) {  // no usage text follows, whether or not a hook silenced it
      Fixture f;
      f.silence_in_hook = silence;
      EXPECT_EQ(f.Run(c.args), 1) << ::testing::PrintToString(c.args);
      EXPECT_EQ(f.err.str(), c.err) << ::testing::PrintToString(c.args);
      EXPECT_EQ(f.out.str(), "");
      EXPECT_THAT(f.events, Not(::testing::Contains("leaf")));
    }
  }
  // Without a word a group still shows its help and succeeds, and so does `help` on a group.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"group"}, {"group", "--deep"}, {"help", "g"}}) {
    Fixture f;
    EXPECT_EQ(f.Run(args), 0) << ::testing::PrintToString(args);
    EXPECT_EQ(f.out.str(), f.group->HelpText());
    EXPECT_EQ(f.err.str(), "");
  }
}

TEST(UnknownCommand, WordIsQuotedWithEscapes) {
  Fixture f;
  EXPECT_EQ(f.Run({"a\"b\tc\x01"}), 1);
  EXPECT_THAT(f.err.str(), HasSubstr("unknown command \"a\\\"b\\tc\\x01\" for \"app\""));
  // Printable characters pass through; what could change how the line shows is escaped.
  for (const auto& [word, quoted] : std::vector<std::pair<std::string, std::string>>{
           {"caf\u00e9", "\"caf\u00e9\""},
           {"\U0001F600", "\"\U0001F600\""},
           {"\u202egti", "\"\\u202egti\""},
           {"a\u00a0b", "\"a\\u00a0b\""},
           {"\xff", "\"\\xff\""},
       }) {
    Fixture g;
    EXPECT_EQ(g.Run({word}), 1);
    EXPECT_THAT(g.err.str(), HasSubstr("unknown command " + quoted + " for")) << quoted;
  }
}

TEST(ExactArgs, Message) {
  Command c;
  EXPECT_TRUE(ExactArgs(2)(c, {"a", "b"}));
  EXPECT_EQ(ExactArgs(1)(c, {"a", "b", "c"}).error().message(), "accepts 1 arg(s), received 3");
}

// ---- help layout ----

TEST(Help, RunnableCommandLayout) {
  Fixture f;
  ASSERT_EQ(f.Run({"sub", "--help"}), 0);
  EXPECT_EQ(f.out.str(),
            "Run the sub command\n"
            "\n"
            "Usage:\n"
            "  app sub [words] [flags]\n"
            "\n"
            "Aliases:\n"
            "  sub, s, su\n"
            "\n"
            "Examples:\n"
            "  app sub --account work\n"
            "\n"
            "Flags:\n"
            "  -A, --account string   Select an account\n"
            "  -a, --all              Everything\n"
            "      --branch string    Branch name (default \"main\")\n"
            "  -h, --help             help for sub\n"
            "  -i, --id int           ID of the thing\n"
            "  -y, --yes              Skip the question\n"
            "\n"
            "Global Flags:\n"
            "      --no-header   Omit table headers from tabular output\n");
}

TEST(Help, GroupAndRootLayout) {
  Fixture f;
  ASSERT_EQ(f.Run({"g"}), 0);
  EXPECT_EQ(f.out.str(),
            "A group of commands, with a longer text.\n"
            "\n"
            "Usage:\n"
            "  app group [command]\n"
            "\n"
            "Aliases:\n"
            "  group, g\n"
            "\n"
            "Available Commands:\n"
            "  leaf        A leaf\n"
            "\n"
            "Flags:\n"
            "  -d, --deep   Look deeper\n"
            "  -h, --help   help for group\n"
            "\n"
            "Global Flags:\n"
            "      --no-header   Omit table headers from tabular output\n"
            "\n"
            "Use \"app group [command] --help\" for more information about a command.\n");

  Fixture r;
  ASSERT_EQ(r.Run({"--help"}), 0);
  EXPECT_EQ(r.out.str(),
            "app - a test tool\n"
            "\n"
            "Usage:\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  group       A group of commands\n"
            "  help        Help about any command\n"
            "  pick        Pick one\n"
            "  sub         Run the sub command\n"
            "\n"
            "Flags:\n"
            "  -h, --help        help for app\n"
            "      --no-header   Omit table headers from tabular output\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
}

TEST(Help, RunnableCommandWithChildrenShowsBothUsageLines) {
  Fixture f;
  Command& child = f.sub->AddCommand();
  child.use = "child";
  child.short_help = "A child";
  child.run = [](Command&, const std::vector<std::string>&) -> Status { return {}; };
  std::string usage = f.sub->UsageText();
  EXPECT_THAT(usage, HasSubstr("Usage:\n  app sub [words] [flags]\n  app sub [command]\n"));
  EXPECT_THAT(usage, HasSubstr("Available Commands:\n  child       A child\n"));
  EXPECT_THAT(usage, HasSubstr("\n\nUse \"app sub [command] --help\" for more information about a command.\n"));
  EXPECT_EQ(f.sub->HelpText(), "Run the sub command\n\n" + usage);
}

TEST(Help, LongFlagHelpLinesAreIndentedUnderTheFirst) {
  Command c;
  c.use = "c";
  c.run = [](Command&, const std::vector<std::string>&) -> Status { return {}; };
  c.Flags().String("path", 'p', "", "Where the `file` goes\nsecond line");
  EXPECT_THAT(c.UsageText(), HasSubstr("  -p, --path file   Where the file goes\n"
                                       "                    second line\n"));
}

// ---- completion requests ----

struct Completed {
  std::vector<std::string> lines;
  std::string directive;
};

Completed complete(Fixture& f, std::vector<std::string> words, bool descriptions = true) {
  words.insert(words.begin(), descriptions ? "__complete" : "__completeNoDesc");
  EXPECT_EQ(f.Run(words), 0) << f.err.str();
  Completed c;
  std::istringstream lines(f.out.str());
  for (std::string line; std::getline(lines, line);) c.lines.push_back(line);
  if (!c.lines.empty() && c.lines.back().starts_with(":")) {
    c.directive = c.lines.back();
    c.lines.pop_back();
  }
  return c;
}

TEST(Completion, SubcommandNames) {
  Fixture f;
  auto c = complete(f, {""});
  EXPECT_THAT(c.lines, ElementsAre("completion\tGenerate the autocompletion script for the specified shell",
                                   "group\tA group of commands", "help\tHelp about any command", "pick\tPick one",
                                   "sub\tRun the sub command"));
  EXPECT_EQ(c.directive, ":4");

  Fixture g;
  EXPECT_THAT(complete(g, {"group", ""}).lines, ElementsAre("leaf\tA leaf")) << "hidden ones are left out";
  Fixture h;
  EXPECT_THAT(complete(h, {"--no-header", "s"}, false).lines, ElementsAre("sub"));
  Fixture i;
  auto none = complete(i, {"zz"});
  EXPECT_THAT(none.lines, IsEmpty());
  EXPECT_EQ(none.directive, ":4") << "no file names where a command name belongs";
  Fixture j;
  EXPECT_THAT(complete(j, {"group", "--no-header", ""}, false).lines, ElementsAre("leaf"));
  Fixture k;
  EXPECT_THAT(complete(k, {"group", "--deep", ""}).lines, IsEmpty())
      << "no subcommands once a flag of the group itself is given";
}

TEST(Completion, AliasesOnlyWhenNoNameMatches) {
  Fixture f;
  EXPECT_THAT(complete(f, {"g"}, false).lines, ElementsAre("group"));
  Fixture g;
  EXPECT_THAT(complete(g, {"su"}, false).lines, ElementsAre("sub")) << "the alias su is not repeated";
  Fixture h;
  h.sub->aliases.push_back("x-sub");
  EXPECT_THAT(complete(h, {"x"}, false).lines, ElementsAre("x-sub"));
}

TEST(Completion, FlagNames) {
  Fixture f;
  auto c = complete(f, {"sub", "--a"});
  EXPECT_THAT(c.lines, ElementsAre("--account\tSelect an account", "--all\tEverything"));
  EXPECT_EQ(c.directive, ":4");

  Fixture g;
  EXPECT_THAT(complete(g, {"sub", "-"}, false).lines,
              ElementsAre("--no-header", "--account", "-A", "--all", "-a", "--branch", "--help", "-h", "--id", "-i",
                          "--yes", "-y"))
      << "inherited flags first, then the command's own, each sorted";

  Fixture h;
  EXPECT_THAT(complete(h, {"sub", "--yes", "-A", "w", "--no-header", "--"}, false).lines,
              ElementsAre("--all", "--branch", "--help", "--id"))
      << "flags already given are not offered again";
}

TEST(Completion, FlagValuesGoToTheFlagsCompleter) {
  struct Case {
    std::vector<std::string> words;
    std::string partial;
    std::vector<std::string> args;
    bool yes;  // flags typed so far are parsed into the command
  };
  const Case cases[] = {
      {{"sub", "--account", "wo"}, "wo", {}, false},
      {{"sub", "--account=wo"}, "wo", {}, false},
      {{"sub", "-A", ""}, "", {}, false},
      {{"sub", "-A=w"}, "w", {}, false},
      {{"sub", "-yA", "w"}, "w", {}, true},
      {{"sub", "-yA=w"}, "w", {}, true},
      {{"sub", "x", "--yes", "--account", "w"}, "w", {"x"}, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string got_partial;
    std::vector<std::string> got_args;
    bool yes_seen = false;
    f.sub->LookupFlag("account")->completer = [&](Command& cmd, const std::vector<std::string>& args,
                                                  std::string_view partial) {
      got_partial = std::string(partial);
      got_args = args;
      yes_seen = cmd.GetBool("yes").value();
      return Completion{{"work\tWork account", "home"}, kDirectiveNoFileComp | kDirectiveNoSpace};
    };
    auto out = complete(f, c.words);
    std::string label = ::testing::PrintToString(c.words);
    EXPECT_THAT(out.lines, ElementsAre("work\tWork account", "home")) << label;
    EXPECT_EQ(out.directive, ":6") << label;
    EXPECT_EQ(got_partial, c.partial) << label;
    EXPECT_EQ(got_args, c.args) << label;
    EXPECT_EQ(yes_seen, c.yes) << label;
  }
}

TEST(Completion, PositionalWordsGoToValidArgs) {
  struct Case {
    std::vector<std::string> words;
    std::string partial;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"pick", ""}, "", {}},
      {{"pick", "a", "b"}, "b", {"a"}},
      {{"pick", "--", "--yes"}, "--yes", {}},       // after "--" nothing is a flag
      {{"sub", "--yes", "x"}, "x", {}},             // a switch takes no value
      {{"sub", "--", "--a"}, "--a", {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string got_partial = "unset";
    std::vector<std::string> got_args;
    Completer record = [&](Command&, const std::vector<std::string>& args, std::string_view partial) {
      got_partial = std::string(partial);
      got_args = args;
      return Completion{{"cand"}, kDirectiveNoFileComp};
    };
    f.pick->valid_args = record;
    f.sub->valid_args = record;
    const std::vector<std::string>& words = c.words;
    auto out = complete(f, words);
    std::string label = ::testing::PrintToString(words);
    EXPECT_EQ(got_partial, c.partial) << label;
    EXPECT_EQ(got_args, c.args) << label;
    EXPECT_EQ(out.directive, ":4") << label;
  }
}

TEST(Completion, NothingToOffer) {
  struct Case {
    std::vector<std::string> words;
    std::string directive;
  };
  const Case cases[] = {
      {{"nope", ""}, ":0"},                 // no such command
      {{"sub", "--help", ""}, ":4"},        // help needs nothing more
      {{"sub", "--bogus", ""}, ":0"},       // a flag the command does not have
      {{"sub", "--id", "x", ""}, ":0"},     // the words typed do not parse
      {{"sub", ""}, ":0"},                  // no completer: the shell may offer file names
  };
  for (const auto& c : cases) {
    Fixture f;
    auto out = complete(f, c.words);
    EXPECT_THAT(out.lines, IsEmpty()) << ::testing::PrintToString(c.words);
    EXPECT_EQ(out.directive, c.directive) << ::testing::PrintToString(c.words);
  }
}

TEST(Completion, CandidatesAreOneLineEachAndTrimmed) {
  Fixture f;
  f.pick->valid_args = [](Command&, const std::vector<std::string>&, std::string_view) {
    return Completion{{"two\nlines\tdesc", "padded \t", " x\tdescription\nmore"}, kDirectiveKeepOrder};
  };
  auto out = complete(f, {"pick", ""});
  EXPECT_THAT(out.lines, ElementsAre("two", "padded", "x\tdescription"));
  EXPECT_EQ(out.directive, ":32");
  Fixture g;
  g.pick->valid_args = f.pick->valid_args;
  EXPECT_THAT(complete(g, {"pick", ""}, false).lines, ElementsAre("two", "padded", "x"));
}

TEST(Completion, HelpCommandCompletesCommandNames) {
  Fixture f;
  EXPECT_THAT(complete(f, {"help", "group", ""}, false).lines, ElementsAre("leaf"));
}

TEST(Completion, RequestWithoutWordsIsAnError) {
  Fixture f;
  EXPECT_EQ(f.Run({"__complete"}), 1);
  EXPECT_THAT(f.err.str(), HasSubstr("Error: requires at least 1 arg(s), only received 0"));
}

TEST(Completion, ScriptsNameTheProgramAndTheRequest) {
  for (std::string shell : {"bash", "zsh", "fish"}) {
    Fixture f;
    ASSERT_EQ(f.Run({"completion", shell}), 0);
    EXPECT_THAT(f.out.str(), HasSubstr("app __complete")) << shell;
    EXPECT_THAT(f.out.str(), Not(HasSubstr("@PROG@"))) << shell;
    Fixture g;
    ASSERT_EQ(g.Run({"completion", shell, "--no-descriptions"}), 0);
    EXPECT_THAT(g.out.str(), HasSubstr("app __completeNoDesc")) << shell;
  }
  Fixture h;
  ASSERT_EQ(h.Run({"completion", "--help"}), 0);
  EXPECT_THAT(h.out.str(), HasSubstr("  bash        Generate the autocompletion script for bash\n"
                                     "  fish        Generate the autocompletion script for fish\n"
                                     "  zsh         Generate the autocompletion script for zsh\n"));
}

}  // namespace
}  // namespace ostrel::cli
