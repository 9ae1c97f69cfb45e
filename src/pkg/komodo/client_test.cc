/*
 * Runs the Komodo client over real HTTP against a seeded fake server, then checks both what the
 * client returned and which requests reached the server. A test typically seeds the fake, which
 * also clears its log and counters, calls the client once, and then reads the rows, the log and
 * the counters. Several scenarios run twice, with and without the full listing, because the client
 * must give the same rows whether records come from one bulk answer or from one request per stack.
 * The decoder tests near the end need no server and feed JSON text straight to the decoders.
 */
#include "pkg/komodo/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_forge.h"

namespace ostrel::komodo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;
using testing::FakeForge;
using testing::KomodoSeed;
using testing::KomodoStack;
using testing::KomodoWithoutFullStacks;

// Transport limit of the tests: long enough for loopback, short enough for stalls.
constexpr std::chrono::milliseconds kLimit{800};

// The limit ties the canned stalls to the results: an answer stalled for 3000 ms overruns the 800
// ms and times out, while the latencies of 50 and 100 ms used to make requests overlap stay well
// below it.
http::Options testOptions() {
  http::Options o;
  o.timeout = kLimit;
  return o;
}

// Takes a pointer to member, so one expectation can compare a field down the whole listing and
// check the row order with it. Only plain string members fit; Status, Tags and WebhookEnabled have
// other types and are compared elsewhere.
std::vector<std::string> column(const std::vector<StackRow>& rows, std::string StackRow::*field) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.*field);
  return out;
}

// Every field of every row, one line per row, for comparing two listings whole.
std::string describe(const std::vector<StackRow>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += r.ID + "|" + r.Name + "|" + r.Server + "|" + r.State + "|" + r.Status.value_or("<none>") + "|" + r.GitProvider + "|" + r.Repo + "|" +
           r.Branch + "|" + (r.WebhookEnabled ? "on" : "off") + "|";
    // Each tag is followed by a comma, so a row without tags ends in "|" while a row with one
    // empty tag ends in "|,".
    for (const auto& t : r.Tags) out += t + ",";
    out += "\n";
  }
  return out;
}

// The request types in the log, in arrival order.
std::vector<std::string> types(const std::vector<testing::LoggedRequest>& log) {
  // A logged body that is not JSON makes the parse throw, which fails the calling test. A body
  // without a type adds an empty string, so the result keeps one entry per request and its size
  // can be checked too.
  std::vector<std::string> out;
  for (const auto& r : log) out.push_back(json::parse(r.body).value("type", ""));
  return out;
}

int count(const std::vector<std::string>& v, const std::string& what) {
  return static_cast<int>(std::count(v.begin(), v.end(), what));
}

// The members are initialised in declaration order: the client needs the fake's address and keeps
// a pointer to the transport, so both must stand before it. GoogleTest builds a new fixture for
// each test, so seeds and logs do not leak from one test into another.
class ClientTest : public ::testing::Test {
 protected:
  FakeForge fake{KomodoSeed({KomodoStack("immich", 1), KomodoStack("paperless", 2)})};
  http::Transport transport{testOptions()};
  Client client = NewClient(transport, fake.URL(), "test-key", "test-secret");

  // `full` false: the server is older than the full listing and refuses it.
  void seed(std::vector<json> stacks, json extra = json::object(), bool full = true) {
    // The members of `extra` replace those of the same name in the seed's "komodo" object whole,
    // without merging deeper. The full listing is taken away after that, so it applies to the
    // final data. Reset comes last, so the log and counters hold only what the test itself causes.
    json s = KomodoSeed(stacks);
    s["komodo"].update(extra);
    fake.Seed(full ? s : KomodoWithoutFullStacks(s));
    fake.Reset();
  }
};

TEST_F(ClientTest, RequestsHaveTheReadEndpointsForm) {
  // Bodies are compared as text, so the member order counts as well as the values. A plain
  // nlohmann::json object sorts its keys and would put "params" before "type", which these strings
  // would not match.
  const std::string list = R"({"type":"ListStacks","params":{"limit":0}})";
  const std::string full = R"({"type":"ListFullStacks","params":{"limit":0}})";
  const std::string get1 = R"({"type":"GetStack","params":{"stack":"66b2f0c4e2a1b3c4d5000001"}})";
  const std::string get2 = R"({"type":"GetStack","params":{"stack":"66b2f0c4e2a1b3c4d5000002"}})";
  // With the full listing two requests are enough; without it the two stacks need one GetStack
  // each, which makes four.
  for (bool with_full : {true, false}) {
    seed({KomodoStack("immich", 1), KomodoStack("paperless", 2)}, json::object(), with_full);
    auto rows = client.ListStacksWithDetails();
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    auto log = fake.Log();
    std::vector<std::string> bodies;
    for (const auto& r : log) bodies.push_back(r.body);
    if (with_full) {
      EXPECT_THAT(bodies, ::testing::UnorderedElementsAre(list, full));
    } else {
      ASSERT_EQ(bodies.size(), 4u);
      // The two listings go out together and may arrive in either order, so the first two bodies
      // are compared as a set. The GetStack requests take their ids from the listing's answer and
      // so must come after it, but are again unordered among themselves.
      EXPECT_THAT(std::vector(bodies.begin(), bodies.begin() + 2), ::testing::UnorderedElementsAre(list, full));
      EXPECT_THAT(std::vector(bodies.begin() + 2, bodies.end()), ::testing::UnorderedElementsAre(get1, get2));
    }
    for (const auto& r : log) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.path, "/read");
      EXPECT_EQ(r.Header("X-Api-Key"), "test-key");
      EXPECT_EQ(r.Header("X-Api-Secret"), "test-secret");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
  }
}

// Forty stacks against a page limit of 30 show the difference: a request that left out the limit
// of 0 would bring back 30 of them. Comparing the last element of both listings also checks that
// they share one order and that a listing's id equals the record's OID.
TEST_F(ClientTest, ListingsAskForAllStacksNotTheServersDefaultPage) {
  std::vector<json> stacks;
  for (int i = 0; i < 40; ++i) stacks.push_back(KomodoStack("stack" + std::to_string(i), i));
  seed(stacks, {{"default_page_limit", 30}});
  auto items = client.ListStacks();
  ASSERT_TRUE(items.has_value()) << items.error().message();
  EXPECT_EQ(items->size(), 40u);
  auto full = client.ListFullStacks();
  ASSERT_TRUE(full.has_value()) << full.error().message();
  ASSERT_EQ(full->size(), 40u);
  EXPECT_EQ((*full)[39].RecordID.OID, (*items)[39].ID);

  // The fake pages the full listing as the server does.
  std::vector<Stack> page;
  ASSERT_TRUE(client
                  .Read("ListFullStacks", json{{"page", 1}},
                        [&](std::string_view text) { return DecodeFullStackList(text, page); })
                  .has_value());
  // Pages count from 0 and hold 30 stacks here, so page 1 starts at stack30 and has the remaining
  // 10.
  ASSERT_EQ(page.size(), 10u);
  EXPECT_EQ(page[0].Name, "stack30");
}

