// `ostrel status`: whether the settings file, the keyring, Komodo and every Git account work. Every check that
// asks a server is one request, and all of them go out at once.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cli/command.h"
#include "cli/tabwriter.h"
#include "cmd/commands.h"
#include "cmd/helper_clients.h"
#include "cmd/helper_cmd.h"
#include "cmd/helper_config.h"
#include "cmd/options.h"
#include "cmd/output.h"
#include "pkg/secret/secret.h"

namespace ostrel::cmd {

namespace {

using Json = nlohmann::ordered_json;

/// Requests in flight at once.
constexpr std::size_t kMaxChecks = 10;

// Filled from the command line by the options tied in addStatusCommand. Args holds at most one
// word, because the argument check there rejects a second, so partsOf looks at its front alone.
struct StatusOptions {
  std::vector<std::string> Args;
  std::string Account;
  bool NoHeader = false;
  std::string Output = "table";
};

// kNotConfigured is neither a success nor a problem: runStatus leaves such a check out of its
// counts, so a setup without Komodo does not make the run fail.
enum class State { kOk, kWarning, kFailed, kNotConfigured };

// These words appear both in the tables and in the JSON "status" member, so changing one changes
// what scripts read. kNotConfigured leaves the switch and reaches the last return; an enumerator
// added without a case would read "not configured" too.
std::string stateName(State s) {
  switch (s) {
    case State::kOk:
      return "ok";
    case State::kWarning:
      return "warning";
    case State::kFailed:
      return "failed";
    case State::kNotConfigured:
      break;
  }
  return "not configured";
}

/// One check: its verdict, the reasons behind it and what it found. Reasons of problems come first.
struct Verdict {
  // Starts as ok, so a check passes unless something calls Warn or Fail, or sets another state
  // directly.
  State state = State::kOk;
  std::vector<std::string> problems;
  std::vector<std::string> notes;

