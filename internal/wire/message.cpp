#include "internal/wire/message.h"

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>

namespace vn::wire {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

using TextField = std::string Message::*;
using IntegerField = int64_t Message::*;
using FlagField = bool Message::*;
using ListField = std::vector<std::string> Message::*;
using Field = std::variant<TextField, IntegerField, FlagField, ListField>;

struct Column {
  const char* key;
  Field field;
};

// The record's keys in the order in which they are written.
const Column kColumns[] = {
    {"type", &Message::Type},
    {"id", &Message::ID},
    {"code", &Message::Code},
    {"accessKey", &Message::AccessKey},
    {"action", &Message::Action},
    {"key", &Message::Key},
    {"text", &Message::Text},
    {"x", &Message::X},
    {"y", &Message::Y},
    {"delta", &Message::Delta},
    {"width", &Message::Width},
    {"height", &Message::Height},
    {"platform", &Message::Platform},
    {"connected", &Message::Connected},
    {"configured", &Message::Configured},
    {"relay", &Message::Relay},
    {"error", &Message::Error},
    {"sid", &Message::Sid},
    {"pub", &Message::Pub},
    {"confirm", &Message::Confirm},
    {"token", &Message::Token},
    {"name", &Message::Name},
    {"caps", &Message::Caps},
    {"size", &Message::Size},
    {"installed", &Message::Installed},
    {"canInstall", &Message::CanInstall},
    {"unattended", &Message::Unattended},
    {"trusted", &Message::Trusted},
    {"fp", &Message::Fp},
    {"version", &Message::Version},
    {"monitors", &Message::Monitors},
    {"monitor", &Message::Monitor},
};
static_assert(std::size(kColumns) == 32);

const Column* findColumn(const std::string& key) {
  for (const Column& column : kColumns) {
    if (key == column.key) return &column;
  }
  return nullptr;
}

// Length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when it is not one.
size_t validSequenceLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80, high = 0xbf;  // allowed range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
  }
  return length;
}

// Each byte that does not start a well-formed sequence becomes U+FFFD, the same repair that the
// writer applies, so that one stray byte never costs a whole message.
std::string repairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    const size_t length = validSequenceLength(text);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const size_t length = validSequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

bool readText(const Json& value, std::string& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get_ref<const std::string&>();
  return true;
}

bool readInteger(const Json& value, int64_t& out) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::number_integer:
      out = value.get<int64_t>();
      return true;
    case Json::value_t::number_unsigned: {
      const uint64_t unsignedValue = value.get<uint64_t>();
      if (unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(unsignedValue);
      return true;
    }
    default:  // fractions and exponents arrive as floating point and are refused with the rest
      return false;
  }
}

bool readFlag(const Json& value, bool& out) {
  if (value.is_null()) return true;
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

bool readList(const Json& value, std::vector<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  out.clear();
  out.reserve(value.size());
  for (const Json& item : value) {
    std::string text;
    if (!readText(item, text)) return false;
    out.push_back(std::move(text));
  }
  return true;
}

}  // namespace

std::string encode(const Message& message) {
  OrderedJson object = OrderedJson::object();
  for (const Column& column : kColumns) {
    const bool always = std::strcmp(column.key, "type") == 0;
    std::visit(
        [&](auto member) {
          const auto& value = message.*member;
          using Value = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Value, std::string> ||
                        std::is_same_v<Value, std::vector<std::string>>) {
            if (always || !value.empty()) object[column.key] = value;
          } else {
            if (always || value != Value{}) object[column.key] = value;
          }
        },
        column.field);
  }
  return object.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<Message> decode(std::string_view text) {
  std::string repaired;
  if (!isValidUtf8(text)) {
    repaired = repairUtf8(text);
    text = repaired;
  }
  const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;  // also a parse failure (discarded value)

  Message message;
  for (auto item = parsed.cbegin(); item != parsed.cend(); ++item) {
    const Column* column = findColumn(item.key());
    const Json& value = item.value();
    if (column == nullptr) continue;
    const bool ok = std::visit(
        [&](auto member) {
          auto& target = message.*member;
          using Value = std::decay_t<decltype(target)>;
          if constexpr (std::is_same_v<Value, std::string>) {
            return readText(value, target);
          } else if constexpr (std::is_same_v<Value, int64_t>) {
            return readInteger(value, target);
          } else if constexpr (std::is_same_v<Value, bool>) {
            return readFlag(value, target);
          } else {
            return readList(value, target);
          }
        },
        column->field);
    if (!ok) return std::nullopt;
  }
  return message;
}

}  // namespace vn::wire
