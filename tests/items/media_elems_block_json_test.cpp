// The playlist block's JSON form: the writer and the reader with their different keys, items as one object
// or an array, block commands, times in milliseconds and what a failed read leaves behind.
#include "items/media_elems_block.h"

#include "media/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace {

using media::MediaElemBlockBehaviour;
using media::MediaElemBlockType;
using media::MediaElemsBlock;

JSON::Value WrittenJson(const MediaElemsBlock& block)
{
    JSON::Value out;
    block.GetToJson(out);
    return out;
}

// Parses the expected text and writes it again, so both sides of a comparison come from the same
// serializer. Spacing, line breaks and the order of members in the literals then do not matter.
std::wstring Canonical(const wchar_t* text)
{
    return ParseJson(text).GetString();
}

// Carries no "ID", so the block that takes the item gives it its number.
const wchar_t* const goodItem = LR"({"PhonoType":4,"Size":1000,"FONO_INFO":{"FileName":"/a.wav"}})";

// Pins which members are written even at their defaults. Behaviour starts as -1, which appears as
// the unsigned 4294967295, and CurId 1 is the number the first added item will get.
TEST(MediaElemsBlockJson, DefaultBlockWritesOnlyTheAlwaysMembers)
{
    EXPECT_EQ(WrittenJson(MediaElemsBlock()).GetString(),
              Canonical(LR"({"BlockID":0,"Name":"","FileName":"","Type":0,"Flags":0,"Time":0,"Size":0,
                  "DeltaTimeMin":0,"DeltaTimeMax":0,"DateTime":0,"Behaviour":4294967295,"CurId":1,
                  "LastOperId":"","PListType":1,"RetrChanNum":0,"RetrFlags":0,"ScheduleID":0,
                  "BlockVersion":0,"BlockTimestamp":0,"RealBlockSize":0})"));
}

