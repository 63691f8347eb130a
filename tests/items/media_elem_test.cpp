// The media item as a record and over its file: accessors, clearing, cloning, the live-item counter, filling
// from a WAVE file that sox makes and playing its marked range.
#include "items/media_elem.h"

#include "common/file_fixtures.h"
#include "common/text/text_convert.h"
#include "common/usage_counter.h"
#include "items/items_test_support.h"
#include "items/media_source_with_marking.h"
#include "media/buffers/media_buffer.h"
#include "media/json_text.h"
#include "media/wave_test_support.h"
#include "mediafiles/fake_media_file.h"
#include "mediafiles/media_file_factory.h"
#include "mediafiles/media_file_iface.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

using media::MediaElem;

using items_test::Written;

// An item with every kind of part, read from its JSON object.
std::unique_ptr<MediaElem> FullItem()
{
    auto item = std::make_unique<MediaElem>();
    // Reported with EXPECT because this function returns a value. A failed read still hands back
    // the item, so later checks may fail as a consequence.
    EXPECT_TRUE(item->SetFromJson(ParseJson(LR"({"PhonoType":4,"Size":1500,"ID":3,"OwnerName":"o",
        "Freq":48000,"SmplRealSize":480000,
        "FONO_INFO":{"Type":3,"FileName":"/a/b.wav","dbID":9,"FONO_ROTATOR_INFO":{"Mood":1},
                     "CN_ZoneInfo2":{"ZoneValue":[{"ZoneIndex":1,"ZoneBegin":0,"ZoneEnd":1}]},
                     "RollIn":48000,"FONO_STRING_INFO":{"Title":"t"}},
        "RMT":{"ELEM":{"Name":"go","Cmd":"0x01"}},
        "AudioFormat":{"a":1},"VideoFormat":{"v":1},"AudioQualityResults":{"q":1},
        "ValStorage":{"s":1},"ExtendedFields":{"e":1},
        "UserAttribs":{"ELEM":{"ID":1,"Name":"Era","Value":"80s"}}})")));
    return item;
}

TEST(MediaElem, SizeAndPlanDurationAreOneField)
{
    MediaElem item;
    // The shared number is in milliseconds when read as a duration: 1500 gives 1.5 s.
    item.SetSize(1500);
    EXPECT_EQ(item.GetPlanDuration(), 1500u);
    EXPECT_DOUBLE_EQ(item.GetRealOrPlannedDuration(), 1.5);
    item.SetPlanDuration(250);
    EXPECT_EQ(item.GetSize(), 250u);

    // A marking's length wins over the plan.
    auto marking = media::CreateMediaElemMarkingObject();
    marking->SetSourceDuration(10.0);
    marking->SetRollIn(2.0);
    marking->SetRollOut(3.0);
    item.SetMarking(marking);
    // 10 - 2 - 3 = 5 s from the marking, although the planned 250 ms are still stored.
    EXPECT_DOUBLE_EQ(item.GetRealOrPlannedDuration(), 5.0);

    // Only bit 0x100 decides. 0x101 has it beside another bit, and 0xfeff has the other fifteen of
    // the low sixteen bits without it.
    item.SetCmd2(static_cast<media::MediaElemCmd2>(0x101));
    EXPECT_TRUE(item.IsRetrElem());
    item.SetCmd2(static_cast<media::MediaElemCmd2>(0xfeff));
    EXPECT_FALSE(item.IsRetrElem());
}

TEST(MediaElem, ClearKeepsAttributesZonesAndFormatBlocks)
{
    auto item = FullItem();
    // Copies the map but not the attributes, so the comparison after Clear checks that the very
    // same objects remain.
    const auto attributes = item->GetUserAttributes();
    item->Clear();
    EXPECT_EQ(item->GetUserAttributes(), attributes);
    EXPECT_FALSE(item->GetMetadata());
    EXPECT_FALSE(item->GetMarking());
    EXPECT_FALSE(item->GetPhonoRotator());
    EXPECT_FALSE(item->GetValStorage());

    // What stays is written beside the defaults of a new item; the rest (commands, extended fields) went.
    JSON::Value expected;
    MediaElem().GetToJson(expected);
    JSON::Value full;
    // Read from a second full item, because the first one has already been cleared.
    FullItem()->GetToJson(full);
    for (const wchar_t* key : {L"AudioFormat", L"VideoFormat", L"AudioQualityResults", L"UserAttribs"}) {
        expected[key] = full[key];
    }
    // The zones sit inside FONO_INFO and are copied on their own. Copying the whole block would
    // bring back the marks and titles that Clear removed.
    expected[L"FONO_INFO"][L"CN_ZoneInfo2"] = full[L"FONO_INFO"][L"CN_ZoneInfo2"];
    EXPECT_EQ(Written(*item), expected.GetString());
}

TEST(MediaElem, CloneOwnsItsPartsButSharesUserAttributes)
{
    const auto source = FullItem();
    // The written text serves as a snapshot, so a change to any written part of the source is
    // noticed below.
    const std::wstring before = Written(*source);
    std::unique_ptr<MediaElem> clone(source->Clone());
    EXPECT_EQ(Written(*clone), before);

    // One change in each part that the clone should own; a part still shared would alter the
    // source's text.
    clone->GetMetadata()->SetTitle(L"changed");
    clone->GetMarking()->SetRollIn(0.5);
    (*clone->GetValStorage())[L"s"] = 2;
    clone->GetPhonoRotator()->SetMood(2);
    EXPECT_EQ(Written(*source), before);
    EXPECT_NE(clone->GetMetadata(), source->GetMetadata());
    EXPECT_NE(clone->GetMarking(), source->GetMarking());
    EXPECT_NE(clone->GetValStorage(), source->GetValStorage());
    EXPECT_NE(clone->GetPhonoRotator(), source->GetPhonoRotator());

    // User attributes are the exception: a value added through the clone appears in the source,
    // next to the original one, making two.
    clone->GetUserAttributes().at(L"Era")->AddValue(L"90s");
    EXPECT_EQ(source->GetUserAttributes().at(L"Era")->GetValues().size(), 2u);

    // A plain copy shares every part.
    MediaElem copy(*source);
    copy.GetMetadata()->SetTitle(L"shared");
    EXPECT_EQ(source->GetMetadata()->GetTitle(), L"shared");
}

TEST(MediaElem, AddUserAttributeReplacesByNameAndRefusesEmpty)
{
    MediaElem item;
    item.AddUserAttribute(media::CreateUserAttribute(1, L"Era"));
    const auto second = media::CreateUserAttribute(2, L"Era");
    // The name is the key: a different id under the same name replaces the earlier attribute and
    // adds no second one.
    item.AddUserAttribute(second);
    ASSERT_EQ(item.GetUserAttributes().size(), 1u);
    EXPECT_EQ(item.GetUserAttributes().at(L"Era"), second);

    item.AddUserAttribute(nullptr);
    EXPECT_EQ(item.GetUserAttributes().size(), 1u);

    media::UserAttributeMap map{{L"x", media::CreateUserAttribute(3, L"x")}};
    // Replaces the whole map and does not merge, so "Era" is gone afterwards.
    item.SetUserAttributes(map);
    ASSERT_EQ(item.GetUserAttributes().size(), 1u);
    EXPECT_EQ(item.GetUserAttributes().at(L"x"), map.at(L"x"));
}

TEST(MediaElem, CountsLiveItems)
{
    // Counts are compared with this starting value, as other items may be alive in the same
    // process.
    const auto before = cmn::UsageCounter<MediaElem>::GetCount();
    auto a = media::CreateMediaElemObject();
    // Copies and clones must count themselves too, or the counter would fall below the true number
    // once they are destroyed.
    auto b = std::make_unique<MediaElem>(*a);
    {
        MediaElem c(L"/x.wav");
        EXPECT_EQ(cmn::UsageCounter<MediaElem>::GetCount(), before + 3);
    }
    EXPECT_EQ(cmn::UsageCounter<MediaElem>::GetCount(), before + 2);
    std::unique_ptr<MediaElem> clone(b->Clone());
    EXPECT_EQ(cmn::UsageCounter<MediaElem>::GetCount(), before + 3);
}

// A file kind for names ending in ".fakevideo": 2 s of pictures and no audio (the media file tests' kind).
struct FakeVideoKind
{
    static std::shared_ptr<media::IMediaFile> Create(fs::IFile* file, const std::wstring& path, unsigned long,
                                                     media::MediaFileReadAt)
    {
        // An empty result means that this kind does not take the file; the name alone decides, not
        // the content.
        if (!file || !path.ends_with(L".fakevideo")) {
            return {};
        }
        auto object = std::make_shared<mediafiles_test::FakeMediaFile>(
            file, path, mediafiles_test::FakeStreams::Video25());
        object->Open();
        if (!object->IsMediaFileOpened()) {
            // The object was built on the caller's file, so it gives up the handle before it is
            // dropped on this path.
            object->DetachFileHandle();
            return {};
        }
        return object;
    }

    FakeVideoKind()
    {
        auto& creators = media::_MediaFileFactory->creators;
        // Goes to the front of the list that the factory shares across the process, so the kind
        // stays registered for as long as this object lives.
        creators.insert(creators.begin(), &Create);
    }
    ~FakeVideoKind()
    {
        auto& creators = media::_MediaFileFactory->creators;
        // Looks the entry up again by its address, because iterators kept from the constructor
        // could have become invalid. The entry must still be in the list, since erasing end() is
        // undefined.
        creators.erase(std::find(creators.begin(), creators.end(), &Create));
    }
};

struct MediaElemFileTest : ::testing::Test
{
    file_fixtures::TempFolder folder;
    std::string wav;

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its file.
        ASSERT_TRUE(wave_test::HasTool("sox")) << "sox is needed: run scripts/install-deps";
        wav = (folder / "tone.wav").string();
        int status = 0;
        // One second at 44100 frames per second in stereo; the durations and frame counts below
        // rest on this. Error output is joined to normal output so that RunCommand sees both.
        wave_test::RunCommand("sox -q -n -r 44100 -c 2 -b 16 '" + wav + "' synth 1 sine 440 2>&1", &status);
        ASSERT_EQ(status, 0);
    }
};

