#include "pkg/komodo/webhook.h"

#include <algorithm>
#include <vector>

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

// The origin as the server sees it: lower case, and without the scheme's default port.
std::string normalOrigin(std::string_view origin) {
  std::string o = Lower(origin);
  if (o.starts_with("https://") && o.ends_with(":443")) o.resize(o.size() - 4);
  if (o.starts_with("http://") && o.ends_with(":80")) o.resize(o.size() - 3);
  return o;
}

// The end of the alternative group that opens at p[0] == '{'; npos when it is not closed.
std::size_t groupEnd(std::string_view p) {
  int depth = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '{') {
      ++depth;
    } else if (p[i] == '}' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// One piece of a glob without groups: every piece but "*" takes one character.
struct GlobPiece {
  enum Kind { kChar, kAny, kClass, kStar } kind = kChar;
  char c = 0;
  bool negate = false;
  std::string ranges;  // kClass: pairs of lowest and highest character

  static GlobPiece of(Kind kind, char c = 0) {
    GlobPiece piece;
    piece.kind = kind;
    piece.c = c;
    return piece;
  }
};
using GlobForm = std::vector<GlobPiece>;

// Bounds past which a filter is not evaluated: the server's text could otherwise ask for any amount of work.
constexpr std::size_t kMaxGlobLength = 1024;
constexpr std::size_t kMaxGlobForms = 256;

// Adds to `out` each form of `p` without groups, after the pieces `head`: a group "{a,b}" gives one form for each
// alternative. False when the pattern does not compile; `tooMany` once the forms pass the bound.
bool expandGlob(GlobForm head, std::string_view p, std::vector<GlobForm>& out, bool& tooMany) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    switch (p[i]) {
      case '*':
        head.push_back(GlobPiece::of(GlobPiece::kStar));
        break;
      case '?':
        head.push_back(GlobPiece::of(GlobPiece::kAny));
        break;
      case '\\':
        if (++i == p.size()) return false;
        head.push_back(GlobPiece::of(GlobPiece::kChar, p[i]));
        break;
      case '[': {
        GlobPiece piece = GlobPiece::of(GlobPiece::kClass);
        std::size_t j = i + 1;
        piece.negate = j < p.size() && p[j] == '!';
        if (piece.negate) ++j;
        for (; j < p.size() && p[j] != ']'; ++j) {
          char lo = p[j], hi = p[j];
          if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            hi = p[j + 2];
            j += 2;
          }
          piece.ranges += lo;
          piece.ranges += hi;
        }
        if (j == p.size()) return false;
        head.push_back(std::move(piece));
        i = j;
        break;
      }
      case '{': {
        std::size_t end = groupEnd(p.substr(i));
        if (end == std::string_view::npos) return false;
        std::string_view body = p.substr(i + 1, end - 1), rest = p.substr(i + end + 1);
        // Each alternative, split at the commas outside nested groups, goes on with the rest of the pattern.
        int depth = 0;
        std::size_t start = 0;
        for (std::size_t k = 0; k <= body.size(); ++k) {
          if (k < body.size() && body[k] == '\\') {
            ++k;
            continue;
          }
          if (k < body.size() && body[k] == '{') ++depth;
          if (k < body.size() && body[k] == '}') --depth;
          if (k == body.size() || (body[k] == ',' && depth == 0)) {
            std::string next = std::string(body.substr(start, k - start)) + std::string(rest);
            if (!expandGlob(head, next, out, tooMany)) return false;
            if (tooMany) return true;
            start = k + 1;
          }
        }
        return true;
      }
      default:
        head.push_back(GlobPiece::of(GlobPiece::kChar, p[i]));
    }
  }
  if (out.size() == kMaxGlobForms) {
    tooMany = true;
  } else {
    out.push_back(std::move(head));
  }
  return true;
}

bool pieceTakes(const GlobPiece& piece, char c) {
  switch (piece.kind) {
    case GlobPiece::kChar:
      return piece.c == c;
    case GlobPiece::kClass: {
      bool hit = false;
      for (std::size_t k = 0; k + 1 < piece.ranges.size(); k += 2) {
        if (c >= piece.ranges[k] && c <= piece.ranges[k + 1]) hit = true;
      }
      return hit != piece.negate;
    }
    default:
      return true;
  }
}

