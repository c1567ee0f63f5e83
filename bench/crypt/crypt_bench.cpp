// Cost of the devices' encrypted stream against its two primitives run bare over the same
// bytes (AES-OFB in place, HMAC-MD5): the stream should add little beyond their sum. The
// configuration blob is about 0.5 KiB plus 36 bytes a node; a certificate is 20 bytes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nimbus/crypt.h"
#include "nimbus/md5.h"

namespace {

const std::vector<std::uint8_t> kKey(16, 0x5A);

void BM_SOEncryptBytes(benchmark::State& state) {
  const std::string plain(static_cast<std::size_t>(state.range(0)), 'p');
  for (auto _ : state) benchmark::DoNotOptimize(nimbus::SOEncryptBytes(plain, kKey));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SOEncryptBytes)->Arg(20)->Arg(528 + 36 * 64)->Arg(1 << 20);

// The floor: the same AES-OFB pass and HMAC-MD5, with no stream around them.
void BM_BarePrimitives(benchmark::State& state) {
  std::string buf(static_cast<std::size_t>(state.range(0)), 'p');
  const auto data = reinterpret_cast<std::uint8_t*>(buf.data());
  const std::uint8_t iv[16] = {};
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, EVP_aes_128_ofb(), kKey.data(), iv, nullptr);
    nimbus::HmacMd5 mac(nimbus::Md5(kKey));
    mac.Write({data, buf.size()});
    int outl = 0;
    EVP_EncryptUpdate(ctx, data, &outl, data, static_cast<int>(buf.size()));
    std::array<std::uint8_t, 16> sum;
    mac.Sum(sum);
    benchmark::DoNotOptimize(sum);
    EVP_CIPHER_CTX_free(ctx);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BarePrimitives)->Arg(20)->Arg(528 + 36 * 64)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
