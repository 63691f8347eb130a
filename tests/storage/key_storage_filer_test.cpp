/*
 * Checks how changes to a storage reach the disk and what survives when writing fails. Changes
 * gather in a queue, and a worker writes them in batches: marker on, main files, marker off, then
 * copies. WaitSync and WaitSyncPoint can answer as soon as the marker is off, so tests that look
 * at copies usually call Quiesce too. The hooked file io steers the worker: its gate holds a batch
 * so that further changes pile up behind it, and its filter makes chosen operations fail. A
 * restart, or a second filer on the same folder, then shows what a new process would load.
 */
#include "filer_test_support.h"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <thread>

using namespace filer_test;

TEST(KeyStorageFiler, WritesMainFileCopyAndMarkerWithExactNamesAndTexts)
{
    FilerRig rig;
    rig.Start();
    rig.Set(L"b:c", Make(5));
    rig.storage->SetAnyTypeValue(L"we\"ird/key", OddValue::CreateNewValue(Number{-7}), nullptr);
    rig.Set(L"\u00e9t\u00e9", Make(1));
    ASSERT_TRUE(rig.filer->WaitSync());
    rig.Quiesce();

    const struct
    {
        std::string file;
        std::string content;
    } expected[] = {
        {"Num-b.Cc.json", R"({"key":"b:c","type":"Num","value":{"n":5}})"},
        // The JSON writer escapes "/".
        {"A.Cb.Sc-we.qird.Skey.json", R"({"key":"we\"ird\/key","type":"A:b\/c","value":{"n":-7}})"},
        {"Num-\xc3\xa9t\xc3\xa9.json",
         "{\"key\":\"\xc3\xa9t\xc3\xa9\",\"type\":\"Num\",\"value\":{\"n\":1}}"},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(ReadFile(rig.Main(e.file)), e.content) << e.file;
        EXPECT_EQ(ReadFile(rig.Copy(e.file)), e.content) << e.file;
    }
    EXPECT_EQ(rig.Marker(), kMarkerOff);
    // The marker lies in the copy folder and is not part of this count, so three means one main
    // file for each key.
    EXPECT_EQ(FileNames(rig.temp / "storage").size(), 3u);  // no temporary files left

    // Deleting a key removes both files.
    rig.Set(L"b:c", nullptr);
    ASSERT_TRUE(rig.filer->WaitSync());
    rig.Quiesce();
    EXPECT_FALSE(stdfs::exists(rig.Main("Num-b.Cc.json")));
    EXPECT_FALSE(stdfs::exists(rig.Copy("Num-b.Cc.json")));

    // A fresh storage reads the values back.
    rig.Restart();
    EXPECT_TRUE(rig.readResult);
    // Three keys were set and one was deleted. The remaining two must come back under their exact
    // original keys, whatever was escaped in the file names.
    EXPECT_EQ(rig.storage->GetSize(), 2u);
    EXPECT_EQ(NumberOf(*rig.storage, L"we\"ird/key"), -7);
    EXPECT_EQ(NumberOf(*rig.storage, L"\u00e9t\u00e9"), 1);
}

TEST(KeyStorageFiler, FiveChangesBetweenBatchesGiveOneWrite)
{
    FilerRig rig;
    rig.Start();
    // Hold the worker inside a batch so that the next changes meet in the queue.
    rig.io->CloseGate();
    rig.Set(L"first", Make(0));
    // Only when the worker stands at the gate is it certain that its batch holds "first" alone. A
    // worker still about to take the queue could catch some of the values of "k" and write the
    // rest later, which would make two writes.
    ASSERT_TRUE(rig.io->WaitForSomeoneAtGate());
    for (long i = 1; i <= 5; ++i) {
        rig.Set(L"k", Make(i));
    }
    rig.io->OpenGate();
    ASSERT_TRUE(rig.filer->WaitSync());
    rig.Quiesce();
    // The five values meet in the queue under one key and only the last is written, once to the
    // main file and once to the copy.
    EXPECT_EQ(rig.io->Operations(rig.temp.Wide("storage/Num-k.json")), 1);
    EXPECT_EQ(rig.io->Operations(rig.temp.Wide("storage/copy/Num-k.json")), 1);
    EXPECT_EQ(ReadFile(rig.Main("Num-k.json")), R"({"key":"k","type":"Num","value":{"n":5}})");
}