// Greedy, going back only to the last "*": the work grows with the product of the two lengths at most.
bool formMatches(const GlobForm& f, std::string_view s) {
  std::size_t pi = 0, si = 0, star = std::string_view::npos, from = 0;
  while (si < s.size()) {
    if (pi < f.size() && f[pi].kind == GlobPiece::kStar) {
      star = pi++;
      from = si;
    } else if (pi < f.size() && pieceTakes(f[pi], s[si])) {
      ++pi, ++si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++from;
    } else {
      return false;
    }
  }
  while (pi < f.size() && f[pi].kind == GlobPiece::kStar) ++pi;
  return pi == f.size();
}

// GitLab's wildcard: the name itself, with "*" standing for any run of characters ("/" too); nothing else is
// special.
bool wildcardMatch(std::string_view p, std::string_view s) {
  GlobForm form;
  for (char c : p) form.push_back(GlobPiece::of(c == '*' ? GlobPiece::kStar : GlobPiece::kChar, c));
  return formMatches(form, s);
}

}  // namespace

std::string_view KindName(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::kStack:
      return "stack";
    case ResourceKind::kBuild:
      return "build";
    case ResourceKind::kRepo:
      return "repo";
    case ResourceKind::kSync:
      return "sync";
    case ResourceKind::kProcedure:
      return "procedure";
    case ResourceKind::kAction:
      return "action";
  }
  return "";
}

std::optional<ResourceKind> KindNamed(std::string_view word) {
  for (ResourceKind k : kAllKinds) {
    if (KindName(k) == word) return k;
  }
  return std::nullopt;
}

bool HasRepository(ResourceKind kind) { return kind != ResourceKind::kProcedure && kind != ResourceKind::kAction; }

std::vector<std::string_view> KindActions(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::kStack:
      return {kActionRefresh, kActionDeploy};
    case ResourceKind::kRepo:
      return {"clone", "pull", "build"};
    case ResourceKind::kSync:
      return {"refresh", "sync"};
    default:
      return {};
  }
}

std::string_view DefaultAction(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::kStack:
      return kActionDeploy;
    case ResourceKind::kRepo:
      return "pull";
    case ResourceKind::kSync:
      return "sync";
    default:
      return "";
  }
}

std::string WebhookURL(std::string_view base, ResourceKind kind, std::string_view target, std::string_view action,
                       std::string_view integration) {
  std::string url = NormalizeWebhookBase(base) + "/listener/" + std::string(integration) + "/" +
                    std::string(KindName(kind)) + "/" + http::EscapePathSegment(target);
  if (!action.empty()) url += "/" + std::string(action);
  return url;
}

std::string ListenerBaseOf(std::string_view url) {
  url = Trim(url);
  url = url.substr(0, url.find_first_of("?#"));
  auto [origin, path] = splitOrigin(url);
  std::size_t at = path.find("/listener/");
  if (origin.empty() || at == std::string_view::npos) return "";
  return std::string(origin) + std::string(path.substr(0, at));
}

bool SameBase(std::string_view a_text, std::string_view b_text) {
  std::string a = NormalizeWebhookBase(a_text), b = NormalizeWebhookBase(b_text);
  auto [ao, ap] = splitOrigin(a);
  auto [bo, bp] = splitOrigin(b);
  return normalOrigin(ao) == normalOrigin(bo) && ap == bp;
}

std::optional<ResourceKind> KindOf(const ListenerTarget& t) {
  auto k = KindNamed(t.resource);
  if (!k) return std::nullopt;
  // A build's address ends at its target; every other kind has one more segment.
  if (*k == ResourceKind::kBuild ? !t.rest.empty() : t.rest.size() != 1 || t.rest[0].empty()) return std::nullopt;
  return k;
}

bool IsListenerOf(const ListenerTarget& t, ResourceKind kind, std::string_view id, std::string_view name,
                  std::string_view integration) {
  if (t.integration != integration || t.resource != KindName(kind) || !t.decoded) return false;
  auto actions = KindActions(kind);
  if (kind == ResourceKind::kBuild) {
    if (!t.rest.empty()) return false;
  } else if (t.rest.size() != 1 || std::find(actions.begin(), actions.end(), t.rest[0]) == actions.end()) {
    return false;
  }
  return (!id.empty() && t.target == id) || (!name.empty() && t.target == name);
}

