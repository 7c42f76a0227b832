// What a command gives back: one JSON value, object keys in the order they were
// added, or one message.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace ml::desktop {

using Json = nlohmann::ordered_json;
template <typename T>
using CmdResult = Result<T, std::string>;

// A command's value or message. A value may also come as its compact JSON text,
// already written (long listings, the export document): the reply line splices
// that text in as it is instead of building and dumping a value tree. Callers
// that look inside such a value get it parsed from the text.
class Answer : public CmdResult<Json> {
  using Base = CmdResult<Json>;

 public:
  using Base::Base;

  // `text` must be exactly what dump_compact would write for the value.
  static Answer from_json_text(std::string text) {
    Answer a{Json(nullptr)};
    a.text_ = std::move(text);
    return a;
  }
  // The value's compact JSON text when it came written, else null.
  const std::string* json_text() const { return text_ ? &*text_ : nullptr; }
  // Moves the written text out, for a reply that is made in its buffer; the
  // answer is left holding no value.
  std::optional<std::string> take_json_text() && {
    std::optional<std::string> text = std::move(text_);
    text_.reset();
    parsed_.reset();
    return text;
  }

  Json& value() & { return text_ ? parsed() : Base::value(); }
  const Json& value() const& { return text_ ? parsed() : Base::value(); }
  Json&& value() && { return std::move(text_ ? parsed() : Base::value()); }
  Json* operator->() { return &value(); }
  const Json* operator->() const { return &value(); }
  Json& operator*() & { return value(); }
  const Json& operator*() const& { return value(); }

 private:
  Json& parsed() const {
    if (!parsed_) parsed_ = Json::parse(*text_);
    return *parsed_;
  }

  std::optional<std::string> text_;
  mutable std::optional<Json> parsed_;
};

// A text value of a CmdResult (whose message is a string too, so a bare string
// could not say which of the two it is).
struct Text {
  std::string str;
};

}  // namespace ml::desktop