TEST(KeyStorageFiler, WaitSyncWaitsForTheBatchBeingWritten)
{
    FilerRig rig;
    rig.Start();
    rig.io->CloseGate();
    rig.Set(L"k", Make(1));
    ASSERT_TRUE(rig.io->WaitForSomeoneAtGate());  // the worker has taken the queue
    std::atomic<bool> returned{false};
    // The worker has already emptied the queue at this point, so a WaitSync that looked only at
    // the queue would return at once. It has to count the batch in hand as well.
    std::thread waiter([&] {
        EXPECT_TRUE(rig.filer->WaitSync());
        returned = true;
    });
    // A slow machine cannot make the next check fail wrongly: if the thread has not started yet,
    // the flag is false too. The pause only makes it likelier that an early return would be
    // caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    rig.io->OpenGate();
    waiter.join();
    EXPECT_TRUE(returned.load());
    // These two are what a successful WaitSync promises. The copy is not checked, because it may
    // still be on its way.
    EXPECT_EQ(rig.Marker(), kMarkerOff);
    EXPECT_TRUE(stdfs::exists(rig.Main("Num-k.json")));
}

TEST(KeyStorageFiler, SkipsValuesThatAreNotPermanentOrMemoryOnly)
{
    FilerRig rig;
    rig.Start();
    rig.Set(L"keep", Make(1));
    ASSERT_TRUE(rig.filer->WaitSync());
    // Replaced by a value that is not permanent: nothing is written or deleted.
    rig.Set(L"keep", Make<ScratchValue>(2));
    rig.Set(L"scratch", Make<ScratchValue>(3));
    // The type is marked before its first value is set, so no file for it can have been queued
    // earlier.
    rig.filer->SetItemsMemoryOnlyByType(rig.index, L"Other");
    rig.Set(L"other", Make<OtherValue>(4));
    ASSERT_TRUE(rig.filer->WaitSync());
    EXPECT_EQ(FileNames(rig.temp / "storage"), (std::set<std::string>{"Num-keep.json"}));
    // The file keeps the last permanent value even though the storage now holds 2 under this key,
    // so a restart here would bring back 1.
    EXPECT_EQ(ReadFile(rig.Main("Num-keep.json")), R"({"key":"keep","type":"Num","value":{"n":1}})");
}

TEST(KeyStorageFiler, ATypeChangeDeletesTheOldTypesFile)
{
    FilerRig rig;
    rig.Start();
    rig.Set(L"k", Make(1));
    ASSERT_TRUE(rig.filer->WaitSync());
    // The type is part of the file name, so the new value goes to Other-k.json. If Num-k.json
    // stayed, two files would claim the key "k" and the next read would have to choose between
    // them.
    rig.Set(L"k", Make<OtherValue>(2));
    ASSERT_TRUE(rig.filer->WaitSync());
    rig.Quiesce();
    EXPECT_EQ(FileNames(rig.temp / "storage"), (std::set<std::string>{"Other-k.json"}));
    EXPECT_FALSE(stdfs::exists(rig.Copy("Num-k.json")));
    rig.Restart();
    EXPECT_EQ(NumberOf(*rig.storage, L"k"), 2);
}

TEST(KeyStorageFiler, RefusesASecondKeyForAFileNameAndKeepsTheOwnersFile)
{
    LogCapture log;
    FilerRig rig;
    rig.Start();
    // Escaping turns the quote into .q but leaves a dot alone, so both keys lead to Num-x.qy.json.
    // The key that gets the name first owns it, which makes the order of these two calls matter.
    rig.Set(L"x.qy", Make(1));
    rig.Set(L"x\"y", Make(2));  // the same file name
    ASSERT_TRUE(rig.filer->WaitSync());
    EXPECT_EQ(ReadFile(rig.Main("Num-x.qy.json")), R"({"key":"x.qy","type":"Num","value":{"n":1}})");
    EXPECT_EQ(log.Count(L"value not persisted: file name Num-x.qy.json", 1), 1u);

    // The refused key's deletion leaves the owner's file alone.
    rig.Set(L"x\"y", nullptr);
    ASSERT_TRUE(rig.filer->WaitSync());
    EXPECT_TRUE(stdfs::exists(rig.Main("Num-x.qy.json")));

    // Once the owner is deleted, the name is free for the other key.
    rig.Set(L"x.qy", nullptr);
    // Both changes may end up in the same batch. The deletion must free the name before this key
    // claims it, or the value would be refused again.
    rig.Set(L"x\"y", Make(3));
    ASSERT_TRUE(rig.filer->WaitSync());
    EXPECT_EQ(ReadFile(rig.Main("Num-x.qy.json")), R"({"key":"x\"y","type":"Num","value":{"n":3}})");

    // Names that came from the files are owned too.
    rig.Restart();
    rig.Set(L"x.qy", Make(4));
    ASSERT_TRUE(rig.filer->WaitSync());
    // After the restart the name belongs to the key found inside the file, so now it is "x.qy"
    // that is turned away and the stored 3 stays.
    EXPECT_EQ(ReadFile(rig.Main("Num-x.qy.json")), R"({"key":"x\"y","type":"Num","value":{"n":3}})");
}

