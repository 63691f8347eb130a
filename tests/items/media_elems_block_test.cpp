// The playlist block as a record: in-block ids, item operations, filler ids, copies and clones, flag tests
// and the type and behaviour dictionaries.
#include "items/media_elems_block.h"

#include "common/usage_counter.h"
#include "items/items_test_support.h"
#include "media/json_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using media::MediaElemBlockBehaviour;
using media::MediaElemBlockType;
using media::MediaElemPtr;
using media::MediaElemsBlock;

// Lists the ids in list order, which lets one comparison check order, numbering and size together.
// An empty place shows as 0, a number the block does not hand out because it counts from 1.
std::vector<std::uint32_t> Ids(const MediaElemsBlock& block)
{
    std::vector<std::uint32_t> ids;
    for (std::uint64_t i = 0; i < block.GetMediaElemsSize(); ++i) {
        const MediaElemPtr elem = block.GetMediaElem(i);
        ids.push_back(elem ? elem->GetInBlockId() : 0);
    }
    return ids;
}

using items_test::Written;

// A block with every member, items, commands, remote-control elements and a value storage.
std::unique_ptr<MediaElemsBlock> FullBlock()
{
    auto block = std::make_unique<MediaElemsBlock>();
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. The item ids 5 and 6 lie below CurId 7, so an item added later gets a number of
    // its own.
    EXPECT_TRUE(block->SetFromJson(ParseJson(LR"({"BlockID":1,"Name":"n","FileName":"f","Type":2,"Flags":5,
        "Time":1000,"Size":2000,"RealBlockSize":3000,"DeltaTimeMin":-500,"DeltaTimeMax":500,"DateTime":9,
        "Behaviour":2,"CurId":7,"LastOperId":"op","PListType":3,"RetrChanNum":4,"RetrFlags":6,"ScheduleID":8,
        "BlockVersion":10,"BlockTimestamp":11,"JnglBtn":12,"LastSendTime":13,"KfbFileID":14,"KfbID":15,
        "KfbOwner":"ko","CasseteStartFPS":16,"CasseteLengthFPS":17,"Media":"m","TemplateName":"t",
        "Comment":"c","Description":"d","RepeatScheduleName":"r","RepeatIntervalBegin":18,
        "ELEM":[{"PhonoType":4,"ID":5,"FONO_INFO":{"FileName":"/a.wav"}},
                {"PhonoType":3,"ID":6,"FONO_INFO":{"FileName":"/b.wav"}}],
        "CmdArr":{"BlkCmd":[{"Chan":1,"Type":2,"Cmd":"x"},{"Chan":3,"Type":4,"Cmd":"y"}]},
        "RMT":{"ELEM":{"Name":"go","Cmd":"0x01"}},
        "ValStorage":{"FillerOwnerId":"owner"}})")));
    return block;
}

TEST(MediaElemsBlock, InBlockIdsCountOnUntilClear)
{
    MediaElemsBlock block;
    for (int i = 0; i < 3; ++i) {
        block.AddMediaElem(media::CreateMediaElemObject());
    }
    EXPECT_EQ(Ids(block), (std::vector<std::uint32_t>{1, 2, 3}));
    // The argument is a position, not an id: position 2 holds id 3. The next item gets 4, because
    // numbers are not reused after a removal.
    block.RemoveMediaElem(2);
    block.AddMediaElem(media::CreateMediaElemObject());
    EXPECT_EQ(Ids(block), (std::vector<std::uint32_t>{1, 2, 4}));

    // Emptying the list keeps the counter, so the next item gets 5. Clear resets the counter as
    // well, and numbering starts at 1 again.
    block.ClearMediaElems();
    EXPECT_EQ(block.GetMediaElemsSize(), 0u);
    block.AddMediaElem(media::CreateMediaElemObject());
    EXPECT_EQ(Ids(block), (std::vector<std::uint32_t>{5}));

    block.Clear();
    block.AddMediaElem(media::CreateMediaElemObject());
    EXPECT_EQ(Ids(block), (std::vector<std::uint32_t>{1}));
}

TEST(MediaElemsBlock, InsertTakesTheNextIdWhateverThePosition)
{
    MediaElemsBlock block;
    block.AddMediaElem(media::CreateMediaElemObject());
    block.AddMediaElem(media::CreateMediaElemObject());
    // Ids follow the order of the calls, not the place in the list: the third item gets 3 although
    // it now stands first.
    block.InsertMediaElem(0, media::CreateMediaElemObject());
    EXPECT_EQ(Ids(block), (std::vector<std::uint32_t>{3, 1, 2}));
    // The list has three items, so position 5 lies past the end and the item is appended with id
    // 4. Position 4 then equals the size and appends id 5. Position 2 puts id 6 before id 2, which
    // gives 3, 1, 6, 2, 4, 5.
    block.InsertMediaElem(5, media::CreateMediaElemObject());
    block.InsertMediaElem(4, media::CreateMediaElemObject());
    block.InsertMediaElem(2, media::CreateMediaElemObject());
    EXPECT_EQ(Ids(block), (std::vector<std::uint32_t>{3, 1, 6, 2, 4, 5}));
}

TEST(MediaElemsBlock, EmptyPointersAreRefused)
{
    MediaElemsBlock block;
    // Adding and inserting refuse empty pointers; an empty place in the list comes from a failed
    // JSON read.
    block.AddMediaElem(nullptr);
    block.InsertMediaElem(0, nullptr);
    EXPECT_EQ(block.GetMediaElemsSize(), 0u);
    // No id was used up.
    block.AddMediaElem(media::CreateMediaElemObject());
    EXPECT_EQ(Ids(block), (std::vector<std::uint32_t>{1}));
}

TEST(MediaElemsBlock, PositionsPastTheEnd)
{
    MediaElemsBlock block;
    EXPECT_EQ(block.GetMediaElem(0), nullptr);
    block.AddMediaElem(media::CreateMediaElemObject());
    block.AddMediaElem(media::CreateMediaElemObject());
    EXPECT_EQ(block.GetMediaElem(2), nullptr);
    // The largest position would wrap to 0 in a bounds check that adds one to it.
    EXPECT_EQ(block.GetMediaElem(UINT64_MAX), nullptr);
    // Removing at a position past the end does nothing, and both ids are still there afterwards.
    block.RemoveMediaElem(2);
    block.RemoveMediaElem(UINT32_MAX);
    EXPECT_EQ(Ids(block), (std::vector<std::uint32_t>{1, 2}));
    block.RemoveMediaElem(0);
    EXPECT_EQ(Ids(block), (std::vector<std::uint32_t>{2}));
}

TEST(MediaElemsBlock, FindsByInBlockId)
{
    MediaElemsBlock block;
    for (int i = 0; i < 3; ++i) {
        block.AddMediaElem(media::CreateMediaElemObject());
    }
    // An item given an id that another one has too: the first in list order wins.
    block.GetMediaElem(2)->SetInBlockId(2);

    const media::MediaElemInBlock found = block.FindMediaElemByInBlockId(2);
    EXPECT_EQ(found.Block, &block);
    EXPECT_EQ(found.Elem, block.GetMediaElem(1));
    EXPECT_EQ(found.Position, 1u);

    // The third item gave up id 3 when it was renumbered above. The block pointer is set even when
    // nothing is found, so callers must test Elem; the position is then the list size.
    const media::MediaElemInBlock missing = block.FindMediaElemByInBlockId(3);
    EXPECT_EQ(missing.Block, &block);
    EXPECT_EQ(missing.Elem, nullptr);
    EXPECT_EQ(missing.Position, 3u);
}

TEST(MediaElemsBlock, RemoveAllAsksOncePerItemInOrder)
{
    MediaElemsBlock block;
    for (int i = 0; i < 6; ++i) {
        block.AddMediaElem(media::CreateMediaElemObject());
    }
    std::vector<std::uint32_t> asked;
    block.RemoveAll([&asked](const MediaElemPtr& elem) {
        asked.push_back(elem->GetInBlockId());
        // Drops 2, 4, 5 and 6. The run from 4 to 6 would show a loop that skips the neighbour of a
        // removed item, and the list of asked ids shows that a predicate with state of its own
        // sees each item once.
        return elem->GetInBlockId() % 2 == 0 || elem->GetInBlockId() == 5;
    });
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Ids(block), (std::vector<std::uint32_t>{1, 3}));
}

