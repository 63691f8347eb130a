/*
 * Runs the filer over a temporary folder and pins down three things: what its read does with main
 * files, copies and the transaction marker, how its worker handles edit files, and when it writes
 * backup archives. The read tests lay the files down first, start the rig, then check both the
 * values loaded and the files left on disk. The edit and backup tests depend on a background
 * worker, so they poll for what must happen and sleep briefly before checking that something has
 * not happened. Where a hook or a subscriber must be in place before the read, the rig is started
 * with false and the test calls ClearAndReadKeyStorage itself.
 */
#include "filer_test_support.h"

#include <thread>

using namespace filer_test;

namespace {

// Joins the text without escaping, so the key must be one that JSON takes as it stands. Member
// order and the absence of spaces matter, because the tests compare whole files with it:
// Stored("a", 1) gives {"key":"a","type":"Num","value":{"n":1}}.
std::string Stored(const std::string& key, long n)
{
    return R"({"key":")" + key + R"(","type":"Num","value":{"n":)" + std::to_string(n) + "}}";
}

// Makes the parent folders first, so a test can lay down a copy, an edit file or an old archive
// before anything else has made the folder for it.
void Put(const stdfs::path& path, const std::string& content)
{
    stdfs::create_directories(path.parent_path());
    WriteFile(path, content);
}

// Polls the file system, which tells nobody when a file goes.
bool WaitUntil(const std::function<bool()>& done)
{
    // The limit is reached only when a test fails. A condition that already holds returns without
    // a sleep, and otherwise the loop notices it within about one 5 ms step.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST(KeyStorageFilerRead, WithoutMarkerCreatesItDropsLeftoversAndMakesMissingCopies)
{
    FilerRig rig;
    // "a" has no copy and "b" has one, so the read must make the first and keep the second. The
    // .tmp and .copy files stand for writes that stopped halfway.
    Put(rig.Main("Num-a.json"), Stored("a", 1));
    Put(rig.Main("Num-b.json"), Stored("b", 2));
    Put(rig.Main("Num-b.json.tmp"), "{half");
    Put(rig.Copy("Num-b.json"), Stored("b", 2));
    Put(rig.Copy("Num-x.json.copy"), "old");
    rig.Start();
    EXPECT_TRUE(rig.readResult);
    EXPECT_EQ(NumberOf(*rig.storage, L"a"), 1);
    EXPECT_EQ(NumberOf(*rig.storage, L"b"), 2);
    EXPECT_EQ(rig.Marker(), kMarkerOff);
    EXPECT_EQ(ReadFile(rig.Copy("Num-a.json")), Stored("a", 1));
    // The whole listing is compared, so a surviving .tmp file would fail here just as a lost main
    // file would.
    EXPECT_EQ(FileNames(rig.temp / "storage"), (std::set<std::string>{"Num-a.json", "Num-b.json"}));
    EXPECT_EQ(FileNames(rig.temp / "storage" / "copy"),
              (std::set<std::string>{"Num-a.json", "Num-b.json", "_transaction.state"}));
}

TEST(KeyStorageFilerRead, AnInterruptedTransactionRollsBackToTheCopies)
{
    FilerRig rig;
    for (const char* key : {"a", "b", "c"}) {
        Put(rig.Copy(std::string("Num-") + key + ".json"), Stored(key, 1));
    }
    // With the marker on, the main files may be a mixture of old and new values, while the copies
    // still hold the state before the transaction. That is why the copies win for every key here,
    // even for "a", whose main file is well formed.
    Put(rig.Copy("_transaction.state"), kMarkerOn);
    Put(rig.Main("Num-a.json"), Stored("a", 2));  // rewritten
    Put(rig.Main("Num-b.json"), Stored("b", 1));  // not reached yet
    Put(rig.Main("Num-d.json"), Stored("d", 2));  // new; "c" was deleted
    rig.Start();
    EXPECT_TRUE(rig.readResult);
    for (const char* key : {"a", "b", "c"}) {
        const std::string name = std::string("Num-") + key + ".json";
        EXPECT_EQ(NumberOf(*rig.storage, text::UTF8_UTF16(key)), 1) << key;
        EXPECT_EQ(ReadFile(rig.Main(name)), Stored(key, 1)) << key;
    }
    // NumberOf gives -1 for a key the storage does not hold. "d" has no copy, so the rollback
    // takes it for something the broken transaction added and removes its file; "c" is the reverse
    // case and comes back from its copy.
    EXPECT_EQ(NumberOf(*rig.storage, L"d"), -1);
    EXPECT_FALSE(stdfs::exists(rig.Main("Num-d.json")));
    EXPECT_EQ(rig.Marker(), kMarkerOff);
}

TEST(KeyStorageFilerRead, OnlyATrueOrNonZeroMarkerRollsBack)
{
    // The main file holds 2 and the copy 1, so the value read tells which side won. A number
    // counts as on when it is not zero, even -0.5, but the string "true" does not. The last marker
    // is cut off in the middle: it causes no rollback, yet it is replaced by a proper "off"
    // marker, unlike the well-formed ones that mean off.
    const struct
    {
        const char* marker;
        long expected;            // 1: the copy's value, 2: the main file's
        const char* markerAfter;  // null: unchanged
    } cases[] = {
        {"{ \"transaction\": true }", 1, kMarkerOff},
        {"{\"transaction\":1}", 1, kMarkerOff},
        {"{\"transaction\":-0.5}", 1, kMarkerOff},
        {"{ \"transaction\": false }", 2, nullptr},
        {"{\"transaction\":0}", 2, nullptr},
        {"{\"transaction\":\"true\"}", 2, nullptr},
        {"{\"transaction\":null}", 2, nullptr},
        {"{}", 2, nullptr},
        {"[true]", 2, nullptr},
        {"{ \"transaction\": tr", 2, kMarkerOff},
    };
    for (const auto& c : cases) {
        FilerRig rig;
        Put(rig.Main("Num-a.json"), Stored("a", 2));
        Put(rig.Copy("Num-a.json"), Stored("a", 1));
        Put(rig.Copy("_transaction.state"), c.marker);
        rig.Start();
        EXPECT_EQ(NumberOf(*rig.storage, L"a"), c.expected) << c.marker;
        // A null markerAfter falls back to the text put in, so the check is then that the marker
        // file was not rewritten at all.
        EXPECT_EQ(rig.Marker(), c.markerAfter ? c.markerAfter : c.marker) << c.marker;
        // Either way main file and copy end up equal: after a rollback both hold 1, otherwise the
        // copy is brought up to the main file's 2.
        EXPECT_EQ(ReadFile(rig.Copy("Num-a.json")), Stored("a", c.expected)) << c.marker;
    }
}

TEST(KeyStorageFilerRead, RepairsDamagedFilesAndSetsBadOnesAside)
{
    LogCapture log;
    FilerRig rig;
    // An "off" marker rules out a rollback, so each pair of main file and copy is judged by
    // itself.
    Put(rig.Copy("_transaction.state"), kMarkerOff);
    // A syntax error in the main file, a good copy.
    Put(rig.Main("Num-bad.json"), "{nope");
    Put(rig.Copy("Num-bad.json"), Stored("bad", 3));
    // Main and copy good but different: the main file wins.
    Put(rig.Main("Num-diff.json"), Stored("diff", 4));
    Put(rig.Copy("Num-diff.json"), Stored("diff", 5));
    // An extension in capitals is read; a copy differing only in case is an orphan.
    Put(rig.Main("NUM-CAPS.JSON"), Stored("caps", 6));
    Put(rig.Copy("num-caps.json"), Stored("caps", 6));
    // An empty main file without a copy.
    Put(rig.Main("Num-empty.json"), "");
    rig.Start();

    // A failed result does not mean an empty storage: the read goes on past the file it cannot
    // recover and still loads the others, as the next checks show.
    EXPECT_FALSE(rig.readResult);
    EXPECT_EQ(NumberOf(*rig.storage, L"bad"), 3);
    // The damaged text is kept under the .err name, and the main file is then made again from the
    // copy.
    EXPECT_EQ(ReadFile(rig.Main("Num-bad.json.err")), "{nope");
    EXPECT_EQ(ReadFile(rig.Main("Num-bad.json")), Stored("bad", 3));
    EXPECT_EQ(NumberOf(*rig.storage, L"diff"), 4);
    EXPECT_EQ(ReadFile(rig.Copy("Num-diff.json")), Stored("diff", 4));
    EXPECT_EQ(NumberOf(*rig.storage, L"caps"), 6);
    // The copy must have the main file's exact spelling. The two names can be told apart only on a
    // file system that distinguishes case, which this test therefore needs.
    EXPECT_EQ(ReadFile(rig.Copy("NUM-CAPS.JSON")), Stored("caps", 6));
    EXPECT_FALSE(stdfs::exists(rig.Copy("num-caps.json")));
    EXPECT_EQ(NumberOf(*rig.storage, L"empty"), -1);
    // With no copy to restore from, the file is only set aside, and no new main file takes its
    // place.
    EXPECT_FALSE(stdfs::exists(rig.Main("Num-empty.json")));
    EXPECT_TRUE(stdfs::exists(rig.Main("Num-empty.json.err")));
    EXPECT_EQ(ReadFile(rig.Main("Num-empty.json.err")), "");
    EXPECT_EQ(log.Count(L"' because it contains syntax errors'", 1), 1u);
    EXPECT_EQ(log.Count(L"' because its empty, removing it'", 1), 1u);
    EXPECT_EQ(log.Count(L"Error reading Storage file and file copy. file:Num-empty.json", 1), 1u);
}

TEST(KeyStorageFilerRead, JsonItsReaderRefusesIsLeftAsItIsWhenTheCheckSaysWhy)
{
    LogCapture log;
    FilerRig rig;
    Put(rig.Copy("_transaction.state"), kMarkerOff);
    // Edited by hand after the last write: JSON, but without the member the record needs.
    const std::string edited = R"({"key":"hand","type":"Num","value":{"s":"x"}})";
    Put(rig.Main("Num-hand.json"), edited);
    Put(rig.Copy("Num-hand.json"), Stored("hand", 1));
    // The same fault in a record the check does not leave out: the copy wins, as for a torn file.
    Put(rig.Main("Num-other.json"), R"({"key":"other","type":"Num","value":{"s":"x"}})");
    Put(rig.Copy("Num-other.json"), Stored("other", 2));
    Put(rig.Main("Num-fine.json"), Stored("fine", 3));
    // False leaves out the read, because the refusal check has to be set before the files are
    // looked at.
    rig.Start(false);
    std::vector<std::wstring> asked;
    // A text returned here is the reason to leave the file alone. An empty one sends the record
    // down the usual path, where the main file is set aside as .err and the copy is used.
    rig.filer->SetReadRefusalCheck(
        [&](const std::wstring& type, const std::wstring& key, const JSON::Value* value) {
            asked.push_back(type + L"/" + key + (value ? L" with value" : L""));
            return key == L"hand" ? std::wstring(L"it lacks \"n\"") : std::wstring();
        });
    rig.readResult = rig.filer->ClearAndReadKeyStorage(rig.index);

    // A file left alone on purpose does not count as a failed read, and neither does one replaced
    // from its copy.
    EXPECT_TRUE(rig.readResult);
    EXPECT_EQ(NumberOf(*rig.storage, L"hand"), -1);
    EXPECT_EQ(ReadFile(rig.Main("Num-hand.json")), edited);
    // The older copy is neither loaded nor overwritten. Loading it would bring back the value from
    // before the hand edit, and a later write could then replace the edited text.
    EXPECT_EQ(ReadFile(rig.Copy("Num-hand.json")), Stored("hand", 1));
    EXPECT_FALSE(stdfs::exists(rig.Main("Num-hand.json.err")));
    EXPECT_EQ(
        log.Count(L"KvsFiler: Storage file 'Num-hand.json' is left as it is and not read: it lacks \"n\"", 1),
        1u);
    EXPECT_EQ(NumberOf(*rig.storage, L"other"), 2);
    EXPECT_EQ(ReadFile(rig.Main("Num-other.json")), Stored("other", 2));
    EXPECT_TRUE(stdfs::exists(rig.Main("Num-other.json.err")));
    EXPECT_EQ(NumberOf(*rig.storage, L"fine"), 3);
    // The check is asked only about records their reader refused, so "fine" is not in the list.
    // The parsed value is handed over both times, which lets a check explain what is lacking.
    EXPECT_EQ(asked, (std::vector<std::wstring>{L"Num/hand with value", L"Num/other with value"}));
}

TEST(KeyStorageFilerEdit, AppliesAnEditFileAfterTheReadAndDeletesItOnceOnDisk)
{
    FilerRig rig(true);
    const stdfs::path edit = rig.temp / "edit" / "change.json";
    // Written before the rig starts, so that the edit folder exists when the storage is
    // registered; a folder that appears later is not used.
    Put(edit, R"({"key":"e","type":"Num","value":{"n":7}})");
    Put(rig.Main("Num-e.json"), Stored("e", 1));
    rig.Start(false);
    std::mutex mutex;
    std::vector<Storage::NotifyStruct> seen;
    // The edit is applied by the filer's worker, so this callback can run while the test's own
    // thread is polling. The mutex guards the list between the two.
    rig.storage->SubscribeValueChangedByKey(L"e", [&](const std::vector<Storage::NotifyStruct>& changes) {
        std::lock_guard lock(mutex);
        seen.insert(seen.end(), changes.begin(), changes.end());
    });
    // Nothing is applied before the folder has been read, or the read would undo it.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(stdfs::exists(edit));
    // The main file still says 1, so this read loads the old value, and the edit to 7 has to come
    // after it.
    ASSERT_TRUE(rig.filer->ClearAndReadKeyStorage(rig.index));

    // The file's disappearance is the signal that the new value has reached the disk, so nothing
    // else needs to be waited for.
    ASSERT_TRUE(WaitUntil([&] { return !stdfs::exists(edit); }));
    // The worker changed the storage: stop it before looking (the service's edit storage is a proxy that
    // runs every call on the storage's own thread).
    rig.Stop();
    EXPECT_EQ(NumberOf(*rig.storage, L"e"), 7);
    EXPECT_EQ(ReadFile(rig.Main("Num-e.json")), Stored("e", 7));
    EXPECT_EQ(ReadFile(rig.Copy("Num-e.json")), Stored("e", 7));
    std::lock_guard lock(mutex);
    // Exactly one change is seen although the subscriber was there before the read: loading the
    // value 1 does not notify it, only the edit does.
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0].operationInfo);
    EXPECT_EQ(seen[0].operationInfo->operationName, L"StorageEdit");
    EXPECT_EQ(seen[0].operationInfo->description,
              L"Editing storage e from file: " + text::UTF8_UTF16(edit.string()));
}

