/*
 * Builds P-256 certificates in memory with OpenSSL and passes them on as PEM text, so no OpenSSL
 * object outlives the call that made it. The authority from MakeTestCA goes whole into
 * IssueTestCert, which parses it again to sign with, while TrustedRoot takes just its certificate.
 * On POSIX the trust travels through environment variables, so it reaches only code that reads
 * them while the TrustedRoot lives.
 */
#include "support/test_tls.h"

#ifdef _WIN32
#include "base/platform/windows_util.h"
// Before OpenSSL's headers, which undefine the names of its that clash with their own.
#include <wincrypt.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/ids.h"
#include "support/scoped_env.h"

namespace ostrel::testing {
namespace {

// The memory BIO owns the bytes that `data` points to, so they are copied into the string before
// the BIO is freed.
std::string pemOf(const std::function<void(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A certificate for `key` named `cn`, signed by `issuerKey` as `issuer` (itself when null).
TestCert makeCert(const char* cn, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                  const std::vector<std::pair<int, std::string>>& extensions) {
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Starting an hour back keeps the certificate valid for a peer whose clock is a little behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  // The key has to be in place before the extensions are made: the "hash" subject key identifier
  // is computed from it.
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Extension values are worked out from these two certificates: "hash" reads the subject's key,
  // and "keyid:always" copies the issuer's subject key identifier. A self-signed certificate is
  // its own issuer here.
  X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    // The certificate takes a copy of the extension, so ours is still to be freed.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
  TestCert c;
  c.cert = pemOf([&](BIO* b) { PEM_write_bio_X509(b, x); });
  // No cipher is given, so the key is written unencrypted and parseKey can read it without a
  // passphrase.
  c.key = pemOf([&](BIO* b) {
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  X509_free(x);
  return c;
}

// Returns null when the text holds no readable certificate; otherwise the caller frees the result.
// The BIO reads `pem` in place rather than copying it.
X509* parseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

EVP_PKEY* parseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

}  // namespace

// With no issuer and no issuer key, makeCert signs the certificate with its own key. The subject
// key identifier is there for IssueTestCert, whose "keyid:always" needs one in the issuer.
TestCert MakeTestCA() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  TestCert ca = makeCert("Ostrel test authority", 1, key, nullptr, nullptr,
                         {{NID_basic_constraints, "critical,CA:TRUE"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"}});
  EVP_PKEY_free(key);
  return ca;
}

// The common name is always "localhost"; the hosts the certificate is good for come from
// `altNames`, since clients that find alternative names there go by them instead.
TestCert IssueTestCert(const TestCert& ca, const std::string& altNames) {
  X509* caCert = parseCert(ca.cert);
  EVP_PKEY* caKey = parseKey(ca.key);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  TestCert c = makeCert("localhost", 2, key, caCert, caKey,
                        {{NID_subject_alt_name, altNames},
                         {NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_authority_key_identifier, "keyid:always"}});
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  X509_free(caCert);
  return c;
}

#ifdef _WIN32

// `added` stays null unless the certificate got into the store, which tells the destructor whether
// there is one to take out.
struct TrustedRoot::State {
  HCERTSTORE store = nullptr;
  PCCERT_CONTEXT added = nullptr;
};

TrustedRoot::TrustedRoot(const std::string& caPem) : state_(std::make_unique<State>()) {
  X509* x = parseCert(caPem);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the DER buffer itself and returns its length, so the
  // buffer is released with OPENSSL_free. A certificate that did not parse takes the same error
  // path through -1.
  const int n = x ? i2d_X509(x, &der) : -1;
  X509_free(x);
  if (n <= 0) {
    error_ = "the authority's certificate does not parse";
    return;
  }
  state_->store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                L"ROOT");
  if (state_->store == nullptr ||
      !CertAddEncodedCertificateToStore(state_->store, X509_ASN_ENCODING, der,
                                        static_cast<DWORD>(n), CERT_STORE_ADD_REPLACE_EXISTING,
                                        &state_->added) ||
      // Wine keeps a registry store's changes in memory until committed, where a new opening
      // of the store (the client's) would not see them.
      !CertControlStore(state_->store, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
    error_ = "cannot add to the user's ROOT store: error " + std::to_string(GetLastError());
  }
  OPENSSL_free(der);
}

TrustedRoot::~TrustedRoot() {
  if (state_->added != nullptr) {
    CertDeleteCertificateFromStore(state_->added);  // frees the context too
    CertControlStore(state_->store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  if (state_->store != nullptr) {
    CertCloseStore(state_->store, 0);
  }
}

#else

// The overrides are optional so that they can begin after the file is written; if writing fails
// they stay empty and the environment is untouched.
struct TrustedRoot::State {
  std::filesystem::path file;
  std::optional<ScopedEnv> certFile;
  std::optional<ScopedEnv> certDir;
};

TrustedRoot::TrustedRoot(const std::string& caPem) : state_(std::make_unique<State>()) {
  state_->file = std::filesystem::temp_directory_path() / (ID("ca") + ".pem");
  // The temporary stream is destroyed at the end of the condition, so the file is closed before
  // SSL_CERT_FILE names it.
  if (!(std::ofstream(state_->file) << caPem)) {
    error_ = "cannot write " + state_->file.string();
    return;
  }
  state_->certFile.emplace("SSL_CERT_FILE", state_->file.c_str());
  state_->certDir.emplace("SSL_CERT_DIR", nullptr);
}

// The environment is restored before the file goes, so the variable does not point at a removed
// file. Each object puts back the values it found, so nested ones must end in reverse order.
TrustedRoot::~TrustedRoot() {
  state_->certDir.reset();
  state_->certFile.reset();
  std::error_code ec;
  std::filesystem::remove(state_->file, ec);
}

#endif

}  // namespace ostrel::testing