TEST(MediaElemsBlock, FillerIdsLiveInTheValueStorage)
{
    MediaElemsBlock block;
    // Compares addresses, not text: the getter returns a reference, and without a stored id it
    // refers to the shared empty string.
    EXPECT_EQ(&block.GetFillerOwnerId(), &media::EmptyStringW);
    // Setting an empty id when there is no storage does not create one.
    block.SetFillerBlockId(L"");
    EXPECT_EQ(block.GetValStorage(), nullptr);

    block.SetFillerOwnerId(L"owner");
    ASSERT_NE(block.GetValStorage(), nullptr);
    EXPECT_EQ(block.GetValStorage()->GetString(), LR"({"FillerOwnerId":"owner"})");
    EXPECT_EQ(block.GetFillerOwnerId(), L"owner");
    EXPECT_EQ(&block.GetFillerBlockId(), &media::EmptyStringW);
    block.SetFillerBlockId(L"blk");
    EXPECT_EQ(block.GetFillerBlockId(), L"blk");

    // An empty id removes its member but keeps the storage, which ends up as an empty object and
    // not as a null pointer.
    block.SetFillerOwnerId(L"");
    block.SetFillerBlockId(L"");
    ASSERT_NE(block.GetValStorage(), nullptr);
    EXPECT_EQ(block.GetValStorage()->GetString(), L"{}");

    // The storage is shared, not copied.
    block.GetValStorage()->operator[](L"FillerBlockId") = L"shared";
    EXPECT_EQ(block.GetFillerBlockId(), L"shared");
}

