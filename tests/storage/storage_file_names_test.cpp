/*
 * Checks how a type and a key are turned into a file name, which of these names are refused, and
 * who may use a name that two keys share. A name is the type, a hyphen, the key and ".json", with
 * certain characters written as a dot and a letter. Because different pairs can give the same
 * name, FileNameOwners records which pair holds it, and a later pair is turned away until the
 * holder releases it.
 */
#include "storage/storage_file_names.h"

#include <gtest/gtest.h>

using Storage::FileNameOwners;
using Storage::MakeValueFileName;

TEST(StorageFileNames, EscapesTheThirteenCharactersOfTypeAndKey)
{
    // The case of the letter matters: ".c" is a comma and ".C" a colon, ".s" a semicolon and ".S"
    // a slash. In the first row the colon of "b:c" becomes ".C" and the "c" after it stays, which
    // gives "b.Cc".
    const struct
    {
        const wchar_t* type;
        const wchar_t* key;
        const wchar_t* file;
    } cases[] = {
        {L"A", L"b:c", L"A-b.Cc.json"},
        {L"T", L"x\"y", L"T-x.qy.json"},
        {L"T", L"%'*,/:;?\\^`~", L"T-.P.a.A.c.S.C.s.Q.B.u.b.T.json"},
        // "." and "-" stay, as do spaces, other printable characters, control characters and non-ASCII.
        {L"A.b-c", L"k.e-y !#$&()+=@[]{}|<>", L"A.b-c-k.e-y !#$&()+=@[]{}|<>.json"},
        {L"T", L"tab\there\u00e9\u4e2d\U0001F600", L"T-tab\there\u00e9\u4e2d\U0001F600.json"},
        {L"Cfg/Sub:1", L"", L"Cfg.SSub.C1-.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MakeValueFileName(c.type, c.key), c.file) << c.key;
    }
}

TEST(StorageFileNames, TheEscapingIsNotOneToOne)
{
    // The dot of "x.qy" is kept and the quote of "x\"y" becomes ".q", so both give "T-x.qy.json".
    EXPECT_EQ(MakeValueFileName(L"T", L"x.qy"), MakeValueFileName(L"T", L"x\"y"));
    // A hyphen inside a type or key looks like the one between them: both pairs give "A-B-C.json".
    EXPECT_EQ(MakeValueFileName(L"A-B", L"C"), MakeValueFileName(L"A", L"B-C"));
}

TEST(StorageFileNames, RefusesNamesTheFolderCannotHold)
{
    EXPECT_TRUE(Storage::CheckValueFileName(MakeValueFileName(L"T", L"key")).IsOk());
    // The explicit length of 3 keeps the null character inside the key; without it the string
    // would end after "a".
    EXPECT_FALSE(
        Storage::CheckValueFileName(MakeValueFileName(L"T", std::wstring(L"a\0b", 3))).Silent().IsOk());
    // 250 bytes of name plus ".tmp" is over the 255-byte limit of the file system.
    EXPECT_TRUE(Storage::CheckValueFileName(MakeValueFileName(L"T", std::wstring(240, L'k'))).IsOk());
    // "T-", 245 characters and ".json" are 252 bytes, and 256 with ".tmp". The 240-character key
    // above comes to 251 and fits.
    EXPECT_FALSE(
        Storage::CheckValueFileName(MakeValueFileName(L"T", std::wstring(245, L'k'))).Silent().IsOk());
    // Two-byte characters count twice.
    EXPECT_FALSE(
        Storage::CheckValueFileName(MakeValueFileName(L"T", std::wstring(130, L'\u00e9'))).Silent().IsOk());
}

TEST(StorageFileNames, OwnersKeepANameForItsFirstKeyUntilReleased)
{
    FileNameOwners owners;
    const std::wstring name = MakeValueFileName(L"T", L"x.qy");
    const FileNameOwners::Owner first{L"T", L"x.qy"};
    const FileNameOwners::Owner second{L"T", L"x\"y"};

    EXPECT_EQ(owners.Acquire(name, first), FileNameOwners::Claim::Granted);
    // Asking again for a name one already holds is granted again.
    EXPECT_EQ(owners.Acquire(name, first), FileNameOwners::Claim::Granted);
    EXPECT_EQ(owners.Acquire(name, second), FileNameOwners::Claim::Refused);
    owners.Release(name, second);  // not the owner: no effect
    EXPECT_EQ(owners.Acquire(name, second), FileNameOwners::Claim::Refused);
    // An ASSERT, because the next line dereferences the result.
    ASSERT_NE(owners.Find(name), nullptr);
    EXPECT_EQ(*owners.Find(name), first);

    owners.Release(name, first);
    EXPECT_EQ(owners.Find(name), nullptr);
    FileNameOwners::Owner previous;
    // A released name has no owner, yet its last one is remembered: a different pair gets Taken
    // instead of Granted, and previous tells whose name it was.
    EXPECT_EQ(owners.Acquire(name, second, &previous), FileNameOwners::Claim::Taken);
    EXPECT_EQ(previous, first);
    EXPECT_EQ(owners.Acquire(name, first), FileNameOwners::Claim::Refused);
}