TEST(MediaElemsBlockJson, EveryMemberRoundTrips)
{
    // Uses the reader's keys throughout. Type must not be zero, since the read would then return
    // false.
    const wchar_t* const input = LR"({"BlockID":1,"Name":"n","FileName":"f","Type":16,"Flags":5,
        "Time":1000,"Size":2000,"RealBlockSize":3000,"DeltaTimeMin":-500,"DeltaTimeMax":500,"DateTime":-1,
        "Behaviour":2,"CurId":7,"LastOperId":"op","PListType":3,"RetrChanNum":4,"RetrFlags":6,"ScheduleID":8,
        "BlockVersion":10,"BlockTimestamp":11,"JnglBtn":12,"LastSendTime":13,"KfbFileID":14,"KfbID":15,
        "KfbOwner":"ko","CasseteStartFPS":16,"CasseteLengthFPS":17,"Media":"m","TemplateName":"t",
        "Comment":"c","Description":"d","RepeatScheduleName":"r","RepeatIntervalBegin":18,
        "CmdArr":{"BlkCmd":[{"Chan":1,"Type":2,"Cmd":"x"},{"Chan":3,"Type":4,"Cmd":"y"}]},
        "RMT":{"ELEM":{"Name":"go","Cmd":"0x01"}},
        "ValStorage":{"FillerOwnerId":"owner"}})";
    MediaElemsBlock block;
    ASSERT_TRUE(block.SetFromJson(ParseJson(input)));
    EXPECT_EQ(block.GetDbId(), 1u);
    EXPECT_EQ(block.GetBlockType(), MediaElemBlockType::Music);
    // The JSON counts milliseconds and the getter gives seconds: -500 becomes -0.5.
    EXPECT_DOUBLE_EQ(block.GetDeltaTimeMinSec(), -0.5);
    // A date of -1 is taken as all 64 bits set and comes out as -1 again in the text compared
    // below.
    EXPECT_EQ(block.GetDateTime(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(block.GetBlockBehaviour(), MediaElemBlockBehaviour::Repeat);
    EXPECT_EQ(block.GetFillerOwnerId(), L"owner");

    JSON::Value written = WrittenJson(block);
    ASSERT_NE(written.Find(L"RMT"), nullptr);
    EXPECT_EQ(static_cast<const std::wstring&>(written[L"RMT"][L"ELEM"][L"Name"]), L"go");
    // The remote-control part is checked through one of its members and then taken out, so that
    // the text comparison covers the remaining members without it.
    written.Delete(L"RMT");
    // The same members, four of them under their written keys.
    EXPECT_EQ(written.GetString(), Canonical(LR"({"BlockID":1,"Name":"n","FileName":"f","Type":16,"Flags":5,
        "Time":1000,"Size":2000,"RealBlockSize":3000,"DeltaTimeMin":-500,"DeltaTimeMax":500,"DateTime":-1,
        "Behaviour":2,"CurId":7,"LastOperId":"op","PListType":3,"RetrChanNum":4,"RetrFlags":6,"ScheduleID":8,
        "BlockVersion":10,"BlockTimestamp":11,"JnglBtn":12,"LastSendTime":13,"KFB_FileID":14,"KFB_ID":15,
        "KFB_Owner":"ko","CasseteStartFPS":16,"CasseteLengthFPS":17,"Media":"m","Template":"t",
        "Comment":"c","Description":"d","RepeatScheduleName":"r","RepeatIntervalBegin":18,
        "CmdArr":{"BlkCmd":[{"Chan":1,"Type":2,"Cmd":"x"},{"Chan":3,"Type":4,"Cmd":"y"}]},
        "ValStorage":{"FillerOwnerId":"owner"}})"));
}

TEST(MediaElemsBlockJson, MembersWrittenUnderOneKeyAndReadUnderAnother)
{
    const struct
    {
        const wchar_t* written;
        const wchar_t* read;
        const wchar_t* value;
    } cases[] = {
        {L"KFB_FileID", L"KfbFileID", L"7"},
        {L"KFB_ID", L"KfbID", L"8"},
        {L"KFB_Owner", L"KfbOwner", LR"("owner")"},
        {L"Template", L"TemplateName", LR"("tpl")"},
    };
    for (const auto& c : cases) {
        // Gives texts such as {"Type":1,"KfbFileID":7}; the second string differs from the first
        // only in the key.
        const std::wstring readKey = std::wstring(LR"({"Type":1,")") + c.read + L"\":" + c.value + L"}";
        const std::wstring writtenKey = std::wstring(LR"({"Type":1,")") + c.written + L"\":" + c.value + L"}";

        // Under the reader's key the member is set and comes out under the writer's key.
        MediaElemsBlock block;
        ASSERT_TRUE(block.SetFromJson(ParseJson(readKey.c_str())));
        // Only the writer's key may appear. A document that passes through reader and writer once
        // therefore changes these four keys, and a second pass loses their values.
        const JSON::Value out = WrittenJson(block);
        ASSERT_NE(out.Find(c.written), nullptr) << c.written;
        EXPECT_EQ(out[c.written].GetString(), c.value);
        EXPECT_EQ(out.Find(c.read), nullptr) << c.read;

        // What the writer wrote reads back as the default.
        MediaElemsBlock again;
        ASSERT_TRUE(again.SetFromJson(out));
        EXPECT_EQ(WrittenJson(again).Find(c.written), nullptr) << c.written;
        // The same with a text built by hand, so the result does not hang on the other members the
        // writer put into the first one.
        ASSERT_TRUE(again.SetFromJson(ParseJson(writtenKey.c_str())));
        EXPECT_EQ(WrittenJson(again).Find(c.written), nullptr) << c.written;
    }
}

TEST(MediaElemsBlockJson, OneItemIsAnObjectAndTwoAreAnArray)
{
    for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
        MediaElemsBlock block;
        block.SetBlockType(MediaElemBlockType::News);
        for (std::size_t i = 0; i < count; ++i) {
            auto item = std::make_shared<media::MediaElem>();
            ASSERT_TRUE(item->SetFromJson(ParseJson(goodItem)));
            // The block numbers items as they are added, from 1, which is why the last item's id
            // equals the count in the checks below.
            block.AddMediaElem(item);
        }
        const JSON::Value out = WrittenJson(block);
        // A single item is written as a bare object without an array around it. Code that walks
        // "ELEM" has to handle both shapes, as the reader does.
        const JSON::Value& elem = out[L"ELEM"];
        if (count == 1) {
            ASSERT_EQ(elem.Type(), JSON::ObjectType_t::Object);
            EXPECT_EQ(static_cast<long>(elem[L"ID"]), 1);
        } else {
            ASSERT_EQ(elem.Type(), JSON::ObjectType_t::Array);
            ASSERT_EQ(elem.ArraySize(), 2u);
            EXPECT_EQ(static_cast<long>(elem[1][L"ID"]), 2);
        }

        // Goes through text and the parser instead of handing over the tree, so the reader sees
        // what a stored document would give it.
        JSON::Value reparsed;
        ASSERT_TRUE(JSON::Value::Parse(out.GetString(), reparsed));
        MediaElemsBlock again;
        ASSERT_TRUE(again.SetFromJson(reparsed));
        ASSERT_EQ(again.GetMediaElemsSize(), count);
        EXPECT_EQ(again.GetMediaElem(count - 1)->GetInBlockId(), count);
        EXPECT_EQ(again.GetMediaElem(0)->GetFilePath(), L"/a.wav");
        // The counter travels too: the next item continues the numbering.
        again.AddMediaElem(media::CreateMediaElemObject());
        EXPECT_EQ(again.GetMediaElem(count)->GetInBlockId(), count + 1);
    }
}

