#include "cli/manpage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace ostrel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RoffEscape, MakesEveryCharacterText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain words", "plain words"},
      {"--all-accounts", "\\-\\-all\\-accounts"},
      {"C:\\path\\n", "C:\\epath\\en"},
      {".TH not a request", "\\&.TH not a request"},
      {"'br not a request", "\\&'br not a request"},
      {"mid. and mid'", "mid. and mid'"},
      {"\\fBnot bold", "\\efBnot bold"},
      {"a\tb", "a b"},
      {"bell\a and \x7f gone", "bell and  gone"},
      {"caf\xc3\xa9 \xe2\x9a\xa0", "caf\\[u00E9] \\[u26A0]"},
      {"bad \xff byte", "bad \\[uFFFD] byte"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RoffEscape(c.in), c.want) << c.in;
}

/// app with a runnable `sub` (aliases, example, flags of each kind), a group with a visible and a hidden child.
struct Tree {
  Command root;
  ManPageInfo info;

  Tree() {
    root.use = "app";
    root.short_help = "app - a test tool";
    root.long_help = "App does things.\n.hidden dot line\n\nSecond paragraph:\n\n\tapp sub --yes\n  app sub -A x";
    root.PersistentFlags().Bool("no-header", 0, false, "Omit table headers");

    Command& sub = root.AddCommand();
    sub.use = "sub <owner/repo>";
    sub.aliases = {"s", "su"};
    sub.short_help = "Run sub";
    sub.long_help = "Runs sub with a \\ backslash.";
    sub.example = "  # first\n  app sub a/b\n\n    app sub --all";
    sub.Flags().Bool("yes", 'y', false, "Skip the question");
    sub.Flags().String("branch", 0, "main", "The `name` of the branch");
    sub.Flags().Int64("jobs", 'j', 8, "Jobs in flight\nat once");
    sub.run = [](Command&, const std::vector<std::string>&) -> Status { return {}; };

    Command& group = root.AddCommand();
    group.use = "group";
    group.short_help = "A group";
    group.PersistentFlags().String("account", 'A', "", "Select an account");
    Command& child = group.AddCommand();
    child.use = "child";
    child.short_help = "The child";
    child.run = [](Command&, const std::vector<std::string>&) -> Status { return {}; };
    Command& secret = group.AddCommand();
    secret.use = "secret";
    secret.hidden = true;
    secret.short_help = "Hidden";
    secret.run = [](Command&, const std::vector<std::string>&) -> Status { return {}; };

    info.source = "app 1.2.3";
    info.sections = {{"Files", "Intro text.", {{"~/.app.yaml", "The settings.\n\nMore."}}}};
  }
};

TEST(ManPage, SectionsInOrderWithTheHeader) {
  Tree t;
  std::string page = ManPage(t.root, t.info);
  EXPECT_TRUE(page.starts_with(".TH \"APP\" \"1\" \"\" \"app 1.2.3\" \"User Commands\"\n")) << page;
  size_t at = 0;
  for (std::string heading : {".SH NAME\napp \\- a test tool\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n",
                              ".SH OPTIONS\n", ".SH COMMANDS\n", ".SH \"FILES\"\n"}) {
    size_t found = page.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading << "\n" << page;
    at = found;
  }
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB~/.app.yaml\\fR\nThe settings.\n.IP\nMore.\n"));
}

TEST(ManPage, HelpTextParagraphsAndDisplays) {
  Tree t;
  std::string page = ManPage(t.root, t.info);
  EXPECT_THAT(page, HasSubstr(".PP\nApp does things.\n\\&.hidden dot line\n.PP\nSecond paragraph:\n"
                              ".PP\n.RS 4\n.nf\n      app sub \\-\\-yes\napp sub \\-A x\n.fi\n.RE\n"));
  EXPECT_THAT(page, HasSubstr("Runs sub with a \\e backslash."));
  // Blank lines of an example stay inside its display; the common indentation goes.
  EXPECT_THAT(page, HasSubstr("Examples:\n.RS 4\n.nf\n# first\napp sub a/b\n\n  app sub \\-\\-all\n.fi\n.RE\n"));
}

TEST(ManPage, EveryVisibleCommandWithUseLineAliasesAndFlags) {
  Tree t;
  std::string page = ManPage(t.root, t.info);
  EXPECT_THAT(page, HasSubstr(".SS\napp sub\n.PP\n\\fBapp sub <owner/repo> [flags]\\fR\n"
                              ".PP\nAliases: \\fBs\\fR, \\fBsu\\fR\n"));
  EXPECT_THAT(page, HasSubstr(".SS\napp group\n.PP\n\\fBapp group [command]\\fR\n"));
  EXPECT_THAT(page, HasSubstr(".SS\napp group child\n"));
  EXPECT_THAT(page, HasSubstr(".SS\napp help\n"));
  EXPECT_THAT(page, HasSubstr(".SS\napp completion bash\n"));
  EXPECT_THAT(page, Not(HasSubstr("secret")));
  EXPECT_THAT(page, Not(HasSubstr("__complete")));

  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\-y\\fR, \\fB\\-\\-yes\\fR\nSkip the question\n"));
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\-\\-branch\\fR \\fIname\\fR\nThe name of the branch (default \"main\")\n"));
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\-j\\fR, \\fB\\-\\-jobs\\fR \\fIint\\fR\nJobs in flight\n.br\nat once "
                              "(default 8)\n"));
  // A group's persistent flag shows under its children; the root's once, under OPTIONS; help flags once too.
  EXPECT_THAT(page, HasSubstr(".SS\napp group child\n.PP\n\\fBapp group child [flags]\\fR\n.PP\nThe child\n"
                              ".PP\nFlags inherited from the parent commands:\n.RS 4\n.TP\n\\fB\\-A\\fR, "
                              "\\fB\\-\\-account\\fR \\fIstring\\fR\n"));
  EXPECT_THAT(page.substr(page.find(".SH COMMANDS")), Not(HasSubstr("no\\-header")));
  EXPECT_THAT(page, Not(HasSubstr("help for app")));
  EXPECT_THAT(page, Not(HasSubstr("help for sub")));
}

}  // namespace
}  // namespace ostrel::cli
