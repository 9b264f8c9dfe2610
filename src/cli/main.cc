// `ostrel`: the command-line client. Its work is in the cli library and, for the harness
// plugin's words, the plugin library.
#include <openssl/crypto.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/platform/streams.h"
#include "base/platform/system.h"
#include "cli/frontend.h"
#include "plugin/broker/command.h"

int main(int argc, char** argv) {
  // The process ends when the word is done: OpenSSL's tables (thousands of small allocations once
  // an encrypted word has used it) go with it instead of being freed one by one on the way out.
  // The keys this program holds are wiped where it drops them, not here.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  ostrel::platform::UseBinaryStandardStreams();
  ostrel::platform::ShowTextOnConsoles();
  ostrel::plugin::RegisterWords();
  std::vector<std::string> args = ostrel::platform::ProgramArguments(argc, argv);
  return ostrel::cli::Main(args, {std::cin, std::cout, std::cerr});
}