TEST(KeyStorageFilerEdit, RefusedEditFilesAreSetAsideWithOneLineAndHoldNothingBack)
{
    LogCapture log;
    FilerRig rig(true);
    // Each file is refused for a different reason: broken syntax, a missing key, an unknown type,
    // a forbidden character, the caller's check and a file name already taken.
    const struct
    {
        const char* name;
        const char* content;
        const wchar_t* why;
    } cases[] = {
        {"broken.json", "{\"key\":", L"not valid JSON"},
        {"nokey.json", R"({"type":"Num","value":{"n":1}})", L"no \"key\""},
        {"unknown.json", R"({"key":"u","type":"Nope","value":{"n":1}})",
         L"not a stored value of a known type"},
        {"control.json", R"({"key":"a\u0001b","type":"Num","value":{"n":1}})",
         L"Key refused, it holds a control character: 'a\\x01b'"},
        {"checked.json", R"({"key":"refused","type":"Num","value":{"n":1}})", L"the check says no"},
        // Escaped, "x\"y" would write over the file of the stored "x.qy".
        {"clash.json", R"({"key":"x\"y","type":"Num","value":{"n":1}})",
         L"its file name Num-x.qy.json belongs to type 'Num' key 'x.qy'"},
    };
    for (const auto& c : cases) {
        Put(rig.temp / "edit" / c.name, c.content);
    }
    Put(rig.temp / "edit" / "good.json", R"({"key":"g","type":"Num","value":{"n":5}})");
    // Gives "x.qy" its file before the edits are tried, so that the name clash.json needs is
    // already owned.
    Put(rig.Main("Num-x.qy.json"), Stored("x.qy", 1));
    rig.Start(false);
    rig.filer->SetEditCheck([](const std::wstring& key, std::shared_ptr<const Storage::ValueBase>&,
                               const std::shared_ptr<const Storage::ValueBase>& current) {
        ErrInfo result("check", __FILE__, __LINE__);
        // No edit file that gets as far as the check names a stored key, so there is no current
        // value to pass. The one value loaded from disk is "x.qy", and clash.json names a
        // different key.
        EXPECT_FALSE(current);
        // An ErrInfo with no error set lets the edit through; one with a text refuses it, and the
        // text ends up in the log line as the reason.
        return key == L"refused" ? result.StrError(L"the check says no") : result;
    });
    ASSERT_TRUE(rig.filer->ClearAndReadKeyStorage(rig.index));

    ASSERT_TRUE(WaitUntil([&] { return !stdfs::exists(rig.temp / "edit" / "good.json"); }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WaitUntil([&] { return !stdfs::exists(rig.temp / "edit" / c.name); }));
        // The content must survive the renaming unchanged, so that its writer can correct it and
        // hand it in again.
        EXPECT_EQ(ReadFile(rig.temp / "edit" / (std::string(c.name) + ".err")), c.content);
        EXPECT_EQ(log.Count(L"KvsFiler: edit file refused: " + rig.temp.Wide("edit/") +
                                text::UTF8_UTF16(c.name) + L": ",
                            1),
                  1u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // more passes, no more records
    rig.Stop();
    log.Settle();
    // Counted again now that the worker has stopped: a count taken while it was running could not
    // rule out a second line for the same file from a later pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log.Count(text::UTF8_UTF16(c.name) + L": " + c.why + L"; renamed to " +
                            text::UTF8_UTF16(c.name) + L".err"),
                  1u);
    }
    // Only the edit from good.json and the value loaded from disk are there; none of the refused
    // files left anything in the storage.
    EXPECT_EQ(rig.storage->GetSize(), 2u);
    EXPECT_EQ(NumberOf(*rig.storage, L"g"), 5);
    EXPECT_EQ(NumberOf(*rig.storage, L"x.qy"), 1);
}

