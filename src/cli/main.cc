// `ostrel`: the command-line client. Its work is in the cli library and, for the harness
// plugin's words, the plugin library.
#include <iostream>
#include <string>
#include <vector>

#include "cli/frontend.h"
#include "plugin/broker/command.h"

int main(int argc, char** argv) {
  ostrel::plugin::RegisterWords();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ostrel::cli::Main(args, {std::cin, std::cout, std::cerr});
}