TEST(MediaElemsBlock, FillerIdsOfAStorageOfTheWrongKindThrow)
{
    MediaElemsBlock block;
    block.SetValStorage(std::make_shared<JSON::Value>(ParseJson(L"[1]")));
    EXPECT_THROW(block.GetFillerOwnerId(), JSON::Exception);
    EXPECT_THROW(block.SetFillerOwnerId(L"x"), JSON::Exception);
    // Setting an empty id only has to remove a member, yet it throws as well when the storage is
    // no object.
    EXPECT_THROW(block.SetFillerOwnerId(L""), JSON::Exception);

    block.SetValStorage(std::make_shared<JSON::Value>(ParseJson(LR"({"FillerOwnerId":5})")));
    // An id of the wrong type throws when it is read, while the other id, which is merely missing,
    // still gives the empty string.
    EXPECT_THROW(block.GetFillerOwnerId(), JSON::Exception);
    EXPECT_EQ(block.GetFillerBlockId(), L"");

    // An undefined storage takes a first member.
    auto storage = std::make_shared<JSON::Value>();
    media::SetValStorageVal(storage, L"k", L"v");
    EXPECT_EQ(storage->GetString(), LR"({"k":"v"})");
}

TEST(MediaElemsBlock, CopySharesAndCloneDoesNot)
{
    const auto block = FullBlock();
    // The copy takes over the pointers, so a change to an item or to the storage through one block
    // shows in the other. Clone is the way to get an independent block.
    const MediaElemsBlock copy(*block);
    EXPECT_EQ(copy.GetValStorage(), block->GetValStorage());
    EXPECT_EQ(copy.GetMediaElem(0), block->GetMediaElem(0));
    EXPECT_EQ(Written(copy), Written(*block));

    // The text is taken before the clone is changed; comparing it again at the end shows whether
    // any change reached the source.
    const std::wstring before = Written(*block);
    std::unique_ptr<MediaElemsBlock> clone(block->Clone());
    EXPECT_EQ(Written(*clone), before);
    ASSERT_NE(clone->GetValStorage(), nullptr);
    EXPECT_NE(clone->GetValStorage(), block->GetValStorage());
    for (std::uint64_t i = 0; i < 2; ++i) {
        EXPECT_NE(clone->GetMediaElem(i), block->GetMediaElem(i));
    }

    // Changing everything the clone holds leaves the source as it was.
    clone->SetFillerOwnerId(L"other");
    clone->GetMediaElem(0)->SetFilePath(L"/c.wav");
    clone->AddMediaElem(media::CreateMediaElemObject());
    EXPECT_EQ(Written(*block), before);
    EXPECT_EQ(block->GetFillerOwnerId(), L"owner");
}

