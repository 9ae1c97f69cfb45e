// Every command that talks to a server, through the built binary, against servers that misbehave: each fault gives
// its own message and exit status, never a crash or a hang, and leaves the settings file, the cache file and the
// keyring as they were.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_forge.h"
#include "support/process.h"

namespace ostrel::testing {
namespace {

using nlohmann::json;

// The commands under test. argsOf gives the command line, routeOf the Git route that misbehaves
// and pathOf the path of that request. A new value needs a case in name() and argsOf(), a look at
// the defaults of the other two, and a row for each fault in Table(), since the test runs just the
// rows it finds there.
enum class Cmd { kKmdList, kListRepos, kHookList, kHookDelete, kHookPrune, kPrAutodel, kInitRepo, kComplete };
// The ways a server can fail: the connection, the transfer, the content, the status, a redirect or
// the size. kRefused is the one without an answer to send; runRow points the settings at a dead
// port for it.
enum class Fault {
  kRefused,
  kStallHead,
  kStallBody,
  kCutBody,
  kNotJSON,
  kWrongTypes,
  k401,
  k403,
  k404,
  k500,
  k502,
  kLoop,
  kOtherHost,
  kTooLarge,
};

// How the standard error of a row is compared: whole, or (where curl words the cause) up to a stable prefix, with
// the rest of the line free.
enum class Match { kExact, kPrefix };

// One command against one fault, with what the program must print and return. out and err may hold
// placeholders, which are filled in after the run because the servers' ports are not known before.
struct Row {
  Cmd cmd;
  Fault fault;
  int exit_code;
  std::string out;
  std::string err;
  Match match = Match::kExact;
};

// The short limits the rows run with: a stall must end within this, not within the users' 15 seconds.
constexpr int kTimeoutMs = 500;
// Has to be well above kTimeoutMs, so that the client gives up first, and is kept below the users'
// 15 seconds on purpose of the check: a program that ignored the short limit would get its answer
// after 8 seconds and miss the expected "Operation timed out".
constexpr int kStallMs = 8000;
// The figure of 1 KiB in kTooLargeText is this value, so the two change together.
constexpr int kMaxBody = 1024;

// These bodies are sent by answerOf and come back in the expected messages through the kSays
// strings. A changed body or content type needs its counterpart changed as well.
const std::string kBody401 = R"({"message":"bad credentials"})";
const std::string kBody403 = R"({"message":"resource not accessible"})";
const std::string kBody404 = R"({"message":"Not Found"})";
const std::string kBody500 = "internal server error";
const std::string kBody502 = "<html><body>502 Bad Gateway</body></html>";
const std::string kNotJSON = "<html>maintenance</html>";
// What the messages show of them: a JSON body's message (none where it only repeats the status), any other body
// with its type.
const std::string kSays401 = ": bad credentials";
const std::string kSays403 = ": resource not accessible";
// The body's message, "Not Found", is the status text again, so nothing is added.
const std::string kSays404 = "";
const std::string kSays500 = ": the server answered with plain text (text/plain): " + kBody500;
const std::string kSays502 = ": the server answered with an HTML page (text/html): " + kBody502;
const std::string kNotJSONShown = "the server answered with an HTML page (text/html): " + kNotJSON;
// A 404 on a repository's paths and on a webhook's.
const std::string kNoRepository = " (the repository does not exist, or the token cannot see it)";
// A deletion's path names both a repository and a hook, and a 404 does not say which of them is
// missing.
const std::string kNoHook = " (the webhook or its repository does not exist, or the token cannot see it)";
// The other host's own refusals: the request reached it without any credential.
const std::string kOtherGitea = R"({"message":"token is required","url":"{other}/api/swagger"})";
// A change is not followed to another origin; a read is, without the credentials.
const std::string kRedirectedChange = "the server redirected to {other}/";
const std::string kDropped = " (the redirect to 127.0.0.1 dropped the credentials)";

// Placeholders: {git} and {other} are the servers' addresses, {dead} the refusing one's.
const std::string kNoRepos = "No repositories found.\n";
// Prune prints these lines even when the account's listing failed: the failure is a warning on
// standard error, and the search ends with nothing found.
const std::string kPruneNone =
    "🔍 Searching repositories for webhooks matching 'komodo'...\nNo webhooks found matching URL filter 'komodo'.\n";
const std::string kInitStart = "🔨 Creating remote repository 'site' on ops ({git})...\n";
// The line is printed before the request, so with a refused connection it already shows the dead
// address from the settings.
const std::string kInitStartDead = "🔨 Creating remote repository 'site' on ops ({dead})...\n";
const std::string kDeleted = "✅ Webhook #1 in ops/site successfully deleted.\n";
// Just the directive line: no candidate comes before it, and a failed server must not show up as
// one.
const std::string kNoCandidates = ":4\n";
const std::string kCompleteErr = "completion ended with directive 4 (no file completion)\n";

const std::string kKmd = "Error: failed to retrieve stacks from Komodo: ";
const std::string kRepos = "⚠️  Warning retrieving account 'ops': ";
const std::string kHooks = "Error: failed to retrieve webhooks for ops/site (ops): ";
const std::string kDelete = "Error: failed to delete webhook #1: ";
// delete lists the hooks before it removes one. The two texts tell which step failed: this one the
// listing, kDelete the removal.
const std::string kDeleteList = "Error: failed to retrieve webhooks for ops/site: ";
const std::string kPrune = "⚠️  Warning searching account 'ops': ";
const std::string kPatch = "Error: failed to update ops/site (ops): ";
const std::string kCreate = "Error: failed to create remote repository: ";

// Ends with the line break because the rows compare it whole; the texts that curl words are
// compared as prefixes and have none.
const std::string kLoopText = "stopped after 10 redirects\n";
const std::string kTooLargeText = "the answer's body is larger than the limit of 1 KiB\n";
// What the decoder says of the body that is not JSON and of the members of the wrong types.
const std::string kNotJSONCause = "parse error at byte 0: unexpected character";
const std::string kRepoTypes = "cannot decode string into Repository.id of type int64";
// A listing is an array, so the decoder also names the element. The commands that get a single
// repository back show kRepoTypes without it.
const std::string kRepoListTypes = "element 0: " + kRepoTypes;
// The text that answerOf's kWrongTypes object becomes when it is serialised: compact, with the
// keys in alphabetical order. The message quotes the body, so a change there has to be repeated
// here, and likewise for kStackListBody.
const std::string kRepoListBody = R"([{"id":"seven","name":7}])";
const std::string kStackListTypes = "element 0: cannot decode number into StackListItem.id of type string";
const std::string kStackListBody = R"([{"id":7,"name":["x"]}])";

// One table: every command against every fault. Listing commands report a failed account as a warning and end
// with 1; a deletion the server answered with 200 has happened, whatever the body that came with it.
const std::vector<Row>& Table() {
  // Built on the first call, which the test makes before it starts its threads; from then on the
  // workers share it and just read it.
  static const std::vector<Row> rows = {
      // kmd list
      {Cmd::kKmdList, Fault::kRefused, 1, "", kKmd + "failed to send api request: Failed to connect", Match::kPrefix},
      {Cmd::kKmdList, Fault::kStallHead, 1, "", kKmd + "failed to send api request: Operation timed out after",
       Match::kPrefix},
      {Cmd::kKmdList, Fault::kStallBody, 1, "", kKmd + "failed to read response body: Operation timed out after",
       Match::kPrefix},
      {Cmd::kKmdList, Fault::kCutBody, 1, "", kKmd + "failed to read response body: ", Match::kPrefix},
      {Cmd::kKmdList, Fault::kNotJSON, 1, "", kKmd + "failed to parse json response (" + kNotJSONCause + "): " + kNotJSONShown + "\n"},
      {Cmd::kKmdList, Fault::kWrongTypes, 1, "", kKmd + "failed to parse json response (" + kStackListTypes + "): " + kStackListBody + "\n"},
      {Cmd::kKmdList, Fault::k401, 1, "", kKmd + "komodo api error (status 401 Unauthorized)" + kSays401 + "\n"},
      {Cmd::kKmdList, Fault::k403, 1, "", kKmd + "komodo api error (status 403 Forbidden)" + kSays403 + "\n"},
      {Cmd::kKmdList, Fault::k404, 1, "", kKmd + "komodo api error (status 404 Not Found)" + kSays404 + "\n"},
      {Cmd::kKmdList, Fault::k500, 1, "",
       kKmd + "komodo api error (status 500 Internal Server Error)" + kSays500 + "\n"},
      {Cmd::kKmdList, Fault::k502, 1, "", kKmd + "komodo api error (status 502 Bad Gateway)" + kSays502 + "\n"},
      {Cmd::kKmdList, Fault::kLoop, 1, "", kKmd + "failed to send api request: " + kLoopText},
      {Cmd::kKmdList, Fault::kOtherHost, 1, "", kKmd + "failed to send api request: " + kRedirectedChange,
       Match::kPrefix},
      {Cmd::kKmdList, Fault::kTooLarge, 1, "", kKmd + "failed to read response body: " + kTooLargeText},
      // git list repos
      {Cmd::kListRepos, Fault::kRefused, 1, kNoRepos, kRepos + "failed to send request: Failed to connect",
       Match::kPrefix},
      {Cmd::kListRepos, Fault::kStallHead, 1, kNoRepos, kRepos + "failed to send request: Operation timed out after",
       Match::kPrefix},
      {Cmd::kListRepos, Fault::kStallBody, 1, kNoRepos, kRepos + "failed to read response: Operation timed out after",
       Match::kPrefix},
      {Cmd::kListRepos, Fault::kCutBody, 1, kNoRepos, kRepos + "failed to read response: ", Match::kPrefix},
      {Cmd::kListRepos, Fault::kNotJSON, 1, kNoRepos,
       kRepos + "failed to parse json response (" + kNotJSONCause + "): " + kNotJSONShown + "\n"},
      {Cmd::kListRepos, Fault::kWrongTypes, 1, kNoRepos,
       kRepos + "failed to parse json response (" + kRepoListTypes + "): " + kRepoListBody + "\n"},
      {Cmd::kListRepos, Fault::k401, 1, kNoRepos, kRepos + "git api error (status 401 Unauthorized)" + kSays401 + "\n"},
      {Cmd::kListRepos, Fault::k403, 1, kNoRepos, kRepos + "git api error (status 403 Forbidden)" + kSays403 + "\n"},
      {Cmd::kListRepos, Fault::k404, 1, kNoRepos, kRepos + "git api error (status 404 Not Found)" + kSays404 + "\n"},
      {Cmd::kListRepos, Fault::k500, 1, kNoRepos,
       kRepos + "git api error (status 500 Internal Server Error)" + kSays500 + "\n"},
      {Cmd::kListRepos, Fault::k502, 1, kNoRepos, kRepos + "git api error (status 502 Bad Gateway)" + kSays502 + "\n"},
      {Cmd::kListRepos, Fault::kLoop, 1, kNoRepos, kRepos + "failed to send request: " + kLoopText},
      {Cmd::kListRepos, Fault::kOtherHost, 1, kNoRepos,
       kRepos + "git api error (status 401 Unauthorized): token is required" + kDropped + "\n"},
      {Cmd::kListRepos, Fault::kTooLarge, 1, kNoRepos, kRepos + "failed to read response: " + kTooLargeText},
      // git webhook list ops/site
      {Cmd::kHookList, Fault::kRefused, 1, "", kHooks + "failed to retrieve webhooks: Failed to connect",
       Match::kPrefix},
      {Cmd::kHookList, Fault::kStallHead, 1, "", kHooks + "failed to retrieve webhooks: Operation timed out after",
       Match::kPrefix},
      {Cmd::kHookList, Fault::kStallBody, 1, "", kHooks + "failed to read webhook response: Operation timed out after",
       Match::kPrefix},
      {Cmd::kHookList, Fault::kCutBody, 1, "", kHooks + "failed to read webhook response: ", Match::kPrefix},
      {Cmd::kHookList, Fault::kNotJSON, 1, "", kHooks + "failed to parse webhook json response: " + kNotJSONCause + "\n"},
      {Cmd::kHookList, Fault::kWrongTypes, 1, "",
       kHooks + "failed to parse webhook json response: element 0: cannot decode string into Hook.id of type int64\n"},
      {Cmd::kHookList, Fault::k401, 1, "", kHooks + "webhook api error (status 401 Unauthorized)" + kSays401 + "\n"},
      {Cmd::kHookList, Fault::k403, 1, "", kHooks + "webhook api error (status 403 Forbidden)" + kSays403 + "\n"},
      {Cmd::kHookList, Fault::k404, 1, "", kHooks + "webhook api error (status 404 Not Found)" + kSays404 + kNoRepository + "\n"},
      {Cmd::kHookList, Fault::k500, 1, "",
       kHooks + "webhook api error (status 500 Internal Server Error)" + kSays500 + "\n"},
      {Cmd::kHookList, Fault::k502, 1, "", kHooks + "webhook api error (status 502 Bad Gateway)" + kSays502 + "\n"},
      {Cmd::kHookList, Fault::kLoop, 1, "", kHooks + "failed to retrieve webhooks: " + kLoopText},
      {Cmd::kHookList, Fault::kOtherHost, 1, "",
       kHooks + "webhook api error (status 401 Unauthorized): token is required" + kDropped + "\n"},
      {Cmd::kHookList, Fault::kTooLarge, 1, "", kHooks + "failed to read webhook response: " + kTooLargeText},
      // git webhook delete ops/site --id 1 -y
      // The hooks are listed first, so a server that is down fails the listing.
      {Cmd::kHookDelete, Fault::kRefused, 1, "", kDeleteList + "failed to retrieve webhooks: Failed to connect",
       Match::kPrefix},
      {Cmd::kHookDelete, Fault::kStallHead, 1, "",
       kDelete + "failed to execute delete request: Operation timed out after", Match::kPrefix},
      {Cmd::kHookDelete, Fault::kStallBody, 0, kDeleted, ""},
      {Cmd::kHookDelete, Fault::kCutBody, 0, kDeleted, ""},
      {Cmd::kHookDelete, Fault::kNotJSON, 0, kDeleted, ""},
      {Cmd::kHookDelete, Fault::kWrongTypes, 0, kDeleted, ""},
      {Cmd::kHookDelete, Fault::k401, 1, "", kDelete + "delete failed (status 401 Unauthorized)" + kSays401 + "\n"},
      {Cmd::kHookDelete, Fault::k403, 1, "", kDelete + "delete failed (status 403 Forbidden)" + kSays403 + "\n"},
      {Cmd::kHookDelete, Fault::k404, 1, "", kDelete + "delete failed (status 404 Not Found)" + kSays404 + kNoHook + "\n"},
      {Cmd::kHookDelete, Fault::k500, 1, "",
       kDelete + "delete failed (status 500 Internal Server Error)" + kSays500 + "\n"},
      {Cmd::kHookDelete, Fault::k502, 1, "", kDelete + "delete failed (status 502 Bad Gateway)" + kSays502 + "\n"},
      {Cmd::kHookDelete, Fault::kLoop, 1, "", kDelete + "failed to execute delete request: " + kLoopText},
      {Cmd::kHookDelete, Fault::kOtherHost, 1, "",
       kDelete + "failed to execute delete request: " + kRedirectedChange, Match::kPrefix},
      {Cmd::kHookDelete, Fault::kTooLarge, 0, kDeleted, ""},
      // git webhook prune --url komodo -y
      {Cmd::kHookPrune, Fault::kRefused, 1, kPruneNone, kPrune + "failed to send request: Failed to connect",
       Match::kPrefix},
      {Cmd::kHookPrune, Fault::kStallHead, 1, kPruneNone, kPrune + "failed to send request: Operation timed out after",
       Match::kPrefix},
      {Cmd::kHookPrune, Fault::kStallBody, 1, kPruneNone,
       kPrune + "failed to read response: Operation timed out after", Match::kPrefix},
      {Cmd::kHookPrune, Fault::kCutBody, 1, kPruneNone, kPrune + "failed to read response: ", Match::kPrefix},
      {Cmd::kHookPrune, Fault::kNotJSON, 1, kPruneNone,
       kPrune + "failed to parse json response (" + kNotJSONCause + "): " + kNotJSONShown + "\n"},
      {Cmd::kHookPrune, Fault::kWrongTypes, 1, kPruneNone,
       kPrune + "failed to parse json response (" + kRepoListTypes + "): " + kRepoListBody + "\n"},
      {Cmd::kHookPrune, Fault::k401, 1, kPruneNone,
       kPrune + "git api error (status 401 Unauthorized)" + kSays401 + "\n"},
      {Cmd::kHookPrune, Fault::k403, 1, kPruneNone, kPrune + "git api error (status 403 Forbidden)" + kSays403 + "\n"},
      {Cmd::kHookPrune, Fault::k404, 1, kPruneNone, kPrune + "git api error (status 404 Not Found)" + kSays404 + "\n"},
      {Cmd::kHookPrune, Fault::k500, 1, kPruneNone,
       kPrune + "git api error (status 500 Internal Server Error)" + kSays500 + "\n"},
      {Cmd::kHookPrune, Fault::k502, 1, kPruneNone,
       kPrune + "git api error (status 502 Bad Gateway)" + kSays502 + "\n"},
      {Cmd::kHookPrune, Fault::kLoop, 1, kPruneNone, kPrune + "failed to send request: " + kLoopText},
      {Cmd::kHookPrune, Fault::kOtherHost, 1, kPruneNone,
       kPrune + "git api error (status 401 Unauthorized): token is required" + kDropped + "\n"},
      {Cmd::kHookPrune, Fault::kTooLarge, 1, kPruneNone, kPrune + "failed to read response: " + kTooLargeText},
      // git pr-autodel enable ops/site (the Gitea dialect reads the repository before the update; a dead server
      // and the body limit already stop that read)
      {Cmd::kPrAutodel, Fault::kRefused, 1, "",
       kPatch + "failed to read the repository: failed to send request: Failed to connect", Match::kPrefix},
      {Cmd::kPrAutodel, Fault::kStallHead, 1, "", kPatch + "failed to execute patch request: Operation timed out after",
       Match::kPrefix},
      {Cmd::kPrAutodel, Fault::kStallBody, 1, "", kPatch + "failed to read response: Operation timed out after",
       Match::kPrefix},
      {Cmd::kPrAutodel, Fault::kCutBody, 1, "", kPatch + "failed to read response: ", Match::kPrefix},
      {Cmd::kPrAutodel, Fault::kNotJSON, 1, "", kPatch + "failed to parse response: " + kNotJSONCause + "\n"},
      {Cmd::kPrAutodel, Fault::kWrongTypes, 1, "", kPatch + "failed to parse response: " + kRepoTypes + "\n"},
      {Cmd::kPrAutodel, Fault::k401, 1, "",
       kPatch + "repository update failed (status 401 Unauthorized)" + kSays401 + "\n"},
      {Cmd::kPrAutodel, Fault::k403, 1, "",
       kPatch + "repository update failed (status 403 Forbidden)" + kSays403 + "\n"},
      {Cmd::kPrAutodel, Fault::k404, 1, "",
       kPatch + "repository update failed (status 404 Not Found)" + kSays404 + kNoRepository + "\n"},
      {Cmd::kPrAutodel, Fault::k500, 1, "",
       kPatch + "repository update failed (status 500 Internal Server Error)" + kSays500 + "\n"},
      {Cmd::kPrAutodel, Fault::k502, 1, "",
       kPatch + "repository update failed (status 502 Bad Gateway)" + kSays502 + "\n"},
      {Cmd::kPrAutodel, Fault::kLoop, 1, "", kPatch + "failed to execute patch request: " + kLoopText},
      {Cmd::kPrAutodel, Fault::kOtherHost, 1, "",
       kPatch + "failed to execute patch request: " + kRedirectedChange, Match::kPrefix},
      {Cmd::kPrAutodel, Fault::kTooLarge, 1, "",
       kPatch + "failed to read the repository: failed to read response: " + kTooLargeText},
      // git init-repo site (in an empty folder, which stays empty)
      {Cmd::kInitRepo, Fault::kRefused, 1, kInitStartDead,
       kCreate + "failed to execute create repository request: Failed to connect", Match::kPrefix},
      {Cmd::kInitRepo, Fault::kStallHead, 1, kInitStart,
       kCreate + "failed to execute create repository request: Operation timed out after", Match::kPrefix},
      {Cmd::kInitRepo, Fault::kStallBody, 1, kInitStart, kCreate + "failed to read response: Operation timed out after",
       Match::kPrefix},
      {Cmd::kInitRepo, Fault::kCutBody, 1, kInitStart, kCreate + "failed to read response: ", Match::kPrefix},
      {Cmd::kInitRepo, Fault::kNotJSON, 1, kInitStart,
       kCreate + "failed to parse created repository response: " + kNotJSONCause + "\n"},
      {Cmd::kInitRepo, Fault::kWrongTypes, 1, kInitStart,
       kCreate + "failed to parse created repository response: " + kRepoTypes + "\n"},
      {Cmd::kInitRepo, Fault::k401, 1, kInitStart,
       kCreate + "repository creation failed (status 401 Unauthorized)" + kSays401 + "\n"},
      {Cmd::kInitRepo, Fault::k403, 1, kInitStart,
       kCreate + "repository creation failed (status 403 Forbidden)" + kSays403 + "\n"},
      {Cmd::kInitRepo, Fault::k404, 1, kInitStart,
       kCreate + "repository creation failed (status 404 Not Found)" + kSays404 + "\n"},
      {Cmd::kInitRepo, Fault::k500, 1, kInitStart,
       kCreate + "repository creation failed (status 500 Internal Server Error)" + kSays500 + "\n"},
      {Cmd::kInitRepo, Fault::k502, 1, kInitStart,
       kCreate + "repository creation failed (status 502 Bad Gateway)" + kSays502 + "\n"},
      {Cmd::kInitRepo, Fault::kLoop, 1, kInitStart,
       kCreate + "failed to execute create repository request: " + kLoopText},
      {Cmd::kInitRepo, Fault::kOtherHost, 1, kInitStart,
       kCreate + "failed to execute create repository request: " + kRedirectedChange, Match::kPrefix},
      {Cmd::kInitRepo, Fault::kTooLarge, 1, kInitStart, kCreate + "failed to read response: " + kTooLargeText},
      // __complete git webhook list "": no candidates, nothing printed but the protocol's lines
      {Cmd::kComplete, Fault::kRefused, 0, kNoCandidates, kCompleteErr},
      {Cmd::kComplete, Fault::kStallHead, 0, kNoCandidates, kCompleteErr},
      {Cmd::kComplete, Fault::kStallBody, 0, kNoCandidates, kCompleteErr},
      {Cmd::kComplete, Fault::kCutBody, 0, kNoCandidates, kCompleteErr},
      {Cmd::kComplete, Fault::kNotJSON, 0, kNoCandidates, kCompleteErr},
      {Cmd::kComplete, Fault::kWrongTypes, 0, kNoCandidates, kCompleteErr},
      {Cmd::kComplete, Fault::k401, 0, kNoCandidates, kCompleteErr},
      {Cmd::kComplete, Fault::k403, 0, kNoCandidates, kCompleteErr},
      {Cmd::kComplete, Fault::k404, 0, kNoCandidates, kCompleteErr},
      {Cmd::kComplete, Fault::k500, 0, kNoCandidates, kCompleteErr},
      {Cmd::kComplete, Fault::k502, 0, kNoCandidates, kCompleteErr},
      {Cmd::kComplete, Fault::kLoop, 0, kNoCandidates, kCompleteErr},
      {Cmd::kComplete, Fault::kOtherHost, 0, kNoCandidates, kCompleteErr},
      {Cmd::kComplete, Fault::kTooLarge, 0, kNoCandidates, kCompleteErr},
  };
  return rows;
}

// Words for the trace of a failed row. The value after the switch is for a number outside the
// enum.
const char* name(Cmd c) {
  switch (c) {
    case Cmd::kKmdList: return "kmd list";
    case Cmd::kListRepos: return "git list repos";
    case Cmd::kHookList: return "git webhook list";
    case Cmd::kHookDelete: return "git webhook delete";
    case Cmd::kHookPrune: return "git webhook prune";
    case Cmd::kPrAutodel: return "git pr-autodel enable";
    case Cmd::kInitRepo: return "git init-repo";
    case Cmd::kComplete: return "__complete git webhook list";
  }
  return "?";
}

const char* name(Fault f) {
  switch (f) {
    case Fault::kRefused: return "connection refused";
    case Fault::kStallHead: return "stall before the head";
    case Fault::kStallBody: return "stall in the body";
    case Fault::kCutBody: return "body cut short";
    case Fault::kNotJSON: return "body not JSON";
    case Fault::kWrongTypes: return "JSON of the wrong types";
    case Fault::k401: return "401";
    case Fault::k403: return "403";
    case Fault::k404: return "404";
    case Fault::k500: return "500";
    case Fault::k502: return "502";
    case Fault::kLoop: return "redirect loop";
    case Fault::kOtherHost: return "redirect to another host";
    case Fault::kTooLarge: return "body over the limit";
  }
  return "?";
}

// The arguments after the program's name. ops/site and webhook 1 refer to what baseSeed puts on
// the server.
std::vector<std::string> argsOf(Cmd c) {
  switch (c) {
    case Cmd::kKmdList: return {"kmd", "list"};
    case Cmd::kListRepos: return {"git", "list", "repos"};
    case Cmd::kHookList: return {"git", "webhook", "list", "ops/site"};
    case Cmd::kHookDelete: return {"git", "webhook", "delete", "ops/site", "--id", "1", "-y"};
    case Cmd::kHookPrune: return {"git", "webhook", "prune", "--url", "komodo", "-y"};
    case Cmd::kPrAutodel: return {"git", "pr-autodel", "enable", "ops/site"};
    case Cmd::kInitRepo: return {"git", "init-repo", "site"};
    case Cmd::kComplete: return {"__complete", "git", "webhook", "list", ""};
  }
  return {};
}

// The Git route each command's fault answers for, and the path the request took.
std::string routeOf(Cmd c) {
  // The route where the command is meant to fail. For delete and pr-autodel it is the change
  // itself, so the read that comes first is answered normally. Prune and completion already fail
  // at the repository listing. kKmdList also ends in the default, but runRow does not ask for its
  // route.
  switch (c) {
    case Cmd::kHookList: return "GET hooks";
    case Cmd::kHookDelete: return "DELETE hook";
    case Cmd::kPrAutodel: return "PATCH repo";
    case Cmd::kInitRepo: return "POST repos";
    default: return "GET repos";
  }
}

// Where a redirect to the other host points: the same path as the original request, so that a
// followed request meets a real route there. init-repo shares the default, since creating and
// listing use one path with different methods.
std::string pathOf(Cmd c) {
  switch (c) {
    case Cmd::kKmdList: return "/read";
    case Cmd::kHookList: return "/api/v1/repos/ops/site/hooks";
    case Cmd::kHookDelete: return "/api/v1/repos/ops/site/hooks/1";
    case Cmd::kPrAutodel: return "/api/v1/repos/ops/site";
    default: return "/api/v1/user/repos";
  }
}

// Tells whether the faulty route answers with an array or a single object. It shapes the body with
// the wrong types, which has to get past the outer form to fail at a member.
bool listsMany(Cmd c) { return c != Cmd::kPrAutodel && c != Cmd::kInitRepo && c != Cmd::kHookDelete; }

// The canned answer of a fault (see tests/fake_forge/core.h); null for a refused connection.
json answerOf(Fault f, Cmd c, const std::string& other) {
  switch (f) {
    case Fault::kRefused: return nullptr;
    // The delay comes before the status line, so the client fails while sending the request. In
    // the next case the head arrives and the body stalls, which the program reports as a failure
    // to read.
    case Fault::kStallHead: return {{"stall_ms", kStallMs}, {"json", json::array()}};
    case Fault::kStallBody: return {{"body_stall_ms", kStallMs}, {"body", std::string(64, ' ')}};
    // Received whole, this body would be a valid empty array and a listing would succeed. The
    // failure to read that the rows expect can therefore come from the transfer alone and not from
    // the parser.
    case Fault::kCutBody: return {{"body_stall_ms", 1}, {"body", "[" + std::string(62, ' ') + "]"}};
    case Fault::kNotJSON: return {{"body", kNotJSON}, {"content_type", "text/html"}};
    case Fault::kWrongTypes: {
      // Each server gets the type it does not use: a stack's id is a string and receives 7, a
      // repository's id is an integer and receives "seven". The decoder stops at id, so the wrong
      // name is never mentioned.
      json item = c == Cmd::kKmdList ? json{{"id", 7}, {"name", json::array({"x"})}} : json{{"id", "seven"}, {"name", 7}};
      return {{"json", listsMany(c) ? json::array({item}) : item}};
    }
    case Fault::k401: return {{"status", 401}, {"body", kBody401}};
    case Fault::k403: return {{"status", 403}, {"body", kBody403}};
    case Fault::k404: return {{"status", 404}, {"body", kBody404}};
    // The content type is given because the message is worded by it: plain text here, an HTML page
    // for 502.
    case Fault::k500: return {{"status", 500}, {"body", kBody500}, {"content_type", "text/plain"}};
    case Fault::k502: return {{"status", 502}, {"body", kBody502}, {"content_type", "text/html"}};
    // The target is on the same server, so even a change is followed and runs into the limit of 10
    // redirects. The next case, on another origin, stops a change at once.
    case Fault::kLoop: return {{"status", 302}, {"headers", {{"Location", "/loop"}}}};
    // 307 keeps the method and the body, so the request would arrive at the other host unchanged
    // if the client followed it.
    case Fault::kOtherHost: return {{"status", 307}, {"headers", {{"Location", other + pathOf(c)}}}};
    // 4096 bytes against the limit of 1024. They are spaces, so the content gives no reason of its
    // own for the size message.
    case Fault::kTooLarge: return {{"body", std::string(4 * kMaxBody, ' ')}};
  }
  return nullptr;
}

// The servers of one worker: the one the settings name, and another host that redirects may point to.
struct Servers {
  std::unique_ptr<FakeForge> own;
  // Runs with the same seed and token as own. If a redirected read still carried the credentials,
  // it would succeed here, and the row that expects 401 would fail.
  std::unique_ptr<FakeForge> other;
};

const std::string kToken = "t-ops-faults";
const std::string kKey = "k-faults";
const std::string kSecret = "s-faults";

// The state that each row starts from: one stack, and one repository with one webhook. The hook's
// address contains "komodo", so a prune that got past the listing would find a match; "No webhooks
// found" thus comes from the failed listing.
json baseSeed() {
  json seed = KomodoSeed({KomodoStack("immich", 1)}, kKey, kSecret);
  seed.update(GitSeed("gitea", {{"ops", kToken, {}}}, {GitRepo("ops", "site", {"https://komodo.example/listener/x"})}));
  return seed;
}

// A port where nothing listens: bound and closed again.
int deadPort() {
  // The zeroed address asks for port 0, which makes the kernel pick a free port; getsockname then
  // tells which. The socket never listens, and after close a connection to that port is refused.
  // If bind or getsockname fails, the result is 0.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the pattern is not
  // replaced again without end. The pattern must not be empty.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// A session bus address is taken as the sign that there is a keyring. SetUp, TearDown, runRow and
// the test all ask here, so they agree on where the credentials are.
bool haveKeyring() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// Runs secret-tool with a time limit, so that a keyring waiting for an answer cannot block the
// suite. A secret to store goes in through standard input and does not appear among the arguments.
RunResult secretTool(const std::vector<std::string>& args, const std::string& stdin_text = "") {
  RunOptions o;
  o.env = BaseEnv("/");
  o.stdin_text = stdin_text;
  o.timeout = std::chrono::seconds(20);
  std::vector<std::string> argv{"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, o);
}

// Every item of the program in the keyring, as secret-tool lists them with their values.
// The schema line is left out: secret-tool was seen to show one for these items only after other suites had run
// beside this one, with every value and attribute as before.
std::string keyringItems() {
  auto r = secretTool({"search", "--all", "--unlock", "service", "ostrel"});
  std::string out;
  // Both output streams are joined, so the comparison covers an item's attributes and its value
  // whichever stream they are written to.
  std::istringstream lines(r.out + r.err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("schema = ")) out += line + "\n";
  }
  return out;
}

// What one row leaves.
struct Outcome {
  RunResult run;
  // Optional, because a file may be gone after the run; a missing file then differs from an empty
  // one in the comparison.
  std::optional<std::string> settings_before, settings_after, cache_before, cache_after;
  std::vector<std::string> work_after;  // what the working folder holds afterwards
  // The addresses this row ran with, kept for the placeholders. The worker's servers stay the
  // same, but the dead port is a new one for each row.
  std::string own, other, dead;
};

// A cache from 2020 without the entries member that completion writes now. It is too old to spare
// completion the request, and the other commands have to leave it exactly as it is.
const std::string kStaleCache =
    R"({"timestamp":"2020-01-02T03:04:05Z","repos":["old/one"],"owners":["old"],"stacks":null,"accounts":["ops"]})";

// Runs one row from a fresh state and records what it left. It checks nothing itself: it runs on a
// worker's thread, and the test compares the outcomes after the join. The servers belong to that
// worker, so giving them a new seed does not disturb a row running beside it.
Outcome runRow(const Row& row, Servers& servers, const std::map<std::string, std::string>& credentials) {
  Outcome o;
  o.own = servers.own->URL();
  o.other = servers.other->URL();
  o.dead = "http://127.0.0.1:" + std::to_string(deadPort());
  std::string url = row.fault == Fault::kRefused ? o.dead : o.own;

  // Built anew for each row, so that neither the previous fault nor a webhook that a previous row
  // deleted carries over.
  json seed = baseSeed();
  json answer = answerOf(row.fault, row.cmd, o.other);
  // Null stands for the refused connection: the seed stays as it is, and the dead address in the
  // settings causes the fault.
  if (!answer.is_null()) {
    if (row.cmd == Cmd::kKmdList) {
      // Komodo has one canned answer for its listing, while the Git side binds an answer to a
      // route. That lets the requests before the faulty one succeed.
      seed["komodo"]["list_response"] = answer;
    } else {
      seed["gitea"]["faults"] = json::array({GitFault(routeOf(row.cmd), "", answer)});
    }
  }
  servers.own->Seed(seed);
  servers.own->Reset();

  // Two folders, so that the settings and the cache in the home do not hide a file that the
  // command leaves in its working folder.
  TempDir home, work;
  // One address serves as both the Komodo server and the Git account, since one fake answers for
  // both.
  std::string settings = "komodo_url: " + url +
                         "\ndefault_git_account: ops\ngit_accounts:\n    ops:\n        type: gitea\n        url: " +
                         url + "\n";
  WriteFile(home / ".ostrel.yaml", settings);
  WriteFile(home / ".ostrel_cache.json", kStaleCache);
  o.settings_before = ReadFile(home / ".ostrel.yaml");
  o.cache_before = ReadFile(home / ".ostrel_cache.json");

  RunOptions options;
  options.env = BaseEnv(home.path());
  // Empty when the keyring holds the credentials, so that the program really has to read them
  // there.
  for (const auto& [k, v] : credentials) options.env[k] = v;
  // Without a keyring the program must not see a bus address either, whatever BaseEnv supplied; it
  // then relies on the variables set above.
  if (!haveKeyring()) options.env.erase("DBUS_SESSION_BUS_ADDRESS");
  options.env["OSTREL_TEST_HTTP_TIMEOUT_MS"] = std::to_string(kTimeoutMs);
  // Set for this fault alone. The limit holds for ordinary answers too: as the table shows, it
  // already stops the read that pr-autodel makes before its update, so in other rows it would hide
  // the fault under test.
  if (row.fault == Fault::kTooLarge) options.env["OSTREL_TEST_HTTP_MAX_BODY"] = std::to_string(kMaxBody);
  options.cwd = work.path();
  // Above the users' 15 seconds, so that a program that merely waits for its normal limit still
  // ends by itself, and just a real hang is reported as timed_out.
  options.timeout = std::chrono::seconds(20);
  std::vector<std::string> argv{OSTREL_BIN};
  for (auto& a : argsOf(row.cmd)) argv.push_back(a);
  o.run = Run(argv, options);

  o.settings_after = ReadFile(home / ".ostrel.yaml");
  o.cache_after = ReadFile(home / ".ostrel_cache.json");
  for (const auto& e : std::filesystem::directory_iterator(work.path())) o.work_after.push_back(e.path().string());
  return o;
}

class FaultTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (haveKeyring()) {
      // The token, key and secret come from the keyring, so every row also reads it; it must stay as it was.
      for (const auto& [key, value] :
           {std::pair{"git:ops:token", kToken}, {"komodo:key", kKey}, {"komodo:secret", kSecret}}) {
        auto r = secretTool({"store", "--label", std::string("ostrel: ") + key, "service", "ostrel", "username", key},
                            value);
        // A fatal failure in SetUp skips the test's body, so the rows do not run without
        // credentials; TearDown still removes what was stored.
        ASSERT_EQ(r.exit_code, 0) << r.err;
      }
      credentials_ = {};
    } else {
      // The second way to hand over credentials: the variable for the token carries the account's
      // name, OPS, in capitals.
      credentials_ = {{"OSTREL_GIT_OPS_TOKEN", kToken}, {"OSTREL_KOMODO_KEY", kKey}, {"OSTREL_KOMODO_SECRET", kSecret}};
    }
  }
  // Removes the same three names that SetUp stores; the lists have to match, or an item stays
  // behind in the keyring.
  void TearDown() override {
    if (!haveKeyring()) return;
    for (const char* key : {"git:ops:token", "komodo:key", "komodo:secret"}) {
      secretTool({"clear", "service", "ostrel", "username", key});
    }
  }
  std::map<std::string, std::string> credentials_;
};

TEST_F(FaultTable, EveryCommandAgainstEveryFault) {
  const auto& rows = Table();
  // At most eight rows run side by side. The stalls are spent waiting, so the threads shorten the
  // whole run.
  const std::size_t workers = std::min<std::size_t>(8, rows.size());
  std::vector<Servers> servers(workers);
  for (auto& s : servers) {
    s.own = std::make_unique<FakeForge>(baseSeed());
    // Never given a new seed by runRow, which changes just the worker's own server.
    s.other = std::make_unique<FakeForge>(baseSeed());
  }
  std::string keyring_before = haveKeyring() ? keyringItems() : "";

  // Sized before the threads start. Each thread writes to the element of the row it took, so the
  // vector needs no lock and is never moved.
  std::vector<Outcome> outcomes(rows.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    // The worker's number is captured by value, because the loop changes w while the thread is
    // already running; the rest is shared by reference and outlives the threads thanks to the
    // joins below.
    threads.emplace_back([&, w] {
      // next++ is atomic and hands out each index once, so a quick worker simply takes more rows.
      // A worker stops when the index it gets is past the last row.
      for (std::size_t i = next++; i < rows.size(); i = next++) outcomes[i] = runRow(rows[i], servers[w], credentials_);
    });
  }
  // The outcomes are read from here on, so the threads must have ended.
  for (auto& t : threads) t.join();

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(std::string(name(row.cmd)) + " / " + name(row.fault));
    // Uses the addresses of this row's own run; another worker had other ports.
    auto fill = [&](std::string s) {
      s = replaceAll(s, "{git}", o.own);
      s = replaceAll(s, "{other}", o.other);
      s = replaceAll(s, "{dead}", o.dead);
      return s;
    };
    // Fatal on purpose of the later checks: the output of a program that was stopped says nothing,
    // so the test ends at the first row that hung.
    ASSERT_FALSE(o.run.timed_out);
    EXPECT_EQ(o.run.exit_code, row.exit_code) << o.run.err;
    EXPECT_EQ(o.run.out, fill(row.out));
    std::string err = fill(row.err);
    if (row.match == Match::kExact) {
      EXPECT_EQ(o.run.err, err);
    } else {
      // Though the end of the message is curl's, it must stay one line, closed by a line break. A
      // second message or a stack trace would fail the count.
      EXPECT_TRUE(o.run.err.starts_with(err)) << o.run.err;
      EXPECT_EQ(std::count(o.run.err.begin(), o.run.err.end(), '\n'), 1) << o.run.err;
      EXPECT_TRUE(o.run.err.ends_with("\n")) << o.run.err;
      // A stall ends at the tests' limit, not at the users' 15 seconds.
      if (auto at = o.run.err.find("timed out after "); at != std::string::npos) {
        // 16 is the length of "timed out after ", so the number starts right there; atol stops at
        // the first character that is not a digit.
        long ms = std::atol(o.run.err.c_str() + at + 16);
        // Fifty milliseconds of leeway: from 450 on, the stall counts as ended by the short limit
        // and not by some earlier failure.
        EXPECT_GE(ms, kTimeoutMs - 50) << o.run.err;
        EXPECT_LT(ms, 15000) << o.run.err;
      }
    }
    EXPECT_EQ(o.settings_after, o.settings_before);
    // Matters above all for init-repo, which must not leave a half-made repository behind when the
    // server refuses to create one.
    EXPECT_EQ(o.work_after, std::vector<std::string>{});
    if (row.cmd == Cmd::kComplete) {
      // The older file is replaced by the account's failed listing, so the next completion does not wait again.
      ASSERT_TRUE(o.cache_after.has_value());
      // With exceptions turned off, broken JSON gives a discarded value, which is not an object,
      // so the next line reports it together with the file's text.
      json cache = json::parse(*o.cache_after, nullptr, false);
      ASSERT_TRUE(cache.is_object() && cache["entries"].size() == 1) << *o.cache_after;
      json entry = cache["entries"][0];
      EXPECT_TRUE(entry["timestamp"].is_string()) << *o.cache_after;
      // The time differs from run to run. Its type has been checked, and without it the rest of
      // the entry can be compared as a whole.
      entry.erase("timestamp");
      std::string url = row.fault == Fault::kRefused ? o.dead : o.own;
      // The entry is tied to the account and its address, which for a refused connection is the
      // dead one. The lists are null and not empty, which keeps a failed listing apart from an
      // account without repositories.
      EXPECT_EQ(entry, json({{"account", "ops"}, {"url", url}, {"failed", true}, {"repos", nullptr},
                             {"owners", nullptr}}));
    } else {
      EXPECT_EQ(o.cache_after, o.cache_before);
    }
  }
  if (haveKeyring()) {
    // Makes sure that the items were there at the start; otherwise two empty listings would
    // compare equal and prove nothing.
    EXPECT_THAT(keyring_before, ::testing::HasSubstr("username = git:ops:token"));
    EXPECT_EQ(keyringItems(), keyring_before);
  }
}

}  // namespace
}  // namespace ostrel::testing