TEST_F(ClientTest, BaseURLLosesTrailingSlashesAndKeepsItsPath) {
  struct Case {
    std::string base;
    std::string path;
  } cases[] = {
      {"", "/read"}, {"/", "/read"}, {"///", "/read"}, {"/komodo", "/komodo/read"}, {"/komodo//", "/komodo/read"},
  };
  for (const auto& c : cases) {
    Client k = NewClient(transport, fake.URL(c.base), "test-key", "test-secret");
    EXPECT_FALSE(k.BaseURL.ends_with('/')) << c.base;
    // Clearing the log for each case lets the size check below prove that the call made exactly
    // one request.
    fake.Reset();
    ASSERT_TRUE(k.Read("ListStacks").has_value()) << c.base;
    auto log = fake.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, c.path) << c.base;
    // Read was called without parameters, and the body still carries an empty "params" object
    // instead of leaving the member out.
    EXPECT_EQ(log[0].body, R"({"type":"ListStacks","params":{}})");
  }
}

// Four stacks cover the rules for merging a listing item with its record. The expected columns
// below list them in the order traefik, scratch, gitea, linked.
TEST_F(ClientTest, RowsFallBackToTheListAndPlaceholders) {
  auto swarm = KomodoStack("traefik", 1);
  // With no server name the row shows the swarm's name, "swarm-prod". The empty state becomes "-"
  // even though a status text is present, so the status never stands in for the state. The
  // record's empty source settings further down leave the listing's values in the row.
  swarm["list_item"]["info"]["server_name"] = "";
  swarm["list_item"]["info"]["swarm_name"] = "swarm-prod";
  swarm["list_item"]["info"]["state"] = "";
  swarm["list_item"]["info"]["status"] = "Up 2 hours";  // never shown
  swarm["stack"]["config"]["git_provider"] = "";
  swarm["stack"]["config"]["repo"] = "";
  swarm["stack"]["config"]["branch"] = "";
  swarm["stack"]["config"]["webhook_enabled"] = false;

  auto bare = KomodoStack("scratch", 2);
  // Here neither the listing nor the record has anything to show. One name is missing and the
  // other null, and both must count as empty, so the server becomes "-".
  auto& info = bare["list_item"]["info"];
  info.erase("server_name");  // optional in Komodo's answers
  info["swarm_name"] = nullptr;
  info["git_provider"] = "";
  info["repo"] = "";
  info["branch"] = "";
  bare["stack"]["config"]["git_provider"] = "";
  bare["stack"]["config"]["repo"] = "";
  bare["stack"]["config"]["branch"] = "";

  auto moved = KomodoStack("gitea", 3);
  // When both sides have a value and no repo is linked, the record wins: the row must show
  // acme/gitea and release, not what the listing says.
  moved["stack"]["config"]["git_provider"] = "github.com";
  moved["stack"]["config"]["repo"] = "acme/gitea";
  moved["stack"]["config"]["branch"] = "release";

  // Files from a linked repo resource: Komodo fills the list item from that repo and leaves the stack's own
  // source settings at their defaults.
  auto linked = KomodoStack("linked", 4);
  linked["list_item"]["info"]["git_provider"] = "code.example.net";
  linked["list_item"]["info"]["repo"] = "infra/linked";
  linked["list_item"]["info"]["branch"] = "prod";
  // A linked repo turns the precedence round. The record's github.com and main are not empty, yet
  // the row must show code.example.net and prod from the listing.
  linked["stack"]["config"]["linked_repo"] = "infra-repo";
  linked["stack"]["config"]["git_provider"] = "github.com";
  linked["stack"]["config"]["repo"] = "";
  linked["stack"]["config"]["branch"] = "main";

  // The same expectations hold for both ways of getting the records, so a rule applied in only one
  // of them fails here. The GetStack count proves which way was taken: 0 with the full listing, 4
  // without.
  for (bool with_full : {true, false}) {
    SCOPED_TRACE(with_full ? "full listing" : "details of each stack");
    seed({swarm, bare, moved, linked}, json::object(), with_full);
    auto rows = client.ListStacksWithDetails();
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(count(types(fake.Log()), "GetStack"), with_full ? 0 : 4);
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ(column(*rows, &StackRow::Server), (std::vector<std::string>{"swarm-prod", "-", "nas-01", "nas-01"}));
    EXPECT_EQ(column(*rows, &StackRow::State), (std::vector<std::string>{"-", "running", "running", "running"}));
    EXPECT_EQ(column(*rows, &StackRow::GitProvider),
              (std::vector<std::string>{"git.example.org", "-", "github.com", "code.example.net"}));
    EXPECT_EQ(column(*rows, &StackRow::Repo),
              (std::vector<std::string>{"ops/traefik", "-", "acme/gitea", "infra/linked"}));
    // An unknown branch stays empty, unlike an unknown provider or repo, which become "-".
    EXPECT_EQ(column(*rows, &StackRow::Branch), (std::vector<std::string>{"main", "", "release", "prod"}));
    EXPECT_TRUE((*rows)[3].WebhookEnabled);
    EXPECT_FALSE((*rows)[0].WebhookEnabled);
    EXPECT_TRUE((*rows)[1].WebhookEnabled);
    EXPECT_EQ((*rows)[2].ID, "66b2f0c4e2a1b3c4d5000003");
    EXPECT_EQ((*rows)[2].Tags, std::vector<std::string>{"6650a1b2c3d4e5f6a7b8ca02"});
  }
}

