/*
 * Drives the transport over loopback connections to a fake server and checks both ends: the result
 * that Send or SendAll hands back, and the requests that the server's log and counters recorded.
 * Two tables at the top check the text helpers without a server. Behaviour is mostly picked
 * through the URL, such as a stall, a redirect or a body of a given size, while the retry and
 * rate-limit tests seed faults on the hook routes instead. GoogleTest builds a new fixture, and
 * with it a new server, for each test, so counts start from zero; where a later step is counted
 * alone, Reset comes first.
 */
#include "pkg/http/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>

#include "pkg/http/status.h"
#include "support/fake_forge.h"
#include "support/daemon.h"

namespace ostrel::http {
namespace {

using ::testing::HasSubstr;
using testing::FakeForge;

Request get(std::string url, Headers headers = {}) { return Request{"GET", std::move(url), std::move(headers), ""}; }

// Lets a whole URL travel as the value of the "to" query parameter: its slashes, question marks
// and percent signs are escaped, so they cannot be taken for parts of the outer URL.
std::string urlEncode(std::string_view s) { return EscapePathSegment(s); }

TEST(StatusTextTest, ReasonFromTheLineElseTheStandardPhrase) {
  struct Case {
    long code;
    // The raw status line as received, line break included. It may be empty, and then the phrase
    // has to come from the code alone.
    std::string line;
    std::string want;
  } cases[] = {
      {404, "HTTP/1.1 404 Not Found\r\n", "404 Not Found"},
      {401, "HTTP/1.1 401 Go Away Please\r\n", "401 Go Away Please"},  // the server's own words
      {404, "HTTP/2 404 \r\n", "404 Not Found"},                       // HTTP/2 has no reason phrase
      {200, "HTTP/1.1 200\r\n", "200 OK"},
      {204, "", "204 No Content"},
      {599, "HTTP/1.1 599\r\n", "599"},
  };
  // A code without a standard phrase, such as 599, must give the bare number with no trailing
  // space.
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.code, c.line), c.want) << c.line;
}