TEST(KeyStorageFilerEdit, AnEmptyEditFileWaitsForItsWriterAndIsRefusedOnlyWhenItStaysEmpty)
{
    // A shell's "echo ... > file" makes the file before it writes: a pass may find it empty.
    LogCapture log;
    FilerRig rig(true);
    Put(rig.temp / "edit" / "good.json", Stored("g", 5));
    Put(rig.temp / "edit" / "late.json", "");
    Put(rig.temp / "edit" / "stale.json", "");
    rig.Start(false);
    ASSERT_TRUE(rig.filer->ClearAndReadKeyStorage(rig.index));
    // good.json serves as a gauge. Once it is gone, a pass has begun on the folder, and without
    // that the two checks on late.json would show nothing.
    ASSERT_TRUE(WaitUntil([&] { return !stdfs::exists(rig.temp / "edit" / "good.json"); }));
    EXPECT_TRUE(stdfs::exists(rig.temp / "edit" / "late.json"));
    EXPECT_FALSE(stdfs::exists(rig.temp / "edit" / "late.json.err"));

    // This has to arrive before the filer gives up on the empty file. stale.json, which gets no
    // content, shows how that ends.
    Put(rig.temp / "edit" / "late.json", Stored("l", 7));
    ASSERT_TRUE(WaitUntil([&] { return !stdfs::exists(rig.temp / "edit" / "late.json"); }));
    EXPECT_FALSE(stdfs::exists(rig.temp / "edit" / "late.json.err"));
    ASSERT_TRUE(WaitUntil([&] { return stdfs::exists(rig.temp / "edit" / "stale.json.err"); }));
    rig.Stop();
    log.Settle();
    EXPECT_EQ(NumberOf(*rig.storage, L"l"), 7);
    // Not a single line may mention the file: waiting for its content is normal and not worth a
    // record.
    EXPECT_EQ(log.Count(L"late.json"), 0u);
    EXPECT_EQ(log.Count(L"stale.json: not valid JSON; renamed to stale.json.err"), 1u);
}