// Each case puts a healthy stack before a failing one, which shows that one failure does not touch
// its neighbour. A row without a record is filled from the listing alone, and since the listing
// has no webhook flag, the webhook shows as off.
TEST_F(ClientTest, AFailingDetailKeepsTheRowWithTheWebhookDisabled) {
  struct Case {
    std::string name;
    json stack;  // changes to the GetStack answer, or a canned answer
  };
  std::vector<Case> cases = {
      {"404", {{"detail_response", {{"status", 404}, {"body", "not found"}}}}},
      {"not JSON", {{"detail_response", {{"body", "<html>oops</html>"}}}}},
      {"updated_at as text", {{"stack_updated_at", "2024-08-08T10:00:00Z"}}},
      {"stall past the limit", {{"detail_response", {{"stall_ms", 3000}, {"body", "{}"}}}}},
  };
  std::vector<json> stacks;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto good = KomodoStack("good" + std::to_string(i), static_cast<int>(2 * i));
    auto bad = KomodoStack("bad" + std::to_string(i), static_cast<int>(2 * i + 1));
    // The listing and the record name different branches, so the row tells where its value came
    // from: "list-branch" means that the record was not used.
    bad["list_item"]["info"]["branch"] = "list-branch";
    bad["stack"]["config"]["branch"] = "config-branch";
    if (cases[i].stack.contains("detail_response")) bad["detail_response"] = cases[i].stack["detail_response"];
    // This case alters the record itself instead of canning an answer. The rest of the record
    // stays valid, and the single text value where a number belongs must be enough to make it
    // unusable.
    if (cases[i].stack.contains("stack_updated_at")) bad["stack"]["updated_at"] = cases[i].stack["stack_updated_at"];
    stacks.push_back(good);
    stacks.push_back(bad);
  }
  seed(stacks);
  auto rows = client.ListStacksWithDetails();
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), stacks.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Case i wrote its stacks to positions 2i and 2i+1, so case 3 reads rows 6 and 7. This relies
    // on the client keeping the server's order.
    const StackRow& good = (*rows)[2 * i];
    const StackRow& bad = (*rows)[2 * i + 1];
    EXPECT_TRUE(good.WebhookEnabled) << cases[i].name;
    EXPECT_EQ(bad.Name, "bad" + std::to_string(i)) << cases[i].name;
    EXPECT_FALSE(bad.WebhookEnabled) << cases[i].name;
    EXPECT_EQ(bad.Branch, "list-branch") << cases[i].name;
    EXPECT_EQ(bad.Repo, "ops/bad" + std::to_string(i)) << cases[i].name;
    EXPECT_EQ(bad.GitProvider, "git.example.org") << cases[i].name;
  }
}

TEST_F(ClientTest, AnEmptyListNeedsNoDetails) {
  // A bare null counts as an empty list, like "[]". The full listing is asked for before the
  // client can know that there are no stacks, so two requests go out in either mode, but no
  // GetStack follows.
  for (std::string body : {"[]", "null"}) {
    for (bool with_full : {true, false}) {
      seed({}, {{"list_response", {{"body", body}}}}, with_full);
      auto rows = client.ListStacksWithDetails();
      ASSERT_TRUE(rows.has_value()) << body << ": " << rows.error().message();
      EXPECT_TRUE(rows->empty()) << body;
      EXPECT_THAT(types(fake.Log()), ::testing::UnorderedElementsAre("ListStacks", "ListFullStacks")) << body;
    }
  }
}

TEST_F(ClientTest, ManyStacksKeepTheServersOrderWithTenDetailsAtATime) {
  std::vector<json> stacks;
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) {
    // The names run from stack-24 down to stack-0, so a client that sorted by name, or gave rows
    // in the order in which the details arrive, would fail the comparison with `names`.
    names.push_back("stack-" + std::to_string(24 - i));  // not sorted by name
    stacks.push_back(KomodoStack(names.back(), i));
  }
  // The older server first: a transport that has not yet seen an answer of this server holds the second of two
  // requests until the first answer's head shows whether the connection multiplexes (curl's pipe wait).
  for (bool with_full : {false, true}) {
    seed(stacks, json::object(), with_full);
    // The delay keeps requests open long enough to overlap; without it fast answers could hide how
    // many the client runs at once.
    fake.SetLatency(std::chrono::milliseconds(100));  // a seed resets it
    auto rows = client.ListStacksWithDetails();
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(column(*rows, &StackRow::Name), names);
    for (const auto& r : *rows) EXPECT_TRUE(r.WebhookEnabled) << r.Name;
    auto counters = fake.GetCounters();
    // The two listings are in flight together.
    EXPECT_EQ(counters.requests, with_full ? 2 : 27) << with_full;
    // Without the full listing there are 2 listings and 25 details, 27 requests in all. Testing
    // for exactly 10 in flight shows that kMaxDetailRequests is both respected and used in full,
    // where an upper bound alone would let a client pass that asks one at a time.
    EXPECT_EQ(counters.max_in_flight, with_full ? 2 : 10) << with_full;
    EXPECT_LE(counters.connections, 10) << with_full;
  }
}

// The tags cost no round trip of their own: they are asked for with the listing and the full records.
TEST_F(ClientTest, TagsAreAskedForWithTheListing) {
  json tags = json::array({testing::KomodoTag("t1", "prod"), testing::KomodoTag("t2", "media")});
  // A tag without a colour must still decode, since missing keys leave fields empty; one such tag
  // must not spoil the whole tag list.
  tags[1].erase("color");
  seed({KomodoStack("immich", 1), KomodoStack("paperless", 2)}, {{"tags", tags}});
  // One answer first: until the transport has seen one from this server, it holds a second request back.
  EXPECT_EQ(client.ListTags().value().size(), 2u);
  fake.Reset();
  fake.SetLatency(std::chrono::milliseconds(100));
  // It starts as a successful but empty list, so finding two tags afterwards proves that the
  // client wrote the answer here.
  TagList got = std::vector<Tag>{};
  auto rows = client.ListStacksWithDetails(&got);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].RecordID.OID, "t1");
  EXPECT_EQ((*got)[0].Name, "prod");
  EXPECT_EQ((*got)[0].Color, "Slate");
  EXPECT_EQ((*got)[1].Name, "media");
  auto counters = fake.GetCounters();
  EXPECT_EQ(counters.requests, 3);
  // Three requests with three in flight means that the listing, the full records and the tags
  // shared one round; asking for the tags before or after the others would lower the peak.
  EXPECT_EQ(counters.max_in_flight, 3);
  EXPECT_EQ(count(types(fake.Log()), "ListTags"), 1);

  // Tags that cannot be had are an error of their own; the rows stand. Without `tags` none are asked for.
  seed({KomodoStack("immich", 1)}, {{"tags_response", {{"status", 500}, {"json", {{"error", "db down"}}}}}});
  // `got` still holds the two tags of the earlier call, so the checks below also show that a
  // failed answer replaces the old value instead of leaving stale tags behind.
  rows = client.ListStacksWithDetails(&got);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "komodo api error (status 500 Internal Server Error): db down");
  fake.Reset();
  ASSERT_TRUE(client.ListStacksWithRecords().has_value());
  EXPECT_EQ(count(types(fake.Log()), "ListTags"), 0);
}

