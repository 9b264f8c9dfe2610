#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "base/platform/tls_roots.h"

namespace ostrel::platform {

tl::expected<void, std::string> LoadSystemRoots(X509_STORE* store) {
  // The directory is read lazily, per issuer, so a count could not tell an empty setup from a
  // working one; only a failure to set the lookups up is reported.
  if (X509_STORE_set_default_paths(store) != 1) {
    char why[256] = "unknown error";
    if (unsigned long e = ERR_get_error(); e != 0) {
      ERR_error_string_n(e, why, sizeof why);
    }
    ERR_clear_error();
    return tl::unexpected(std::string("cannot load the system's trusted certificates: ") + why);
  }
  return {};
}

}  // namespace ostrel::platform
