// tests/storage/self_check_test.cpp
#include "storage/key_storage_self_check.h"
#include "storage_test_support.h"
#include "test_values.h"

#include <gtest/gtest.h>

#include <thread>

using namespace storage_test;

namespace {

// The cast is to a reference, so a storage of another class throws std::bad_cast and the test
// fails here instead of going on with a null checker.
Storage::KeyStorageSelfCheck& Checker(const std::shared_ptr<Storage::IKeyStorage>& storage)
{
    return dynamic_cast<Storage::KeyStorageSelfCheck&>(*storage);
}

// Joins before it returns. The body may therefore capture the test's locals by reference, and the
// test can read the results without a lock.
template <typename F> void OnOtherThread(F&& body)
{
    std::thread other(std::forward<F>(body));
    other.join();
}

std::vector<IDebugLog::LogItem> Asserts(ProcessLog& log)
{
    return log.Containing(L"ASSERT(_storageQueueThreadId");
}

}  // namespace

TEST(KeyStorageSelfCheck, WrongThreadWritesOneRecordPerCallAndStillRuns)
{
    ProcessLog log;
    auto storage = Storage::CreateKeyStorageSelfCheck();
    storage->SetAnyTypeValue(L"k", Make(1), nullptr);
    OnOtherThread([&] { EXPECT_EQ(storage->GetSize(), 1u); });  // no thread set: no check
    EXPECT_TRUE(Asserts(log).empty());

    // From here the test's own thread is the expected one, so the subscription and GetSize below
    // add no record.
    Checker(storage).SetStorageQueueThreadId(std::this_thread::get_id());
    Received any;
    storage->SubscribeAnyValueChanged(any.Callback());
    storage->GetSize();
    EXPECT_TRUE(Asserts(log).empty());

    OnOtherThread([&] { EXPECT_EQ(storage->GetSize(), 1u); });
    auto records = Asserts(log);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 0);
    // The prefix ends just before the line number. The number itself is only checked to be one or
    // more digits, so moving code in the checked source does not break the test.
    const std::wstring prefix = L"ASSERT(_storageQueueThreadId == cur_thread_id) Method=SelfCheck "
                                L"File='src/storage/key_storage_self_check.cpp' Line=";
    const std::wstring& text = records[0].text;
    ASSERT_GT(text.size(), prefix.size());
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    EXPECT_EQ(text.find_first_not_of(L"0123456789", prefix.size()), std::wstring::npos);

    // A change from the wrong thread is applied and told as usual; the type lookup checks once.
    OnOtherThread([&] {
        storage->SetAnyTypeValue(L"j", Make(2), nullptr);
        std::vector<Storage::SetValuesArgItem> out;
        storage->GetValuesByTypeId(out, kTypeA);
    });
    // One record from GetSize above, one from SetAnyTypeValue and one from GetValuesByTypeId make
    // three.
    EXPECT_EQ(Asserts(log).size(), 3u);
    // "k" was set before the subscription was made, so "j" is the only change it hears of.
    ASSERT_EQ(any.batches.size(), 1u);
    EXPECT_EQ(any.batches[0][0].key, L"j");
    EXPECT_TRUE(storage->GetAnyTypeValue(L"j"));

    // A default-constructed id stands for no thread and switches the check off again, so the count
    // stays at three.
    Checker(storage).SetStorageQueueThreadId(std::thread::id());
    OnOtherThread([&] { storage->GetSize(); });
    EXPECT_EQ(Asserts(log).size(), 3u);
}

TEST(KeyStorageSelfCheck, ScopedContextGuardBypassesTheCheck)
{
    ProcessLog log;
    auto storage = Storage::CreateKeyStorageSelfCheck();
    Checker(storage).SetStorageQueueThreadId(std::this_thread::get_id());
    // Held by pointer so that the test can choose the thread on which the guard is destroyed.
    auto guard = std::make_unique<Storage::ContextAutoRemover>(
        storage->SetScopedContext(Storage::OperationInfo::Create()));
    EXPECT_TRUE(storage->GetContext());
    OnOtherThread([&] { guard.reset(); });
    EXPECT_FALSE(storage->GetContext());
    EXPECT_TRUE(Asserts(log).empty());
}