TEST_F(ClientTest, TheFullListingSparesTheDetailRequests) {
  // paperless was created after the full listing was taken; ghost was deleted after the listing.
  auto paperless = KomodoStack("paperless", 2);
  // The full listing leaves this stack out while GetStack still knows it. The repo acme/paperless
  // appears only in the record, so seeing it in the row proves that the single request was made
  // and used.
  paperless["in_full_list"] = false;
  paperless["stack"]["config"]["repo"] = "acme/paperless";
  auto immich = KomodoStack("immich", 1);
  // These two values differ from the usual ones and come from the full listing, as the log shows
  // no GetStack for this stack.
  immich["stack"]["config"]["webhook_enabled"] = false;
  immich["stack"]["config"]["branch"] = "release";
  seed({immich, paperless});
  auto rows = client.ListStacksWithDetails();
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(describe(*rows),
            "66b2f0c4e2a1b3c4d5000001|immich|nas-01|running|Up 3 days|git.example.org|ops/immich|release|off|"
            "6650a1b2c3d4e5f6a7b8ca02,\n"
            "66b2f0c4e2a1b3c4d5000002|paperless|nas-01|running|Up 3 days|git.example.org|acme/paperless|main|on|"
            "6650a1b2c3d4e5f6a7b8ca02,\n");
  auto log = fake.Log();
  // Two listings plus one detail make three. The detail must be last, because the client learns
  // which stack lacks a record only once the full listing has been answered.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].body, R"({"type":"GetStack","params":{"stack":"66b2f0c4e2a1b3c4d5000002"}})");

  // Records the listing does not name make no rows; a record without an id joins nothing.
  auto ghost = KomodoStack("ghost", 9)["stack"];
  auto anonymous = immich["stack"];
  // Records are joined to the listing by "_id". Without it this record cannot be matched by its
  // name, so immich counts as lacking one and is read by itself, while the paperless record is
  // found as usual.
  anonymous.erase("_id");
  seed({immich, KomodoStack("paperless", 2)},
       {{"full_list_response", {{"json", json::array({ghost, anonymous, KomodoStack("paperless", 2)["stack"]})}}}});
  rows = client.ListStacksWithDetails();
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(column(*rows, &StackRow::Name), (std::vector<std::string>{"immich", "paperless"}));
  EXPECT_FALSE((*rows)[0].WebhookEnabled);  // from its GetStack answer
  log = fake.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].body, R"({"type":"GetStack","params":{"stack":"66b2f0c4e2a1b3c4d5000001"}})");
}

TEST_F(ClientTest, AFullListingThatStallsGivesWayToTheDetailsASecondAfterTheListing) {
  std::vector<json> stacks;
  for (int i = 0; i < 3; ++i) stacks.push_back(KomodoStack("stack-" + std::to_string(i), i));
  stacks[1]["stack"]["config"]["branch"] = "release";
  json full = json::array();
  // The stalled answer is complete and correct, so waiting for it would give the same rows. Only
  // the elapsed time and the GetStack count can tell the two behaviours apart.
  for (const auto& s : stacks) full.push_back(s["stack"]);
  seed(stacks, {{"full_list_response", {{"stall_ms", 6000}, {"json", full}}}});
  http::Options options;
  // The fixture's transport would cut the stall off at 800 ms and turn it into an ordinary
  // failure. With a limit of 10 s the request is still open at that point, so it must be the
  // client that stops waiting.
  options.timeout = std::chrono::milliseconds(10000);
  http::Transport slow(options);
  Client c = NewClient(slow, fake.URL(), "test-key", "test-secret");
  auto begin = std::chrono::steady_clock::now();
  auto rows = c.ListStacksWithDetails();
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(column(*rows, &StackRow::Branch), (std::vector<std::string>{"main", "release", "main"}));
  // Each stack was read by itself, and the stalled listing was not waited for.
  EXPECT_EQ(fake.GetCounters().Route("read GetStack").requests, 3);
  // The full listing answers after 6 s at the earliest, so finishing in under 5 s is possible only
  // by giving up on it. The margin leaves room for slow machines and does not pin the client's
  // exact waiting time.
  EXPECT_LT(took, std::chrono::milliseconds(5000));
}

TEST_F(ClientTest, AFullListingThatFailsFallsBackToTheDetailsOfEveryStack) {
  // The stacks differ in what their details give: a plain one, one with its webhook off, one whose
  // detail fails, and one with a linked repo. A fallback that handled just the plain case would
  // not match.
  std::vector<json> stacks;
  for (int i = 0; i < 4; ++i) stacks.push_back(KomodoStack("stack-" + std::to_string(i), i));
  stacks[1]["stack"]["config"]["webhook_enabled"] = false;
  stacks[2]["detail_response"] = {{"status", 404}, {"body", "not found"}};
  stacks[3]["stack"]["config"]["linked_repo"] = "infra";
  stacks[3]["stack"]["config"]["repo"] = "acme/other";

  seed(stacks, json::object(), /*full=*/false);
  // The rows from a server without the full listing serve as the reference for each failure below.
  auto want = client.ListStacksWithDetails();
  ASSERT_TRUE(want.has_value()) << want.error().message();

  // Records the per-stack answers contradict: only a fallback to them gives the rows above.
  json records = json::array();
  for (const auto& s : stacks) records.push_back(s["stack"]);
  for (auto& r : records) r["config"]["webhook_enabled"] = !r["config"]["webhook_enabled"].get<bool>();
  auto wrong_type = records;
  // Only the third record is damaged. The other three would decode, but a wrong type fails the
  // whole answer, so none of them may be used.
  wrong_type[2]["config"]["webhook_enabled"] = "yes";
  auto text_id = records;
  text_id[0]["_id"] = "66b2f0c4e2a1b3c4d5000000";
  // The failures strike at different points: the status, the JSON text, its outer shape, a single
  // member, the wait for the head and the wait for the rest of the body. Each must lead to the
  // same rows.
  struct Case {
    std::string name;
    json full_list_response;  // null: the server refuses the request type
  } cases[] = {
      {"older server", nullptr},
      {"server error", {{"status", 500}, {"json", {{"error", "db down"}}}}},
      {"not JSON", {{"body", "<html>Bad Gateway</html>"}}},
      {"not a list", {{"json", {{"stacks", records}}}}},
      {"a config member of the wrong type", {{"json", wrong_type}}},
      {"an id that is not an object", {{"json", text_id}}},
      {"stall past the limit", {{"stall_ms", 3000}, {"json", records}}},
      {"stall in the body", {{"body_stall_ms", 3000}, {"body", records.dump()}}},
  };
  for (const auto& c : cases) {
    if (c.full_list_response.is_null()) {
      seed(stacks, json::object(), /*full=*/false);
    } else {
      seed(stacks, {{"full_list_response", c.full_list_response}});
    }
    auto rows = client.ListStacksWithDetails();
    ASSERT_TRUE(rows.has_value()) << c.name << ": " << rows.error().message();
    EXPECT_EQ(describe(*rows), describe(*want)) << c.name;
    // All four stacks are read singly, including those whose records in the damaged answer were
    // well formed. The count also includes the one whose detail fails, which is asked for once and
    // not retried.
    EXPECT_EQ(count(types(fake.Log()), "GetStack"), 4) << c.name;
  }
}