// Optional members are left out when they hold their default or have nothing to list, so a missing
// key and a default value mean the same to a reader.
TEST(MediaElemsBlockJson, EmptyListsAndNoStorageWriteNoOptionalMembers)
{
    MediaElemsBlock block;
    block.SetBlockType(MediaElemBlockType::Advert);
    const JSON::Value out = WrittenJson(block);
    for (const wchar_t* key :
         {L"ELEM", L"CmdArr", L"RMT", L"ValStorage", L"JnglBtn", L"LastSendTime", L"KFB_FileID", L"KFB_ID",
          L"KFB_Owner", L"CasseteStartFPS", L"CasseteLengthFPS", L"Media", L"Template", L"Comment",
          L"Description", L"RepeatScheduleName", L"RepeatIntervalBegin"}) {
        EXPECT_EQ(out.Find(key), nullptr) << key;
    }
    // An empty "ELEM" array is no failure.
    MediaElemsBlock again;
    EXPECT_TRUE(again.SetFromJson(ParseJson(LR"({"Type":1,"ELEM":[]})")));
    EXPECT_EQ(again.GetMediaElemsSize(), 0u);
}

TEST(MediaElemsBlockJson, TimesAreMilliseconds)
{
    // Only whole numbers count. 1500.0 reads as 0 although its value is whole, and so do strings,
    // booleans and null. None of them makes the read fail, so a wrongly typed time is silently
    // zero.
    const struct
    {
        const wchar_t* value;
        double seconds;
    } reads[] = {
        {L"1500", 1.5}, {L"-250", -0.25}, {L"1500.0", 0}, {L"\"1500\"", 0}, {L"true", 0}, {L"null", 0},
    };
    for (const wchar_t* key : {L"Time", L"Size", L"RealBlockSize", L"DeltaTimeMin", L"DeltaTimeMax"}) {
        for (const auto& c : reads) {
            const std::wstring text = std::wstring(LR"({"Type":1,")") + key + L"\":" + c.value + L"}";
            MediaElemsBlock block;
            ASSERT_TRUE(block.SetFromJson(ParseJson(text.c_str())));
            const double read[] = {block.GetPlannedBlockBeginSec(), block.GetPlannedBlockDurationSec(),
                                   block.GetRealBlockSizeSec(), block.GetDeltaTimeMinSec(),
                                   block.GetDeltaTimeMaxSec()};
            // Each text sets one of the five keys and the other four getters give 0, so the sum is
            // the value that was read: 1.5 for 1500, whichever key carried it.
            double sum = 0;
            for (double r : read) {
                sum += r;
            }
            EXPECT_DOUBLE_EQ(sum, c.seconds) << text;
        }
    }

    // Seconds are cut towards zero, not rounded: 1.9996 s is 1999.6 ms and is written as 1999, and
    // the negative value as -1999. NaN becomes 0, and values too large for a long stop at its
    // limits, so the conversion never runs into an undefined cast.
    const struct
    {
        double seconds;
        long ms;
    } writes[] = {
        {1.9996, 1999},
        {-1.9996, -1999},
        {0.0004, 0},
        {1.5, 1500},
        {std::nan(""), 0},
        {1e300, std::numeric_limits<long>::max()},
        {-std::numeric_limits<double>::infinity(), std::numeric_limits<long>::min()},
    };
    for (const auto& c : writes) {
        MediaElemsBlock block;
        block.SetPlannedBlockBeginSec(c.seconds);
        block.SetPlannedBlockDurationSec(c.seconds);
        block.SetRealBlockSizeSec(c.seconds);
        block.SetDeltaTimeMinSec(c.seconds);
        block.SetDeltaTimeMaxSec(c.seconds);
        const JSON::Value out = WrittenJson(block);
        for (const wchar_t* key : {L"Time", L"Size", L"RealBlockSize", L"DeltaTimeMin", L"DeltaTimeMax"}) {
            EXPECT_EQ(static_cast<long>(out[key]), c.ms) << key << " " << c.seconds;
        }
    }
}