TEST_F(MediaElemFileTest, FillsItselfFromAWaveFile)
{
    const auto item = media::CreateMediaElemObject(text::UTF8_UTF16(wav));
    ASSERT_TRUE(item);
    EXPECT_DOUBLE_EQ(item->GetSourceDuration(), 1.0);
    EXPECT_EQ(item->GetSourceByteSize(), std::filesystem::file_size(wav));
    struct stat st
    {};
    ASSERT_EQ(stat(wav.c_str(), &st), 0);
    // File times count in steps of 100 ns: a second is 10000000 of them, and nanoseconds are
    // divided by 100.
    EXPECT_EQ(item->GetSourceLastWrite(),
              FileTimeVal(std::int64_t(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100));

    const auto file = item->OpenOriginalMediaFile();
    ASSERT_TRUE(file);
    const auto audio = item->GetSourceAudioFmtString();
    ASSERT_EQ(audio.size(), 1u);
    // Compared with what the opened file reports, so the test does not depend on the wording of
    // the description.
    EXPECT_EQ(audio[0], file->GetOriginAudioFormat(0)->GetCodecDecriptionString());
    EXPECT_FALSE(audio[0].empty());
    EXPECT_TRUE(item->GetSourceVideoFmtString().empty());

    const auto marking = item->GetMarking();
    ASSERT_TRUE(marking);
    EXPECT_EQ(marking->GetFreq(), 44100u);
    EXPECT_DOUBLE_EQ(marking->GetSourceDuration(), 1.0);
    // Filling from a file sets Linear fades, where a marking created on its own starts with None.
    EXPECT_EQ(marking->GetFadeInType(), media::FadeType::Linear);
    EXPECT_EQ(marking->GetFadeOutType(), media::FadeType::Linear);
    ASSERT_TRUE(item->GetMetadata());
    EXPECT_EQ(item->GetMetadata()->GetName(), L"tone.wav");
    EXPECT_TRUE(item->GetPhonoRotator());
}

TEST_F(MediaElemFileTest, LoadFileInfoEdges)
{
    // A path without "/" gives no name.
    const std::filesystem::path cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process. It is restored before the first ASSERT,
    // which could otherwise leave the test with later tests running in the wrong folder.
    std::filesystem::current_path(folder.Path());
    MediaElem relative(L"tone.wav");
    const bool loaded = relative.LoadFileInfo();
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(relative.GetMetadata());
    EXPECT_EQ(relative.GetMetadata()->GetName(), L"");

    // A file no kind takes, and one that is missing, give no item; the item is left as it was.
    const std::string text = (folder / "notes.txt").string();
    file_fixtures::WriteFile(text, "just some text, no media here");
    EXPECT_FALSE(media::CreateMediaElemObject(text::UTF8_UTF16(text)));
    EXPECT_FALSE(media::CreateMediaElemObject(text::UTF8_UTF16((folder / "missing.wav").string())));
    MediaElem unchanged(text::UTF8_UTF16(text));
    unchanged.SetSize(5);
    EXPECT_FALSE(unchanged.LoadFileInfo());
    // A failed load must change nothing, so the item is compared with one prepared the same way
    // but never loaded.
    EXPECT_EQ(Written(unchanged), [&] {
        MediaElem expected(text::UTF8_UTF16(text));
        expected.SetSize(5);
        return Written(expected);
    }());

    // Without audio the marking stays; the video stream is described.
    const FakeVideoKind kind;
    const std::string video = (folder / "clip.fakevideo").string();
    file_fixtures::WriteFile(video, "fake");
    MediaElem item(text::UTF8_UTF16(video));
    const auto marking = media::CreateMediaElemMarkingObject();
    item.SetMarking(marking);
    ASSERT_TRUE(item.LoadFileInfo());
    // The same object and not just an equal one: without audio the item does not create a new
    // marking.
    EXPECT_EQ(item.GetMarking(), marking);
    EXPECT_TRUE(item.GetSourceAudioFmtString().empty());
    EXPECT_EQ(item.GetSourceVideoFmtString().size(), 1u);
    EXPECT_DOUBLE_EQ(item.GetSourceDuration(), 2.0);
}

struct RecordingResolver : media::IMediaElemPathResolver
{
    std::wstring target;
    std::wstring asked;

    std::wstring ResolvePath(const std::wstring& path) override
    {
        // Remembers the last path asked for and answers with the fixed target whatever that path
        // was.
        asked = path;
        return target;
    }
};

// Frames of the source's audio until it runs dry.
std::uint64_t PulledFrames(media::IMediaSource& source)
{
    std::uint64_t frames = 0;
    // The limit ends the test with a wrong count if a source never runs dry, where an open loop
    // would hang.
    for (int i = 0; i < 10000; ++i) {
        const media::MediaBuffer buffer = source.GetMediaData();
        if (!buffer.audioBuffer) {
            break;
        }
        frames += buffer.audioBuffer->GetNumPcmSamples();
    }
    return frames;
}

TEST_F(MediaElemFileTest, PlaysTheMarkedRangeOfTheResolvedPath)
{
    const auto item = media::CreateMediaElemObject(text::UTF8_UTF16(wav));
    ASSERT_TRUE(item);
    // Cuts a quarter second from each end of the one second tone, leaving 0.5 s.
    item->GetMarking()->SetRollIn(0.25);
    item->GetMarking()->SetRollOut(0.25);
    EXPECT_DOUBLE_EQ(item->GetRealOrPlannedDuration(), 0.5);

    RecordingResolver resolver;
    resolver.target = text::UTF8_UTF16(wav);
    // Not a file path, so playback can work only by way of the resolver.
    item->SetFilePath(L"archive:tone");
    media::MediaElemPlayParams params;
    // The range and the file are whole numbers of blocks: the source hands out whole blocks.
    params.BufferSize = 1225;
    params.SampleRate = 44100;
    params.AudioCodec = media::AudioCodecType::PCM32Float;
    params.AudioStreamId = L"a";
    // A plain pointer, so the resolver has to outlive the opening call.
    params.PathResolver = &resolver;
    const auto source = item->OpenMediaElemForPlayback(params);
    EXPECT_EQ(resolver.asked, L"archive:tone");
    ASSERT_TRUE(source);
    // The source refers to the item's own marking object and not to a copy.
    EXPECT_EQ(source->GetMarking(), item->GetMarking());
    EXPECT_DOUBLE_EQ(source->GetMediaDuration(), 0.5);
    EXPECT_EQ(PulledFrames(*source), 22050u);

    // Without a resolver the item's own path opens; without a marking the whole file plays.
    params.PathResolver = nullptr;
    // The item still holds "archive:tone", which does not open as a file, so the result is null.
    EXPECT_FALSE(item->OpenMediaElemForPlayback(params));
    item->SetFilePath(text::UTF8_UTF16(wav));
    item->SetMarking(nullptr);
    const auto whole = item->OpenMediaElemForPlayback(params);
    ASSERT_TRUE(whole);
    // With no marking there is no range, and the full second of 44100 frames comes out.
    EXPECT_EQ(PulledFrames(*whole), 44100u);
}

}  // namespace