TEST(KeyStorageFilerEdit, AnEditFolderMadeAfterRegistrationIsNotUsed)
{
    FilerRig rig;
    rig.Start();
    Put(rig.temp / "edit" / "late.json", R"({"key":"e","type":"Num","value":{"n":7}})");
    // There is no event to wait for when nothing should happen, so the worker is given some time
    // in which it could have taken the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(stdfs::exists(rig.temp / "edit" / "late.json"));
    EXPECT_EQ(rig.storage->GetSize(), 0u);
}

namespace {

// A UTC clock the test moves.
class TestClock
{
public:
    explicit TestClock(const wchar_t* start) { Set(start); }
    // The parser is given milliseconds as well, so "2026-03-04 10:15:00" is read as "2026-03-04
    // 10:15:00.000". The lock is needed because the filer may ask for the time while the test
    // moves the clock.
    void Set(const wchar_t* text)  // "YYYY-MM-DD HH:MM:SS"
    {
        DateTime::UnpackedValue time;
        EXPECT_TRUE(time.SetDateTimeFromString(std::wstring(text) + L".000", L'-', L':')) << text;
        std::lock_guard lock(_mutex);
        _now = time;
    }
    DateTime::UnpackedValue operator()()
    {
        std::lock_guard lock(_mutex);
        return _now;
    }

private:
    std::mutex _mutex;
    DateTime::UnpackedValue _now;
};

}  // namespace

