/*
 * Creates IoErrors and renders them; OS errors render from their code when asked, and with_context
 * freezes the current rendering into a new message-only error.
 */
#include "base/io_error.h"

#include "platform/env.h"

namespace ml {

IoError IoError::from_os(int code) {
  return IoError(io_category_of_os_code(code), code, std::string());
}

IoError IoError::with_message(IoCategory category, std::string message) {
  return IoError(category, std::nullopt, std::move(message));
}

std::string IoError::to_string() const {
  // A stored code takes precedence over the message.
  if (os_code_) return os_error_text(*os_code_) + " (os error " + std::to_string(*os_code_) + ")";
  return message_;
}

IoError IoError::with_context(std::string_view context) const {
  std::string msg(context);
  msg += ": ";
  msg += to_string();
  return with_message(category_, std::move(msg));
}

}  // namespace ml
