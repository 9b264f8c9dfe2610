// An inbox whose server is a scripted service on 127.0.0.1 that lists one plain channel, ch_1.
#ifndef OSTREL_TESTS_INBOX_SERVED_FIXTURE_H_
#define OSTREL_TESTS_INBOX_SERVED_FIXTURE_H_

#include "cli/fake_service.h"
#include "inbox_fixture.h"

namespace ostrel::inbox::testing {

class ServedInboxTest : public InboxTest {
 protected:
  void SetUp() override {
    InboxTest::SetUp();
    cfg_.Server = svc_.Origin();
    svc_.Reply("GET", "/api/v1/channels", 200, R"([{"id":"ch_1","encryption_mode":"none"}])");
  }

  cli::testing::FakeService svc_;
};

}  // namespace ostrel::inbox::testing

#endif  // OSTREL_TESTS_INBOX_SERVED_FIXTURE_H_