TEST(EscapePathSegmentTest, EncodesAllButUnreserved) {
  // Dots are unreserved and normally stay, but a segment that is exactly "." or ".." would be
  // resolved away as a path step, so those two are escaped whole; "..." has no such meaning and
  // stays. Text outside ASCII is escaped byte by byte, so the two UTF-8 bytes c3 a4 become %C3%A4.
  std::map<std::string, std::string> cases = {
      {"plain-Name_1.2~x", "plain-Name_1.2~x"},
      {"a/b", "a%2Fb"},
      {"../etc", "..%2Fetc"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"\xc3\xa4", "%C3%A4"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapePathSegment(in), want) << in;
}

class TransportTest : public ::testing::Test {
 protected:
  // Constructed anew for each test, so a log size or request count can be compared with an
  // absolute number without clearing anything first.
  FakeForge fake;
};

TEST_F(TransportTest, AnAnswerOverTheBodyLimitFailsAtTheBody) {
  Options options;
  // 1 << 20 is 1048576 bytes, so the rows with bytes=1048576 sit exactly on the limit and must
  // pass, while one byte more must fail.
  options.max_body = 1 << 20;
  Transport transport(options);
  struct Case {
    std::string query;
    // The limit is inclusive: an answer of exactly max_body bytes still fits.
    bool fits;
    std::string encoding;  // the answer's Content-Encoding
    bool length;           // whether it came with a Content-Length
  } cases[] = {
      {"bytes=1048576&plain=1", true, "", true},
      {"bytes=1048577&plain=1", false, "", true},
      {"bytes=1048576&chunked=1", true, "", false},
      {"bytes=1048577&chunked=1", false, "", false},
      // Compressed on the wire: counted as it decompresses, whatever the compressed length says.
      {"bytes=1048576", true, "br", true},
      {"bytes=8388608", false, "br", true},
      {"bytes=1048576&gzip=1", true, "gzip", true},
      {"bytes=1048577&gzip=1", false, "gzip", true},
      {"bytes=8388608&gzip=1", false, "gzip", true},
  };
  for (const auto& c : cases) {
    auto r = transport.Send(get(fake.URL("/big?" + c.query)));
    // An answer that is too large arrives as a Failure, but the head was already read by then, so
    // its headers can be checked in both outcomes through the response the Failure carries.
    const Response& answer = r ? *r : r.error().response;
    EXPECT_EQ(answer.Header("Content-Encoding"), c.encoding) << c.query;
    EXPECT_EQ(!answer.Header("Content-Length").empty(), c.length) << c.query;
    if (c.fits) {
      // The streamed text is evaluated only when the assertion fails, so r.error() is not touched
      // on a result that holds a value.
      ASSERT_TRUE(r.has_value()) << c.query << ": " << r.error().error.message();
      EXPECT_EQ(r->body, std::string(1 << 20, ' ')) << c.query;
    } else {
      ASSERT_FALSE(r.has_value()) << c.query;
      EXPECT_EQ(r.error().stage, Stage::kReadBody) << c.query;
      EXPECT_EQ(r.error().error.message(), "the answer's body is larger than the limit of 1 MiB") << c.query;
      // The part of the body that is kept must respect the limit too, so a small compressed answer
      // cannot grow in memory past it before the failure is reported.
      EXPECT_LE(r.error().response.body.size(), 1u << 20) << c.query;
    }
  }
  // Pins the default of 64 MiB, since every transfer above ran with a limit of its own.
  EXPECT_EQ(kMaxBodyBytes, 64u << 20);
}

TEST_F(TransportTest, SendsWhatTheRequestSaysAndReadsTheWholeAnswer) {
  Transport transport;
  auto r = transport.Send(Request{"POST", fake.URL("/echo"), {{"Content-Type", "application/json"}},
                                  R"({"type":"ListStacks"})"});
  ASSERT_TRUE(r.has_value()) << r.error().error.message();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->status, "200 OK");
  EXPECT_EQ(r->Header("content-type"), "application/json");
  // The fake compresses what the client says it accepts; the body arrives decoded.
  EXPECT_FALSE(r->Header("Content-Encoding").empty());
  // The echo route answers with the request as the server saw it, so these checks cover what
  // really went over the wire rather than what was put into the Request.
  auto echo = nlohmann::json::parse(r->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], R"({"type":"ListStacks"})");
  // The options leave user_agent empty, which selects the default made of the program name and the
  // version set at build time.
  EXPECT_EQ(echo["headers"]["User-Agent"], std::string("ostrel/") + OSTREL_VERSION);
  // libcurl can add "Expect: 100-continue" to a request with a body by itself and then hold the
  // body back for an interim answer; the header must not appear here.
  EXPECT_FALSE(echo["headers"].contains("Expect"));

  // An HTTP error status is still a complete answer, so it comes back as a Response with its body
  // and not as a Failure.
  auto missing = transport.Send(get(fake.URL("/status/404?body=gone")));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, "404 Not Found");
  EXPECT_EQ(missing->body, "gone");
}

