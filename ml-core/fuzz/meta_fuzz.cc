// Fuzzes the meta decoder on a page built from the input: byte 0 picks the
// kind, byte 1 the page id, the rest fills the body (zero-padded).
#include <algorithm>
#include <cstdlib>

#include "storage/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ml::Page page;
  page.body.assign(ml::BODY_SIZE, 0);
  if (size >= 2) {
    page.kind = ml::PageKind(data[0] % 5);
    page.page_id = data[1] < 0xF0 ? 0 : data[1];
    std::copy_n(data + 2, std::min(size - 2, ml::BODY_SIZE), page.body.begin());
  }
  auto meta = ml::decode_meta(page);
  if (!meta.ok()) return 0;
  auto again = ml::decode_meta(ml::encode_meta(*meta));
  if (!again.ok() || !(*again == *meta)) std::abort();
  return 0;
}