TEST(KeyStorageFiler, AFailedSerialisationKeepsTheFiles)
{
    LogCapture log;
    FilerRig rig;
    rig.Start();
    rig.Set(L"k", Make(1));
    ASSERT_TRUE(rig.filer->WaitSync());
    // The second argument makes this value fail when it is turned into JSON.
    rig.Set(L"k", Make(2, true));
    // Success here does not mean that 2 is on disk. A value that cannot be serialised is logged
    // and passed over, and it does not hold up the queue the way a failed disk write does.
    ASSERT_TRUE(rig.filer->WaitSync());
    rig.Quiesce();
    EXPECT_EQ(ReadFile(rig.Main("Num-k.json")), R"({"key":"k","type":"Num","value":{"n":1}})");
    EXPECT_EQ(ReadFile(rig.Copy("Num-k.json")), R"({"key":"k","type":"Num","value":{"n":1}})");
    EXPECT_EQ(log.Count(L"cannot serialise the value of type 'Num' key 'k'", 1), 1u);
}

TEST(KeyStorageFiler, AFullDiskLosesNothingStoredAndRetriesLoggingOncePerKey)
{
    LogCapture log;
    FilerRig rig;
    rig.Start();
    rig.Set(L"a", Make(1));
    rig.Set(L"b", Make(1));
    ASSERT_TRUE(rig.filer->WaitSync());
    rig.Quiesce();
    const std::string oldA = ReadFile(rig.Main("Num-a.json"));

    rig.io->SetFailing(true);
    rig.Set(L"a", Make(2));
    rig.Set(L"c", Make(2));
    // WaitSync does not block until the disk recovers: it returns false once writing has failed,
    // while the changes stay queued for the next attempt.
    EXPECT_FALSE(rig.filer->WaitSync());
    // Let a few retries fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(rig.filer->WaitSync());
    // The failure strikes at setting the marker on, the first step of a transaction, so neither
    // the main file nor the copy has been touched.
    EXPECT_EQ(ReadFile(rig.Main("Num-a.json")), oldA);
    EXPECT_EQ(ReadFile(rig.Copy("Num-a.json")), oldA);
    log.Settle();
    // Counted after the retries have had time to run: repeating the attempt must not repeat the
    // log line.
    EXPECT_EQ(log.Count(L"Error writing transaction state file (on)"), 1u);

    // A process that stops now finds the stored values.
    {
        auto storage = Storage::CreateKeyStorage();
        // This filer gets a file io of its own, because the one in the rig is still set to fail.
        Storage::KeyStorageFilerSeams seams;
        seams.fileIo = Storage::CreateDurableFileIo(false);
        auto filer = Storage::CreateKeyStorageFiler(seams);
        const int64_t index = filer->AddKeyStorage(storage, rig.temp.Wide("storage").c_str(),
                                                   rig.temp.Wide("storage/backup").c_str(),
                                                   rig.temp.Wide("edit").c_str(), storage);
        // Only reading here: the failing filer above still holds the folder.
        EXPECT_TRUE(filer->ClearAndReadKeyStorage(index));
        EXPECT_EQ(NumberOf(*storage, L"a"), 1);
        EXPECT_EQ(NumberOf(*storage, L"b"), 1);
        // "c" was set only after the disk had filled up, so it never got a file and a new process
        // does not know it.
        EXPECT_EQ(NumberOf(*storage, L"c"), -1);
        filer->RemoveKeyStorage(index);
    }

    // The disk recovers: the queued changes reach it.
    rig.io->SetFailing(false);
    rig.Set(L"b", Make(3));
    ASSERT_TRUE(rig.filer->WaitSync());
    // The values 2 for "a" and "c" were not set again after the failure, so finding them after a
    // restart shows that the queue kept them through all the failed attempts.
    rig.Restart();
    EXPECT_EQ(NumberOf(*rig.storage, L"a"), 2);
    EXPECT_EQ(NumberOf(*rig.storage, L"b"), 3);
    EXPECT_EQ(NumberOf(*rig.storage, L"c"), 2);
}

TEST(KeyStorageFiler, AFailedMainWriteLeavesTheMarkerOnAndTheCopiesUntouched)
{
    LogCapture log;
    FilerRig rig;
    rig.Start();
    rig.Set(L"a", Make(1));
    ASSERT_TRUE(rig.filer->WaitSync());

    // Hits the main .json files and nothing else. The marker has another ending and still gets
    // through, so the transaction begins and then stops halfway.
    rig.io->SetFailFilter([](const std::wstring& path, const std::string*) {
        return path.find(L"/copy/") == std::wstring::npos && path.find(L".json") != std::wstring::npos;
    });
    rig.Set(L"a", Make(2));
    EXPECT_FALSE(rig.filer->WaitSync());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a few retries
    // The marker has to stay on, as the main files can no longer be relied on. A process starting
    // now would roll back to the copies, which is why they must still hold 1.
    EXPECT_EQ(rig.Marker(), kMarkerOn);
    EXPECT_EQ(ReadFile(rig.Copy("Num-a.json")), R"({"key":"a","type":"Num","value":{"n":1}})");
    log.Settle();
    EXPECT_EQ(log.Count(L"Error writing Storage item"), 1u);

    rig.io->SetFailFilter(nullptr);
    // No new change is made before this call: the worker's own retry of the queued one is enough
    // to finish the transaction.
    ASSERT_TRUE(rig.filer->WaitSync());
    rig.Quiesce();
    EXPECT_EQ(rig.Marker(), kMarkerOff);
    EXPECT_EQ(ReadFile(rig.Copy("Num-a.json")), R"({"key":"a","type":"Num","value":{"n":2}})");
}