  // Raises the state from kOk alone, so a warning that comes after a failure adds its reason but
  // cannot soften the verdict.
  void Warn(std::string why) {
    if (state == State::kOk) state = State::kWarning;
    problems.push_back(std::move(why));
  }
  // Overrides whatever state was there. It may be called more than once, as when both the Komodo
  // key and the secret are missing, and then each reason is kept.
  void Fail(std::string why) {
    state = State::kFailed;
    problems.push_back(std::move(why));
  }
  bool Problem() const { return state == State::kWarning || state == State::kFailed; }
  // Joins both lists with "; ", problems first: problems {"a", "b"} and notes {"c"} give "a; b;
  // c". With both lists empty the result is empty, which the Komodo and account tables show as
  // "-".
  std::string Detail() const {
    std::string out;
    for (const auto* list : {&problems, &notes}) {
      for (const auto& text : *list) out += (out.empty() ? "" : "; ") + text;
    }
    return out;
  }
};

// A check done on this machine, without a request in the batch. The members in fields are appended
// to its JSON record, and the table does not show them.
struct LocalCheck {
  // Also decides the JSON "check" value: localRecord compares it with "keyring" and calls anything
  // else "settings_file".
  std::string name;  // "settings file", "keyring"
  Verdict verdict;
  Json fields = Json::object();
};

// Filled in two stages: planKomodo sets the URL and sources, then the readers set the optional
// members once the answers are in. A member still unset shows as "-" in the table and null in
// JSON.
struct KomodoCheck {
  std::string url;
  CredentialSource key_source = CredentialSource::kNone;
  CredentialSource secret_source = CredentialSource::kNone;
  std::optional<std::string> user, version, webhook_base;
  Verdict verdict;
};

// One account's row and record. Readers in the batch hold a reference to it, so it must neither
// move nor be destroyed between planGitAccount and the end of Batch::Run.
struct GitCheck {
  std::string account;
  bool is_default = false;
  GitAccount settings;
  std::string api_url;  // where the checks go: the configured URL, or the public service's, with the API path
  CredentialSource token_source = CredentialSource::kNone;
  // The name of the override from secret::OverrideName. It is set whether or not a token was
  // found, and it is shown in the JSON record.
  std::string token_variable;
  std::optional<std::string> user, version;
  std::optional<std::vector<std::string>> scopes;  // nullopt: not a GitHub answer, or a fine-grained token
  bool fine_grained = false;
  // Filled only when GitHub listed the scopes, so an empty list does not prove that the token has
  // them all; look at scopes and fine_grained as well.
  std::vector<std::string> missing_scopes;
  std::optional<std::int64_t> rate_remaining, rate_limit;
  Verdict verdict;
};

/// What the commands need of a classic GitHub token, and which commands fail without it.
struct NeededScope {
  std::string_view scope;
  std::string_view commands;
};
// Warnings follow this order, and the second member becomes the tail of the message, as in
// "missing scope repo: git list repos, ...". Names are matched exactly.
constexpr NeededScope kNeededScopes[] = {
    {"repo", "git list repos, git pr-autodel and git init-repo need it for private repositories"},
    {"admin:repo_hook", "git webhook delete, git webhook prune and kmd webhooks need it"},
};

// An unset value and an empty one both become "-", so a table column is never blank. JSON keeps
// the two apart through jsonOr, which gives null for unset and "" for empty.
std::string cell(const std::optional<std::string>& text) { return text && !text->empty() ? *text : "-"; }
Json jsonOr(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json jsonOr(const std::optional<std::int64_t>& n) { return n ? Json(*n) : Json(nullptr); }

// Masks off the file type bits and keeps the permission, setuid, setgid and sticky bits: a regular
// file's 0100644 becomes "0644". The mask allows at most four octal digits, so the buffer has room
// for them and the terminating null.
std::string octalMode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

/// The settings file: where it is, whether it is there and can be read, and that only its owner may read it.
LocalCheck checkSettingsFile(App& app, const Result<AppConfig>& config) {
  // The load result comes in as a parameter, so that a load error becomes this check's verdict
  // instead of ending the run.
  LocalCheck c{"settings file", {}, Json::object()};
  auto path = getConfigFilePath(app);
  if (!path) {
    c.verdict.Fail(path.error().message());
    return c;
  }
  c.fields["path"] = *path;
  // Set to null first so that the record has a "mode" member even when stat fails.
  c.fields["mode"] = nullptr;
  struct stat st {};
  // stat follows symbolic links, so the mode judged below is that of the file the link points to.
  if (::stat(path->c_str(), &st) != 0) {
    // A missing file is a warning with a hint on how to create it; any other stat error is a
    // failure.
    if (errno == ENOENT) {
      c.verdict.Warn(*path + " not found: run 'ostrel kmd configure' or 'ostrel git configure'");
    } else {
      c.verdict.Fail("cannot read " + *path + ": " + std::strerror(errno));
    }
    return c;
  }
  c.fields["mode"] = octalMode(st.st_mode);
  // Looked at after stat, so that a missing file gets the hint above and not a load error. The
  // mode is already in the fields by now, so it is reported even for a file that does not load.
  if (!config) {
    c.verdict.Fail(config.error().message());
    return c;
  }
  // Tests the group and other bits alone: 0640 & 077 is 040 and warns, while 0600 gives 0 and
  // passes. A stricter mode such as 0400 passes too.
  if ((st.st_mode & 077) != 0) {
    c.verdict.Warn(*path + " has mode " + octalMode(st.st_mode) + ", 0600 expected: others may read it; run chmod 600 " +
                   *path);
  } else {
    c.verdict.notes.push_back(*path + " (mode " + octalMode(st.st_mode) + ")");
  }
  return c;
}

// An unreachable keyring fails this check but does not stop the run: runStatus goes on to look up
// the credentials, and a lookup that fails tells its own reason through missingCredential.
LocalCheck checkKeyring(App& app) {
  LocalCheck c{"keyring", {}, Json::object()};
  if (auto s = app.Secrets().CheckKeyring(); !s) {
    c.verdict.Fail("unreachable: " + s.error().message());
  } else {
    c.verdict.notes.push_back("reachable");
  }
  return c;
}

/// Why a credential is missing: what the keyring said, else how to provide it.
std::string missingCredential(std::string_view what, const FoundCredential& found, std::string_view key,
                              std::string_view configure) {
  // The keyring's own error goes first, since a hint to set the credential would hide the reason
  // the lookup failed.
  if (found.keyring_error) return "no " + std::string(what) + ": " + found.keyring_error->message();
  return "no " + std::string(what) + ": set " + secret::OverrideName(key) + " or run '" + std::string(configure) + "'";
}

/// Every secret the run holds, for scrub. Values shorter than four bytes are left out: blotting them out would
/// garble every line, and no real token or key is that short.
struct Secrets {
  std::vector<std::string> values;
  void Add(const std::string& v) {
    // This also drops the empty value of a credential that was not found. An empty string matches
    // at any position, so scrub must not be given one.
    if (v.size() >= 4) values.push_back(v);
  }
};

/// Every request of the run with what reads its answer, sent together.
class Batch {
 public:
  // The two vectors grow together: the request at index i belongs to the reader at index i, and
  // Run relies on that. The reader runs after the caller has returned, so it must not refer to the
  // caller's locals.
  void Add(http::Request request, std::function<void(http::SendResult)> read) {
    requests_.push_back(std::move(request));
    readers_.push_back(std::move(read));
  }
  /// Sends everything at once within the check limit, then hands each answer to its reader in the order added.
  void Run(App& app) {
    // Nothing was planned, for instance because the settings did not load or no credentials were
    // found.
    if (requests_.empty()) return;
    // One slot for each request, so that answers may arrive in any order and still be read in the
    // order added. Readers depend on that order: later ones look at the state an earlier one left.
    std::vector<std::optional<http::SendResult>> results(requests_.size());
    withinCheckLimit(app, [&] {
      app.Transport().SendAll(requests_, kMaxChecks,
                              [&](std::size_t i, http::SendResult r) { results[i] = std::move(r); });
      return 0;
    });
    // The readers run here one after another, once sending is over, so they can change the checks
    // without locking.
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i]) readers_[i](std::move(*results[i]));
    }
  }

