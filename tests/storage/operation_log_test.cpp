// tests/storage/operation_log_test.cpp
#include "common/debug_log.h"
#include "common/file_fixtures.h"
#include "common/text/text_convert.h"
#include "storage/key_storage_logger.h"
#include "test_values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace storage_test;
using Storage::OperationInfo;
using Clock = std::chrono::steady_clock;

using file_fixtures::TempFolder;

namespace {

// Waits for the records of one log.
class LogWaiter
{
public:
    // Members are initialised in declaration order, so the mutex, the condition variable and the
    // texts exist before the sniffer is registered and its callback can run. Keep _sniffer and _id
    // last.
    explicit LogWaiter(std::shared_ptr<IDebugLog> log)
        : _log(std::move(log)), _sniffer([this](const IDebugLog::LogItem& item) {
              std::lock_guard lock(_mutex);
              _texts.push_back(item.text);
              _arrived.notify_all();
          }),
          _id(_log->AddCallbackSniffer(&_sniffer))
    {}
    // The log was given a pointer to _sniffer, so it is removed here, before the members are
    // destroyed.
    ~LogWaiter() { _log->RemoveCallbackSniffer(_id); }

    // The records once there are at least count of them, or what came within ten seconds.
    std::vector<std::wstring> WaitFor(size_t count)
    {
        std::unique_lock lock(_mutex);
        // The condition is tested before waiting, so records that came earlier count and the call
        // returns at once when there are enough. The result can hold more than count.
        _arrived.wait_for(lock, std::chrono::seconds(10), [&] { return _texts.size() >= count; });
        return _texts;
    }

private:
    std::shared_ptr<IDebugLog> _log;
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::vector<std::wstring> _texts;
    LogToCallbackSniffer _sniffer;
    uint64_t _id;
};

std::shared_ptr<OperationInfo> Info(const std::wstring& user, const std::wstring& operation,
                                    const std::wstring& description)
{
    auto info = OperationInfo::Create();
    info->userName = user;
    info->operationName = operation;
    info->description = description;
    return info;
}

Storage::KeyStorageLoggerInfo LoggerInfo(const TempFolder& folder)
{
    return {folder.Wide(), L"operation_log", 365, 0};
}

// True when text is a record time ("YYYY/MM/DD HH:MM:SS.mmm") followed by rest.
bool IsRecord(const std::wstring& text, const std::wstring& rest)
{
    const std::wstring shape = L"####/##/## ##:##:##.###";
    // The shape is 23 characters long, so rest must start at index 23. Comparing the lengths first
    // also keeps substr and the loop below within the text.
    if (text.size() != shape.size() + rest.size() || text.substr(shape.size()) != rest) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= L'0' && text[i] <= L'9';
        // A # stands for any digit, and every other character of the shape must match itself.
        if (shape[i] == L'#' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// A storage with a logger writing into a temporary folder, and a waiter on the logger's records.
struct LoggedStorage
{
    // The order of the members matters, as they are destroyed in reverse: the waiter leaves the
    // log first, then the logger goes, then the storage, and the folder outlives them all.
    TempFolder folder;
    std::shared_ptr<Storage::IKeyStorage> storage = Storage::CreateKeyStorage();
    std::shared_ptr<Storage::KeyStorageLogger> logger = Started(storage, folder);
    LogWaiter records{logger->GetLog()};

    static std::shared_ptr<Storage::KeyStorageLogger>
    Started(const std::shared_ptr<Storage::IKeyStorage>& storage, const TempFolder& folder)
    {
        auto logger = Storage::CreateKeyStorageLogger();
        logger->AddKeyStorage(storage, LoggerInfo(folder));
        return logger;
    }
    // The tuple holds references, so resetting logger through a structured binding destroys the
    // logger of this object and not a copy.
    auto Parts() { return std::tie(storage, logger, records); }
};

}  // namespace

TEST(OperationLog, OneRecordPerOperationAboutASecondAfterItsLastChange)
{
    LoggedStorage logged;
    auto [storage, logger, records] = logged.Parts();

    storage->SetAnyTypeValue(L"unlogged", Make(0), nullptr);  // no operation info
    const auto start = Clock::now();
    // Three changes share one operation info and so end up in a single record.
    storage->SetValues({{L"a", Make(1)}, {L"b", Make(2)}, {L"c", Make(3)}}, Info(L"alice", L"Op", L"why"));
    const auto texts = records.WaitFor(1);
    const auto elapsed = Clock::now() - start;
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(IsRecord(texts[0], L" @ alice @ Op @ why")) << text::UTF16_UTF8(texts[0]);
    // The clock starts before the change, so the time measured cannot be shorter than the logger's
    // own delay. The upper limit leaves room for a slow machine.
    EXPECT_GE(elapsed, std::chrono::seconds(1));
    EXPECT_LT(elapsed, std::chrono::seconds(4));
    // Nothing else follows for the unlogged change.
    logger.reset();
    // Destroying the logger writes out groups that are still open, so a group opened by the
    // unlogged change would show up now as a second record.
    EXPECT_EQ(records.WaitFor(1).size(), 1u);
}

TEST(OperationLog, GroupsCompleteInOnePassAreWrittenInIdOrder)
{
    LoggedStorage logged;
    auto [storage, logger, records] = logged.Parts();

    auto first = Info(L"", L"StorageEdit", L"Editing storage k from file: /e/k.json");
    auto second = Info(L"bob", L"Op2", L"");
    // Makes first the lower id whichever way Create numbered the two, since the expected order
    // depends on it.
    if (first->id > second->id) {
        std::swap(first->id, second->id);
    }
    // One notification, the later id first: the record order follows the ids.
    logger->AddExternalStorageLoggingNotify({{kTypeA, L"x", nullptr, Make(1), second},
                                             {kTypeA, L"k", nullptr, Make(2), first},
                                             {kTypeA, L"y", nullptr, Make(3), second}});
    const auto texts = records.WaitFor(2);
    ASSERT_EQ(texts.size(), 2u);
    // An empty user name keeps its place, which leaves two spaces between the separators. The
    // empty description below likewise leaves a trailing space.
    EXPECT_TRUE(IsRecord(texts[0], L" @  @ StorageEdit @ Editing storage k from file: /e/k.json"))
        << text::UTF16_UTF8(texts[0]);
    EXPECT_TRUE(IsRecord(texts[1], L" @ bob @ Op2 @ ")) << text::UTF16_UTF8(texts[1]);
}

TEST(OperationLog, DestructionWritesOpenGroupsAndUnsubscribes)
{
    TempFolder folder;
    auto storage = Storage::CreateKeyStorage();
    auto other = Storage::CreateKeyStorage();
    auto logger = Storage::CreateKeyStorageLogger();
    logger->AddKeyStorage(storage, LoggerInfo(folder));
    logger->AddKeyStorage(other, LoggerInfo(folder));  // ignored: one storage per logger
    // Getting 0, the first id, shows that the ignored call left no subscription on the second
    // storage.
    EXPECT_EQ(other->SubscribeAnyValueChanged([](const std::vector<Storage::NotifyStruct>&) {}), 0u);
    // Fetched while the logger exists. The waiter shares ownership of the log, so records can
    // still be collected after the reset.
    const auto log = logger->GetLog();
    LogWaiter records(log);

    storage->SetAnyTypeValue(L"k", Make(1), Info(L"carol", L"Quick", L"just now"));
    // Follows the change at once, without the usual delay of about a second, so the record must
    // come from the destructor.
    logger.reset();
    const auto texts = records.WaitFor(1);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(IsRecord(texts[0], L" @ carol @ Quick @ just now"));

    // The storage outlives the logger: its subscription slot is free and changes reach nobody.
    storage->SetAnyTypeValue(L"k", Make(2), Info(L"dave", L"Late", L""));
    // The logger's subscription was the first on this storage, and getting 0 again shows that it
    // was given back.
    EXPECT_EQ(storage->SubscribeAnyValueChanged([](const std::vector<Storage::NotifyStruct>&) {}), 0u);
}
