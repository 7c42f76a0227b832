// Fuzzes the page decoder: any input either fails cleanly or decodes to a page
// that survives an encode/decode round trip unchanged.
#include <cstdlib>

#include "storage/page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto page = ml::decode_page(ml::ByteView(data, size));
  if (!page.ok()) return 0;
  if (page->body.size() != ml::BODY_SIZE) std::abort();
  auto again = ml::decode_page(ml::encode_page(*page));
  if (!again.ok() || !(*again == *page)) std::abort();
  return 0;
}