 private:
  std::vector<http::Request> requests_;
  std::vector<std::function<void(http::SendResult)>> readers_;
};

/// Adds Komodo's requests to `batch`; the check is filled in as the answers are read.
void planKomodo(App& app, const AppConfig& config, bool asked, KomodoCheck& k, Batch& batch, Secrets& secrets) {
  // Set before the credentials are looked up, so the row shows the URL even when the key or secret
  // is missing.
  k.url = komodoURL(app, config);
  if (k.url.empty()) {
    if (asked) {
      k.verdict.Fail("not configured: run 'ostrel kmd configure'");
    } else {
      k.verdict.state = State::kNotConfigured;
      k.verdict.notes.push_back("run 'ostrel kmd configure'");
    }
    return;
  }
  auto found = findKomodoCredentials(app, config);
  k.key_source = found.key.source;
  k.secret_source = found.secret.source;
  // Registered before any request exists, so that whatever text an answer brings can be scrubbed
  // of them.
  secrets.Add(found.key.value);
  secrets.Add(found.secret.value);
  // Both credentials are examined before returning, so a user who lacks both learns it in one run.
  if (found.key.value.empty()) k.verdict.Fail(missingCredential("key", found.key, "komodo:key", "ostrel kmd configure"));
  if (found.secret.value.empty()) {
    k.verdict.Fail(missingCredential("secret", found.secret, "komodo:secret", "ostrel kmd configure"));
  }
  if (k.verdict.Problem()) return;
  komodo::Client client = komodo::NewClient(app.Transport(), k.url, found.key.value, found.secret.value);
  auto version = client.CredentialsRequest();
  auto user = client.UserRequest();
  auto info = client.CoreInfoRequest();
  // If any of the three requests cannot be built, none is added. The first error in the order
  // version, user, info is the one reported.
  if (!version || !user || !info) {
    k.verdict.Fail(!version ? version.error().message() : !user ? user.error().message() : info.error().message());
    return;
  }
  // The version answer judges the credentials (it is read first); the other two only add what they tell.
  batch.Add(std::move(*version), [&k, url = client.BaseURL](http::SendResult r) {
    komodo::CredentialCheck check = komodo::CredentialCheckOf(std::move(r));
    auto verdict = judgeCredentials(check.status, check.error, "the key and secret", "them", "Komodo", url);
    if (!verdict.works) {
      k.verdict.Fail(verdict.warning);
      return;
    }
    k.version = oneLine(check.version);
  });
  batch.Add(std::move(*user), [&k](http::SendResult r) {
    auto name = komodo::UserNameOf(std::move(r));
    if (name) {
      // The name is kept even when the version answer failed the check. A failure to read it is
      // dropped in that case, because the bad credentials already explain it.
      k.user = oneLine(*name);
    } else if (k.verdict.state != State::kFailed) {
      k.verdict.Warn("the key's user could not be read: " + oneLine(name.error().message()));
    }
  });
  batch.Add(std::move(*info), [&k](http::SendResult r) {
    auto core = komodo::CoreInfoOf(std::move(r));
    if (core) {
      k.webhook_base = oneLine(core->WebhookBaseURL);
    } else if (k.verdict.state != State::kFailed) {
      // Only a warning: the credentials were judged by the version answer, so a missing webhook
      // base does not mean that Komodo is unusable.
      k.verdict.Warn("the webhook base could not be read: " + oneLine(core.error().message()));
    }
  });
}

