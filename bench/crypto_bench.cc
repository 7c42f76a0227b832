// Cost of the key schedule and the per-record cipher: Argon2id with the
// database and backup costs, one record key, seal/open of a 1 KiB record.
#include <benchmark/benchmark.h>

#include "bench_main.h"
#include "crypto/aead.h"
#include "crypto/kdf.h"

namespace ml {
namespace {

void BM_Argon2id(benchmark::State& state) {
  const uint32_t lanes = uint32_t(state.range(0));
  KdfParams params = new_kdf_params(default_env());
  params.parallelism = lanes;
  for (auto _ : state) {
    auto key = argon2id(as_bytes("correct horse battery staple"),
                        ByteView(params.salt.data(), params.salt.size()), DEFAULT_MEMORY_KIB,
                        DEFAULT_ITERATIONS, lanes);
    if (!key.ok()) state.SkipWithError("key derivation failed");
    benchmark::DoNotOptimize(key);
  }
}
// p=4: the database key; p=1: the backup key (m=64 MiB, t=3 for both).
BENCHMARK(BM_Argon2id)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

SecretKey bench_master() {
  uint8_t b[32];
  default_env().random_bytes(b, sizeof b);
  return SecretKey(b);
}

void BM_RecordKey(benchmark::State& state) {
  SecretKey master = bench_master();
  uint64_t id = 1;
  for (auto _ : state) {
    SecretKey k = record_key(master, id++);
    benchmark::DoNotOptimize(k.data());
  }
}
BENCHMARK(BM_RecordKey);

void BM_Seal1KiB(benchmark::State& state) {
  SecretKey key = bench_master();
  Bytes plaintext(1024, 0x42);
  auto aad = record_aad(7);
  for (auto _ : state) {
    auto sealed = seal(key, plaintext, aad, default_env());
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_Seal1KiB);

void BM_Open1KiB(benchmark::State& state) {
  SecretKey key = bench_master();
  Bytes plaintext(1024, 0x42);
  auto aad = record_aad(7);
  Bytes sealed = *seal(key, plaintext, aad, default_env());
  for (auto _ : state) {
    auto opened = open_sealed(key, sealed, aad);
    if (!opened.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_Open1KiB);

}  // namespace
}  // namespace ml

ML_BENCHMARK_MAIN()
