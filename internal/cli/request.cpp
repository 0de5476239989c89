/*
 * Converts the Request record to and from JSON and sorts command names into groups. Both parsers
 * run the same field-by-field reader and differ only in the mode passed down, which decides
 * whether a value of the wrong type fails the record or is skipped. Absent and null keys leave the
 * field's default, which is what lets toJson omit default values and still be read back as an
 * equal record.
 */
#include "internal/cli/request.h"

#include <array>
#include <limits>
#include <string_view>

namespace vn::cli {
namespace {

enum class Mode { Strict, Lenient };

// Reads one key into `target`. Returns false only in strict mode when the key has a wrong type.
bool readInt(const Json& object, const char* name, int64_t& target, Mode mode) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    // Non-negative integers may be held unsigned, so the range is checked before the signed read.
    // 9223372036854775808, one above the int64_t maximum, would otherwise turn negative; here
    // strict mode fails and lenient mode keeps the old target.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return mode == Mode::Lenient;
    target = it->get<int64_t>();
    return true;
  }
  return mode == Mode::Lenient;
}

bool readString(const Json& object, const char* name, std::string& target, Mode mode) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_string()) {
    target = it->get<std::string>();
    return true;
  }
  return mode == Mode::Lenient;
}

bool readBool(const Json& object, const char* name, bool& target, Mode mode) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_boolean()) {
    target = it->get<bool>();
    return true;
  }
  return mode == Mode::Lenient;
}

bool readStrings(const Json& object, const char* name, std::vector<std::string>& target, Mode mode) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_array()) {
    // Items are gathered apart from `target`, so a bad one leaves it untouched: in lenient mode
    // ["a", 1] yields no keys at all, not just "a".
    std::vector<std::string> values;
    for (const auto& item : *it) {
      if (!item.is_string()) return mode == Mode::Lenient;
      values.push_back(item.get<std::string>());
    }
    target = std::move(values);
    return true;
  }
  return mode == Mode::Lenient;
}

std::optional<Request> read(const Json& object, Mode mode) {
  if (!object.is_object()) return std::nullopt;
  Request r;
  // In strict mode the chain stops at the first bad key; in lenient mode each helper returns true,
  // so all keys are read. Unknown keys are ignored, and a missing "cmd" passes in both modes,
  // leaving it empty.
  bool ok = readString(object, "cmd", r.cmd, mode) && readInt(object, "x", r.x, mode) &&
            readInt(object, "y", r.y, mode) && readString(object, "button", r.button, mode) &&
            readBool(object, "double", r.doubleClick, mode) && readString(object, "text", r.text, mode) &&
            readStrings(object, "keys", r.keys, mode) && readInt(object, "delta", r.delta, mode) &&
            readString(object, "path", r.path, mode) && readString(object, "sessao", r.sessao, mode) &&
            readBool(object, "agora", r.agora, mode);
  if (!ok) return std::nullopt;
  return r;
}

}  // namespace

Json Request::toJson() const {
  Json out = Json::object();
  out["cmd"] = cmd;
  if (x != 0) out["x"] = x;
  if (y != 0) out["y"] = y;
  if (!button.empty()) out["button"] = button;
  if (doubleClick) out["double"] = true;
  if (!text.empty()) out["text"] = text;
  if (!keys.empty()) out["keys"] = keys;
  if (delta != 0) out["delta"] = delta;
  if (!path.empty()) out["path"] = path;
  if (!sessao.empty()) out["sessao"] = sessao;
  if (agora) out["agora"] = true;
  return out;
}

std::optional<Request> Request::fromJsonStrict(const Json& object) {
  return read(object, Mode::Strict);
}

Request Request::fromJsonLenient(const Json& object) {
  auto r = read(object, Mode::Lenient);
  // Lenient reading gives nothing only when the value is not an object; the caller then gets a
  // default record with an empty cmd.
  return r ? *r : Request{};
}

bool servedByApp(const std::string& command) {
  // The array size must match the list: a spare element would be an empty view and match an empty
  // command.
  static constexpr std::array<std::string_view, 10> kAppCommands = {
      cmd::kStatus, cmd::kScreenshot, cmd::kFrameInfo, cmd::kClick,        cmd::kMove,
      cmd::kType,   cmd::kKey,        cmd::kScroll,    cmd::kClipboardGet, cmd::kClipboardSet};
  for (auto name : kAppCommands)
    if (name == command) return true;
  return false;
}

bool isInputCommand(const std::string& command) {
  return command == cmd::kClick || command == cmd::kMove || command == cmd::kType || command == cmd::kKey ||
         command == cmd::kScroll;
}

Json failure(const std::string& text) {
  return Json{{key::kOk, false}, {key::kError, text}};
}

}  // namespace vn::cli
