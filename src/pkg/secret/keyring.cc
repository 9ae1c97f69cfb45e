#include "pkg/secret/keyring.h"

namespace ostrel::secret {

Status CheckPasswordSize(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return Fail(std::string(kTooBigMessage));
  return {};
}

std::unique_ptr<Keyring> NewSystemKeyring(const Env& env) {
#ifdef __APPLE__
  return NewSecurityKeyring(env);
#else
  return NewSecretServiceKeyring(env);
#endif
}

}  // namespace ostrel::secret
