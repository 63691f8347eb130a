// MD5 throughput against OpenSSL's MD5, both hashing the same buffers side by side.
#include "common/numbers/md5.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> MakeData(size_t size)
{
    std::vector<uint8_t> data(size);
    uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

// Times both sides on the same buffer in every iteration so that noise hits them alike; reports MB/s of
// each and ours ÷ reference time as "ratio" (below 1 is faster than OpenSSL).
void BM_Md5(benchmark::State& state)
{
    const auto data = MakeData(static_cast<size_t>(state.range(0)));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Clock::duration oursTime{};
    Clock::duration referenceTime{};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        cmn::MD5Hash hash;
        hash.CalculateHash(data.data(), data.size());
        benchmark::DoNotOptimize(hash.GetHashDataPtr());
        const auto t1 = Clock::now();
        EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
        EVP_DigestUpdate(context.get(), data.data(), data.size());
        EVP_DigestFinal_ex(context.get(), digest, &digestSize);
        benchmark::DoNotOptimize(digest);
        const auto t2 = Clock::now();
        oursTime += t1 - t0;
        referenceTime += t2 - t1;
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(data.size());
    const double oursS = std::chrono::duration<double>(oursTime).count();
    const double referenceS = std::chrono::duration<double>(referenceTime).count();
    state.counters["ours_MBps"] = oursS > 0 ? bytes / oursS / 1e6 : 0;
    state.counters["ref_MBps"] = referenceS > 0 ? bytes / referenceS / 1e6 : 0;
    state.counters["ratio"] = referenceS > 0 ? oursS / referenceS : 0;
}

BENCHMARK(BM_Md5)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
