// `ostrel`: the command-line client. All of its work is in the cli library.
#include <iostream>
#include <string>
#include <vector>

#include "cli/frontend.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ostrel::cli::Main(args, {std::cin, std::cout, std::cerr});
}