TEST(MediaElemsBlockJson, MillisecondsReadAndWrittenAgainStayTheSame)
{
    // Reading multiplies by 0.001; a plain truncation of seconds x 1000 would then lose a millisecond for
    // counts such as 4007.
    JSON::Value in;
    in[L"Type"] = 1;
    // Runs over both signs and zero, since cutting towards zero works in opposite directions on
    // the two sides. The input tree is reused and only its time changes.
    for (long ms = -5000; ms <= 5000; ++ms) {
        in[L"Time"] = ms;
        MediaElemsBlock block;
        ASSERT_TRUE(block.SetFromJson(in));
        const long written = WrittenJson(block)[L"Time"];
        // ASSERT ends the test at the first wrong count; EXPECT could report up to 10001 of them.
        ASSERT_EQ(written, ms);
    }
}

TEST(MediaElemsBlockJson, BehaviourTravelsAsItsUnsignedBits)
{
    MediaElemsBlock block;
    block.SetBlockType(MediaElemBlockType::News);
    // A News block with no behaviour set still holds Unknown, which is -1. Written as 32 unsigned
    // bits that is 4294967295, and the comparison needs a long of 64 bits to hold it.
    EXPECT_EQ(static_cast<long>(WrittenJson(block)[L"Behaviour"]), 4294967295L);
    MediaElemsBlock again;
    ASSERT_TRUE(again.SetFromJson(WrittenJson(block)));
    EXPECT_EQ(again.GetBlockBehaviour(), MediaElemBlockBehaviour::Unknown);

    // The reader accepts the unsigned form only. -1 and 4294967296 lie outside 32 unsigned bits
    // and read as BroadCast, as does a missing key. So a document without the key does not give
    // Unknown, the value a new block starts with.
    const struct
    {
        const wchar_t* text;
        MediaElemBlockBehaviour behaviour;
    } cases[] = {
        {LR"({"Type":1,"Behaviour":-1})", MediaElemBlockBehaviour::BroadCast},
        {LR"({"Type":1})", MediaElemBlockBehaviour::BroadCast},
        {LR"({"Type":1,"Behaviour":4294967296})", MediaElemBlockBehaviour::BroadCast},
        {LR"({"Type":1,"Behaviour":1})", MediaElemBlockBehaviour::Retranslation},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(again.SetFromJson(ParseJson(c.text)));
        EXPECT_EQ(again.GetBlockBehaviour(), c.behaviour) << c.text;
    }
}

