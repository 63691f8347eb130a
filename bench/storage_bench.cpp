// Key storage throughput beside simple references doing the same job in the same run.
// In-memory sets go through the thread self-check with subscriptions of every kind attached, and are
// compared with a mutex-guarded std::unordered_map storing the same shared values.
#include "common/text/text_convert.h"
#include "side_by_side.h"
#include "storage/key_storage.h"
#include "storage/key_storage_filer.h"
#include "storage/key_storage_self_check.h"
#include "storage/storage_file_io.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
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

// Persistence beside SQLite in WAL mode storing the same key/JSON pairs, one commit per batch. The filer's
// figure covers everything up to WaitSync: the marker, the main files and the marker again, each flushed.
// SQLite with synchronous=FULL flushes its log at every commit, as durable as the filer; with NORMAL it
// flushes only at checkpoints, so a power loss may take the last commits.

class BenchFolder
{
public:
    BenchFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
        _path = mkdtemp(pattern.data());
        std::filesystem::create_directories(_path / "storage" / "backup");
    }
    ~BenchFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    std::wstring Storage() const { return text::UTF8_UTF16((_path / "storage").string()); }
    std::string Database(const char* name = "reference.db") const { return (_path / name).string(); }

private:
    std::filesystem::path _path;
};

struct FilerRun
{
    std::shared_ptr<Storage::IKeyStorage> storage = Storage::CreateKeyStorage();
    std::shared_ptr<Storage::IKeyStorageFiler> filer;
    int64_t index = -1;

    FilerRun(const BenchFolder& folder, Storage::KeyStorageFilerSeams seams = {})
        : filer(Storage::CreateKeyStorageFiler(std::move(seams)))
    {
        const std::wstring path = folder.Storage();
        index = filer->AddKeyStorage(storage, path.c_str(), (path + L"/backup").c_str(),
                                     (path + L"/edit").c_str(), storage);
    }
    ~FilerRun() { filer->RemoveKeyStorage(index); }
};

