// JSON string literals written by hand, for the texts whose exact bytes are
// fixed (history entry texts, the export document): '"', '\' and control
// characters escaped (\b \f \n \r \t, the others as \u00xx in lower case),
// every other byte written as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ml {

void append_json_string(std::string& out, std::string_view s);
// The same without the enclosing quotes: the escaped characters only.
void append_json_string_body(std::string& out, std::string_view s);
// The string literal append_json_string writes, itself escaped as the body of
// another string (a document carried inside a JSON string), in one pass:
// "a\"b" becomes \"a\\\"b\".
void append_json_string_in_string(std::string& out, std::string_view s);

// The index of the first byte at or after `from` that a JSON string must
// escape ('"', '\\' or a control byte below 0x20), or s.size() when none is.
size_t plain_json_run_end(std::string_view s, size_t from);

}  // namespace ml