// The listing decides which rows exist, so unlike the full records it has nothing to fall back on.
// The first element is valid but is dropped with the rest, and the error names the broken one by
// its index from 0.
TEST_F(ClientTest, AWrongTypeInTheListFailsTheWholeListing) {
  const std::string body =
      R"([{"id":"a","name":"ok","template":false},{"id":"b","name":"broken","template":"no","tags":[]}])";
  seed({}, {{"list_response", {{"body", body}}}});
  auto rows = client.ListStacksWithDetails();
  ASSERT_FALSE(rows.has_value());
  EXPECT_THAT(rows.error().message(), StartsWith("failed to parse json response (element 1: "));
  EXPECT_THAT(rows.error().message(), HasSubstr("StackListItem.template of type bool"));
  EXPECT_THAT(rows.error().message(), ::testing::EndsWith("): " + body));
  ASSERT_NE(rows.error().cause(), nullptr);
  // Once the listing has failed, no detail requests may follow.
  EXPECT_EQ(count(types(fake.Log()), "GetStack"), 0);
}

// The message carries the status and then the body. A body that is not JSON is quoted as it came,
// and an empty one leaves out the colon, as the 502 case shows.
TEST_F(ClientTest, AnswersOutsideTwoHundredFailWithStatusAndBody) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {204, "", ""},
      {299, "ignored", ""},
      {300, "choose", "komodo api error (status 300 Multiple Choice): choose"},  // the server's own phrase
      {401, "{not even json", "komodo api error (status 401 Unauthorized): {not even json"},
      // Komodo's error member, not the whole body; its trace stays out.
      {500, R"({"error":"db down","trace":["pool timed out"]})", "komodo api error (status 500 Internal Server Error): db down"},
      {502, "", "komodo api error (status 502 Bad Gateway)"},
  };
  for (const auto& c : cases) {
    seed({}, {{"list_response", {{"status", c.status}, {"body", c.body}}}});
    // No decoder is passed, so the body of a successful answer is discarded. That is why the 299
    // case succeeds although its body is not JSON.
    auto s = client.Read("ListStacks");
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << c.status << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.status;
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST_F(ClientTest, AWrongKeyGetsTheServersRefusal) {
  Client wrong = NewClient(transport, fake.URL(), "test-key", "not-the-secret");
  // Both listings are refused here. The caller must get the refusal as an error, not an empty list
  // that would look like a server without stacks.
  auto rows = wrong.ListStacksWithDetails();
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(),
            "komodo api error (status 401 Unauthorized): invalid api key or secret");
}

TEST_F(ClientTest, AnswerThatIsNotJSONFailsWithTheParseErrorAndTheBody) {
  seed({}, {{"list_response", {{"body", "<html>Bad Gateway</html>"}}}});
  auto items = client.ListStacks();
  ASSERT_FALSE(items.has_value());
  // The message gives the parser's position first and the received text last, so an HTML page sent
  // in place of an answer can be recognised from the error alone.
  EXPECT_THAT(items.error().message(), StartsWith("failed to parse json response (parse error at byte 0"));
  EXPECT_THAT(items.error().message(), ::testing::EndsWith("): <html>Bad Gateway</html>"));
}

TEST_F(ClientTest, TransportFailuresNameTheirStage) {
  // The prefix tells how far the request got: building it, sending it until the head arrives, or
  // reading the body. An address with a space already fails while the request is built, whereas
  // one without a scheme fails on sending.
  struct Case {
    std::string name;
    std::string base;
    json list_response;
    std::string prefix;
    bool timeout;
  } cases[] = {
      {"refused", "http://127.0.0.1:1", nullptr, "failed to send api request: ", false},
      {"no scheme", "komodo.example.org", nullptr, "failed to send api request: ", false},
      {"unusable URL", "http://komodo example.org", nullptr, "failed to create http request: ", false},
      {"stall before the head", "", {{"stall_ms", 3000}}, "failed to send api request: ", true},
      {"stall in the body", "", {{"body_stall_ms", 3000}, {"body", "[1,2,3,4]"}}, "failed to read response body: ",
       true},
  };
  for (const auto& c : cases) {
    seed({}, c.list_response.is_null() ? json::object() : json{{"list_response", c.list_response}});
    // An empty base means the fake's own address, which the stall cases need; the other cases
    // bring an address that fails before any answer.
    Client k = NewClient(transport, c.base.empty() ? fake.URL() : c.base, "test-key", "test-secret");
    auto s = k.ListStacks();
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_THAT(s.error().message(), StartsWith(c.prefix)) << c.name;
    // Text must follow the prefix, so an error that names its stage but not its reason does not
    // pass.
    EXPECT_GT(s.error().message().size(), c.prefix.size()) << c.name;
    ASSERT_NE(s.error().cause(), nullptr) << c.name;
    // Only the two stalls may report kTimeout, so callers can tell a slow server from one that
    // cannot be reached.
    EXPECT_EQ(s.error().Is(ErrorCode::kTimeout), c.timeout) << c.name;
  }
}