TEST_F(TransportTest, FailuresSayAtWhichStage) {
  // Each row names the stage at which the request must fail. The stage tells a caller how far it
  // got: kBuild means that nothing was sent, kReadBody that a status and headers are available.
  struct Case {
    std::string name;
    Request request;
    Stage stage;
    bool timeout;
    // An empty part matches whatever the message is, for rows where the wording comes from libcurl
    // or the system.
    std::string message_part;
  } cases[] = {
      {"connection refused", get("http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/"), Stage::kSend, false, ""},
      {"stall before the head", get(fake.URL("/stall/head?ms=5000")), Stage::kSend, true, ""},
      {"stall during the body", get(fake.URL("/stall/body?ms=5000")), Stage::kReadBody, true, ""},
      {"body cut short", get(fake.URL("/stall/body?ms=1")), Stage::kReadBody, false, ""},
      {"no scheme", get("127.0.0.1/read"), Stage::kSend, false, "unsupported protocol scheme"},
      {"empty URL", get(""), Stage::kSend, false, "unsupported protocol scheme"},
      {"another scheme", get("ftp://127.0.0.1/"), Stage::kSend, false, "\"ftp\""},
      {"unparsable URL", get("http://exa mple.com/"), Stage::kBuild, false, ""},
      {"header with a line break", get(fake.URL("/echo"), {{"X-Api-Key", "k\r\nX-Evil: 1"}}), Stage::kBuild, false,
       "X-Api-Key"},
      {"header with a control byte", get(fake.URL("/echo"), {{"X-Api-Key", "k\x01"}}), Stage::kBuild, false,
       "X-Api-Key"},
      {"method with a space", Request{"GE T", fake.URL("/echo"), {}, ""}, Stage::kBuild, false, ""},
      // The server's origin is known from the rows above; the rest of the URL is still checked.
      {"unparsable path on a server already reached", get(fake.URL("/a b")), Stage::kBuild, false, "invalid URL"},
      {"redirect to another scheme", get(fake.URL("/redirect?to=" + urlEncode("file:///etc/passwd"))), Stage::kSend,
       false, "\"file\""},
      {"endless redirects", get(fake.URL("/loop")), Stage::kSend, false, "stopped after 10 redirects"},
      {"redirect to an unparsable URL", get(fake.URL("/redirect?to=" + urlEncode("http://exa mple.com/"))),
       Stage::kSend, false, "cannot follow the redirect: "},
  };
  Options options;
  // Well below the 5000 ms stalls, so those rows end in a time-out, and well above the 1 ms stall,
  // where the server ends the body early and the failure must not count as a time-out.
  options.timeout = std::chrono::milliseconds(800);
  // One transport serves the whole table, so the order of the rows matters: the bad path on the
  // fake's origin is tried after that origin has been reached.
  Transport transport(options);
  for (const auto& c : cases) {
    auto r = transport.Send(c.request);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().stage, c.stage) << c.name << ": " << r.error().error.message();
    // Compared in both directions, so a refused connection or a bad URL that is reported as a
    // time-out fails the test as well.
    EXPECT_EQ(r.error().error.Is(ErrorCode::kTimeout), c.timeout) << c.name << ": " << r.error().error.message();
    EXPECT_FALSE(r.error().error.message().empty()) << c.name;
    EXPECT_THAT(r.error().error.message(), HasSubstr(c.message_part)) << c.name;
  }
}