class Sqlite
{
public:
    explicit Sqlite(const std::string& path, const char* synchronous = "NORMAL")
    {
        sqlite3_open(path.c_str(), &_db);
        Exec("PRAGMA journal_mode=WAL");
        Exec((std::string("PRAGMA synchronous=") + synchronous).c_str());
        Exec("CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, json TEXT NOT NULL)");
        sqlite3_prepare_v2(_db, "INSERT OR REPLACE INTO kv (key, json) VALUES (?, ?)", -1, &_upsert, nullptr);
        sqlite3_prepare_v2(_db, "SELECT key, json FROM kv", -1, &_select, nullptr);
    }
    ~Sqlite()
    {
        sqlite3_finalize(_upsert);
        sqlite3_finalize(_select);
        sqlite3_close(_db);
    }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    void Exec(const char* sql) { sqlite3_exec(_db, sql, nullptr, nullptr, nullptr); }
    void Upsert(const std::string& key, const std::string& json)
    {
        sqlite3_bind_text(_upsert, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_text(_upsert, 2, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
        sqlite3_step(_upsert);
        sqlite3_reset(_upsert);
    }
    // Every stored pair built back into a value of the storage, as the filer does at start.
    void ReadAll(Storage::IKeyStorage& storage)
    {
        while (sqlite3_step(_select) == SQLITE_ROW) {
            const auto* json = reinterpret_cast<const char*>(sqlite3_column_text(_select, 1));
            std::wstring key;
            std::shared_ptr<const Storage::ValueBase> value(Storage::ValueBase::CreateNewValueFromString(
                std::string(json, static_cast<size_t>(sqlite3_column_bytes(_select, 1))), &key));
            storage.SetAnyTypeValueWithoutNotification(key, value);
        }
        sqlite3_reset(_select);
    }

private:
    sqlite3* _db = nullptr;
    sqlite3_stmt* _upsert = nullptr;
    sqlite3_stmt* _select = nullptr;
};

std::shared_ptr<const Storage::ValueBase> MakeBenchValue(int i, int port)
{
    BenchRecord r;
    r.id = i;
    r.port = port;
    r.name = L"Driver " + std::to_wstring(i);
    r.address = L"10.0.0." + std::to_wstring(i % 250);
    return BenchValue::CreateNewValue(r);
}

// Values made new for every round, so that each set is a real change.
std::vector<std::shared_ptr<const Storage::ValueBase>> Round(int round, int count)
{
    std::vector<std::shared_ptr<const Storage::ValueBase>> values;
    for (int i = 0; i < count; ++i) {
        values.push_back(MakeBenchValue(i, round));
    }
    return values;
}

using BenchClock = std::chrono::steady_clock;

// Stores count pairs in batches, one commit each.
BenchClock::duration SqliteBatches(Sqlite& sqlite, const std::vector<std::string>& keys,
                                   const std::vector<std::string>& json, int batch)
{
    const auto start = BenchClock::now();
    const int count = static_cast<int>(json.size());
    for (int first = 0; first < count; first += batch) {
        sqlite.Exec("BEGIN");
        for (int i = first; i < first + batch && i < count; ++i) {
            sqlite.Upsert(keys[i], json[i]);
        }
        sqlite.Exec("COMMIT");
    }
    return BenchClock::now() - start;
}

double PerSecond(double count, BenchClock::duration time)
{
    const double seconds = std::chrono::duration<double>(time).count();
    return seconds > 0 ? count / seconds : 0;
}

// Timed by hand so that the filer and both SQLite modes share every round (taking turns at going first)
// and the making of new values is left out. x_full and x_normal: the filer's values per second divided by
// SQLite's.
void PersistedSets(benchmark::State& state, int batch, int count)
{
    const Items items;
    BenchFolder folder;
    FilerRun run(folder);
    Sqlite normal(folder.Database("normal.db"), "NORMAL");
    Sqlite full(folder.Database("full.db"), "FULL");
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) {
        keys.push_back(text::UTF16_UTF8(items.keys[i]));
    }
    BenchClock::duration oursTime{};
    BenchClock::duration normalTime{};
    BenchClock::duration fullTime{};
    int round = 0;
    // Setting changes replace stored values: every key is stored once before the timed rounds.
    {
        const auto values = Round(0, count);
        std::vector<Storage::SetValuesArgItem> changes;
        std::vector<std::string> json;
        for (int i = 0; i < count; ++i) {
            changes.push_back({items.keys[i], values[i]});
            json.push_back(values[i]->Serialize(&items.keys[i]));
        }
        run.storage->SetValues(std::move(changes), nullptr);
        run.filer->WaitSync();
        SqliteBatches(full, keys, json, count);
        SqliteBatches(normal, keys, json, count);
    }
    for (auto _ : state) {
        const auto values = Round(++round, count);
        std::vector<std::string> json;
        for (int i = 0; i < count; ++i) {
            json.push_back(values[i]->Serialize(&items.keys[i]));
        }
        auto ours = [&] {
            const auto start = BenchClock::now();
            for (int first = 0; first < count; first += batch) {
                std::vector<Storage::SetValuesArgItem> changes;
                for (int i = first; i < first + batch && i < count; ++i) {
                    changes.push_back({items.keys[i], values[i]});
                }
                run.storage->SetValues(std::move(changes), nullptr);
                run.filer->WaitSync();
            }
            oursTime += BenchClock::now() - start;
        };
        if (round % 2) {
            ours();
        }
        fullTime += SqliteBatches(full, keys, json, batch);
        normalTime += SqliteBatches(normal, keys, json, batch);
        if (round % 2 == 0) {
            ours();
        }
    }
    const double stored = static_cast<double>(round) * count;
    const double oursRate = PerSecond(stored, oursTime);
    const double fullRate = PerSecond(stored, fullTime);
    const double normalRate = PerSecond(stored, normalTime);
    state.counters["values_per_s"] = oursRate;
    state.counters["full_values_per_s"] = fullRate;
    state.counters["normal_values_per_s"] = normalRate;
    state.counters["x_full"] = fullRate > 0 ? oursRate / fullRate : 0;
    state.counters["x_normal"] = normalRate > 0 ? oursRate / normalRate : 0;
}

// Batches of one key: every value waits for its own transaction.
void BM_FilerPersistBatchesOf1(benchmark::State& state)
{
    PersistedSets(state, 1, 200);
}
BENCHMARK(BM_FilerPersistBatchesOf1)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_FilerPersistBatchesOf100(benchmark::State& state)
{
    PersistedSets(state, 100, kKeys);
}
BENCHMARK(BM_FilerPersistBatchesOf100)->Iterations(5)->Unit(benchmark::kMillisecond);

// Writers on their own threads, each setting its own key and waiting for it to be stored, over one
// storage (which takes one caller at a time, so a lock stands for the service's event queue). Concurrent
// writers share transactions: x_one_writer is their values per second over a single writer's, measured
// in the same run.
void BM_FilerConcurrentWriters(benchmark::State& state)
{
    const int writers = static_cast<int>(state.range(0));
    constexpr int kPerWriter = 100;
    BenchFolder folder;
    FilerRun run(folder);
    std::mutex storageLock;
    auto write = [&](int threads, int round) {
        const auto start = BenchClock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                const std::wstring key = L"writer-" + std::to_wstring(t);
                for (int i = 0; i < kPerWriter; ++i) {
                    auto value = MakeBenchValue(t, round * kPerWriter + i);
                    {
                        std::lock_guard lock(storageLock);
                        run.storage->SetAnyTypeValue(key, std::move(value), nullptr);
                    }
                    run.filer->WaitSync();
                }
            });
        }
        for (auto& thread : pool) {
            thread.join();
        }
        return BenchClock::now() - start;
    };
    BenchClock::duration manyTime{};
    BenchClock::duration oneTime{};
    int round = 0;
    write(writers, 0);
    for (auto _ : state) {
        ++round;
        manyTime += write(writers, round);
        oneTime += write(1, round);
    }
    const double manyRate = PerSecond(static_cast<double>(round) * writers * kPerWriter, manyTime);
    const double oneRate = PerSecond(static_cast<double>(round) * kPerWriter, oneTime);
    state.counters["values_per_s"] = manyRate;
    state.counters["one_writer_values_per_s"] = oneRate;
    state.counters["x_one_writer"] = oneRate > 0 ? manyRate / oneRate : 0;
}
BENCHMARK(BM_FilerConcurrentWriters)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Start-up: a fresh storage reads N stored files (with their copies) beside SQLite reading N rows; both
// build every value.
void BM_FilerStartupRead(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    BenchFolder folder;
    {
        // Filled without flushing: only the reading is measured.
        Storage::KeyStorageFilerSeams seams;
        seams.fileIo = Storage::CreateDurableFileIo(false);
        FilerRun fill(folder, seams);
        Sqlite sqlite(folder.Database());
        sqlite.Exec("BEGIN");
        std::vector<Storage::SetValuesArgItem> all;
        for (int i = 0; i < count; ++i) {
            const std::wstring key = L"driver-" + std::to_wstring(i);
            auto value = MakeBenchValue(i, 5004 + i);
            sqlite.Upsert(text::UTF16_UTF8(key), value->Serialize(&key));
            all.push_back({key, value});
        }
        sqlite.Exec("COMMIT");
        fill.storage->SetValues(std::move(all), nullptr);
        fill.filer->WaitSync();
    }
    // A start after a clean stop finds nothing of the folder waiting to be flushed.
    ::sync();
    RunSideBySide(
        state, static_cast<size_t>(count),
        [&] {
            FilerRun run(folder);
            run.filer->ClearAndReadKeyStorage(run.index);
            benchmark::DoNotOptimize(run.storage->GetSize());
        },
        [&] {
            auto storage = Storage::CreateKeyStorage();
            Sqlite sqlite(folder.Database());
            sqlite.ReadAll(*storage);
            benchmark::DoNotOptimize(storage->GetSize());
        });
    state.counters["files"] = count;
}
BENCHMARK(BM_FilerStartupRead)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
