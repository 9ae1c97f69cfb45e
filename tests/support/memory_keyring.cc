#include "support/memory_keyring.h"

#include "pkg/secret/secret.h"

namespace ostrel::secret {

Status MemoryKeyring::Set(std::string_view service, std::string_view account, std::string_view password) {
  ++calls;
  if (!fail_with.empty()) return Fail(fail_with, fail_code);
  if (auto s = CheckPasswordSize(password); !s) return s;
  items[{std::string(service), std::string(account)}] = std::string(password);
  return {};
}

Result<std::string> MemoryKeyring::Get(std::string_view service, std::string_view account) {
  ++calls;
  if (!fail_with.empty()) return Fail(fail_with, fail_code);
  auto it = items.find({std::string(service), std::string(account)});
  if (it == items.end()) return Fail(std::string(kNotFoundMessage), ErrorCode::kNotFound);
  return it->second;
}

Status MemoryKeyring::Delete(std::string_view service, std::string_view account) {
  ++calls;
  if (!fail_with.empty()) return Fail(fail_with, fail_code);
  if (items.erase({std::string(service), std::string(account)}) == 0) {
    return Fail(std::string(kNotFoundMessage), ErrorCode::kNotFound);
  }
  return {};
}

}  // namespace ostrel::secret
