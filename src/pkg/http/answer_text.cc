#include "pkg/http/answer_text.h"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"

namespace ostrel::http {

namespace {

using nlohmann::json;

// The media type without its parameters, in lower case: "text/html; charset=utf-8" gives "text/html".
std::string mediaType(const Response& response) {
  std::string type = Lower(TrimSpace(response.Header("Content-Type")));
  if (auto semicolon = type.find(';'); semicolon != std::string::npos) type = Lower(TrimSpace(type.substr(0, semicolon)));
  return type;
}

bool isJSONType(std::string_view type) {
  return type == "application/json" || type == "text/json" || type.ends_with("+json");
}

// What the answer was, for a reader who expected JSON; empty when no type was given or it claims JSON.
std::string kindOf(std::string_view type) {
  if (type.empty() || isJSONType(type)) return {};
  std::string t(type);
  if (type == "text/html" || type == "application/xhtml+xml") return "an HTML page (" + t + ")";
  if (type == "text/plain") return "plain text (" + t + ")";
  return "an answer of type " + t;
}

// Runs of blanks, tabs and line ends as one blank, trimmed, and at most kMaxBodyExcerpt characters, "…" marking a
// cut. A byte that is no UTF-8 counts as one character. A carriage return of its own stays, for the output's
// escaping to show.
std::string excerpt(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool blank = false;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    bool line_end = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    if (c == ' ' || c == '\t' || line_end) {
      blank = !out.empty();
      ++i;
      continue;
    }
    if (blank) {
      if (chars == kMaxBodyExcerpt) return out + "…";
      out += ' ';
      ++chars;
      blank = false;
    }
    if (chars == kMaxBodyExcerpt) return out + "…";
    std::size_t start = i;
    char32_t cp;
    if (!NextCodePoint(text, i, cp)) ++i;
    out.append(text.substr(start, i - start));
    ++chars;
  }
  return out;
}

// The words of one member of an `errors` list: Gitea gives texts, GitHub objects with a message or a field and code.
std::string errorWords(const json& e) {
  if (e.is_string()) return e.get<std::string>();
  if (!e.is_object()) return {};
  if (auto m = e.find("message"); m != e.end() && m->is_string()) return m->get<std::string>();
  auto field = e.find("field");
  auto code = e.find("code");
  if (field != e.end() && field->is_string() && code != e.end() && code->is_string()) {
    return field->get<std::string>() + ": " + code->get<std::string>();
  }
  return {};
}

std::string stringMember(const json& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string BodyExcerpt(const Response& response) {
  std::string text = excerpt(response.body);
  if (text.empty()) return {};
  std::string kind = kindOf(mediaType(response));
  if (kind.empty()) return text;
  return "the server answered with " + kind + ": " + text;
}

std::string ExcerptDetail(const Response& response) {
  std::string text = BodyExcerpt(response);
  return text.empty() ? text : ": " + text;
}

std::string BodyMessage(const Response& response) {
  json body = json::parse(response.body, nullptr, false);
  if (body.is_string() && !TrimSpace(body.get<std::string>()).empty()) return body.get<std::string>();
  if (!body.is_object()) return BodyExcerpt(response);
  std::string message = stringMember(body, "message");
  if (message.empty()) message = stringMember(body, "error");
  std::string details;
  if (auto errors = body.find("errors"); errors != body.end() && errors->is_array()) {
    for (const auto& e : *errors) {
      std::string words = errorWords(e);
      if (words.empty() || words == message) continue;
      details += (details.empty() ? "" : "; ") + words;
    }
  }
  if (message.empty() && details.empty()) return BodyExcerpt(response);
  if (message.empty()) return details;
  if (details.empty()) return message;
  return message + ": " + details;
}

std::string RefusalDetail(const Response& response) {
  std::string text = BodyMessage(response);
  // {"message":"Not Found"} after "404 Not Found" says nothing more.
  std::string_view status = response.status;
  std::string_view reason = status.substr(std::min(status.size(), status.find(' ') + 1));
  if (text.empty() || IEquals(text, reason)) return {};
  return ": " + text;
}

}  // namespace ostrel::http
