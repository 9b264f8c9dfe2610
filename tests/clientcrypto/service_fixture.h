// A device of the client encryption tests facing a scripted service: a private folder, the fake
// service and a config that reaches it, and (unless a test says otherwise) a fresh device state.
#ifndef OSTREL_TESTS_CLIENTCRYPTO_SERVICE_FIXTURE_H_
#define OSTREL_TESTS_CLIENTCRYPTO_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>

#include "cli/fake_service.h"
#include "client/config.h"
#include "clientcrypto/state.h"
#include "clientcrypto/testing.h"

namespace ostrel::clientcrypto::testing {

class ServicedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    pointAtService();
    ASSERT_TRUE(newCrypto(ctx_, cfg_.CryptoPath, cfg_.Server, {}));
  }
  // The config reaches the fake service with a token and keeps its state in the folder.
  void pointAtService() {
    cfg_.Server = svc_.Origin();
    cfg_.Token = "vq_token";
    cfg_.CryptoPath = dir_.path("config.json.e2ee.json");
  }

  CryptoDir dir_;
  cli::testing::FakeService svc_;
  client::Config cfg_;
  ContextPtr ctx_ = Context::Background();
};

}  // namespace ostrel::clientcrypto::testing

#endif  // OSTREL_TESTS_CLIENTCRYPTO_SERVICE_FIXTURE_H_
