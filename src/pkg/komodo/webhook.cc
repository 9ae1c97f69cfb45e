#include "pkg/komodo/webhook.h"

#include "base/strings.h"
#include "pkg/http/transport.h"

namespace ostrel::komodo {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment percent-decoded as the server's router does; nullopt on a bad escape. "+" stays "+".
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Scheme and authority ("https://host:port"), and the rest; the authority ends at the first "/", "?" or "#".
std::pair<std::string_view, std::string_view> splitOrigin(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  return {url.substr(0, end), url.substr(end)};
}

struct HostPort {
  std::string host;  // lower case
  std::string port;  // empty when none is given
};

// The host and port of an address or of a bare "host[:port][/path]"; user information is skipped.
HostPort hostPort(std::string_view text) {
  text = Trim(text);
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  text = text.substr(0, text.find_first_of("/?#"));
  if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  HostPort hp;
  if (text.starts_with('[')) {  // [IPv6]:port
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return {Lower(text), ""};
    hp.host = Lower(text.substr(0, close + 1));
    if (close + 1 < text.size() && text[close + 1] == ':') hp.port = std::string(text.substr(close + 2));
    return hp;
  }
  std::size_t colon = text.rfind(':');
  hp.host = Lower(text.substr(0, colon));
  if (colon != std::string_view::npos) hp.port = std::string(text.substr(colon + 1));
  while (hp.host.ends_with('.')) hp.host.pop_back();  // a fully qualified name names the same host
  return hp;
}

}  // namespace

std::string NormalizeWebhookBase(std::string_view base) {
  base = Trim(base);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::string StackWebhookURL(std::string_view base, std::string_view stack, std::string_view action) {
  return NormalizeWebhookBase(base) + "/listener/" + std::string(kGitHubIntegration) + "/stack/" +
         http::EscapePathSegment(stack) + "/" + std::string(action);
}

std::optional<ListenerTarget> ParseListenerURL(std::string_view base_text, std::string_view url) {
  std::string base = NormalizeWebhookBase(base_text);
  auto [base_origin, base_path] = splitOrigin(base);
  if (base_origin.empty()) return std::nullopt;
  url = Trim(url);
  url = url.substr(0, url.find_first_of("?#"));
  auto [origin, path] = splitOrigin(url);
  if (!IEquals(origin, base_origin)) return std::nullopt;
  std::string prefix = std::string(base_path) + "/listener/";
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());

  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() < 3 || segments[0].empty() || segments[1].empty() || segments[2].empty()) {
    return std::nullopt;
  }
  ListenerTarget t;
  t.integration = std::string(segments[0]);
  t.resource = std::string(segments[1]);
  if (auto d = percentDecode(segments[2])) {
    t.target = std::move(*d);
  } else {
    t.target = std::string(segments[2]);
    t.decoded = false;
  }
  for (std::size_t i = 3; i < segments.size(); ++i) t.rest.emplace_back(segments[i]);
  return t;
}

bool NamesStack(const ListenerTarget& t) { return t.resource == "stack"; }

bool IsStackListener(const ListenerTarget& t, std::string_view id, std::string_view name) {
  if (t.integration != kGitHubIntegration || !NamesStack(t) || !t.decoded) return false;
  if (t.rest.size() != 1 || (t.rest[0] != kActionRefresh && t.rest[0] != kActionDeploy)) return false;
  return (!id.empty() && t.target == id) || (!name.empty() && t.target == name);
}

bool ProviderMatchesURL(std::string_view gitProvider, std::string_view url) {
  HostPort provider = hostPort(gitProvider.empty() ? kDefaultGitProvider : gitProvider);
  HostPort account = hostPort(url);
  if (account.host == "api.github.com") account.host = "github.com";
  if (provider.host == "api.github.com") provider.host = "github.com";
  if (provider.host.empty() || provider.host != account.host) return false;
  return provider.port.empty() || account.port.empty() || provider.port == account.port;
}

}  // namespace ostrel::komodo