/// What GitHub's answer says of the token's scopes and rate limit.
void readGitHubToken(const git::Identity& id, GitCheck& g) {
  // No scope list at all means a fine-grained token, so g.scopes stays unset. A list that is
  // present but empty is a classic token without scopes, and warns for each needed scope.
  if (!id.scopes) {
    g.fine_grained = true;
    g.verdict.notes.push_back("fine-grained token: GitHub does not list its permissions");
  } else {
    std::vector<std::string> scopes;
    std::string_view rest = *id.scopes;
    while (!rest.empty()) {
      // Splits at commas: "repo, gist" yields "repo", then " gist", trimmed to "gist". At the last
      // item comma is npos, so substr takes all that remains and rest becomes empty, which ends
      // the loop. Empty items are skipped.
      std::size_t comma = rest.find(',');
      std::string scope(TrimSpace(rest.substr(0, comma)));
      if (!scope.empty()) scopes.push_back(oneLine(scope));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    std::set<std::string> have(scopes.begin(), scopes.end());
    for (const auto& needed : kNeededScopes) {
      // An exact match, with no notion of one scope including another: a token with "public_repo"
      // still gets the warning for "repo".
      if (have.contains(std::string(needed.scope))) continue;
      g.missing_scopes.emplace_back(needed.scope);
      g.verdict.Warn("missing scope " + std::string(needed.scope) + ": " + std::string(needed.commands));
    }
    std::string listed;
    for (const auto& s : scopes) listed += (listed.empty() ? "" : ", ") + s;
    g.verdict.notes.push_back(scopes.empty() ? "no scopes" : "scopes " + listed);
    // Moved last, because the list text and the "no scopes" test above still need the vector.
    g.scopes = std::move(scopes);
  }
  g.rate_remaining = id.rate_remaining;
  g.rate_limit = id.rate_limit;
  // Judged only when both numbers are known. With 4999 and 5000 the note reads "4999 of 5000
  // requests left"; with 0 remaining it is a warning instead, though the token itself works.
  if (id.rate_remaining && id.rate_limit) {
    if (*id.rate_remaining <= 0) {
      g.verdict.Warn("rate limit used up: no requests left until it resets");
    } else {
      g.verdict.notes.push_back(std::to_string(*id.rate_remaining) + " of " + std::to_string(*id.rate_limit) +
                                " requests left");
    }
  }
  // Left unset when GitHub names no enterprise version, so the column shows "-".
  if (!id.enterprise_version.empty()) g.version = oneLine(id.enterprise_version);
}

/// Adds one account's requests to `batch`.
void planGitAccount(App& app, const SelectedGitAccount& selected, GitCheck& g, Batch& batch, Secrets& secrets) {
  g.account = selected.Name;
  g.settings = selected.Account;
  // For an account named "work" this is "git:work:token". The same key yields the variable's name
  // and the hint for a missing token.
  std::string key = "git:" + selected.Name + ":token";
  g.token_variable = secret::OverrideName(key);
  FoundCredential token = findGitToken(app, selected);
  g.token_source = token.source;
  secrets.Add(token.value);
  // Shared, because the reader below uses the client after this function has returned.
  // std::function needs a copyable callable, which a captured unique_ptr would not allow.
  auto client = std::make_shared<git::Client>(
      git::NewClient(app.Transport(), selected.Name, selected.Account.URL, token.value, selected.Account.Type));
  // Taken before the token is tested, so the record names the server even for an account without a
  // token.
  g.api_url = client->APIURL();
  if (token.value.empty()) {
    g.verdict.Fail(missingCredential("token", token, key, "ostrel git configure --name " + selected.Name));
    return;
  }
  batch.Add(client->AuthenticatedUserRequest(), [&g, client](http::SendResult r) {
    git::Identity id = git::IdentityOf(std::move(r), client->IsGitLab());
    auto verdict = judgeCredentials(id.status, id.error, "the token", "it", "the server", client->BaseURL);
    // Must come before id.user is dereferenced: only an answer judged to work is taken to carry a
    // user.
    if (!verdict.works) {
      g.verdict.Fail(verdict.warning);
      return;
    }
    g.user = oneLine(id.user->UserName);
    if (client->IsGitHub()) readGitHubToken(id, g);
  });
  // GitHub needs no second request: the version, if there is one, came with the user answer. Other
  // servers are asked separately, and if the token has already failed, an unreadable version adds
  // no further warning.
  if (client->IsGitHub()) return;
  batch.Add(client->VersionRequest(), [&g](http::SendResult r) {
    auto version = git::VersionOf(std::move(r));
    if (version) {
      g.version = oneLine(*version);
    } else if (g.verdict.state != State::kFailed) {
      g.verdict.Warn("the server's version could not be read: " + oneLine(version.error().message()));
    }
  });
}

/// `text` with every secret of the run blotted out, should a server have echoed one back.
std::string scrub(std::string text, const Secrets& secrets) {
  // The longest first: a secret that begins another must not leave the other's rest behind.
  std::vector<std::string> values = secrets.values;
  // With "abcd" and "abcdef" both held, replacing the shorter first would turn "abcdef" into
  // "***ef".
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : values) {
    // The search resumes behind the three asterisks just written, so the replacement is not itself
    // searched and the loop ends.
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) {
      text.replace(at, s.size(), "***");
    }
  }
  return text;
}

