// `ostrel`: the command-line client. Its work is in the cli library and, for the harness
// plugin's words, the plugin library.
#include <iostream>
#include <string>
#include <vector>

#include "base/platform/streams.h"
#include "base/platform/system.h"
#include "cli/frontend.h"
#include "plugin/broker/command.h"

int main(int argc, char** argv) {
  ostrel::platform::UseBinaryStandardStreams();
  ostrel::platform::ShowTextOnConsoles();
  ostrel::plugin::RegisterWords();
  std::vector<std::string> args = ostrel::platform::ProgramArguments(argc, argv);
  return ostrel::cli::Main(args, {std::cin, std::cout, std::cerr});
}
