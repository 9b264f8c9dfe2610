// The coded failure of every service operation. Database-free: the client decodes it too.
#ifndef OSTREL_CORE_ERROR_H_
#define OSTREL_CORE_ERROR_H_

#include <map>
#include <string>
#include <tuple>

#include <tl/expected.hpp>

#include "base/json.h"
#include "base/record.h"

namespace ostrel::core {

struct Error {
  int Status = 0;  // HTTP-style status; never serialised
  std::string Code;
  std::string Message;
  std::map<std::string, JSON> Next;  // follow-up hints; left out when empty

  static constexpr auto Fields() {
    return std::tuple{Field(&Error::Code, "code", "stable lower snake case error code"),
                      Field(&Error::Message, "message", "what went wrong and what to do next"),
                      Field(&Error::Next, "next", Omit::kEmpty, "follow-up hints")};
  }

  // The error text shown in logs and plain messages is the message alone.
  [[nodiscard]] const std::string& what() const { return Message; }
};

// Builds an Error from a status, a code and a message.
inline Error Fail(int status, std::string code, std::string message) {
  return Error{status, std::move(code), std::move(message), {}};
}

template <class T>
using Result = tl::expected<T, Error>;

// Shorthand for returning a failure from a function whose result is Result<T>.
inline tl::unexpected<Error> Failure(int status, std::string code, std::string message) {
  return tl::unexpected(Fail(status, std::move(code), std::move(message)));
}

// The operation_failed answer to an unexpected failure (logged by whoever catches it).
Error OperationFailed();

// {"error": {...}}: how the tool catalog and the REST layer write an Error.
std::string ErrorBody(const Error& e);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_ERROR_H_