TEST_F(ClientTest, OnlyKomodosNotFoundMakesAStackGone) {
  // Builds a refusal in Komodo's form: status 500 with an error text and a trace. The status is
  // the same for a missing stack, a refused key and a broken database, so the client has to decide
  // by the text.
  auto komodoError = [](const std::string& error, json trace = json::array()) {
    return json{{"status", 500}, {"json", {{"error", error}, {"trace", trace}}}};
  };
  // The wording is matched whatever its capitals, and the trace counts too: "wrapped" has its
  // not-found text only there. The name must be the one asked for, so an answer about someone-else
  // leaves "another" unknown. "proxy" has the right sentence but as plain text instead of an error
  // object, and is unknown as well. A caller may act on kGone, so doubtful answers must not lead
  // to it.
  struct Case {
    std::string target;
    json detail_response;  // null: the fake's own answer
    bool readable;
    StackPresence want;
    std::string reason;  // a prefix of it
  } cases[] = {
      {"never-made", nullptr, true, StackPresence::kGone, ""},
      {"immich", nullptr, true, StackPresence::kExists, ""},
      {"private", nullptr, false, StackPresence::kHidden,
       "User does not have required permissions on this Stack. Must have at least Read permissions"},
      {"older", komodoError("did not find any stack matching older"), true, StackPresence::kGone, ""},
      {"wrapped", komodoError("Failed to get stack", {"Did not find any Stack matching wrapped"}), true,
       StackPresence::kGone, ""},
      {"older-refused", komodoError("user does not have required permissions on this stack"), true,
       StackPresence::kHidden, "user does not have required permissions on this stack"},
      {"another", komodoError("Did not find any Stack matching someone-else"), true, StackPresence::kUnknown,
       "komodo api error (status 500 Internal Server Error): Did not find any Stack matching someone-else"},
      {"db", komodoError("Failed to query db for resource", {"connection reset"}), true, StackPresence::kUnknown,
       "komodo api error (status 500 Internal Server Error): "},
      {"proxy", {{"status", 502}, {"body", "Did not find any Stack matching proxy"}}, true, StackPresence::kUnknown,
       "komodo api error (status 502 Bad Gateway): Did not find"},
      {"garbled", {{"body", "<html>ok</html>"}}, true, StackPresence::kUnknown, "failed to parse json response ("},
      {"stalled", {{"stall_ms", 3000}, {"body", "{}"}}, true, StackPresence::kUnknown, "failed to send api request: "},
  };
  std::vector<json> stacks;
  std::vector<std::string> targets;
  int n = 0;
  for (const auto& c : cases) {
    targets.push_back(c.target);
    // This target gets no stack, so the fake answers with its own not-found error. It still has
    // its place in `targets`, which must line up with `cases` by index.
    if (c.target == "never-made") continue;
    json stack = KomodoStack(c.target, ++n);
    stack["readable"] = c.readable;
    if (!c.detail_response.is_null()) stack["detail_response"] = c.detail_response;
    stacks.push_back(stack);
  }
  seed(stacks);
  auto lookups = client.LookUpStacks(targets);
  ASSERT_EQ(lookups.size(), std::size(cases));
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    EXPECT_EQ(lookups[i].Presence, cases[i].want) << cases[i].target;
    EXPECT_THAT(lookups[i].Reason, StartsWith(cases[i].reason)) << cases[i].target;
    // The prefix check above passes for an empty prefix whatever the reason says, so stacks that
    // exist or are gone need this separate test that no reason was given.
    if (cases[i].reason.empty()) {
      EXPECT_EQ(lookups[i].Reason, "") << cases[i].target;
    }
  }
  // One request per target, also for those that failed or timed out: a lookup is not repeated.
  EXPECT_EQ(count(types(fake.Log()), "GetStack"), static_cast<int>(std::size(cases)));
}

// Each kind that builds from a repository, as the fake answers it with komodo_client's shapes; procedures and
// actions are listed without records.
TEST_F(ClientTest, EveryKindIsListedInOneRoundWithItsRecords) {
  json s = KomodoSeed({KomodoStack("immich", 1)});
  for (const char* kind : {"build", "repo", "sync", "procedure", "action"}) {
    s = testing::KomodoWith(s, kind, {testing::KomodoResource(kind, std::string(kind) + "-a", 1)});
  }
  // A build missing from the full listing is read by itself.
  json late = testing::KomodoResource("build", "build-late", 2);
  // This build is in the listing but not in the full listing, so it is the one resource here that
  // needs a request of its own.
  late["in_full_list"] = false;
  s = testing::KomodoWith(s, "build", {late});
  fake.Seed(s);
  fake.Reset();
  fake.SetLatency(std::chrono::milliseconds(50));
  const std::vector<std::string> kinds = {"stack", "build", "repo", "sync", "procedure", "action"};
  auto listed = client.ListResources(kinds, {"stack", "build", "repo", "sync"});
  ASSERT_EQ(listed.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    ASSERT_TRUE(listed[i].has_value()) << kinds[i] << ": " << listed[i].error().message();
    ASSERT_FALSE(listed[i]->empty()) << kinds[i];
    const auto& first = listed[i]->front();
    EXPECT_EQ(first.Item.ID, testing::KomodoID(kinds[i], 1)) << kinds[i];
    // Relies on the order of `kinds`: the first four are those named in the call's second list,
    // and the last two must come back without a record.
    bool records = i < 4;
    ASSERT_EQ(first.Record.has_value(), records) << kinds[i];
    if (!records) continue;
    EXPECT_EQ(first.Item.Info.Repo, first.Record->Config.Repo) << kinds[i];
    EXPECT_EQ(first.Item.Info.Branch, "main") << kinds[i];
    EXPECT_TRUE(first.Record->Config.WebhookEnabled) << kinds[i];
    EXPECT_THAT(first.Record->Config.WebhookSecret, HasSubstr("-do-not-show")) << kinds[i];
  }
  ASSERT_EQ(listed[1]->size(), 2u);
  EXPECT_TRUE(listed[1]->at(1).Record.has_value());
  auto sent = types(fake.Log());
  for (const char* type : {"ListStacks", "ListFullStacks", "ListBuilds", "ListFullBuilds", "ListRepos",
                           "ListFullRepos", "ListResourceSyncs", "ListFullResourceSyncs", "ListProcedures",
                           "ListActions", "GetBuild"}) {
    EXPECT_EQ(count(sent, type), 1) << type;
  }
  // Six listings, four full listings and one GetBuild make 11. Together with the counts of 1 above
  // this rules out any further request.
  EXPECT_EQ(sent.size(), 11u);
  // The ten listings went out together: the most the fake saw at once.
  EXPECT_EQ(fake.GetCounters().max_in_flight, 10);

  // Each kind's Get: found, gone (Komodo names the kind's type), refused.
  json hidden = testing::KomodoResource("sync", "sync-private", 3);
  hidden["readable"] = false;
  // Seeding again from `s` keeps the resources used so far and adds one that the key's user may
  // not read.
  fake.Seed(testing::KomodoWith(s, "sync", {hidden}));
  std::vector<LookupTarget> targets;
  // The targets are laid out by position: 0 to 5 exist, 6 to 11 are missing, 12 is hidden, and 13
  // exists only as another kind. The expectations below go by these indexes, so a new target
  // belongs at the end.
  for (const auto& k : kinds) targets.push_back({k, std::string(k) + "-a"});
  targets[0].IDOrName = "immich";
  for (const auto& k : kinds) targets.push_back({k, "gone"});
  targets.push_back({"sync", "sync-private"});
  targets.push_back({"build", "sync-a"});  // a name of another kind
  auto lookups = client.LookUp(targets);
  ASSERT_EQ(lookups.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Target 13 must be gone: a sync of that name exists, but the lookup asked for a build, and
    // names count only within their kind.
    Presence want = i < 6 ? Presence::kExists : i < 12 ? Presence::kGone : i == 12 ? Presence::kHidden : Presence::kGone;
    EXPECT_EQ(lookups[i].State, want) << targets[i].Kind << " " << targets[i].IDOrName << ": " << lookups[i].Reason;
  }
  // The refusal names the type ResourceSync while the target's kind word is "sync", so the client
  // has to translate between the two when it reads such answers.
  EXPECT_THAT(lookups[12].Reason, StartsWith("User does not have required permissions on this ResourceSync"));
}

