// A test double of the keyring: items in memory, every call counted, failures on request.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "pkg/secret/keyring.h"

namespace ostrel::secret {

/// An in-memory keyring for tests; counts its calls.
class MemoryKeyring : public Keyring {
 public:
  Status Set(std::string_view service, std::string_view account, std::string_view password) override;
  Result<std::string> Get(std::string_view service, std::string_view account) override;
  Status Delete(std::string_view service, std::string_view account) override;

  std::map<std::pair<std::string, std::string>, std::string> items;
  int calls = 0;
  /// When set, every call fails with this message and fail_code.
  std::string fail_with;
  ErrorCode fail_code = ErrorCode::kNone;
};

}  // namespace ostrel::secret