TEST(MediaElemsBlockJson, RepeatIntervalBeginIsWrittenUnsignedAndReadSigned)
{
    // The reader takes a signed 32-bit number: 2147483647 is the largest that fits, while
    // 3000000000 and the fraction 1.5 read as 0 and are then not written. -5 is read as it is but
    // written unsigned, as 4294967296 - 5 = 4294967291, which is itself too large to be read back.
    const struct
    {
        const wchar_t* text;
        std::int64_t written;  // 0: not written
    } cases[] = {
        {LR"({"Type":1,"RepeatIntervalBegin":3000000000})", 0},
        {LR"({"Type":1,"RepeatIntervalBegin":2147483647})", 2147483647},
        {LR"({"Type":1,"RepeatIntervalBegin":-5})", 4294967291},
        {LR"({"Type":1,"RepeatIntervalBegin":1.5})", 0},
    };
    for (const auto& c : cases) {
        MediaElemsBlock block;
        ASSERT_TRUE(block.SetFromJson(ParseJson(c.text)));
        const JSON::Value out = WrittenJson(block);
        const JSON::Value* member = out.Find(L"RepeatIntervalBegin");
        if (c.written == 0) {
            EXPECT_EQ(member, nullptr) << c.text;
        } else {
            ASSERT_NE(member, nullptr) << c.text;
            EXPECT_EQ(static_cast<long>(*member), c.written) << c.text;
        }
    }
}

// A false result does not mean the block is unchanged. The type decides the result, yet the name,
// counter and items are taken over all the same, so a caller that wants the old content must keep
// it elsewhere.
TEST(MediaElemsBlockJson, BlockTypeZeroOrMissingFailsAfterReadingTheRest)
{
    for (const wchar_t* text :
         {LR"({"Name":"n","CurId":9,"ELEM":{"PhonoType":4,"FONO_INFO":{}}})",
          LR"({"Type":0,"Name":"n","CurId":9,"ELEM":{"PhonoType":4,"FONO_INFO":{}}})",
          LR"({"Type":-1,"Name":"n","CurId":9,"ELEM":{"PhonoType":4,"FONO_INFO":{}}})"}) {
        MediaElemsBlock block;
        EXPECT_FALSE(block.SetFromJson(ParseJson(text))) << text;
        EXPECT_EQ(block.GetName(), L"n");
        EXPECT_EQ(block.GetMediaElemsSize(), 1u);
        // The item came without an "ID", and reading it takes no number from the counter, which
        // stays at the 9 from the text.
        EXPECT_EQ(static_cast<long>(WrittenJson(block)[L"CurId"]), 9);
    }
    MediaElemsBlock block;
    // A root that is an array or a string gives false and does not throw, unlike the nested
    // containers "CmdArr" and "RMT".
    EXPECT_FALSE(block.SetFromJson(ParseJson(L"[1]")));
    EXPECT_FALSE(block.SetFromJson(ParseJson(L"\"block\"")));
}

