// The reader of the Link header that pages a listing.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "pkg/git/client.h"
#include "pkg/http/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  auto text = fuzz::Text(data, size);
  bool one = git::HasNextLink(text);
  http::Response response;
  response.headers = {{"Content-Type", "application/json"}, {"link", std::string(text)}};
  if (git::HasNextLink(response) != one) __builtin_trap();  // the response form reads the same header
  return 0;
}