// A deadline bounds the requests together: the first stall ends at it, and a request after it is not sent; once
// lifted, the transport's own timeout is all that counts again.
TEST_F(TransportTest, ADeadlineEndsEveryRequestAfterIt) {
  Options options;
  // Far longer than the 20 s stall below, so only the deadline of 500 ms can end the first request
  // early.
  options.timeout = std::chrono::seconds(30);
  Transport transport(options);
  auto start = std::chrono::steady_clock::now();
  // The deadline is a point in time and not a duration: the first request uses it up, and the
  // second starts with nothing left.
  transport.SetDeadline(start + std::chrono::milliseconds(500));
  fake.Reset();
  auto first = transport.Send(get(fake.URL("/stall/head?ms=20000")));
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().error.Is(ErrorCode::kTimeout)) << first.error().error.message();
  auto second = transport.Send(get(fake.URL("/echo")));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().error.Is(ErrorCode::kTimeout)) << second.error().error.message();
  // The one request counted is the stalled one. A GET that times out may be tried again, but only
  // within its time limit, and the deadline has left no time for a second try.
  EXPECT_EQ(fake.GetCounters().requests, 1) << "the request after the deadline never left";
  // Far below the 30 s each request had on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  transport.SetDeadline(std::nullopt);
  EXPECT_TRUE(transport.Send(get(fake.URL("/echo"))).has_value());
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // A null value removes the variable. The old value is copied before the change, because the
  // pointer from getenv may no longer be valid after setenv or unsetenv.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // nullopt records that the variable was not set, which is different from set but empty; the
    // destructor unsets it in the first case only.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() {
    // Restores backwards, so a name that was set twice ends at its first value: if "a" was
    // replaced by "b" and then by "c", the saved values are "a" and "b", and "a" is put back last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->second ? setenv(it->first.c_str(), it->second->c_str(), 1) : unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TransportTest, ProxiesComeFromTheEnvironment) {
  // Declared before the transport and therefore destroyed after it, so the variables keep their
  // test values for as long as the transport exists.
  ScopedEnv env;
  // libcurl reads this variable in lower case only; the upper-case form is ignored because a CGI
  // server could fill it from a request header.
  env.Set("http_proxy", fake.URL().c_str());
  // Both spellings are removed, since a list inherited from the caller's environment could exempt
  // the host and bypass the proxy.
  env.Set("no_proxy", nullptr);
  env.Set("NO_PROXY", nullptr);
  Transport transport;
  // Names under .invalid are reserved and do not resolve, so an answer can only have come through
  // the proxy.
  auto r = transport.Send(get("http://stacks.example.invalid/read"));
  ASSERT_TRUE(r.has_value()) << r.error().error.message();
  auto log = fake.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "http://stacks.example.invalid/read");  // the form a proxy is asked in
}

TEST_F(TransportTest, EndlessRedirectsStopAfterTen) {
  Transport transport;
  ASSERT_FALSE(transport.Send(get(fake.URL("/loop"))).has_value());
  // The first request plus ten followed redirects. The count also shows that giving up on a
  // redirect chain is not retried, which would start the chain over.
  EXPECT_EQ(fake.GetCounters().requests, 11);
}

TEST_F(TransportTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  FakeForge other;
  // Accept is the control: it carries no credential and must still arrive after the redirect,
  // which shows that the others were removed by name.
  const Headers headers = {{"Authorization", "token s3cret"}, {"X-Api-Key", "key"}, {"X-Api-Secret", "secret"},
                           {"Cookie", "session=1"},           {"Accept", "application/json"}};
  Transport transport;
  auto r = transport.Send(get(fake.URL("/redirect?to=" + urlEncode(other.URL("/echo"))), headers));
  ASSERT_TRUE(r.has_value()) << r.error().error.message();
  EXPECT_EQ(r->status_code, 200);
  auto log = other.Log();
  ASSERT_EQ(log.size(), 1u);
  for (const char* secret : {"Authorization", "X-Api-Key", "X-Api-Secret", "Cookie"}) {
    EXPECT_FALSE(log[0].HasHeader(secret)) << secret;
  }
  EXPECT_EQ(log[0].Header("Accept"), "application/json");

  // On the same origin they stay.
  fake.Reset();
  ASSERT_TRUE(transport.Send(get(fake.URL("/redirect?to=/echo"), headers)).has_value());
  auto same = fake.Log();
  // The log holds the redirecting request first and its target second, so index 1 is the hop whose
  // headers matter.
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[1].Header("Authorization"), "token s3cret");
  EXPECT_EQ(same[1].Header("X-Api-Secret"), "secret");
}

