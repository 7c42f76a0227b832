// Reading and consuming the scripted dialog answers.
#include "ml-desktop/shell/dialog_answers.h"

#include <nlohmann/json.hpp>

namespace ml::desktop::shell {

std::optional<std::string> take_dialog_answer(Env& env, const std::string& file) {
  auto bytes = env.read_file(file);
  if (!bytes) return std::nullopt;
  nlohmann::json answers = nlohmann::json::parse(bytes.value().begin(), bytes.value().end(), nullptr, false);
  if (!answers.is_array() || answers.empty()) return std::nullopt;
  nlohmann::json first = answers.front();
  answers.erase(answers.begin());
  std::string rest = answers.dump();
  // An answer that stays in the file would be given again: without the rewrite
  // it is not used.
  if (!env.write_file(file, as_bytes(rest))) return std::nullopt;
  if (!first.is_string()) return std::nullopt;
  return first.get<std::string>();
}

}  // namespace ml::desktop::shell