Json localRecord(const LocalCheck& c) {
  Json r = {{"check", c.name == "keyring" ? "keyring" : "settings_file"},
            {"status", stateName(c.verdict.state)},
            {"detail", c.verdict.Detail()}};
  // The fields go in last, and ordered_json keeps insertion order, so check, status and detail
  // lead the record. A field with one of those names would overwrite it.
  r.update(c.fields);
  return r;
}

// Unknown values are written as null and not left out, so a script finds the same members whatever
// the outcome.
Json komodoRecord(const KomodoCheck& k) {
  return {{"check", "komodo"},
          {"status", stateName(k.verdict.state)},
          {"detail", k.verdict.Detail()},
          {"api_url", k.url.empty() ? Json(nullptr) : Json(k.url)},
          {"key_source", sourceName(k.key_source)},
          {"secret_source", sourceName(k.secret_source)},
          {"user", jsonOr(k.user)},
          {"version", jsonOr(k.version)},
          {"webhook_base", jsonOr(k.webhook_base)}};
}

// runStatus also uses this on an empty GitCheck to get the member names for the record without an
// account, so a member added here appears there as well. The URL is the one the checks go to,
// whereas the table shows the configured one.
Json gitRecord(const GitCheck& g) {
  return {{"check", "git_account"},
          {"status", stateName(g.verdict.state)},
          {"detail", g.verdict.Detail()},
          {"account", g.account},
          {"default", g.is_default},
          {"type", g.settings.Type},
          {"api_url", g.api_url.empty() ? Json(nullptr) : Json(g.api_url)},
          {"token_source", sourceName(g.token_source)},
          {"token_variable", g.token_variable},
          {"user", jsonOr(g.user)},
          {"version", jsonOr(g.version)},
          {"scopes", g.scopes ? Json(*g.scopes) : Json(nullptr)},
          {"fine_grained", g.fine_grained},
          {"missing_scopes", g.missing_scopes},
          {"rate_limit_remaining", jsonOr(g.rate_remaining)},
          {"rate_limit", jsonOr(g.rate_limit)}};
}

