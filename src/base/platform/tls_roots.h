// The certificates a TLS client made with OpenSSL trusts, taken from where the system keeps
// them. On POSIX that is OpenSSL's default paths (the distribution's bundle and directory, or
// SSL_CERT_FILE / SSL_CERT_DIR when set). On Windows those paths name nothing the system
// maintains, so the roots come from the system's "ROOT" certificate store, with OpenSSL's
// defaults added so that SSL_CERT_FILE still works there.
#ifndef OSTREL_BASE_PLATFORM_TLS_ROOTS_H_
#define OSTREL_BASE_PLATFORM_TLS_ROOTS_H_

#include <string>

#include <openssl/types.h>
#include <tl/expected.hpp>

namespace ostrel::platform {

// Adds the system's trusted roots to `store` (a TLS context's, SSL_CTX_get_cert_store). An
// error when nothing could be loaded at all: a client left with no roots would refuse every
// server with a message that hides why.
tl::expected<void, std::string> LoadSystemRoots(X509_STORE* store);

}  // namespace ostrel::platform

#endif  // OSTREL_BASE_PLATFORM_TLS_ROOTS_H_