TEST_F(TransportTest, AChangeIsNeverFollowedToAnotherOrigin) {
  FakeForge other;
  const Headers headers = {{"Authorization", "token s3cret"}};
  Transport transport;
  std::string to = other.URL("/echo");
  for (std::string method : {"POST", "PATCH", "PUT", "DELETE"}) {
    // 302 and 303 commonly turn a POST into a GET, yet they must be refused here too: the decision
    // depends on the method of the original request, not on the one the next hop would use.
    for (int status : {302, 303, 307, 308}) {
      fake.Reset();
      auto r = transport.Send(Request{method, fake.URL("/redirect?status=" + std::to_string(status) + "&to=" +
                                                       urlEncode(to)),
                                      headers, method == "DELETE" ? "" : "{}"});
      ASSERT_FALSE(r.has_value()) << method << " " << status;
      EXPECT_EQ(r.error().stage, Stage::kSend);
      EXPECT_EQ(r.error().error.message(), "the server redirected to " + to +
                                               "; not followed for a change: set the account URL to that server");
    }
  }
  // This log is not cleared inside the loops, so it being empty covers all 16 pairs of method and
  // status.
  EXPECT_TRUE(other.Log().empty());
  // On the same origin a change is followed, credentials and all.
  auto same = transport.Send(Request{"DELETE", fake.URL("/redirect?status=307&to=/echo"), headers, ""});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(nlohmann::json::parse(same->body)["method"], "DELETE");
  EXPECT_EQ(same->credentials_dropped_for, "");
}

TEST_F(TransportTest, ARefusalFromAHopWithoutCredentialsSaysSo) {
  FakeForge other;
  Transport transport;
  struct Case {
    int code;
    // Only a refusal that missing credentials could explain gets the hint. The 500 row comes from
    // the same kind of hop and has credentials_dropped_for set, but its hint stays empty.
    std::string hint;
  } cases[] = {{401, " (the redirect to 127.0.0.1 dropped the credentials)"},
               {403, " (the redirect to 127.0.0.1 dropped the credentials)"},
               {404, " (the redirect to 127.0.0.1 dropped the credentials)"},
               {500, ""}};
  for (const auto& c : cases) {
    auto r = transport.Send(
        get(fake.URL("/redirect?to=" + urlEncode(other.URL("/status/" + std::to_string(c.code)))),
            {{"Authorization", "token s3cret"}}));
    ASSERT_TRUE(r.has_value()) << c.code;
    EXPECT_EQ(r->credentials_dropped_for, "127.0.0.1");
    EXPECT_EQ(DroppedCredentialsHint(*r), c.hint) << c.code;
  }
  // The same 401 without a redirect gives no hint, because the credentials did reach the server
  // that refused them.
  auto direct = transport.Send(get(fake.URL("/status/401")));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(DroppedCredentialsHint(*direct), "");
}