std::optional<bool> BranchFilterAllows(std::string_view filter, std::string_view branch) {
  if (filter.empty() || filter == "*") return true;
  if (filter.size() > kMaxGlobLength) return std::nullopt;
  std::vector<GlobForm> forms;
  bool tooMany = false;
  // Gitea lets nothing through a filter it cannot compile.
  if (!expandGlob({}, filter, forms, tooMany)) return false;
  if (tooMany) return std::nullopt;
  return std::any_of(forms.begin(), forms.end(), [&](const GlobForm& f) { return formMatches(f, branch); });
}

std::optional<bool> GitLabBranchFilterAllows(std::string_view strategy, std::string_view filter,
                                             std::string_view branch) {
  if (strategy == "all_branches" || filter.empty()) return true;
  if (strategy == "wildcard") return wildcardMatch(filter, branch);
  return std::nullopt;
}

namespace {

// Whether a hook's branch filter lets `branch` through, in its server's own terms; nullopt when not known.
std::optional<bool> hookLetsThrough(const ObservedHook& h, std::string_view branch) {
  if (h.BranchFilterStrategy.empty()) return BranchFilterAllows(h.BranchFilter, branch);
  return GitLabBranchFilterAllows(h.BranchFilterStrategy, h.BranchFilter, branch);
}

}  // namespace

Verdict Classify(const Resource& resource, const std::vector<ObservedHook>& hooks, std::string_view base,
                 std::string_view action) {
  // Komodo drops a push of another branch than the resource's; an empty branch is its default.
  const std::string branch = resource.Branch.empty() ? std::string(kDefaultBranch) : resource.Branch;
  // The best hook under the base so far: ok, then filter unknown (it may let the branch through), then branch
  // filtered, then wrong action, then inactive.
  int best = -1;
  Verdict v;
  std::vector<ObservedHook> old;
  for (const auto& h : hooks) {
    auto t = ParseListenerURL(base, h.URL);
    if (!t) {
      // Another base: a listener of this resource there is an old address of Komodo's.
      std::string other = ListenerBaseOf(h.URL);
      if (other.empty() || SameBase(other, base)) continue;
      auto o = ParseListenerURL(other, h.URL);
      if (o && IsListenerOf(*o, resource.Kind, resource.ID, resource.Name, resource.Integration)) old.push_back(h);
      continue;
    }
    if (!IsListenerOf(*t, resource.Kind, resource.ID, resource.Name, resource.Integration)) continue;
    std::string its = t->rest.empty() ? "" : t->rest[0];
    int rank;
    HookState state;
    if (!h.Active) {
      rank = 0, state = HookState::kInactive;
    } else if (!action.empty() && its != action) {
      rank = 1, state = HookState::kWrongAction;
    } else if (auto lets = hookLetsThrough(h, branch); !lets) {
      rank = 3, state = HookState::kFilterUnknown;
    } else if (!*lets) {
      rank = 2, state = HookState::kBranchFiltered;
    } else {
      rank = 4, state = HookState::kOK;
    }
    if (rank > best) {
      best = rank;
      v.State = state;
      v.Hook = h;
      v.Action = its;
    }
  }
  if (best >= 0) return v;
  if (resource.WebhookEnabled == false) {
    v.State = HookState::kDisabled;
    return v;
  }
  if (!old.empty()) {
    v.State = HookState::kOldBase;
    v.Hook = old.front();
    v.OldBase = std::move(old);
  }
  return v;
}

std::optional<NamedTarget> ListenerTargetOf(std::string_view base, std::string_view url) {
  auto t = ParseListenerURL(base, url);
  if (!t || (t->integration != kGitHubIntegration && t->integration != kGitLabIntegration)) return std::nullopt;
  auto kind = KindOf(*t);
  if (!kind) return std::nullopt;
  return NamedTarget{*kind, t->target};
}

std::string GitHostOf(std::string_view url) {
  HostPort hp = hostPort(url);
  if (hp.host == "api.github.com") hp.host = "github.com";
  return hp.port.empty() ? hp.host : hp.host + ":" + hp.port;
}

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
  if (normalOrigin(origin) != normalOrigin(base_origin)) return std::nullopt;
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
  return IsListenerOf(t, ResourceKind::kStack, id, name);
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