TEST(MediaElemsBlockJson, ElemOfAnotherKindFailsButTheRestIsRead)
{
    MediaElemsBlock block;
    // "BlkCmd" is a bare object here, the shape the writer uses for a single command, and the
    // reader takes it like an array of one.
    EXPECT_FALSE(block.SetFromJson(ParseJson(LR"({"Type":1,"ELEM":"x","Name":"n",
        "CmdArr":{"BlkCmd":{"Chan":1}},"RMT":{"ELEM":{"Name":"go"}}})")));
    EXPECT_EQ(block.GetMediaElemsSize(), 0u);
    EXPECT_EQ(block.GetName(), L"n");
    const JSON::Value out = WrittenJson(block);
    EXPECT_NE(out.Find(L"CmdArr"), nullptr);
    EXPECT_NE(out.Find(L"RMT"), nullptr);
}

// Items are read before the commands and "RMT" after them, so a bad command entry leaves the first
// in place and the second out. A bad "ELEM" value also gives false but lets the read go on.
TEST(MediaElemsBlockJson, BlkCmdArrayHoldingANumberStopsTheRead)
{
    MediaElemsBlock block;
    EXPECT_FALSE(block.SetFromJson(ParseJson(LR"({"Type":1,"Name":"n","ELEM":{"PhonoType":4,"FONO_INFO":{}},
        "CmdArr":{"BlkCmd":[{"Chan":1,"Type":2,"Cmd":"x"},5,{"Chan":3}]},"RMT":{"ELEM":{"Name":"go"}}})")));
    EXPECT_EQ(block.GetName(), L"n");
    EXPECT_EQ(block.GetMediaElemsSize(), 1u);
    const JSON::Value out = WrittenJson(block);
    EXPECT_EQ(out.Find(L"RMT"), nullptr);
    // The command before the number was read; the empty places write nothing.
    EXPECT_EQ(out[L"CmdArr"].GetString(), LR"({"BlkCmd":{"Chan":1,"Cmd":"x","Type":2}})");
}

TEST(MediaElemsBlockJson, BlkCmdOfOtherKindsAndUndefinedEntries)
{
    MediaElemsBlock block;
    // A "BlkCmd" that is neither object nor array is ignored and the read succeeds, whereas an
    // "ELEM" of the wrong kind makes it fail.
    ASSERT_TRUE(block.SetFromJson(ParseJson(LR"({"Type":1,"CmdArr":{"BlkCmd":"x"}})")));
    EXPECT_EQ(WrittenJson(block).Find(L"CmdArr"), nullptr);
    ASSERT_TRUE(block.SetFromJson(ParseJson(LR"({"Type":1,"CmdArr":{"Other":1}})")));
    EXPECT_EQ(WrittenJson(block).Find(L"CmdArr"), nullptr);

    // An undefined element (only code can make one) leaves an empty place that clone and writer survive.
    JSON::Value in = ParseJson(LR"({"Type":1,"CmdArr":{"BlkCmd":[{"Chan":1},{"Chan":2},{"Chan":3}]}})");
    in[L"CmdArr"][L"BlkCmd"][1].Clear();
    ASSERT_TRUE(block.SetFromJson(in));
    std::unique_ptr<MediaElemsBlock> clone(block.Clone());
    const JSON::Value out = WrittenJson(*clone);
    // Three places went in and the empty one is skipped, so the third command moves up to index 1
    // in the written array.
    ASSERT_EQ(out[L"CmdArr"][L"BlkCmd"].ArraySize(), 2u);
    EXPECT_EQ(static_cast<long>(out[L"CmdArr"][L"BlkCmd"][1][L"Chan"]), 3);
}

// Here the reader throws instead of returning false, so callers have to deal with both. The name
// has been taken over by then and is not rolled back.
TEST(MediaElemsBlockJson, ContainersThatAreNoObjectsThrow)
{
    for (const wchar_t* text :
         {LR"({"Type":1,"Name":"n","CmdArr":[1]})", LR"({"Type":1,"Name":"n","RMT":5})"}) {
        MediaElemsBlock block;
        EXPECT_THROW(block.SetFromJson(ParseJson(text)), JSON::Exception) << text;
        EXPECT_EQ(block.GetName(), L"n");
    }
}

// The reader keeps the storage whatever its kind and reports no error for an array. The kind
// matters only later, when a filler id is looked up in it.
TEST(MediaElemsBlockJson, ValueStorageOfAnyKindIsKept)
{
    MediaElemsBlock block;
    ASSERT_TRUE(block.SetFromJson(ParseJson(LR"({"Type":1,"ValStorage":[1,"a"]})")));
    ASSERT_NE(block.GetValStorage(), nullptr);
    EXPECT_EQ(WrittenJson(block)[L"ValStorage"].GetString(), LR"([1,"a"])");
}

TEST(MediaElemsBlockJson, FailedItemReadLeavesAnEmptyPlaceThatEveryOperationSurvives)
{
    MediaElemsBlock block;
    // The second item fails because its "PhonoType" is 0. Its place stays in the list as an empty
    // pointer, which keeps the positions of the items after it.
    EXPECT_FALSE(block.SetFromJson(ParseJson(LR"({"Type":1,"CurId":9,"ELEM":[
        {"PhonoType":4,"ID":3,"FONO_INFO":{"FileName":"/a.wav"}},
        {"PhonoType":0,"ID":4,"FONO_INFO":{}},
        {"PhonoType":4,"ID":5,"FONO_INFO":{"FileName":"/c.wav"}}]})")));
    ASSERT_EQ(block.GetMediaElemsSize(), 3u);
    EXPECT_EQ(block.GetMediaElem(1), nullptr);

    const media::MediaElemInBlock found = block.FindMediaElemByInBlockId(5);
    ASSERT_NE(found.Elem, nullptr);
    // The search steps over the empty place but still counts it. Id 4 belonged to the failed item,
    // so it is not found, and the position then equals the list size, 3.
    EXPECT_EQ(found.Position, 2u);
    EXPECT_EQ(block.FindMediaElemByInBlockId(4).Position, 3u);

    std::unique_ptr<MediaElemsBlock> clone(block.Clone());
    ASSERT_EQ(clone->GetMediaElemsSize(), 3u);
    EXPECT_EQ(clone->GetMediaElem(1), nullptr);
    EXPECT_NE(clone->GetMediaElem(2), block.GetMediaElem(2));

    const JSON::Value out = WrittenJson(*clone);
    // Empty places are not written. A block saved and read again is therefore shorter, and the
    // item with id 5 moves from position 2 to position 1.
    ASSERT_EQ(out[L"ELEM"].ArraySize(), 2u);
    EXPECT_EQ(static_cast<long>(out[L"ELEM"][1][L"ID"]), 5);

    // The predicate is handed empty places too, so one that looks into the item has to test the
    // pointer first.
    clone->RemoveAll([](const media::MediaElemPtr& elem) { return elem == nullptr; });
    EXPECT_EQ(clone->GetMediaElemsSize(), 2u);

    // An entry that is no object fails alone too.
    MediaElemsBlock other;
    EXPECT_FALSE(other.SetFromJson(ParseJson(LR"({"Type":1,"ELEM":[7,{"PhonoType":4,"FONO_INFO":{}}]})")));
    EXPECT_EQ(other.GetMediaElem(0), nullptr);
    EXPECT_NE(other.GetMediaElem(1), nullptr);
}

TEST(BlockCmd, JsonForm)
{
    // Channel and type take whole numbers of 32 unsigned bits: 4294967295 just fits, while
    // 4294967296, -1 and 1.0 give 0. A command text that is no string becomes empty. Even an array
    // as input yields a command with defaults, not an empty pointer.
    const struct
    {
        const wchar_t* text;
        std::uint32_t channel;
        std::uint32_t type;
        const wchar_t* cmd;
    } cases[] = {
        {LR"({"Chan":1,"Type":2,"Cmd":"go"})", 1, 2, L"go"},
        {LR"({"Chan":4294967295,"Type":4294967296,"Cmd":5})", 4294967295u, 0, L""},
        {LR"({"Chan":-1,"Type":1.0})", 0, 0, L""},
        {L"{}", 0, 0, L""},
        {L"[1]", 0, 0, L""},
    };
    for (const auto& c : cases) {
        const media::BlockCmdPtr cmd = media::CreateBlockCmdObject(ParseJson(c.text));
        ASSERT_NE(cmd, nullptr) << c.text;
        EXPECT_EQ(cmd->GetChannel(), c.channel) << c.text;
        EXPECT_EQ(cmd->GetType(), c.type) << c.text;
        EXPECT_EQ(cmd->GetCmd(), c.cmd) << c.text;
    }

    media::BlockCmd cmd;
    cmd.SetChannel(3);
    cmd.SetCmd(L"x");
    // Starts from an array to show that the writer replaces whatever the target held and does not
    // add to it.
    JSON::Value out = ParseJson(L"[1]");
    cmd.GetToJson(out);
    EXPECT_EQ(out.GetString(), LR"({"Chan":3,"Cmd":"x","Type":0})");
    // Reading clears first.
    EXPECT_TRUE(cmd.SetFromJson(ParseJson(LR"({"Type":1})")));
    EXPECT_EQ(cmd.GetChannel(), 0u);
    EXPECT_TRUE(cmd.GetCmd().empty());
}

}  // namespace