TEST(KeyStorageFilerBackup, WritesOneArchivePerHourWhenQuietAndKeepsTheRetention)
{
    auto clock = std::make_shared<TestClock>(L"2026-03-04 10:15:00");
    Storage::KeyStorageFilerSeams seams;
    // The lambda holds its own share of the clock, so the clock lives as long as anything can
    // still call the seam. It must be set before the rig is built, because the rig takes the seams
    // in its constructor.
    seams.utcNow = [clock] { return (*clock)(); };
    FilerRig rig(false, seams);
    const stdfs::path backup = rig.temp / "storage" / "backup";
    // Thirty days before 2026-03-04 is 2026-02-02, so the archive of 1 January is too old and that
    // of 10 February is kept. The other two names test what the age rule must leave alone.
    for (const char* old :
         {"20260101-000000.zip", "20260210-120000.zip", "19691231-000000.zip", "notes.zip"}) {
        Put(backup / old, "");
    }
    auto archiver = std::make_shared<TestArchiver>();
    rig.Start();
    rig.filer->SetArchiver(archiver);
    rig.Set(L"a", Make(1));
    rig.Set(L"s", Make<ScratchValue>(2));
    rig.filer->SetItemsMemoryOnlyByType(rig.index, L"Other");
    rig.Set(L"o", Make<OtherValue>(3));
    ASSERT_TRUE(rig.filer->WaitSync());

    // The next hour slot: due, and quiet since 10:15.
    clock->Set(L"2026-03-04 11:00:05");
    auto archives = archiver->WaitForArchives(1);
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(archives[0].path, text::UTF8_UTF16((backup / "20260304-110005.zip").string()));
    EXPECT_TRUE(archives[0].closed);
    // The archive follows the storage and not the folder: the Scratch value is in it although the
    // filer writes no file for that type, while the type marked as memory-only is left out.
    EXPECT_EQ(archives[0].entries, (std::map<std::wstring, std::string>{
                                       {L"Num-a.json", Stored("a", 1)},
                                       {L"Scratch-s.json", R"({"key":"s","type":"Scratch","value":{"n":2}})"},
                                   }));
    // Older than 30 days before 2026-03-04 goes; undated and pre-1970 names stay.
    ASSERT_TRUE(WaitUntil([&] { return !stdfs::exists(backup / "20260101-000000.zip"); }));
    EXPECT_EQ(FileNames(backup), (std::set<std::string>{"19691231-000000.zip", "20260210-120000.zip",
                                                        "20260304-110005.zip", "notes.zip"}));

    // Within the same hour: nothing more.
    clock->Set(L"2026-03-04 11:59:59");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(archiver->Archives().size(), 1u);

    // A change at 11:59:59 keeps the backup due at 12:00 waiting for ten quiet seconds. (The change is made
    // while no backup can run: the worker reads the same storage.)
    rig.Set(L"a", Make(4));
    ASSERT_TRUE(rig.filer->WaitSync());
    clock->Set(L"2026-03-04 12:00:00");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Ten seconds after the change at 11:59:59, and still no archive may appear; at 12:00:10
    // eleven have passed and it must. Changing the comparison at this boundary would break one of
    // the two checks.
    clock->Set(L"2026-03-04 12:00:09");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(archiver->Archives().size(), 1u);
    clock->Set(L"2026-03-04 12:00:10");
    archives = archiver->WaitForArchives(2);
    ASSERT_EQ(archives.size(), 2u);
    EXPECT_EQ(archives[1].path, text::UTF8_UTF16((backup / "20260304-120010.zip").string()));
    EXPECT_EQ(archives[1].entries.at(L"Num-a.json"), Stored("a", 4));
}