/// Which parts a run checks, from its positional word and flags.
struct Parts {
  bool komodo = true;
  bool git = true;
  bool asked_komodo = false;  // asked for by name: not being configured is then a problem
  bool asked_git = false;
};

// With no word and no account both sides are checked. Giving --account alone counts as asking for
// git, so Komodo is left out and having no account at all is then a failure.
Parts partsOf(const StatusOptions& opts) {
  Parts p;
  std::string part = opts.Args.empty() ? "" : opts.Args.front();
  if (part == "komodo") {
    p.git = false;
    p.asked_komodo = true;
  } else if (part == "git" || !opts.Account.empty()) {
    p.komodo = false;
    p.asked_git = true;
  }
  return p;
}

Status runStatus(App& app, cli::Command& cmd, const StatusOptions& opts) {
  auto format = parseOutputFormat(opts.Output);
  // A bad output format ends the run before anything is checked or printed.
  if (!format) return std::unexpected(std::move(format.error()));
  app.progress.Disable();
  Parts parts = partsOf(opts);

  auto config = LoadAppConfig(app);
  std::vector<LocalCheck> local{checkSettingsFile(app, config), checkKeyring(app)};

  Batch batch;
  std::optional<KomodoCheck> komodo;
  std::vector<GitCheck> git;
  std::optional<Verdict> no_git;  // when there is no account to check
  Secrets secrets;
  // Without loaded settings there is no telling what to check, so the Komodo and Git parts are
  // left out and the run reports the two local checks alone.
  if (config) {
    if (parts.komodo) {
      komodo.emplace();
      planKomodo(app, *config, parts.asked_komodo, *komodo, batch, secrets);
    }
    if (parts.git && config->GitAccounts.empty()) {
      no_git.emplace();
      std::string how = "run 'ostrel git configure --name <name> --url <url> --token <token>'";
      if (parts.asked_git) {
        no_git->Fail("no Git account configured: " + how);
      } else {
        no_git->state = State::kNotConfigured;
        no_git->notes.push_back(how);
      }
    } else if (parts.git) {
      auto selected = getSelectedGitAccounts(app, opts.Account, opts.Account.empty());
      // This ends the run before any request is sent and before any table is printed, unlike a
      // failing check, which is reported beside the others.
      if (!selected) return std::unexpected(std::move(selected.error()));
      git.resize(selected->size());  // stays put: the readers hold references into it
      for (std::size_t i = 0; i < selected->size(); ++i) {
        git[i].is_default = (*selected)[i].Name == config->DefaultGitAccount;
        planGitAccount(app, (*selected)[i], git[i], batch, secrets);
      }
    }
  }
  // From here on the checks are filled in. Scrubbing, counting and printing must come after it,
  // since the readers add verdict texts and values.
  batch.Run(app);

  // Scrubbed once, so that table, records and warnings alike hold no secret.
  auto clean = [&](Verdict& v) {
    for (auto* list : {&v.problems, &v.notes}) {
      for (auto& text : *list) text = scrub(text, secrets);
    }
  };
  auto cleanText = [&](std::optional<std::string>& t) {
    if (t) t = scrub(*t, secrets);
  };
  for (auto& c : local) clean(c.verdict);
  if (komodo) {
    clean(komodo->verdict);
    cleanText(komodo->user);
    cleanText(komodo->version);
    cleanText(komodo->webhook_base);
  }
  for (auto& g : git) {
    clean(g.verdict);
    cleanText(g.user);
    cleanText(g.version);
  }

  std::size_t total = 0, problems = 0;
  auto count = [&](const Verdict& v) {
    // Example: settings and keyring ok, Komodo not configured, two accounts of which one lacks a
    // scope. Komodo is skipped, so total is 4 and problems is 1.
    if (v.state == State::kNotConfigured) return;
    ++total;
    if (v.Problem()) ++problems;
  };
  for (const auto& c : local) count(c.verdict);
  if (komodo) count(komodo->verdict);
  if (no_git) count(*no_git);
  for (const auto& g : git) count(g.verdict);

  if (*format == OutputFormat::kJSON) {
    Json records = Json::array();
    for (const auto& c : local) records.push_back(localRecord(c));
    if (komodo) records.push_back(komodoRecord(*komodo));
    if (no_git) {
      // The members of an account's record, all null: there is no account.
      Json none = gitRecord(GitCheck{});
      // Starting from an account's record and blanking it keeps the two kinds of record alike; the
      // three members that say something are then set again.
      for (auto& [key, value] : none.items()) value = nullptr;
      none["check"] = "git_account";
      none["status"] = stateName(no_git->state);
      none["detail"] = no_git->Detail();
      records.push_back(std::move(none));
    }
    for (const auto& g : git) records.push_back(gitRecord(g));
    if (auto s = writeJSON(cmd.Out(), records); !s) return s;
    // The records are written before the failing status is returned, so a script gets the full
    // output either way. The problems are in each "detail", and the warning lines and summary
    // below are for the table form.
    return problems > 0 ? incompleteRun() : Status{};
  }

  std::vector<std::string> warnings;
  // Collects problems and leaves notes out, so a passing check adds no warning. The lines are held
  // back until all tables are printed.
  auto warn = [&](const std::string& what, const Verdict& v) {
    for (const auto& p : v.problems) warnings.push_back(what + ": " + p);
  };
  cli::TabWriter table(cmd);
  if (!opts.NoHeader) table.Write("CHECK\tSTATUS\tDETAIL\n-----\t------\t------\n");
  for (const auto& c : local) {
    table.Write(c.name + "\t" + stateName(c.verdict.state) + "\t" + c.verdict.Detail() + "\n");
    warn(c.name, c.verdict);
  }
  if (auto s = table.Flush(); !s) return s;

  if (komodo) {
    cmd.Out() << "\n";
    cli::TabWriter t(cmd);
    if (!opts.NoHeader) {
      t.Write("KOMODO\tSTATUS\tKEY\tSECRET\tUSER\tVERSION\tWEBHOOK BASE\tDETAIL\n"
              "------\t------\t---\t------\t----\t-------\t------------\t------\n");
    }
    const KomodoCheck& k = *komodo;
    std::string detail = k.verdict.Detail();
    t.Write(cell(k.url) + "\t" + stateName(k.verdict.state) + "\t" + std::string(sourceName(k.key_source)) + "\t" +
            std::string(sourceName(k.secret_source)) + "\t" + cell(k.user) + "\t" + cell(k.version) + "\t" +
            cell(k.webhook_base) + "\t" + (detail.empty() ? "-" : detail) + "\n");
    warn("Komodo", k.verdict);
    if (auto s = t.Flush(); !s) return s;
  }

  // The test of config matters: if the settings did not load, git and no_git are both empty, and
  // an accounts table with no rows would be printed.
  if (parts.git && config) {
    cmd.Out() << "\n";
    if (no_git) {
      cmd.Out() << "No Git accounts configured. Run 'ostrel git configure --name <name> --url <url> --token <token>'\n";
      // Not having an account is a warning line only when the Git side was asked for; otherwise
      // the sentence above is enough.
      if (no_git->Problem()) warn("Git", *no_git);
    } else {
      cli::TabWriter t(cmd);
      if (!opts.NoHeader) {
        t.Write("ACCOUNT\tSTATUS\tTYPE\tURL\tTOKEN\tUSER\tVERSION\tDETAIL\n"
                "-------\t------\t----\t---\t-----\t----\t-------\t------\n");
      }
      for (const auto& g : git) {
        std::string detail = g.verdict.Detail();
        t.Write(g.account + (g.is_default ? " (default)" : "") + "\t" + stateName(g.verdict.state) + "\t" +
                cell(g.settings.Type) + "\t" + cell(g.settings.URL) + "\t" + std::string(sourceName(g.token_source)) +
                "\t" + cell(g.user) + "\t" + cell(g.version) + "\t" + (detail.empty() ? "-" : detail) + "\n");
        warn("account '" + g.account + "'", g.verdict);
      }
      if (auto s = t.Flush(); !s) return s;
    }
  }

  // The warnings come before the summary, so that on a terminal it is the last line.
  cmd.Out() << "\n" << std::flush;
  for (const auto& w : warnings) cmd.Err() << "⚠️  Warning: " << w << "\n";
  cmd.Err().flush();
  if (problems == 0) {
    cmd.Out() << "✅ All " << total << " checks passed.\n";
  } else {
    cmd.Out() << "❌ " << problems << " of " << total << " checks found a problem.\n";
  }
  return problems > 0 ? incompleteRun() : Status{};
}

}  // namespace

