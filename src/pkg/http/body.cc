#include "pkg/http/body.h"

namespace ostrel::http {

namespace {

// Moves `body` into a buffer of `capacity` bytes. A fresh string is asked for the room, since reserve() on a string
// that holds a buffer may round the request up to twice that buffer.
void regrow(std::string& body, std::size_t capacity) {
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(body);
  body.swap(bigger);
}

}  // namespace

void AppendBody(std::string& body, std::string_view data, std::size_t limit) {
  std::size_t needed = body.size() + data.size();
  if (needed > body.capacity()) {
    std::size_t room = limit;
    while (room > 1 && (room + 1) / 2 >= needed) room = (room + 1) / 2;
    regrow(body, room);
  }
  body.append(data);
}

void ReserveBody(std::string& body, std::size_t length, std::size_t limit) {
  if (length <= limit && length > body.capacity()) regrow(body, length);
}

}  // namespace ostrel::http