TEST(MediaElemsBlock, ClearRestoresEveryDefault)
{
    const auto block = FullBlock();
    block->Clear();
    // Compares with the text of a new block, which also covers the counter and the optional
    // members, absent at their defaults.
    EXPECT_EQ(Written(*block), Written(MediaElemsBlock()));
    EXPECT_EQ(block->GetValStorage(), nullptr);
    EXPECT_EQ(block->GetBlockBehaviour(), MediaElemBlockBehaviour::Unknown);
}

TEST(MediaElemsBlock, FlagTests)
{
    // Set means that all bits of the mask are present, clear that none is. With flags 0x5 and mask
    // 0x6 only bit 0x4 is shared, so both are false: one test is not the negation of the other. A
    // mask of 0 asks for nothing and passes both.
    const struct
    {
        std::uint32_t flags;
        std::uint32_t mask;
        bool set;
        bool clear;
    } cases[] = {
        {0x5, 0x4, true, false},  {0x5, 0x5, true, false},
        {0x5, 0x6, false, false}, {0x5, 0x2, false, true},
        {0x5, 0x0, true, true},   {0x0, 0x0, true, true},
        {0x0, 0x1, false, true},  {0xffffffff, 0xffffffff, true, false},
    };
    MediaElemsBlock block;
    for (const auto& c : cases) {
        block.SetBlockFlags(c.flags);
        EXPECT_EQ(block.BlockFlagIsSet(c.mask), c.set) << c.flags << " " << c.mask;
        EXPECT_EQ(block.BlockFlagIsClr(c.mask), c.clear) << c.flags << " " << c.mask;
    }
}

TEST(MediaElemsBlock, CountsLiveBlocks)
{
    // Counts from a starting value because other blocks may be alive. Copies and clones must be
    // counted like new blocks, or the count would be off once they are destroyed.
    const auto before = cmn::UsageCounter<MediaElemsBlock>::GetCount();
    {
        MediaElemsBlock a;
        const MediaElemsBlock b(a);
        std::unique_ptr<MediaElemsBlock> c(a.Clone());
        EXPECT_EQ(cmn::UsageCounter<MediaElemsBlock>::GetCount(), before + 3);
    }
    EXPECT_EQ(cmn::UsageCounter<MediaElemsBlock>::GetCount(), before);
}

// Takes the block module down for one test and brings it back, as the last and next library reference do.
class ModuleDown
{
public:
    ModuleDown() { media::impl::term_module_media_elem_block(); }
    ~ModuleDown() { media::impl::init_module_media_elem_block(); }
};

TEST(MediaElemBlockType, NamesBothWays)
{
    const struct
    {
        MediaElemBlockType value;
        const wchar_t* name;
    } types[] = {
        {MediaElemBlockType::Invalid, L"Invalid"}, {MediaElemBlockType::Advert, L"Advert"},
        {MediaElemBlockType::News, L"News"},       {MediaElemBlockType::Program, L"Program"},
        {MediaElemBlockType::Music, L"Music"},     {MediaElemBlockType::Regular, L"Regular"},
    };
    for (const auto& c : types) {
        EXPECT_EQ(media::MediaElemBlockTypeToName(c.value), c.name);
        EXPECT_EQ(media::MediaElemBlockTypeNameToEnum(c.name), c.value) << c.name;
    }
    const struct
    {
        MediaElemBlockBehaviour value;
        const wchar_t* name;
    } behaviours[] = {
        {MediaElemBlockBehaviour::Unknown, L"Unknown"},
        {MediaElemBlockBehaviour::BroadCast, L"BroadCast"},
        {MediaElemBlockBehaviour::Retranslation, L"Retranslation"},
        {MediaElemBlockBehaviour::Repeat, L"Repeat"},
    };
    for (const auto& c : behaviours) {
        EXPECT_EQ(media::MediaElemBlockBehaviourToName(c.value), c.name);
        EXPECT_EQ(media::MediaElemBlockBehaviourNameToEnum(c.name), c.value) << c.name;
    }
}

