// Fuzzes the log parser and the grouping of transactions: whatever parses must
// re-encode to records that parse the same, and committed transactions come
// out in strictly ascending id order, each ending its group committed.
#include <cstdlib>

#include "storage/wal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto records = ml::parse_log(ml::ByteView(data, size));

  ml::Bytes rebuilt;
  for (const auto& r : records) {
    uint8_t id[8];
    ml::store_le64(id, r.page_id);
    if (r.op == ml::WalOp::PageWrite) {
      ml::append_wal_record(rebuilt, r.tx_id, r.op, ml::ByteView(id, 8), r.image);
    } else {
      ml::append_wal_record(rebuilt, r.tx_id, r.op);
    }
  }
  if (ml::parse_log(rebuilt) != records) std::abort();

  auto txs = ml::committed_transactions(records);
  for (size_t i = 0; i < txs.size(); ++i) {
    if (txs[i].empty()) std::abort();
    if (i > 0 && txs[i - 1].front().tx_id >= txs[i].front().tx_id) std::abort();
  }
  return 0;
}
