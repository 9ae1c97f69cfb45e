// What a server's answer body says, as the text of an error message.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/http/transport.h"

namespace ostrel::http {

/// The longest part of a body that a message shows, in characters.
inline constexpr std::size_t kMaxBodyExcerpt = 200;

/// What a refusal's body says: of a JSON body its `message` (with Gitea's and GitHub's `errors` after it) or
/// Komodo's `error` (its `trace` left out); any other body as BodyExcerpt gives it. Empty for an empty body.
std::string BodyMessage(const Response& response);

/// The body as a message shows it: white space runs made one blank, cut to kMaxBodyExcerpt characters, and
/// led by its Content-Type when that is not JSON ("the server answered with an HTML page (text/html): ...").
/// Empty for an empty body.
std::string BodyExcerpt(const Response& response);

/// ": " and BodyMessage, or nothing for an empty body or one that only repeats the reason phrase: what follows
/// "(status 404 Not Found)" in a message.
std::string RefusalDetail(const Response& response);

/// ": " and BodyExcerpt, or nothing for an empty body.
std::string ExcerptDetail(const Response& response);

}  // namespace ostrel::http
