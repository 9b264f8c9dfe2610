// The check every fuzz target uses for a property of the code under test: a failed one aborts,
// which both libFuzzer and the replay driver report with the input that caused it.
#ifndef OSTREL_TESTS_FUZZ_CHECK_H_
#define OSTREL_TESTS_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

#endif  // OSTREL_TESTS_FUZZ_CHECK_H_