TEST(KeyStorageFiler, RemovingTheStorageWritesWhatIsQueuedAndAddingAgainStartsAWorker)
{
    FilerRig rig;
    rig.Start();
    rig.io->CloseGate();
    rig.Set(L"a", Make(1));
    ASSERT_TRUE(rig.io->WaitForSomeoneAtGate());
    rig.Set(L"b", Make(2));  // queued behind the held batch
    // The removal waits for the held batch and for what is queued behind it, so it runs on a
    // thread of its own while this one opens the gate. Called here with the gate shut, it would be
    // left waiting.
    std::thread stopper([&] { rig.filer->RemoveKeyStorage(rig.index); });
    rig.io->OpenGate();
    stopper.join();
    // Copies are the last step of a batch, so finding the one for "b" shows that the queued change
    // was carried right through before the removal returned.
    EXPECT_TRUE(stdfs::exists(rig.Copy("Num-b.json")));
    EXPECT_TRUE(rig.filer->WaitSync());

    rig.index = rig.filer->AddKeyStorage(rig.storage, rig.temp.Wide("storage").c_str(),
                                         rig.temp.Wide("storage/backup").c_str(),
                                         rig.temp.Wide("edit").c_str(), rig.storage);
    // The index freed by the removal is given out again. An index kept from before a removal may
    // therefore mean another storage later.
    EXPECT_EQ(rig.index, 0);
    rig.Set(L"c", Make(3));
    ASSERT_TRUE(rig.filer->WaitSync());
    rig.Quiesce();
    EXPECT_TRUE(stdfs::exists(rig.Copy("Num-c.json")));
}

TEST(KeyStorageFiler, RefusesRegistrationWithoutStorageOrFolders)
{
    auto filer = Storage::CreateKeyStorageFiler();
    auto storage = Storage::CreateKeyStorage();
    // Each of the three calls spoils one argument: no storage, an empty folder name and a null
    // backup folder. Each refusal gives -1 and leaves the filer without any storage.
    EXPECT_EQ(filer->AddKeyStorage(nullptr, L"/tmp/x", L"/tmp/x/b", L"/tmp/e", storage), -1);
    EXPECT_EQ(filer->AddKeyStorage(storage, L"", L"/tmp/x/b", L"/tmp/e", storage), -1);
    EXPECT_EQ(filer->AddKeyStorage(storage, L"/tmp/x", nullptr, L"/tmp/e", storage), -1);
    EXPECT_FALSE(filer->WriteKeyStorage(0));
    EXPECT_FALSE(filer->ClearKeyStorage(3));
    // Nothing is registered and nothing is queued, so there is nothing to wait for and that counts
    // as success.
    EXPECT_TRUE(filer->WaitSync());
}

TEST(KeyStorageFiler, WriteKeyStorageRewritesEveryPermanentValue)
{
    FilerRig rig;
    rig.Start();
    rig.Set(L"a", Make(1));
    rig.Set(L"s", Make<ScratchValue>(1));
    ASSERT_TRUE(rig.filer->WaitSync());
    // Taken away behind the filer's back. The value in the storage has not changed, so no
    // notification would bring the file back, only the full rewrite below.
    stdfs::remove(rig.Main("Num-a.json"));
    EXPECT_TRUE(rig.filer->WriteKeyStorage(rig.index));
    ASSERT_TRUE(rig.filer->WaitSync());
    // The full rewrite obeys the same rule as single changes: the value that is not permanent gets
    // no file here either.
    EXPECT_EQ(FileNames(rig.temp / "storage"), (std::set<std::string>{"Num-a.json"}));
}

TEST(KeyStorageFiler, ClearKeyStorageEmptiesTheStorageAndItsFolder)
{
    FilerRig rig;
    rig.Start();
    rig.Set(L"a", Make(1));
    rig.Set(L"b", Make(2));
    ASSERT_TRUE(rig.filer->WaitSync());
    // No key in the storage stands behind this file. It has to go too, so clearing must work from
    // the folder's content and not just from the known keys.
    WriteFile(rig.Main("Hand-made.json"), "{}");
    EXPECT_TRUE(rig.filer->ClearKeyStorage(rig.index));
    EXPECT_TRUE(rig.storage->IsEmpty());
    EXPECT_TRUE(FileNames(rig.temp / "storage").empty());
    // Reads the folder once more to show that nothing comes back out of the copies either.
    rig.Restart();
    EXPECT_TRUE(rig.storage->IsEmpty());
}

