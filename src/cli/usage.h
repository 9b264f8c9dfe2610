// The usage text of `ostrel`, printed without arguments, for `help` and for an unknown word.
#ifndef OSTREL_CLI_USAGE_H_
#define OSTREL_CLI_USAGE_H_

#include <string_view>

namespace ostrel::cli {

// 62 lines, ending in a newline: the title, an example of every command word, and notes.
std::string_view UsageText();

}  // namespace ostrel::cli

#endif  // OSTREL_CLI_USAGE_H_
