/*
 * Builds the general internal failure and wraps an Error as JSON under one error key, without its
 * status.
 */
#include "core/common/error.h"

namespace ostrel::core {

Error OperationFailed() {
  return Fail(500, "operation_failed", "Something went wrong. Please retry.");
}

std::string ErrorBody(const Error& e) {
  JsonWriter w;
  w.BeginObject();
  w.Key("error");
  WriteValue(w, e);
  w.EndObject();
  return w.Take();
}

}  // namespace ostrel::core