TEST(KeyStorageFiler, ClearAndReadOfAFilledStorageKeepsTheFiles)
{
    FilerRig rig;
    rig.Start();
    rig.Set(L"a", Make(1));
    ASSERT_TRUE(rig.filer->WaitSync());
    // Set without a notification, so the filer does not hear of it and writes no file. It marks
    // the values that exist only in memory, which the read must drop.
    rig.storage->SetAnyTypeValueWithoutNotification(L"memory-only", Make(9));
    EXPECT_TRUE(rig.filer->ClearAndReadKeyStorage(rig.index));
    // Emptying the storage for the read must not be taken for the deletion of its keys. Waiting
    // here gives any deletion queued by mistake the time to reach the files before they are
    // checked.
    ASSERT_TRUE(rig.filer->WaitSync());
    EXPECT_EQ(NumberOf(*rig.storage, L"a"), 1);
    EXPECT_EQ(NumberOf(*rig.storage, L"memory-only"), -1);
    EXPECT_TRUE(stdfs::exists(rig.Main("Num-a.json")));
    EXPECT_TRUE(stdfs::exists(rig.Copy("Num-a.json")));
}

TEST(KeyStorageFiler, AFullDiskInAnyPhaseKeepsWhatWasAcknowledgedAndCatchesUp)
{
    // The filters below look at the data only for the marker path, where the text tells switching
    // on from switching off. The order of the two tests in each condition keeps the pointer unread
    // for other paths.
    auto isMarker = [](const std::wstring& path) { return path.ends_with(L"/_transaction.state"); };
    auto isCopy = [](const std::wstring& path) { return path.find(L"/copy/") != std::wstring::npos; };
    const struct
    {
        const char* phase;
        HookedFileIo::Filter fails;
        // Whether WaitSync reports success while the fault lasts. Only failing copies allow that:
        // by then the marker is off, and the main files alone are enough to read every value.
        bool acknowledged;
        const wchar_t* record;
    } cases[] = {
        {"marker on",
         [&](const std::wstring& p, const std::string* d) { return isMarker(p) && *d == kMarkerOn; }, false,
         L"Error writing transaction state file (on)"},
        {"main files", [&](const std::wstring& p, const std::string*) { return !isMarker(p) && !isCopy(p); },
         false, L"Error writing Storage item"},
        {"marker off",
         [&](const std::wstring& p, const std::string* d) { return isMarker(p) && *d == kMarkerOff; }, false,
         L"Error writing transaction state file (off)"},
        {"copies", [&](const std::wstring& p, const std::string*) { return !isMarker(p) && isCopy(p); }, true,
         L"Error writing Storage item"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        LogCapture log;
        FilerRig rig;
        rig.Start();
        rig.Set(L"a", Make(1));
        rig.Set(L"b", Make(1));
        ASSERT_TRUE(rig.filer->WaitSync());
        rig.Quiesce();

        rig.io->SetFailFilter(c.fails);
        // One batch: while copies wait, no later transaction may start.
        rig.storage->SetValues({{L"a", Make(2)}, {L"c", Make(2)}}, nullptr);
        EXPECT_EQ(rig.filer->WaitSync(), c.acknowledged);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a few retries
        log.Settle();
        // One record must do, although the batch holds two keys and the worker has tried several
        // times.
        EXPECT_EQ(log.Count(c.record), 1u);

        // A process that starts now finds every acknowledged value, and nothing set aside.
        {
            Storage::KeyStorageFilerSeams seams;
            seams.fileIo = Storage::CreateDurableFileIo(false);
            auto storage = Storage::CreateKeyStorage();
            auto filer = Storage::CreateKeyStorageFiler(seams);
            const int64_t index = filer->AddKeyStorage(storage, rig.temp.Wide("storage").c_str(),
                                                       rig.temp.Wide("storage/backup").c_str(),
                                                       rig.temp.Wide("edit").c_str(), storage);
            EXPECT_TRUE(filer->ClearAndReadKeyStorage(index));
            filer->RemoveKeyStorage(index);
            // Take the failure at "marker off": the main files already hold 2, but the marker is
            // still on, so the read rolls "a" back to 1 and removes "c", which has no copy. When
            // only the copies fail, the marker is off and the main files win, so both keys give 2.
            EXPECT_EQ(NumberOf(*storage, L"a"), c.acknowledged ? 2 : 1);
            EXPECT_EQ(NumberOf(*storage, L"b"), 1);
            EXPECT_EQ(NumberOf(*storage, L"c"), c.acknowledged ? 2 : -1);
            // An interrupted transaction or a copy that lags behind is not damage, so no file may
            // be renamed.
            for (const auto& name : FileNames(rig.temp / "storage")) {
                EXPECT_FALSE(name.ends_with(".err")) << name;
            }
        }
        // That read rolled the main files back under the running filer: let one more attempt of it
        // write them again, or one under way when the disk recovers could end with a main file missing.
        EXPECT_EQ(rig.filer->WaitSync(), c.acknowledged);

        // The disk recovers: the changes and the copies reach it.
        rig.io->SetFailFilter(nullptr);
        ASSERT_TRUE(rig.filer->WaitSync());
        rig.Quiesce();
        EXPECT_EQ(rig.Marker(), kMarkerOff);
        for (const char* name : {"Num-a.json", "Num-b.json", "Num-c.json"}) {
            // Includes "b", which was not part of the failed batch but was touched by the other
            // filer's read.
            EXPECT_EQ(ReadFile(rig.Copy(name)), ReadFile(rig.Main(name))) << name;
        }
        rig.Restart();
        EXPECT_EQ(NumberOf(*rig.storage, L"a"), 2);
        EXPECT_EQ(NumberOf(*rig.storage, L"c"), 2);
    }
}

TEST(KeyStorageFiler, KeepsFilesAndFoldersToItsUser)
{
    FilerRig rig;
    // An older install left its files and folders open to all.
    stdfs::create_directories(rig.temp / "storage" / "copy");
    WriteFile(rig.Main("Num-old.json"), R"({"key":"old","type":"Num","value":{"n":1}})");
    WriteFile(rig.Copy("Num-old.json"), R"({"key":"old","type":"Num","value":{"n":1}})");
    for (const auto& path :
         {rig.temp / "storage", rig.temp / "storage" / "copy", rig.temp / "storage" / "backup",
          rig.Main("Num-old.json"), rig.Copy("Num-old.json")}) {
        // The bits are added to what is there, so the owner's own rights stay and the filer can
        // still get at everything.
        stdfs::permissions(path, stdfs::perms::group_all | stdfs::perms::others_all,
                           stdfs::perm_options::add);
    }
    rig.Start();
    // "old" has its open file written anew and "new" gets a first one, so both ways of writing a
    // file are covered.
    rig.Set(L"old", Make(2));
    rig.Set(L"new", Make(3));
    ASSERT_TRUE(rig.filer->WaitSync());
    rig.Quiesce();
    const auto others = stdfs::perms::group_all | stdfs::perms::others_all;
    for (const auto& path :
         {rig.temp / "storage", rig.temp / "storage" / "copy", rig.temp / "storage" / "backup",
          rig.Main("Num-old.json"), rig.Copy("Num-old.json"), rig.Main("Num-new.json"),
          rig.Copy("Num-new.json"), rig.Copy("_transaction.state")}) {
        EXPECT_EQ(stdfs::status(path).permissions() & others, stdfs::perms::none) << path;
    }

    // Folders the filer makes itself.
    TempFolder fresh;
    auto storage = Storage::CreateKeyStorage();
    auto filer = Storage::CreateKeyStorageFiler();
    const int64_t index =
        filer->AddKeyStorage(storage, fresh.Wide("storage").c_str(), fresh.Wide("storage/backup").c_str(),
                             fresh.Wide("edit").c_str(), storage);
    // Removed straight away and without any change made, so the folders checked below come from
    // the registration alone.
    filer->RemoveKeyStorage(index);
    for (const auto& path : {fresh / "storage", fresh / "storage" / "copy"}) {
        // Stricter than the check above: folders the filer makes must have exactly the owner's
        // three rights, 0700, and not merely lack those of others.
        EXPECT_EQ(stdfs::status(path).permissions() & stdfs::perms::all, stdfs::perms::owner_all) << path;
    }
}

TEST(KeyStorageFiler, WaitSyncPointAnswersForTheWriteThatHeldTheChange)
{
    using namespace std::chrono_literals;
    FilerRig rig;
    rig.Start();
    rig.Set(L"a", Make(1));
    // Taken after the change, so the point covers it; a point taken before could be answered
    // without this value being on disk.
    const uint64_t written = rig.filer->GetSyncPoint();
    ASSERT_TRUE(rig.filer->WaitSyncPoint(rig.index, written, 10s).IsOk());
    EXPECT_EQ(ReadFile(rig.Main("Num-a.json")), R"({"key":"a","type":"Num","value":{"n":1}})");

    // A full disk: the waiter hears of it with the system's error, and the change stays queued.
    rig.io->SetFailing(true);
    rig.Set(L"a", Make(2));
    const uint64_t failed = rig.filer->GetSyncPoint();
    ErrInfo full = rig.filer->WaitSyncPoint(rig.index, failed, 10s);
    full.Silent();
    EXPECT_EQ(full.GetErrorType(), ErrInfo::kSystem);
    EXPECT_EQ(full.GetErrorCode(), static_cast<uint32_t>(ENOSPC));
    // A later failure does not touch an earlier point: what was written for it is still on disk.
    EXPECT_TRUE(rig.filer->WaitSyncPoint(rig.index, written, 10s).IsOk());

    // Once the disk takes the queue, the point of a later change covers the earlier one.
    rig.io->SetFailing(false);
    rig.Set(L"b", Make(1));
    ASSERT_TRUE(rig.filer->WaitSyncPoint(rig.index, rig.filer->GetSyncPoint(), 10s).IsOk());
    // The same point that gave ENOSPC before now answers with success, because its change has been
    // written in the meantime. The answer for a point is therefore not fixed at the first attempt.
    EXPECT_TRUE(rig.filer->WaitSyncPoint(rig.index, failed, 10s).IsOk());
    EXPECT_EQ(ReadFile(rig.Main("Num-a.json")), R"({"key":"a","type":"Num","value":{"n":2}})");

    // A disk that does not answer: the wait ends at its limit.
    rig.io->CloseGate();
    rig.Set(L"a", Make(3));
    ErrInfo late = rig.filer->WaitSyncPoint(rig.index, rig.filer->GetSyncPoint(), 50ms);
    late.Silent();
    EXPECT_EQ(late.GetErrorCode(), static_cast<uint32_t>(ETIMEDOUT));
    // The worker is still held at the gate and has to be let go before the rig is taken down.
    rig.io->OpenGate();
}

TEST(KeyStorageFiler, AWaiterHearsOfItsOwnStoragesWriteAndNotOfAnothers)
{
    FilerRig rig;
    rig.Start();
    // A second storage in its own folder, on the same filer and so in the same batches.
    auto other = Storage::CreateKeyStorage();
    const int64_t otherIndex =
        rig.filer->AddKeyStorage(other, rig.temp.Wide("other").c_str(), rig.temp.Wide("other/backup").c_str(),
                                 rig.temp.Wide("edit").c_str(), other);
    ASSERT_EQ(otherIndex, 1);
    const std::wstring otherFolder = rig.temp.Wide("other");
    // Matches by the start of the path, so the marker, main files and copies of the second storage
    // all fail, while those of the first are in another folder and get through.
    rig.io->SetFailFilter([&](const std::wstring& path, const std::string*) {
        return path.compare(0, otherFolder.size(), otherFolder) == 0;
    });
    // Both changes wait while the worker is held in a batch before them, and are written in one batch.
    rig.io->CloseGate();
    rig.Set(L"first", Make(0));
    ASSERT_TRUE(rig.io->WaitForSomeoneAtGate());
    other->SetAnyTypeValue(L"o", Make(1), nullptr);
    rig.Set(L"mine", Make(2));
    // One point serves for both storages, since it is taken after both changes; the index passed
    // to WaitSyncPoint chooses whose outcome is reported.
    const uint64_t point = rig.filer->GetSyncPoint();
    rig.io->OpenGate();

    EXPECT_TRUE(rig.filer->WaitSyncPoint(rig.index, point, std::chrono::seconds(10)).IsOk());
    EXPECT_EQ(ReadFile(rig.Main("Num-mine.json")), R"({"key":"mine","type":"Num","value":{"n":2}})");
    // The batch as a whole has not succeeded, yet the first storage got a success above. Mixing
    // the two would either alarm the wrong caller or hide this failure.
    ErrInfo failed = rig.filer->WaitSyncPoint(otherIndex, point, std::chrono::seconds(10));
    failed.Silent();
    EXPECT_EQ(failed.GetErrorCode(), static_cast<uint32_t>(ENOSPC));
    // Without this the next call would fail, because WaitSync answers for every storage of the
    // filer and not for one.
    rig.io->SetFailFilter({});
    ASSERT_TRUE(rig.filer->WaitSync());
    rig.filer->RemoveKeyStorage(otherIndex);
}

TEST(KeyStorageFiler, AFolderFullAtItsLastWriteTakesAChangeOnlyOnceAProbeWriteSucceeds)
{
    FilerRig rig;
    rig.Start();
    const std::wstring probe = rig.temp.Wide("storage/_space.probe");
    // Makes a change and waits until its write has been tried, so that the filer knows the state
    // of the folder when CheckSpace is called next. Gives the code of the error.
    const auto waitFor = [&](long n) {
        rig.Set(L"a", Make(n));
        ErrInfo error =
            rig.filer->WaitSyncPoint(rig.index, rig.filer->GetSyncPoint(), std::chrono::seconds(10));
        error.Silent();
        return error.GetErrorCode();
    };
    // Nothing has failed: no probe.
    EXPECT_TRUE(rig.filer->CheckSpace(rig.index).IsOk());
    EXPECT_EQ(rig.io->Operations(probe), 0);

    // Another failure than space: no probe either.
    rig.io->SetFailCode(EIO);
    rig.io->SetFailing(true);
    // EIO says nothing about room on the disk, so it must not put the folder into the state in
    // which CheckSpace probes.
    ASSERT_EQ(waitFor(1), static_cast<uint32_t>(EIO));
    EXPECT_TRUE(rig.filer->CheckSpace(rig.index).IsOk());
    EXPECT_EQ(rig.io->Operations(probe), 0);

    // Full: the probe fails as the disk does, and leaves no file.
    rig.io->SetFailCode(ENOSPC);
    ASSERT_EQ(waitFor(2), static_cast<uint32_t>(ENOSPC));
    for (int i = 1; i <= 2; ++i) {
        ErrInfo full = rig.filer->CheckSpace(rig.index);
        full.Silent();
        EXPECT_EQ(full.GetErrorCode(), static_cast<uint32_t>(ENOSPC));
        // The deletion is attempted even when the write has failed, so each check costs two
        // operations: 2 after the first round and 4 after the second.
        EXPECT_EQ(rig.io->Operations(probe), 2 * i);  // written and deleted each time
    }
    EXPECT_FALSE(stdfs::exists(rig.temp / "storage" / "_space.probe"));

    // Room for the probe, while the queued change keeps failing: the probe's success is what counts.
    rig.io->SetFailing(false);
    // Everything except the probe fails, so the worker's retries cannot end the full state. A
    // success from CheckSpace can then come only from the probe itself.
    rig.io->SetFailFilter([&](const std::wstring& path, const std::string*) { return path != probe; });
    EXPECT_TRUE(rig.filer->CheckSpace(rig.index).IsOk());
    // The 4 operations from the loop plus one more write and delete.
    EXPECT_EQ(rig.io->Operations(probe), 6);
    EXPECT_FALSE(stdfs::exists(rig.temp / "storage" / "_space.probe"));
    // A batch written ends the full state as well.
    rig.io->SetFailFilter({});
    ASSERT_TRUE(rig.filer->WaitSync());
    EXPECT_TRUE(rig.filer->CheckSpace(rig.index).IsOk());
    // Still 6, so this last check answered without writing anything.
    EXPECT_EQ(rig.io->Operations(probe), 6);
}

TEST(KeyStorageFiler, WaitersOfOneBatchShareItsFlushes)
{
    FilerRig rig;
    rig.Start();
    const std::wstring marker = rig.temp.Wide("storage/copy/_transaction.state");
    // Starting the rig may already have written the marker, so only the difference is compared at
    // the end.
    const int before = rig.io->Operations(marker);
    rig.io->CloseGate();
    rig.Set(L"first", Make(0));
    ASSERT_TRUE(rig.io->WaitForSomeoneAtGate());
    std::atomic<int> written{0};
    std::vector<std::thread> waiters;
    for (long i = 0; i < 8; ++i) {
        // Each change is queued while the gate is shut, so all eight are waiting together when the
        // worker comes back for its next batch.
        rig.Set(L"k" + std::to_wstring(i), Make(i));
        const uint64_t point = rig.filer->GetSyncPoint();
        waiters.emplace_back([&rig, &written, point] {
            if (rig.filer->WaitSyncPoint(rig.index, point, std::chrono::seconds(10)).IsOk()) {
                ++written;
            }
        });
    }
    rig.io->OpenGate();
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(written, 8);
    // Two transactions, each setting the marker on and off: the one at the gate, and one for all eight.
    EXPECT_EQ(rig.io->Operations(marker) - before, 4);
}

TEST(KeyStorageFiler, AFileMadeByAFailedWriteIsNotLeftBehind)
{
    TempFolder temp;
    const auto io = Storage::CreateDurableFileIo(false);
    // A file size limit fails the write as a full disk would, after the file was made.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered. The hard one stays as it was, so the process may raise the
    // limit again afterwards without special rights.
    small.rlim_cur = 4096;
    // By default this signal ends the process. When it is ignored, the write returns EFBIG
    // instead, and that is the error the test wants to see.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The text is twice the limit, so the first 4096 bytes can be written before the failure. The
    // file exists by then, and the writer has to remove it.
    ErrInfo error = io->WriteFile(temp.Wide("new.json"), std::string(8192, 'x'));
    // The limit and the signal handler belong to the whole process, so both are put back before
    // anything is checked. Otherwise a failing check or a later test would run under them.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    error.Silent();
    EXPECT_EQ(error.GetErrorCode(), static_cast<uint32_t>(EFBIG));
    EXPECT_FALSE(stdfs::exists(temp / "new.json"));
}