void addStatusCommand(App& app, cli::Command& root) {
  cli::Command& cmd = root.AddCommand();
  cmd.use = "status [komodo|git]";
  cmd.short_help = "Check that the settings, the keyring, Komodo and every Git account work";
  cmd.long_help =
      "Checks the settings file (it should have mode 0600), the keyring, Komodo (URL, where key and secret come\n"
      "from, the key's user, the server's version and its webhook base) and every Git account in name order (where\n"
      "its token comes from, the user it signs in as, the server's version, and for GitHub the token's scopes and\n"
      "rate limit). Every check that asks a server is one request; all go out at once, within 10 s.\n"
      "\n"
      "\"komodo\" or \"git\" checks that side alone; --account checks one Git account. No secret is ever shown.\n"
      "The exit status is 1 when any check found a problem; a warning line on standard error names each.";
  cmd.example =
      "  # Everything:\n"
      "  ostrel status\n"
      "\n"
      "  # One Git account, for a script:\n"
      "  ostrel status --account work -o json";
  // Runs before any check starts, so a wrong word costs no request. The account is read from the
  // command by flag name, and a flag that cannot be read counts as empty.
  cmd.args = [](cli::Command& c, const Args& args) -> Status {
    if (args.size() > 1) return Fail("accepts at most 1 arg(s), received " + std::to_string(args.size()));
    if (args.empty()) return {};
    if (args[0] != "komodo" && args[0] != "git") {
      return Fail("unknown part \"" + args[0] + "\": choose komodo or git");
    }
    // partsOf would quietly ignore the account here, because it tests for "komodo" first, so the
    // combination is refused.
    if (args[0] == "komodo" && !c.GetString("account").value_or("").empty()) {
      return Fail("--account and komodo cannot be used together: --account selects a Git account");
    }
    return {};
  };
  OptionsOf<StatusOptions> o(cmd);
  o.String("account", 'A', "Check only this Git account (and the settings file and keyring)", &StatusOptions::Account);
  o.Inherited("no-header", &StatusOptions::NoHeader);
  addOutputFlag(cmd);
  o.Inherited("output", &StatusOptions::Output);
  o.Run(app, runStatus);
}

}  // namespace ostrel::cmd