// Runs each fault against a GET, a DELETE and a POST. A 502, 503, 504 or a cut body is retried for
// the first two but not for the POST, which has already reached the server and may have taken
// effect. A rate-limit refusal is waited out for all three, since the server turned the request
// away.
TEST_F(TransportTest, TransientFailuresAreTriedAgainWhereThatIsSafe) {
  using nlohmann::json;
  const json bad = {{"status", 502}, {"body", "bad gateway"}};
  // Part of the body is sent and then the connection ends. For the POST this must surface as a
  // failure after one try, which the table writes as status 0.
  const json cut = {{"status", 200}, {"body", std::string(64, 'x')}, {"body_stall_ms", 1}};
  struct Case {
    std::string name;
    // Later answers can serve as a trap: in the "4xx is final" row a second try would meet 409, so
    // ending with 404 after one request proves that there was none.
    std::vector<json> faults;  // answers of the route's first requests, in turn (times -1: every one)
    std::vector<int> tries;    // requests the fake saw for GET, DELETE and POST
    std::vector<long> status;  // the final status for each, 0 for a failure
    std::string dialect = "gitea";
    std::string wait = {};  // the line each rate-limit wait is told with; not checked when empty
  } cases[] = {
      {"502 once", {bad}, {2, 2, 1}, {200, 204, 502}},
      {"503 once", {{{"status", 503}}}, {2, 2, 1}, {200, 204, 503}},
      {"504 once", {{{"status", 504}}}, {2, 2, 1}, {200, 204, 504}},
      {"502 every time", {{{"status", 502}, {"times", -1}}}, {3, 3, 1}, {502, 502, 502}},
      {"cut mid-body once", {cut}, {2, 2, 1}, {200, 204, 0}},
      {"4xx is final", {{{"status", 404}}, {{"status", 409}}}, {1, 1, 1}, {404, 404, 404}},
      {"429 for 1 s", {{{"status", 429}, {"headers", {{"Retry-After", "1"}}}}}, {2, 2, 2}, {200, 204, 201}},
      {"429 for 120 s", {{{"status", 429}, {"headers", {{"Retry-After", "120"}}}}}, {1, 1, 1}, {429, 429, 429}},
      {"secondary limit 403", {{{"status", 403}, {"headers", {{"retry-after", "1"}}}}}, {2, 2, 2}, {200, 204, 201}},
      {"a second refusal",
       {{{"status", 429}, {"headers", {{"Retry-After", "0"}}}}, {{"status", 429}, {"headers", {{"Retry-After", "0"}}}}},
       {2, 2, 2},
       {429, 429, 429}},
      {"plain 403", {{{"status", 403}}}, {1, 1, 1}, {403, 403, 403}},
      // GitLab's throttles: Retry-After, or RateLimit-Remaining 0 with RateLimit-Reset at a Unix time (here the
      // current second, so the wait is short).
      {"GitLab's 429", {{{"rate_limit", {{"reset_in", 0}}}}}, {2, 2, 2}, {200, 204, 201}, "gitlab",
       "rate limited by 127.0.0.1: waiting 0 s"},
      {"GitLab's 429 without Retry-After", {{{"rate_limit", {{"reset_in", 0}, {"retry_after", false}}}}}, {2, 2, 2},
       {200, 204, 201}, "gitlab", "rate limited by 127.0.0.1: waiting 0 s"},
      {"GitLab's reset in 120 s", {{{"rate_limit", {{"reset_in", 120}, {"retry_after", false}}}}}, {1, 1, 1},
       {429, 429, 429}, "gitlab"},
      {"GitLab's limit not used up",
       {{{"status", 429}, {"headers", {{"RateLimit-Remaining", "3"}, {"RateLimit-Reset", "1"}}}}}, {1, 1, 1},
       {429, 429, 429}, "gitlab"},
  };
  // The order has to match the columns of tries and status in the table, as both are read with
  // this loop's index.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET hooks", "GET"}, {"DELETE hook", "DELETE"}, {"POST hooks", "POST"}};
  Options options;
  // told collects over the whole table and is checked once at the end, while waits is cleared
  // before each request and compared row by row.
  std::vector<std::string> told, waits;
  options.on_retry = [&](std::string_view what) { told.emplace_back(what); };
  options.on_wait = [&](std::string_view what) { waits.emplace_back(what); };
  Transport transport(options);
  for (const auto& c : cases) {
    const bool gitlab = c.dialect == "gitlab";
    const Headers auth = {gitlab ? std::pair<std::string, std::string>{"PRIVATE-TOKEN", "t"}
                                 : std::pair<std::string, std::string>{"Authorization", "token t"}};
    for (std::size_t i = 0; i < routes.size(); ++i) {
      const auto& [op, method] = routes[i];
      json faults = json::array();
      // Works on a copy, because "times" belongs to the table and is taken out of the answer
      // before the rest is passed on; without it the fault applies once.
      for (json f : c.faults) {
        int times = f.value("times", 1);
        f.erase("times");
        faults.push_back(testing::GitFault(op, "", f, times));
      }
      json repo = testing::GitRepo("ops", "site", {"https://ci.example.com/a"});
      // Seeded again for each method, since a fault that applies once is used up by the request
      // that meets it.
      fake.Seed(testing::GitSeed(c.dialect, {{"ops", "t", {}}}, {repo}, {{"faults", faults}}));
      std::string path = gitlab ? "/api/v4/projects/ops%2Fsite/hooks" : "/api/v1/repos/ops/site/hooks";
      std::string body;
      if (method == "DELETE") {
        // The hook's id is known only to the server, so it is looked up first. This goes around
        // the transport and uses the "GET hooks" route, so the fault waiting on "DELETE hook" is
        // not used up.
        auto listed = json::parse(fake.Send("GET", path, auth).body);
        path += "/" + std::to_string(listed.at(0).at("id").get<std::int64_t>());
      } else if (method == "POST") {
        body = gitlab ? R"({"url":"https://x","push_events":true})"
                      : R"({"type":"gitea","config":{"url":"https://x","content_type":"json"},"events":["push"]})";
      }
      // Leaves the lookup above out of the counts; the seeded faults have to survive this, or the
      // request would meet none.
      fake.Reset();
      waits.clear();
      Headers headers = auth;
      headers.emplace_back("Content-Type", "application/json");
      auto r = transport.Send(Request{method, fake.URL(path), headers, body});
      SCOPED_TRACE(c.name + ": " + method);
      // Counted by the server, independently of the tries the transport reports about itself
      // below.
      EXPECT_EQ(fake.GetCounters().Route(op).requests, c.tries[i]);
      if (c.status[i] == 0) {
        EXPECT_FALSE(r.has_value());
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().error.message();
        EXPECT_EQ(r->status_code, c.status[i]);
        EXPECT_EQ(r->tries, c.tries[i]);
      }
      // Exactly one wait is expected: one line when it starts and an empty text when it ends, even
      // if it lasts 0 s.
      if (!c.wait.empty()) EXPECT_EQ(waits, (std::vector<std::string>{c.wait, ""}));
    }
  }
  // Each retry is told when its pause starts and when it ends.
  ASSERT_GE(told.size(), 2u);
  // Comes from the first row's GET. The numbers name the try about to start and the most there can
  // be: the first request plus two retries.
  EXPECT_EQ(told[0], "127.0.0.1 answered 502 Bad Gateway: trying again (2 of 3)");
  EXPECT_EQ(told[1], "");
}

