// Key storage throughput beside simple references doing the same job in the same run.
// In-memory sets go through the thread self-check with subscriptions of every kind attached, and are
// compared with a mutex-guarded std::unordered_map storing the same shared values.
#include "side_by_side.h"
#include "storage/key_storage.h"
#include "storage/key_storage_self_check.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// A record shaped like a small driver configuration.
struct BenchRecord
{
    int id = 0;
    std::wstring name;
    std::wstring address;
    int port = 0;
    bool enabled = true;

    void GetToJson(JSON::Value& out) const
    {
        out[L"Id"] = id;
        out[L"Name"] = name;
        out[L"Address"] = address;
        out[L"Port"] = port;
        out[L"Enabled"] = enabled;
    }
    bool SetFromJson(const JSON::Value& in)
    {
        id = in.TryGet<int>(L"Id", 0);
        name = in.TryGet<std::wstring>(L"Name", L"");
        address = in.TryGet<std::wstring>(L"Address", L"");
        port = in.TryGet<int>(L"Port", 0);
        enabled = in.TryGet<bool>(L"Enabled", false);
        return true;
    }
};

constexpr wchar_t kBenchType[] = L"BenchDriverConfig";
using BenchValue = Storage::Value<BenchRecord, kBenchType, true>;

constexpr int kKeys = 1000;

struct Items
{
    std::vector<std::wstring> keys;
    std::vector<std::shared_ptr<const Storage::ValueBase>> values;

    Items()
    {
        for (int i = 0; i < kKeys; ++i) {
            keys.push_back(L"driver-" + std::to_wstring(i));
            BenchRecord r;
            r.id = i;
            r.name = L"Driver " + std::to_wstring(i);
            r.address = L"10.0.0." + std::to_wstring(i % 250);
            r.port = 5004 + i;
            values.push_back(BenchValue::CreateNewValue(r));
        }
    }
};

// The storage as the service builds it: self-check on this thread, a subscriber of each kind.
struct CheckedStorage
{
    std::shared_ptr<Storage::IKeyStorage> storage = Storage::CreateKeyStorageSelfCheck();
    uint64_t anyCalls = 0;
    uint64_t typeCalls = 0;
    uint64_t keyCalls = 0;

    CheckedStorage()
    {
        dynamic_cast<Storage::KeyStorageSelfCheck&>(*storage).SetStorageQueueThreadId(
            std::this_thread::get_id());
        storage->SubscribeAnyValueChanged(
            [this](const std::vector<Storage::NotifyStruct>& b) { anyCalls += b.size(); });
        storage->SubscribeValueChangedByType(
            kBenchType, [this](const std::vector<Storage::NotifyStruct>& b) { typeCalls += b.size(); });
        storage->SubscribeValueChangedByKey(
            L"driver-7", [this](const std::vector<Storage::NotifyStruct>&) { ++keyCalls; });
    }
};

struct GuardedMap
{
    std::mutex mutex;
    std::unordered_map<std::wstring, std::shared_ptr<const Storage::ValueBase>> map;

    void Set(const std::wstring& key, const std::shared_ptr<const Storage::ValueBase>& value)
    {
        std::lock_guard lock(mutex);
        map[key] = value;
    }
};

// Times ours against the same 1,000 sets on the guarded map.
template <typename Ours> void AgainstGuardedMap(benchmark::State& state, const Items& items, Ours ours)
{
    GuardedMap reference;
    RunSideBySide(state, kKeys, ours, [&] {
        for (int i = 0; i < kKeys; ++i) {
            reference.Set(items.keys[i], items.values[i]);
        }
    });
    const double oursNs = state.counters["ours_ns"];
    state.counters["ours_sets_per_s"] = oursNs > 0 ? 1e9 / oursNs : 0;
}

void BM_InMemorySets(benchmark::State& state)
{
    const Items items;
    CheckedStorage checked;
    const auto info = Storage::OperationInfo::CreateSystem(L"Bench");
    AgainstGuardedMap(state, items, [&] {
        for (int i = 0; i < kKeys; ++i) {
            checked.storage->SetAnyTypeValue(items.keys[i], items.values[i], info);
        }
    });
    benchmark::DoNotOptimize(checked.anyCalls + checked.typeCalls + checked.keyCalls);
}
BENCHMARK(BM_InMemorySets);

// The same sets as batches of 100 keys, each batch notified once.
void BM_InMemoryBatchesOf100(benchmark::State& state)
{
    constexpr int kBatch = 100;
    const Items items;
    CheckedStorage checked;
    const auto info = Storage::OperationInfo::CreateSystem(L"Bench");
    AgainstGuardedMap(state, items, [&] {
        for (int start = 0; start < kKeys; start += kBatch) {
            std::vector<Storage::SetValuesArgItem> batch;
            batch.reserve(kBatch);
            for (int i = start; i < start + kBatch; ++i) {
                batch.push_back({items.keys[i], items.values[i]});
            }
            checked.storage->SetValues(std::move(batch), info);
        }
    });
    benchmark::DoNotOptimize(checked.anyCalls + checked.typeCalls + checked.keyCalls);
}
BENCHMARK(BM_InMemoryBatchesOf100);

}  // namespace

BENCHMARK_MAIN();
