// TLS for tests: a throwaway certificate authority and the server certificates it issues, and
// trusting that authority the way this system's user would.
#ifndef OSTREL_TESTS_SUPPORT_TEST_TLS_H_
#define OSTREL_TESTS_SUPPORT_TEST_TLS_H_

#include <memory>
#include <string>

namespace ostrel::testing {

// A certificate and its private key, in PEM. Valid from an hour ago for a day.
struct TestCert {
  std::string cert;
  std::string key;
};

// A self-signed certificate authority.
TestCert MakeTestCA();
// A server certificate issued by `ca` for `altNames`, written as OpenSSL's configuration writes
// subject alternative names ("DNS:localhost,IP:127.0.0.1").
TestCert IssueTestCert(const TestCert& ca, const std::string& altNames);

// Trusts a certificate authority as a root for as long as it lives: on POSIX by pointing
// SSL_CERT_FILE at a file that holds it (the certificate paths of the environment are set aside
// meanwhile); on Windows by adding it to the user's ROOT certificate store, and taking it out
// again at the end. For wine only: on a real Windows desktop adding a root asks the user to
// confirm.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::string& caPem);
  ~TrustedRoot();
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;

  // Empty when the authority is trusted; else why it is not.
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string error_;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_SUPPORT_TEST_TLS_H_
