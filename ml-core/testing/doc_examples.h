// Worked examples of the stored formats for docs/formats.md: marked hex dumps
// of real instances, an Env that makes the writers' output fixed, and the
// check that keeps the document's example blocks equal to what the writers
// produce today. A block in the document reads
//   <!-- example:NAME -->
//   ```text
//   …rendered example…
//   ```
//   <!-- /example -->
// With ML_UPDATE_DOCS=1 in the environment the check rewrites the blocks in the
// source tree instead of failing. Used by tests only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "platform/env.h"

namespace ml::testing {

// An Env (the system's unless another is given) with a fixed clock and a random source that answers every
// request of n bytes with a0 a1 a2 … (n bytes counting up from 0xa0), so that
// salts, nonces and keys drawn from it are recognisable in a dump and do not
// depend on how many draws came before.
class DocExampleEnv final : public EnvWrapper {
 public:
  static constexpr int64_t kUnixSeconds = 1'700'000'000;  // 2023-11-14T22:13:20Z

  explicit DocExampleEnv(Env& target = default_env()) : EnvWrapper(target) {}
  void random_bytes(uint8_t* out, size_t n) override {
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(0xa0 + i);
  }
  int64_t now_unix_nanos() override { return kUnixSeconds * 1'000'000'000; }
};

// A hex dump of `bytes` cut into named fields, in order: one line per 16 bytes
// of a field, the decimal offset on the left, the printable bytes as text
// right of the hex, the field's name on its first line. A field of 32 or more
// zero bytes takes one line. The fields must cover the bytes exactly.
class MarkedDump {
 public:
  explicit MarkedDump(ByteView bytes) : bytes_(bytes) {}
  // The next `size` bytes are the field `name`.
  MarkedDump& field(size_t size, const std::string& name);
  // The bytes not yet marked; the rest of the input.
  size_t remaining() const { return bytes_.size() - at_; }
  // Where the next field starts.
  const uint8_t* next() const { return bytes_.data() + at_; }
  // The dump; stops the process when the fields do not cover the bytes exactly,
  // which is a mistake in the test, not in the writer.
  std::string str() const;

 private:
  ByteView bytes_;
  size_t at_ = 0;
  std::string out_;
};

// A long one-line text shown in lines of `width` characters.
std::string wrapped(std::string_view text, size_t width = 76);

// Compares each example with the block of that name in the document at
// `ML_TEST_SOURCE_DIR`/`relative_path` (without that variable: the nearest
// such file above this source file or the working directory) and returns one message per
// disagreement (nothing when they agree). With ML_UPDATE_DOCS=1 the blocks
// that differ are rewritten and only blocks missing from the document are
// reported.
std::vector<std::string> check_doc_examples(const std::string& relative_path,
                                            const std::map<std::string, std::string>& examples);

// The names of every example block in that document, in order.
std::vector<std::string> doc_example_names(const std::string& relative_path);

}  // namespace ml::testing