TEST_F(TransportTest, ARateLimitHoldsBackTheHostsRequestsNotYetSent) {
  using nlohmann::json;
  // Only the first hooks request for ops/a is refused. ops/b has no fault, so a delay of the third
  // request can only come from the hold on the whole host.
  json limited = {{"status", 429}, {"headers", {{"Retry-After", "1"}}}};
  fake.Seed(testing::GitSeed("gitea", {{"ops", "t", {}}}, {testing::GitRepo("ops", "a"), testing::GitRepo("ops", "b")},
                             {{"faults", {testing::GitFault("GET hooks", "ops/a", limited, 1)}}}));
  Options options;
  std::vector<std::string> waits;
  options.on_wait = [&](std::string_view what) { waits.emplace_back(what); };
  Transport transport(options);
  const Headers auth = {{"Authorization", "token t"}};
  // The second answers only after the first's refusal has come, so the third is taken during the wait.
  std::vector<Request> requests = {get(fake.URL("/api/v1/repos/ops/a/hooks"), auth),
                                   get(fake.URL("/stall/head?ms=500")),
                                   get(fake.URL("/api/v1/repos/ops/b/hooks"), auth)};
  auto begin = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> finished(3);
  std::vector<long> status(3);
  // With a bound of 2, the refused request keeps its slot while it waits and the stalled one frees
  // the other after about 500 ms. The third is taken then, with about half a second of the wait
  // left, and must not go out before it is over. The callback runs on this thread, so the vectors
  // need no lock.
  transport.SendAll(requests, 2, [&](std::size_t i, SendResult r) {
    finished[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    status[i] = r ? r->status_code : 0;
  });
  EXPECT_EQ(status, (std::vector<long>{200, 200, 200}));
  // Two requests wait for the same host, but the wait is told only once.
  EXPECT_EQ(waits, (std::vector<std::string>{"rate limited by 127.0.0.1: waiting 1 s", ""}));
  // The third was taken while the first waited, and waited with it.
  EXPECT_GE(finished[2], std::chrono::milliseconds(1000));
  // Two for ops/a, the refused one and its repeat, and one for ops/b; the stalled request went to
  // another route.
  EXPECT_EQ(fake.GetCounters().Route("GET hooks").requests, 3);
}

TEST_F(TransportTest, RedirectsKeepOrDropTheBodyAsBrowsersDo) {
  struct Case {
    int status;
    std::string method;
    bool body_kept;
  } cases[] = {{302, "GET", false}, {307, "POST", true}, {308, "POST", true}, {303, "GET", false}};
  Transport transport;
  // Each request starts as a POST with a body. After 302 and 303 the next hop is a GET without
  // one, while 307 and 308 require the same method and body to be sent again.
  for (const auto& c : cases) {
    auto r = transport.Send(Request{"POST", fake.URL("/redirect?status=" + std::to_string(c.status) + "&to=/echo"),
                                    {{"Content-Type", "application/json"}}, "{}"});
    ASSERT_TRUE(r.has_value()) << c.status;
    auto echo = nlohmann::json::parse(r->body);
    EXPECT_EQ(echo["method"], c.method) << c.status;
    EXPECT_EQ(echo["body"], c.body_kept ? "{}" : "") << c.status;
  }
}

TEST_F(TransportTest, SendAllKeepsToTheBoundAndReportsEveryRequest) {
  // Slows the answers so that requests overlap; with instant answers the count in flight might not
  // reach the bound of 3.
  fake.SetLatency(std::chrono::milliseconds(100));
  std::vector<Request> requests;
  // Each body repeats the request's index, so a result handed over under the wrong index shows up
  // below.
  for (int i = 0; i < 10; ++i) requests.push_back(get(fake.URL("/status/200?body=" + std::to_string(i))));
  requests[4] = get("ftp://127.0.0.1/");  // fails before it is sent; the others go on

  Transport transport;
  std::vector<int> calls(requests.size(), 0);
  std::vector<std::string> bodies(requests.size());
  transport.SendAll(requests, 3, [&](std::size_t i, SendResult r) {
    // Counts the calls instead of setting a flag, so a request reported twice is caught as well as
    // one not reported.
    ++calls.at(i);
    if (r) bodies[i] = r->body;
  });
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(calls[i], 1) << i;
    EXPECT_EQ(bodies[i], i == 4 ? "" : std::to_string(i)) << i;
  }
  auto counters = fake.GetCounters();
  // Nine of the ten: the ftp request fails before anything is sent, but is still reported through
  // the callback.
  EXPECT_EQ(counters.requests, 9);
  EXPECT_EQ(counters.max_in_flight, 3);
  EXPECT_LE(counters.connections, 3);
}

TEST_F(TransportTest, ConnectionsAreReusedAcrossCalls) {
  Transport transport;
  // One after another, so each request finds the connection of the one before it idle and can take
  // it over.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(transport.Send(get(fake.URL("/echo"))).has_value());
  EXPECT_EQ(fake.GetCounters().connections, 1);

  fake.SetLatency(std::chrono::milliseconds(50));
  std::vector<Request> requests(12, get(fake.URL("/echo")));
  // ASSERT_TRUE returns from the lambda only, so a failed request is recorded and the rest of the
  // batch still runs.
  transport.SendAll(requests, 4, [](std::size_t, SendResult r) { ASSERT_TRUE(r.has_value()); });
  // The counters were not reset after the sequential part, so the total of 4 includes its
  // connection; a 5 would mean that it was not reused.
  auto counters = fake.GetCounters();
  EXPECT_EQ(counters.max_in_flight, 4);
  EXPECT_EQ(counters.connections, 4);  // the first one again, and three more
}

}  // namespace
}  // namespace ostrel::http