TEST(MediaElemBlockType, UnlistedValuesAndUnknownNames)
{
    for (std::uint32_t v : {3u, 8u, 0x40000001u, 0xffffffffu}) {
        EXPECT_EQ(media::MediaElemBlockTypeToName(static_cast<MediaElemBlockType>(v)), L"") << v;
    }
    EXPECT_EQ(media::MediaElemBlockBehaviourToName(static_cast<MediaElemBlockBehaviour>(3)), L"");
    EXPECT_EQ(media::MediaElemBlockBehaviourToName(static_cast<MediaElemBlockBehaviour>(-2)), L"");
    // Names must match exactly, including case.
    for (const wchar_t* name : {L"music", L"Music ", L"MUSIC", L""}) {
        EXPECT_EQ(media::MediaElemBlockTypeNameToEnum(name), MediaElemBlockType::Invalid) << name;
    }
    // An unknown behaviour name gives BroadCast, not Unknown. Even "unknown" in lower case ends
    // there, so the result does not tell a caller that the name was wrong.
    for (const wchar_t* name : {L"Broadcast", L"unknown", L"x", L""}) {
        EXPECT_EQ(media::MediaElemBlockBehaviourNameToEnum(name), MediaElemBlockBehaviour::BroadCast) << name;
    }
}

// Advert is neither the Invalid of an unknown name nor the Regular given while the module is down,
// so only a working table can produce it.
TEST(MediaElemBlockType, ModuleIsRegisteredWithTheLibrary)
{
    // Nothing here starts the module by hand: the library's own list must have run it through its slot.
    EXPECT_EQ(media::MediaElemBlockTypeNameToEnum(L"Advert"), MediaElemBlockType::Advert);
}

TEST(MediaElemBlockType, FallsBackWhileTheModuleIsDown)
{
    {
        ModuleDown down;
        EXPECT_EQ(media::MediaElemBlockTypeEnumConvertor, nullptr);
        EXPECT_EQ(media::MediaElemBlockBehaviourEnumConvertor, nullptr);
        EXPECT_EQ(media::MediaElemBlockTypeToName(MediaElemBlockType::News), L"Invalid");
        EXPECT_EQ(media::MediaElemBlockTypeToName(static_cast<MediaElemBlockType>(3)), L"Invalid");
        // The fallbacks differ from the answers for unknown names: a type name gives Regular while
        // the module is down but Invalid when it is up and the name is unknown. For behaviours the
        // pair is Unknown and BroadCast.
        EXPECT_EQ(media::MediaElemBlockTypeNameToEnum(L"News"), MediaElemBlockType::Regular);
        EXPECT_EQ(media::MediaElemBlockTypeNameToEnum(L"nonsense"), MediaElemBlockType::Regular);
        EXPECT_EQ(media::MediaElemBlockBehaviourToName(MediaElemBlockBehaviour::Repeat), L"Unknown");
        EXPECT_EQ(media::MediaElemBlockBehaviourNameToEnum(L"Repeat"), MediaElemBlockBehaviour::Unknown);
    }
    // The inner scope has ended and the guard has started the module again, so the tables must be
    // filled a second time.
    EXPECT_EQ(media::MediaElemBlockTypeToName(MediaElemBlockType::News), L"News");
    EXPECT_EQ(media::MediaElemBlockBehaviourNameToEnum(L"Repeat"), MediaElemBlockBehaviour::Repeat);
}

}  // namespace