// komodo_client sends POST /read/<type> with the parameters as the body; GetCoreInfo names the page size the
// listings really page by.
TEST_F(ClientTest, TheFakeServesThePathFormAndItsOwnPageLimit) {
  // Checks the fake itself, with requests that bypass the client, because the other tests are only
  // worth as much as its answers. Three stacks with a page limit of 2 make a shortened page
  // visible.
  json s = KomodoSeed({KomodoStack("a", 1), KomodoStack("b", 2), KomodoStack("c", 3)});
  s["komodo"]["default_page_limit"] = 2;
  s = testing::KomodoWith(s, "repo", {testing::KomodoResource("repo", "r", 1)});
  fake.Seed(s);
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"X-Api-Key", "test-key"}, {"X-Api-Secret", "test-secret"}, {"Content-Type", "application/json"}};
  auto info = fake.Send("POST", "/read/GetCoreInfo", auth, "{}");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(json::parse(info.body)["default_pagination_limit"], 2);
  auto page = fake.Send("POST", "/read/ListStacks", auth, "{}");
  EXPECT_EQ(json::parse(page.body).size(), 2u);
  auto repo = fake.Send("POST", "/read/GetRepo", auth, R"({"repo":"r"})");
  ASSERT_EQ(repo.status, 200) << repo.body;
  EXPECT_EQ(json::parse(repo.body)["name"], "r");
  auto gone = fake.Send("POST", "/read/GetRepo", auth, R"({"repo":"x"})");
  // A missing resource is answered with 500 and not 404, which is why the lookups go by the
  // message instead of the status.
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(json::parse(gone.body)["error"], "Did not find any Repo matching x");
  // Requests in the path form are counted under the same kind of route name, "read" and the type,
  // as those that name the type in the body.
  EXPECT_EQ(fake.GetCounters().Route("read GetRepo").requests, 2);
  EXPECT_EQ(fake.Send("POST", "/read/GetRepo", {}, R"({"repo":"r"})").status, 401);
}

TEST_F(ClientTest, ARequestThatCannotBeEncodedIsNotSent) {
  // These bytes are not valid UTF-8, which nlohmann::json refuses to write out. The failure must
  // come back as an error, not as an exception, and before anything is sent.
  auto s = client.GetStack("\xff\xfe");
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), StartsWith("failed to serialize request payload: "));
  EXPECT_EQ(fake.GetCounters().requests, 0);
}

TEST(DecodeTest, RealAnswersDecode) {
  auto fixture = KomodoStack("immich", 7);
  // A null status must give an absent optional, not an empty string. The unknown nested key added
  // next must be skipped without failing the answer.
  fixture["list_item"]["info"]["status"] = nullptr;
  fixture["list_item"]["info"]["unknown_future_key"] = {{"nested", true}};
  std::vector<StackListItem> items;
  ASSERT_TRUE(DecodeStackList(json::array({fixture["list_item"]}).dump(), items).has_value());
  ASSERT_EQ(items.size(), 1u);
  const StackListItem& item = items[0];
  EXPECT_EQ(item.ID, "66b2f0c4e2a1b3c4d5000007");
  EXPECT_EQ(item.ResourceType, "");  // the answer names it "type"
  EXPECT_EQ(item.Info.ServerName, "nas-01");
  EXPECT_FALSE(item.Info.Status.has_value());
  EXPECT_EQ(item.Info.DeployedHash, "a1b2c3d");
  ASSERT_EQ(item.Info.Services.size(), 2u);
  EXPECT_EQ(item.Info.Services[1].Image, "postgres:16-alpine");
  EXPECT_EQ(item.Info.Services[1].Status, "");

  Stack stack;
  ASSERT_TRUE(DecodeStack(fixture["stack"].dump(), stack).has_value());
  EXPECT_EQ(stack.ID, "");  // Komodo sends "_id" as {"$oid": ...}
  EXPECT_EQ(stack.RecordID.OID, "66b2f0c4e2a1b3c4d5000007");
  EXPECT_EQ(stack.Name, "immich");
  // The value is far beyond 32 bits, so it would be damaged by a narrower integer on the way.
  EXPECT_EQ(stack.UpdatedAt, 1723100000007);
  EXPECT_TRUE(stack.Config.WebhookEnabled);
  EXPECT_TRUE(stack.Config.AutoPull);
  EXPECT_EQ(stack.Config.EnvFilePath, ".env");
  EXPECT_EQ(stack.Config.GitAccount, "komodo-bot");
}

