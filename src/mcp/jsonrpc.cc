/*
 * Turns JSON-RPC text into a Message and writes outgoing messages as text. ParseMessage checks
 * size, nesting, JSON syntax and then the members, and a refusal carries the id to answer with
 * once a usable one was read. The encoders write their members in alphabetical order, and
 * EncodeReply picks between the result and error forms. The functions keep no state between calls.
 */
#include "mcp/jsonrpc.h"

namespace ostrel::mcp {

namespace {

// Nesting depth of a JSON text, counted before parsing so that hostile input never reaches a
// recursive step. Brackets inside strings do not count.
size_t nestingDepth(std::string_view text, size_t stop_above) {
  // Counts openers without matching their kind, which is left to the parser: {"a":[1]} gives 2.
  // Past stop_above it returns at once, so the result is then stop_above + 1, not the full depth.
  size_t depth = 0;
  size_t most = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string. A backslash at the very end
        // moves i past the text and the loop stops.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > most) {
        most = depth;
        if (most > stop_above) {
          return most;
        }
      }
    } else if ((c == '}' || c == ']') && depth > 0) {
      // The depth > 0 test keeps a stray closer from wrapping the unsigned count; the parser
      // refuses such text.
      --depth;
    }
  }
  return most;
}

// Null and fractional ids fail: 1.5 is refused, 0 passes.
bool validId(const JSON& id) { return id.is_string() || id.is_number_integer(); }

ParseFailure fail(JSON id, int code, std::string message) {
  return ParseFailure{std::move(id), RpcError{code, std::move(message), nullptr}};
}

}  // namespace

JSON RpcError::ToJSON() const {
  JSON e = {{"code", code}, {"message", message}};
  if (!data.is_null()) {
    e["data"] = data;
  }
  return e;
}

// Takes code and message only if their types fit and otherwise keeps the defaults, so a malformed
// error still yields a usable one: {"code":"x","message":"boom"} becomes code -32603 with message
// boom.
RpcError RpcError::FromJSON(const JSON& error) {
  RpcError e;
  if (!error.is_object()) {
    e.message = "malformed error";
    return e;
  }
  if (auto it = error.find("code"); it != error.end() && it->is_number_integer()) {
    e.code = it->get<int>();
  }
  if (auto it = error.find("message"); it != error.end() && it->is_string()) {
    e.message = it->get<std::string>();
  }
  if (auto it = error.find("data"); it != error.end()) {
    e.data = *it;
  }
  return e;
}

tl::expected<Message, ParseFailure> ParseMessage(std::string_view text) {
  if (text.size() > kMaxMessageBytes) {
    return tl::unexpected(fail(nullptr, kInvalidRequest, "Invalid Request: message too large"));
  }
  if (nestingDepth(text, kMaxMessageDepth) > kMaxMessageDepth) {
    return tl::unexpected(fail(nullptr, kParseError, "Parse error: nesting too deep"));
  }
  JSON doc = JSON::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return tl::unexpected(fail(nullptr, kParseError, "Parse error"));
  }
  if (doc.is_array()) {
    return tl::unexpected(
        fail(nullptr, kInvalidRequest, "Invalid Request: batches are not supported"));
  }
  if (!doc.is_object()) {
    return tl::unexpected(fail(nullptr, kInvalidRequest, "Invalid Request"));
  }
  Message m;
  auto idIt = doc.find("id");
  const bool hasId = idIt != doc.end();
  // Read ahead of the version check so that later refusals can carry it: {"id":7,"jsonrpc":"1.0"}
  // is refused with id 7.
  if (hasId && validId(*idIt)) {
    m.id = *idIt;
  }
  auto jr = doc.find("jsonrpc");
  if (jr == doc.end() || *jr != "2.0") {
    return tl::unexpected(
        fail(m.id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\""));
  }
  if (hasId && !validId(*idIt)) {
    return tl::unexpected(
        fail(nullptr, kInvalidRequest, "Invalid Request: id must be a string or an integer"));
  }
  if (auto method = doc.find("method"); method != doc.end()) {
    if (!method->is_string()) {
      return tl::unexpected(fail(m.id, kInvalidRequest, "Invalid Request: method must be a string"));
    }
    m.method = method->get<std::string>();
    if (auto params = doc.find("params"); params != doc.end()) {
      // An explicit null is refused, while an array passes here and, in a request, is turned down
      // by Server::dispatch.
      if (!params->is_object() && !params->is_array()) {
        return tl::unexpected(
            fail(m.id, kInvalidRequest, "Invalid Request: params must be an object"));
      }
      m.params = std::move(*params);
    }
    // A method decides the kind, so result or error members beside it are ignored.
    m.kind = hasId ? Message::Kind::kRequest : Message::Kind::kNotification;
    return m;
  }
  if (!hasId) {
    return tl::unexpected(fail(nullptr, kInvalidRequest, "Invalid Request"));
  }
  // If both result and error are present, result wins.
  if (auto result = doc.find("result"); result != doc.end()) {
    m.kind = Message::Kind::kResult;
    m.result = std::move(*result);
    return m;
  }
  if (auto error = doc.find("error"); error != doc.end()) {
    m.kind = Message::Kind::kError;
    m.error = RpcError::FromJSON(*error);
    return m;
  }
  return tl::unexpected(fail(m.id, kInvalidRequest, "Invalid Request"));
}

// A string is used raw, other values as their JSON text: 7 gives n:7, "7" gives s:7. Ids from
// cancel notifications arrive unchecked; null gives n:null, which matches no parsed request.
std::string IdKey(const JSON& id) {
  if (id.is_string()) {
    return "s:" + id.get<std::string>();
  }
  return "n:" + id.dump();
}

namespace {

void writeId(JsonWriter& w, const JSON& id) {
  w.Key("id");
  w.Value(id);
}

}  // namespace

namespace {

// A request (with an id) or a notification (without one): the same members otherwise.
std::string encodeCall(const JSON* id, std::string_view method, const JSON& params) {
  JsonWriter w;
  w.BeginObject();
  if (id != nullptr) {
    writeId(w, *id);
  }
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("method");
  w.String(method);
  // ParseMessage refuses a null params, so null is left out here.
  if (!params.is_null()) {
    w.Key("params");
    w.Value(params);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string EncodeRequest(const JSON& id, std::string_view method, const JSON& params) {
  return encodeCall(&id, method, params);
}

std::string EncodeNotification(std::string_view method, const JSON& params) {
  return encodeCall(nullptr, method, params);
}

std::string EncodeResult(const JSON& id, const JSON& result) {
  JsonWriter w;
  w.BeginObject();
  writeId(w, id);
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("result");
  w.Value(result.is_null() ? JSON::object() : result);
  w.EndObject();
  return w.Take();
}

std::string EncodeError(const JSON& id, const RpcError& error) {
  JsonWriter w;
  w.BeginObject();
  w.Key("error");
  w.Value(error.ToJSON());
  writeId(w, id);
  w.Key("jsonrpc");
  w.String("2.0");
  w.EndObject();
  return w.Take();
}

std::string EncodeReply(const JSON& id, const Reply& reply) {
  return reply ? EncodeResult(id, *reply) : EncodeError(id, reply.error());
}

}  // namespace ostrel::mcp
