#include "mcp/tool_arguments.h"

#include <cmath>

#include "base/record.h"

namespace ostrel::mcp {

namespace {

// "a", "a and b", "a, b and c".
std::string joinWithAnd(const std::vector<std::string>& parts) {
  std::string list;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      list += i + 1 == parts.size() ? " and " : ", ";
    }
    list += parts[i];
  }
  return list;
}

const JSON* member(const JSON& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A number without a fraction given in a floating form (5.0, 1e3).
bool wholeFloat(const JSON& v) {
  if (!v.is_number_float()) {
    return false;
  }
  const double d = v.get<double>();
  return std::isfinite(d) && d == std::trunc(d);
}

bool isType(const JSON& v, std::string_view type) {
  if (type == "string") {
    return v.is_string();
  }
  if (type == "integer") {
    return v.is_number_integer() || wholeFloat(v);
  }
  if (type == "number") {
    return v.is_number();
  }
  if (type == "boolean") {
    return v.is_boolean();
  }
  if (type == "object") {
    return v.is_object();
  }
  if (type == "array") {
    return v.is_array();
  }
  if (type == "null") {
    return v.is_null();
  }
  return true;  // a type this check does not know refuses nothing
}

// Whether `v` is one of the types `schema` declares; a schema without a readable `type` admits
// any value, and JSON null is always admitted (it reads as not given).
bool admits(const JSON& schema, const JSON& v) {
  const JSON* type = member(schema, "type");
  if (type == nullptr || v.is_null()) {
    return true;
  }
  if (type->is_string()) {
    return isType(v, type->get_ref<const std::string&>());
  }
  if (!type->is_array()) {
    return true;
  }
  for (const JSON& t : *type) {
    if (!t.is_string() || isType(v, t.get_ref<const std::string&>())) {
      return true;
    }
  }
  return false;
}

bool declares(const JSON& schema, std::string_view name) {
  const JSON* type = member(schema, "type");
  if (type == nullptr) {
    return false;
  }
  if (type->is_string()) {
    return type->get_ref<const std::string&>() == name;
  }
  if (type->is_array()) {
    for (const JSON& t : *type) {
      if (t.is_string() && t.get_ref<const std::string&>() == name) {
        return true;
      }
    }
  }
  return false;
}

// 5.0 for an integer property becomes 5, when it fits the integers a record holds.
void wholeAsInteger(const JSON& schema, JSON& v) {
  if (!wholeFloat(v) || !declares(schema, "integer")) {
    return;
  }
  const double d = v.get<double>();
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    v = static_cast<int64_t>(d);
  }
}

// The property an argument fills: the one of its name, else one that differs only in letter case.
const JSON* propertyFor(const JSON& properties, const std::string& name, std::string& found) {
  if (auto exact = properties.find(name); exact != properties.end()) {
    found = name;
    return &*exact;
  }
  for (const auto& [key, schema] : properties.items()) {
    if (AsciiEqualFold(key, name)) {
      found = key;
      return &schema;
    }
  }
  return nullptr;
}

// The words of a schema's type ("a string", "an array of strings", "a string or an integer").
std::string schemaWords(const JSON& schema) {
  const JSON* items = member(schema, "items");
  const JSON* itemType = items != nullptr ? member(*items, "type") : nullptr;
  const std::string itemName =
      itemType != nullptr && itemType->is_string() ? itemType->get<std::string>() : "";
  const JSON* type = member(schema, "type");
  if (type == nullptr) {
    return "";
  }
  if (type->is_string()) {
    return TypeWords(type->get_ref<const std::string&>(), itemName);
  }
  std::vector<std::string> words;
  for (const JSON& t : *type) {
    if (t.is_string() && t.get_ref<const std::string&>() != "null") {
      words.push_back(TypeWords(t.get_ref<const std::string&>(), itemName));
    }
  }
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    out += (i > 0 ? " or " : "") + words[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> MissingArguments(const JSON& definition, const JSON& arguments) {
  std::vector<std::string> missing;
  if (!definition.is_object() || !arguments.is_object()) {
    return missing;
  }
  auto schema = definition.find("inputSchema");
  if (schema == definition.end() || !schema->is_object()) {
    return missing;
  }
  auto required = schema->find("required");
  if (required == schema->end() || !required->is_array()) {
    return missing;
  }
  for (const JSON& name : *required) {
    if (!name.is_string()) {
      continue;
    }
    auto given = arguments.find(name.get_ref<const std::string&>());
    if (given == arguments.end() || given->is_null()) {
      missing.push_back(name.get<std::string>());
    }
  }
  return missing;
}

std::string MissingArgumentsMessage(std::string_view tool, const std::vector<std::string>& names) {
  return "Provide " + joinWithAnd(names) + "; " + std::string(tool) +
         (names.size() == 1 ? " requires it." : " requires them.");
}

std::vector<WrongType> CheckArgumentTypes(const JSON& definition, JSON& arguments) {
  std::vector<WrongType> wrong;
  const JSON* schema = member(definition, "inputSchema");
  const JSON* properties = schema != nullptr ? member(*schema, "properties") : nullptr;
  if (properties == nullptr || !properties->is_object() || !arguments.is_object()) {
    return wrong;
  }
  for (auto& [name, value] : arguments.items()) {
    std::string property;
    const JSON* declared = propertyFor(*properties, name, property);
    if (declared == nullptr) {
      continue;
    }
    bool fits = admits(*declared, value);
    const JSON* items = member(*declared, "items");
    if (fits && value.is_array() && items != nullptr) {
      for (JSON& item : value) {
        fits = fits && admits(*items, item);
        wholeAsInteger(*items, item);
      }
    }
    if (!fits) {
      wrong.push_back(WrongType{property, schemaWords(*declared)});
      continue;
    }
    wholeAsInteger(*declared, value);
  }
  return wrong;
}

bool LeaveToTool(std::vector<WrongType>& wrong, std::string_view argument) {
  return std::erase_if(wrong, [argument](const WrongType& w) { return w.name == argument; }) > 0;
}

std::string WrongTypesMessage(std::string_view tool, const std::vector<WrongType>& wrong) {
  std::vector<std::string> parts;
  parts.reserve(wrong.size());
  for (const WrongType& w : wrong) {
    parts.push_back(w.name + " as " + w.type);
  }
  std::string out = "Provide " + joinWithAnd(parts);
  if (tool.empty()) {
    return out + ".";
  }
  return out + "; " + std::string(tool) +
         (wrong.size() == 1 ? " requires that type." : " requires those types.");
}

std::string TypeWords(std::string_view type, std::string_view items) {
  if (type == "array" && !items.empty() && items != "null") {
    return "an array of " + std::string(items) + "s";
  }
  if (type == "integer" || type == "array" || type == "object") {
    return "an " + std::string(type);
  }
  return "a " + std::string(type);
}

}  // namespace ostrel::mcp
