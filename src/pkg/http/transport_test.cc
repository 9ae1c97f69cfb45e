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

std::string urlEncode(std::string_view s) { return EscapePathSegment(s); }

TEST(StatusTextTest, ReasonFromTheLineElseTheStandardPhrase) {
  struct Case {
    long code;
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
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.code, c.line), c.want) << c.line;
}

TEST(EscapePathSegmentTest, EncodesAllButUnreserved) {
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
  FakeForge fake;
};

TEST_F(TransportTest, AnAnswerOverTheBodyLimitFailsAtTheBody) {
  Options options;
  options.max_body = 1 << 20;
  Transport transport(options);
  struct Case {
    std::string query;
    bool fits;
  } cases[] = {
      {"bytes=1048576&plain=1", true},
      {"bytes=1048577&plain=1", false},
      {"bytes=1048576", true},  // compressed on the wire: counted as it decompresses
      {"bytes=8388608", false},
  };
  for (const auto& c : cases) {
    auto r = transport.Send(get(fake.URL("/big?" + c.query)));
    if (c.fits) {
      ASSERT_TRUE(r.has_value()) << c.query << ": " << r.error().error.message();
      EXPECT_EQ(r->body.size(), 1u << 20) << c.query;
    } else {
      ASSERT_FALSE(r.has_value()) << c.query;
      EXPECT_EQ(r.error().stage, Stage::kReadBody) << c.query;
      EXPECT_EQ(r.error().error.message(), "the answer's body is larger than the limit of 1 MiB") << c.query;
      EXPECT_LE(r.error().response.body.size(), 1u << 20) << c.query;
    }
  }
  auto compressed = transport.Send(get(fake.URL("/big?bytes=1048576")));
  ASSERT_TRUE(compressed.has_value());
  EXPECT_FALSE(compressed->Header("Content-Encoding").empty()) << "the large answer came compressed";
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
  auto echo = nlohmann::json::parse(r->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], R"({"type":"ListStacks"})");
  EXPECT_EQ(echo["headers"]["User-Agent"], std::string("ostrel/") + OSTREL_VERSION);
  EXPECT_FALSE(echo["headers"].contains("Expect"));

  auto missing = transport.Send(get(fake.URL("/status/404?body=gone")));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, "404 Not Found");
  EXPECT_EQ(missing->body, "gone");
}

TEST_F(TransportTest, FailuresSayAtWhichStage) {
  struct Case {
    std::string name;
    Request request;
    Stage stage;
    bool timeout;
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
      {"redirect to another scheme", get(fake.URL("/redirect?to=" + urlEncode("file:///etc/passwd"))), Stage::kSend,
       false, "\"file\""},
      {"endless redirects", get(fake.URL("/loop")), Stage::kSend, false, "stopped after 10 redirects"},
      {"redirect to an unparsable URL", get(fake.URL("/redirect?to=" + urlEncode("http://exa mple.com/"))),
       Stage::kSend, false, "cannot follow the redirect: "},
  };
  Options options;
  options.timeout = std::chrono::milliseconds(800);
  Transport transport(options);
  for (const auto& c : cases) {
    auto r = transport.Send(c.request);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().stage, c.stage) << c.name << ": " << r.error().error.message();
    EXPECT_EQ(r.error().error.Is(ErrorCode::kTimeout), c.timeout) << c.name << ": " << r.error().error.message();
    EXPECT_FALSE(r.error().error.message().empty()) << c.name;
    EXPECT_THAT(r.error().error.message(), HasSubstr(c.message_part)) << c.name;
  }
}

// A deadline bounds the requests together: the first stall ends at it, and a request after it is not sent; once
// lifted, the transport's own timeout is all that counts again.
TEST_F(TransportTest, ADeadlineEndsEveryRequestAfterIt) {
  Options options;
  options.timeout = std::chrono::seconds(30);
  Transport transport(options);
  auto start = std::chrono::steady_clock::now();
  transport.SetDeadline(start + std::chrono::milliseconds(500));
  fake.Reset();
  auto first = transport.Send(get(fake.URL("/stall/head?ms=20000")));
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().error.Is(ErrorCode::kTimeout)) << first.error().error.message();
  auto second = transport.Send(get(fake.URL("/echo")));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().error.Is(ErrorCode::kTimeout)) << second.error().error.message();
  EXPECT_EQ(fake.GetCounters().requests, 1) << "the request after the deadline never left";
  // Far below the 30 s each request had on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  transport.SetDeadline(std::nullopt);
  EXPECT_TRUE(transport.Send(get(fake.URL("/echo"))).has_value());
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->second ? setenv(it->first.c_str(), it->second->c_str(), 1) : unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TransportTest, ProxiesComeFromTheEnvironment) {
  ScopedEnv env;
  env.Set("http_proxy", fake.URL().c_str());
  env.Set("no_proxy", nullptr);
  env.Set("NO_PROXY", nullptr);
  Transport transport;
  auto r = transport.Send(get("http://stacks.example.invalid/read"));
  ASSERT_TRUE(r.has_value()) << r.error().error.message();
  auto log = fake.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "http://stacks.example.invalid/read");  // the form a proxy is asked in
}

TEST_F(TransportTest, EndlessRedirectsStopAfterTen) {
  Transport transport;
  ASSERT_FALSE(transport.Send(get(fake.URL("/loop"))).has_value());
  EXPECT_EQ(fake.GetCounters().requests, 11);
}

TEST_F(TransportTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  FakeForge other;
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
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[1].Header("Authorization"), "token s3cret");
  EXPECT_EQ(same[1].Header("X-Api-Secret"), "secret");
}

TEST_F(TransportTest, RedirectsKeepOrDropTheBodyAsBrowsersDo) {
  struct Case {
    int status;
    std::string method;
    bool body_kept;
  } cases[] = {{302, "GET", false}, {307, "POST", true}, {308, "POST", true}, {303, "GET", false}};
  Transport transport;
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
  fake.SetLatency(std::chrono::milliseconds(100));
  std::vector<Request> requests;
  for (int i = 0; i < 10; ++i) requests.push_back(get(fake.URL("/status/200?body=" + std::to_string(i))));
  requests[4] = get("ftp://127.0.0.1/");  // fails before it is sent; the others go on

  Transport transport;
  std::vector<int> calls(requests.size(), 0);
  std::vector<std::string> bodies(requests.size());
  transport.SendAll(requests, 3, [&](std::size_t i, SendResult r) {
    ++calls.at(i);
    if (r) bodies[i] = r->body;
  });
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(calls[i], 1) << i;
    EXPECT_EQ(bodies[i], i == 4 ? "" : std::to_string(i)) << i;
  }
  auto counters = fake.GetCounters();
  EXPECT_EQ(counters.requests, 9);
  EXPECT_EQ(counters.max_in_flight, 3);
  EXPECT_LE(counters.connections, 3);
}

TEST_F(TransportTest, ConnectionsAreReusedAcrossCalls) {
  Transport transport;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(transport.Send(get(fake.URL("/echo"))).has_value());
  EXPECT_EQ(fake.GetCounters().connections, 1);

  fake.SetLatency(std::chrono::milliseconds(50));
  std::vector<Request> requests(12, get(fake.URL("/echo")));
  transport.SendAll(requests, 4, [](std::size_t, SendResult r) { ASSERT_TRUE(r.has_value()); });
  auto counters = fake.GetCounters();
  EXPECT_EQ(counters.max_in_flight, 4);
  EXPECT_EQ(counters.connections, 4);  // the first one again, and three more
}

}  // namespace
}  // namespace ostrel::http
