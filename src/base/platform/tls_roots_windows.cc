#include "base/platform/windows_util.h"
// wincrypt.h before OpenSSL's headers, which undefine the names of its that clash with their
// own (X509_NAME among them).
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/platform/tls_roots.h"

namespace ostrel::platform {
namespace {

// Adds the certificates of the user's "ROOT" store (which takes in the machine's roots and
// the ones the user trusted) to `store`. False, with GetLastError, when the store would not
// open.
bool addRootStore(X509_STORE* store) {
  HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
  if (root == nullptr) {
    return false;
  }
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(root, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(root, c)) {
    if ((c->dwCertEncodingType & X509_ASN_ENCODING) == 0) {
      continue;
    }
    // One that OpenSSL cannot parse is passed over: it must not cost every other root.
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (x != nullptr) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
  }
  CertCloseStore(root, 0);
  return true;
}

int heldCertificates(X509_STORE* store) {
  int n = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) {
      ++n;
    }
  }
  return n;
}

}  // namespace

tl::expected<void, std::string> LoadSystemRoots(X509_STORE* store) {
  const bool rootOpened = addRootStore(store);
  const DWORD rootError = rootOpened ? 0 : GetLastError();
  // OpenSSL's defaults too: SSL_CERT_FILE adds a root here as it does on POSIX. Their compiled-in
  // paths usually name nothing on Windows, which is no error.
  X509_STORE_set_default_paths(store);
  // Unparsable certificates and missing default files leave errors queued; they must not be
  // read as the cause of a later, unrelated OpenSSL failure on this thread.
  ERR_clear_error();
  // A certificate directory (SSL_CERT_DIR) is read only when an issuer is looked up, so it is
  // not counted here.
  if (heldCertificates(store) == 0) {
    std::string why = rootOpened ? "the Windows ROOT certificate store holds none OpenSSL can read"
                                 : "the Windows ROOT certificate store did not open (error " +
                                       std::to_string(rootError) + ")";
    return tl::unexpected("no trusted certificates: " + why +
                          ", and OpenSSL's certificate file (SSL_CERT_FILE) added none");
  }
  return {};
}

}  // namespace ostrel::platform
