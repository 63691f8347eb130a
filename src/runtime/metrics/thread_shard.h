#pragma once

#include <atomic>

namespace metrics::detail {

// The shard a thread updates in the sharded metrics: threads take them in turn at their first update, so
// that a few threads updating one metric do not meet on one cache line or one lock.
template <unsigned Shards> unsigned ThisThreadShard() noexcept
{
    static_assert((Shards & (Shards - 1)) == 0);
    static std::atomic<unsigned> next{0};
    __attribute__((tls_model("initial-exec"))) static thread_local unsigned shard = ~0u;
    if (shard == ~0u) {
        shard = next.fetch_add(1, std::memory_order_relaxed) % Shards;
    }
    return shard;
}

}  // namespace metrics::detail
