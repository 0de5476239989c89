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

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The UTF-16 unit of the escape "\uXXXX" at `at`, or -1 when there is none there.
long escapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  for (size_t i = at + 2; i < at + 6; ++i) {
    if (!isHex(text[i])) return -1;
  }
  return std::stol(std::string(text.substr(at + 2, 4)), nullptr, 16);
}

// Copies `text` into `out` with every surrogate escape that has no partner replaced by "\ufffd"
// (same length); false, leaving `out` alone, when there is none.
bool replaceUnpairedSurrogates(std::string_view text, std::string& out) {
  bool inString = false;
  bool found = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const long unit = escapedUnit(text, i);
    if (unit < 0) {
      ++i;  // a two-character escape
      continue;
    }
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      const long next = escapedUnit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // the pair stays as it is
        continue;
      }
    }
    if (high || low) {
      if (!found) out.assign(text);
      found = true;
      out.replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return found;
}

// Reads the record straight from the parser's events: values of unknown keys are skipped rather
// than built, and nesting deeper than kMaxNesting ends the reading.
class RecordReader : public nlohmann::json_sax<Json> {
 public:
  Message message;

  bool complete() const {
    if (depth_ != 0 || !sawObject_) return false;
    for (bool bad : bad_) {
      if (bad) return false;
    }
    return true;
  }

  bool null() override {
    return scalar([](auto& target) {
      target = {};
      return true;
    });
  }
  bool boolean(bool value) override {
    return scalar([&](auto& target) {
      if constexpr (std::is_same_v<std::decay_t<decltype(target)>, bool>) {
        target = value;
        return true;
      }
      return false;
    });
  }
  bool number_integer(number_integer_t value) override {
    return scalar([&](auto& target) {
      if constexpr (std::is_same_v<std::decay_t<decltype(target)>, int64_t>) {
        target = value;
        return true;
      }
      return false;
    });
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar([&](auto& target) {
      if constexpr (std::is_same_v<std::decay_t<decltype(target)>, int64_t>) {
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        target = static_cast<int64_t>(value);
        return true;
      }
      return false;
    });
  }
  // Fractions and exponents are refused for integers as for every other field.
  bool number_float(number_float_t, const string_t&) override {
    return scalar([](auto&) { return false; });
  }
  bool string(string_t& value) override {
    if (depth_ == 2 && list_ != nullptr) {
      list_->push_back(std::move(value));
      return true;
    }
    return scalar([&](auto& target) {
      if constexpr (std::is_same_v<std::decay_t<decltype(target)>, std::string>) {
        target = std::move(value);
        return true;
      }
      return false;
    });
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      if (sawObject_) return false;
      sawObject_ = true;
      return enter();
    }
    if (!containerValue(false)) return false;
    return enter();
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      column_ = findColumnIndex(name);
      if (column_ >= 0) startField(column_);
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the record is an object
    if (!containerValue(true)) return false;
    return enter();
  }
  bool end_array() override {
    if (depth_ == 2) list_ = nullptr;
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static int findColumnIndex(const std::string& key) {
    for (size_t i = 0; i < std::size(kColumns); ++i) {
      if (key == kColumns[i].key) return static_cast<int>(i);
    }
    return -1;
  }

  bool enter() {
    if (++depth_ > static_cast<int>(kMaxNesting)) return false;
    return true;
  }

  // A repeated key replaces what the earlier one gave, its faults included.
  void startField(int column) {
    bad_[column] = false;
    if (auto* list = std::get_if<ListField>(&kColumns[column].field)) (message.**list).clear();
  }

  // A value directly under the record's key `column_`, applied by `apply` to the field.
  template <typename Apply>
  bool scalar(Apply apply) {
    if (depth_ == 0) return false;  // the record is an object
    if (depth_ == 2 && list_ != nullptr) {
      // Inside a list of texts only texts and null belong; null reads as the empty text.
      std::string item;
      if (apply(item)) {
        list_->push_back(std::move(item));
      } else {
        bad_[listColumn_] = true;
      }
      return true;
    }
    if (depth_ != 1 || column_ < 0) return true;  // under an unknown key, or nested deeper
    std::visit([&](auto member) { bad_[column_] = !apply(message.*member) || bad_[column_]; },
               kColumns[column_].field);
    return true;
  }

  // An array or object as a value; `array` tells which.
  bool containerValue(bool array) {
    if (depth_ == 1 && column_ >= 0) {
      auto* list = std::get_if<ListField>(&kColumns[column_].field);
      if (array && list != nullptr) {
        list_ = &(message.**list);
        listColumn_ = column_;
      } else {
        bad_[column_] = true;
      }
    } else if (depth_ == 2 && list_ != nullptr) {
      bad_[listColumn_] = true;  // a list holds texts only
    }
    return true;
  }

  int depth_ = 0;
  bool sawObject_ = false;
  int column_ = -1;
  std::vector<std::string>* list_ = nullptr;
  int listColumn_ = -1;
  bool bad_[std::size(kColumns)] = {};
};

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

Decoded decodeChecked(std::string_view text) {
  Decoded result;
  std::string repaired;
  if (!isValidUtf8(text)) {
    repaired = repairUtf8(text);
    text = repaired;
  }
  std::string escaped;
  if (replaceUnpairedSurrogates(text, escaped)) {
    result.unpairedSurrogate = true;
    text = escaped;
  }
  RecordReader reader;
  if (!Json::sax_parse(text, &reader, Json::input_format_t::json, /*strict=*/true)) return result;
  if (!reader.complete()) return result;
  result.message = std::move(reader.message);
  return result;
}

std::optional<Message> decode(std::string_view text) {
  Decoded decoded = decodeChecked(text);
  if (decoded.unpairedSurrogate) return std::nullopt;
  return std::move(decoded.message);
}

}  // namespace vn::wire