TEST(DecodeTest, WrongTypesFailAlsoInFieldsNobodyShows) {
  // Each case puts one wrong value at a JSON pointer into an otherwise valid record, so the error
  // can only come from that place. The expected text includes the full path, such as
  // Stack.tags[0], which the decoder has to build up while descending.
  struct Case {
    std::string name;
    std::string pointer;
    json value;
    std::string want;
  } cases[] = {
      {"updated_at text", "/updated_at", "2024-08-08", "Stack.updated_at of type int64"},
      {"updated_at fraction", "/updated_at", 1.5, "Stack.updated_at of type int64"},
      {"updated_at too large", "/updated_at", 18446744073709551615ull, "out of range"},
      {"config not an object", "/config", json::array(), "Stack.config of type StackConfig"},
      {"auto_pull text", "/config/auto_pull", "yes", "Stack.config.auto_pull of type bool"},
      {"tag number", "/tags/0", 5, "Stack.tags[0] of type string"},
      {"_id text", "/_id", "66b2f0c4e2a1b3c4d5000001", "Stack._id of type MongoID"},
      {"$oid number", "/_id/$oid", 7, "Stack._id.$oid of type string"},
  };
  for (const auto& c : cases) {
    json j = KomodoStack("x", 1)["stack"];
    // The value 1.5 must not be cut down to 1, and 18446744073709551615 is a valid JSON number but
    // exceeds a signed 64-bit field. Both must be errors instead of silently changed values.
    j[json::json_pointer(c.pointer)] = c.value;
    Stack stack;
    auto s = DecodeStack(j.dump(), stack);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_THAT(s.error().message(), HasSubstr(c.want)) << c.name;
  }

  std::vector<StackListItem> items;
  json list = json::array({KomodoStack("x", 1)["list_item"]});
  list[0]["info"]["services"][0]["image"] = 3;
  auto s = DecodeStackList(list.dump(), items);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), HasSubstr("StackListItem.info.services[0].image"));
  EXPECT_TRUE(items.empty());
  // The inputs are an object, a string, a list whose second element is wrong, and text that breaks
  // off. The third has a valid first element, so the emptiness check shows that a failed decode
  // hands out no partial list.
  for (std::string text : {"{}", "\"stacks\"", R"([{"id":"a"}, 7])", R"([{"id":"a"})"}) {
    EXPECT_FALSE(DecodeStackList(text, items).has_value()) << text;
    EXPECT_TRUE(items.empty()) << text;
  }
}

TEST(DecodeTest, NullAndMissingLeaveFieldsEmpty) {
  json j = {{"name", nullptr}, {"config", nullptr}, {"tags", nullptr}, {"updated_at", nullptr}};
  Stack stack;
  // The old name must be gone afterwards: null resets a field, so a record that is decoded into
  // twice keeps nothing from the first answer.
  stack.Name = "stale";
  ASSERT_TRUE(DecodeStack(j.dump(), stack).has_value());
  EXPECT_EQ(stack.Name, "");
  EXPECT_FALSE(stack.Config.WebhookEnabled);
  EXPECT_TRUE(stack.Tags.empty());
  EXPECT_EQ(stack.UpdatedAt, 0);
  ASSERT_TRUE(DecodeStack("null", stack).has_value());

  // Null elements of lists are empty elements.
  std::vector<StackListItem> items;
  // Null elements keep their position instead of being dropped, so the service with image "x"
  // stays at index 1 and the null stack becomes an empty second item.
  ASSERT_TRUE(DecodeStackList(R"([{"tags":["a",null],"info":{"services":[null,{"image":"x"}],"status":null}}, null])",
                              items)
                  .has_value());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Tags, (std::vector<std::string>{"a", ""}));
  ASSERT_EQ(items[0].Info.Services.size(), 2u);
  EXPECT_EQ(items[0].Info.Services[1].Image, "x");
  EXPECT_FALSE(items[0].Info.Status.has_value());
  EXPECT_EQ(items[1].ID, "");
}

TEST_F(ClientTest, CoreInfoGivesTheWebhookBase) {
  seed({}, {{"webhook_base_url", "https://hooks.example.com/komodo"}});
  auto info = client.GetCoreInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->WebhookBaseURL, "https://hooks.example.com/komodo");
  auto log = fake.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, R"({"type":"GetCoreInfo","params":{}})");

  // The status is 200 and only the member's type is wrong, so the error comes from decoding and
  // not from the status check.
  seed({}, {{"core_info_response", {{"status", 200}, {"json", {{"webhook_base_url", 7}}}}}});
  auto bad = client.GetCoreInfo();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("failed to parse json response ("));
}

TEST_F(ClientTest, TheKeysUserComesFromTheAuthEndpoint) {
  seed({}, {{"username", "ops-bot"}});
  // The client only builds this request. The test sends it through the transport and hands the
  // result to UserNameOf, the way a caller does that sends it together with others.
  auto request = client.UserRequest();
  ASSERT_TRUE(request);
  auto name = UserNameOf(transport.Send(*request));
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "ops-bot");
  auto log = fake.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/auth");
  EXPECT_EQ(log[0].body, R"({"type":"GetUser","params":{}})");
  EXPECT_EQ(log[0].Header("X-Api-Key"), "test-key");
  EXPECT_EQ(log[0].Header("X-Api-Secret"), "test-secret");

  // An answer of 200 without a user name is an error with its own message, since an empty name
  // could be taken for a real one. Other refusals read as they do for the client's own requests.
  for (const auto& [canned, message] : std::vector<std::pair<json, std::string>>{
           {{{"status", 200}, {"json", {{"enabled", true}}}}, "the answer names no user"},
           {{{"status", 403}, {"body", "no"}}, "komodo api error (status 403 Forbidden): no"}}) {
    seed({}, {{"user_response", canned}});
    // The request built at the start is sent again after each new seed; it does not depend on the
    // answer, so one is enough for all cases.
    auto refused = UserNameOf(transport.Send(*request));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), message);
  }
}

TEST_F(ClientTest, StacksWithRecordsKeepTheRecordsSecretAndMissTheOnesThatFail) {
  auto paperless = KomodoStack("paperless", 2);
  // The record of this stack cannot be had, but the stack itself was listed. It must stay in the
  // result without a record, so that callers can tell "no record" from "no such stack".
  paperless["detail_response"] = {{"status", 500}, {"body", "down"}};
  seed({KomodoStack("immich", 1), paperless});
  auto stacks = client.ListStacksWithRecords();
  ASSERT_TRUE(stacks) << stacks.error().message();
  ASSERT_EQ(stacks->size(), 2u);
  ASSERT_TRUE((*stacks)[0].Record);
  EXPECT_EQ((*stacks)[0].Record->Config.WebhookSecret, "whsec-immich-do-not-show");
  EXPECT_EQ((*stacks)[1].Item.Name, "paperless");
  EXPECT_FALSE((*stacks)[1].Record);
}

}  // namespace
}  // namespace ostrel::komodo
