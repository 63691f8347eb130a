/*
 * Tests how stretch buffers are chosen and built, and which metric labels they register. The first
 * tests go through the factory's two entry points, which return a sync or an async buffer or null
 * according to the context's type; the later ones call the builder functions directly. Kind tells
 * the concrete class of a result, and Families lists what a registry holds under given labels.
 * Each test has its own registry, declared before the buffers so that it outlives them.
 */
#include "rtpio/stretch/stretch_buffer_factory.h"

#include "rtpio/stretch/bypass_stretch_buffer.h"
#include "rtpio/stretch/rtp_channels_stretch_buffer.h"
#include "rtpio/stretch/soxr_stretch_buffer.h"
#include "runtime/metrics/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Network::StretchBufferType;

Network::StretchBufferContext Context(StretchBufferType type, unsigned channels,
                                      const std::wstring& name = L"S")
{
    Network::StretchBufferContext context;
    context.stretchBufferType = type;
    context.format.Setup(media::AudioCodecType::PCM32Float, 48000, channels, nullptr);
    context.delay = 20;
    context.delayMax = 40;
    context.name = name;
    return context;
}

// "soxr", "bypass", "channels" or "" for no buffer.
std::string Kind(const Media::ISyncStretchBuffer* buffer)
{
    // A dynamic_cast of null gives null, so a missing buffer falls through all three tests to the
    // last line and yields the empty string.
    if (dynamic_cast<const Media::SoxrStretchBuffer*>(buffer)) {
        return "soxr";
    }
    if (dynamic_cast<const Media::BypassStretchBuffer*>(buffer)) {
        return "bypass";
    }
    if (dynamic_cast<const Media::RtpChannelsStretchBuffer*>(buffer)) {
        return "channels";
    }
    return buffer ? "other" : "";
}

// The names of the families registered under the labels that have metrics.
std::set<std::string> Families(const metrics::Registry& registry, const metrics::Labels& labels)
{
    std::set<std::string> names;
    for (const auto& family : registry.Collect(labels)) {
        names.insert(family.name);
    }
    return names;
}

}  // namespace

// No type gets a buffer from both entry points, and DD and the unknown value 7 get none at all.
// Channels is served on the async side only; its sync form is reached through a builder of its
// own, tested further down.
TEST(StretchBufferFactory, EntryPointsFollowTheType)
{
    const struct
    {
        StretchBufferType type;
        const char* sync;
        const char* async;
    } cases[] = {
        {StretchBufferType::DD, "", ""},
        {StretchBufferType::Soxr, "soxr", ""},
        {StretchBufferType::Bypass, "bypass", ""},
        {StretchBufferType::Channels, "", "channels"},
        {static_cast<StretchBufferType>(7), "", ""},
    };
    for (const auto& c : cases) {
        // Adds the row's type to failure messages, since the checks below do not print it.
        SCOPED_TRACE(static_cast<int>(c.type));
        metrics::Registry registry;
        const auto context = Context(c.type, 2);
        const auto sync = Media::StretchBufferFactory::CreateAndInitSyncStretchBuffer(registry, context);
        const auto async = Media::StretchBufferFactory::CreateAndInitAsyncStretchBuffer(registry, context);
        EXPECT_EQ(Kind(sync.get()), c.sync);
        EXPECT_EQ(Kind(async.get()), c.async);
        if (async) {
            EXPECT_EQ(std::dynamic_pointer_cast<Media::RtpChannelsStretchBuffer>(async)->GetChannelCount(),
                      2u);
        }
        // A count of one means the factory holds on to nothing and the caller alone decides the
        // lifetime. The pointer made by the cast above was a temporary and no longer counts here.
        EXPECT_TRUE(!sync || sync.use_count() == 1);
        EXPECT_TRUE(!async || async.use_count() == 1);
    }
}

// 48 kHz, 5 and 9 ms: the middle level is 240 frames, already there in silence, and the store holds 432.
TEST(StretchBufferFactory, BypassComesPrimedToItsMiddleLevel)
{
    metrics::Registry registry;
    auto context = Context(StretchBufferType::Bypass, 2);
    context.delay = 5;
    context.delayMax = 9;
    const auto primed = Media::StretchBufferFactory::CreateAndInitSyncStretchBuffer(registry, context);
    ASSERT_NE(primed, nullptr);
    EXPECT_EQ(primed->GetNumElems(), 240u);
    // Filled with 1.0, so that zeros afterwards prove the pull wrote silence and did not leave the
    // block as it was.
    std::vector<float> pulled(2 * 240, 1.0f);
    EXPECT_TRUE(primed->PullData(pulled.data(), 240));
    EXPECT_TRUE(std::all_of(pulled.begin(), pulled.end(), [](float v) { return v == 0.0f; }));

    // A second buffer, because the pull above took the whole primed level out of the first.
    const auto full = Media::StretchBufferFactory::CreateAndInitSyncStretchBuffer(registry, context);
    // 192 frames are exactly the room left: 432 less the 240 already there. One more frame is then
    // refused.
    std::vector<float> samples(2 * 192, 0.5f);
    EXPECT_TRUE(full->PushData(samples.data(), 192));
    EXPECT_EQ(full->GetNumElems(), 432u);
    EXPECT_FALSE(full->PushData(samples.data(), 1));
}

TEST(StretchBufferFactory, LabelsFollowTheBuilder)
{
    using Builder = std::function<std::shared_ptr<Media::ISyncStretchBuffer>(
        metrics::Registry&, const Network::StretchBufferContext&)>;
    const struct
    {
        const char* what;
        // One signature for all rows: whatever pointer a builder returns has to convert to the
        // sync interface, the async builder's included.
        Builder build;
        StretchBufferType type;
        unsigned channels;
        // The builder decides the label, not the type in the context: for one channel the sync
        // channels builder returns a plain soxr buffer, labelled as such although the type says
        // Channels.
        const char* comp;
    } cases[] = {
        {"soxr", Media::CreateAndInitSoxrStretchBuffer, StretchBufferType::Soxr, 2, "soxr_stretch_buffer"},
        {"bypass", Media::CreateAndInitBypassStretchBuffer, StretchBufferType::Bypass, 2,
         "bypass_stretch_buffer"},
        {"async channels", Media::CreateAndInitAsyncChannelsStretchBuffer, StretchBufferType::Channels, 2,
         "async_channels_stretch_buffer"},
        {"sync channels", Media::CreateAndInitSyncChannelsStretchBuffer, StretchBufferType::Channels, 2,
         "sync_channels_stretch_buffer"},
        {"sync channels, mono", Media::CreateAndInitSyncChannelsStretchBuffer, StretchBufferType::Channels, 1,
         "soxr_stretch_buffer"},
    };
    const std::wstring name = L"Студия Ω";
    // The same name in UTF-8, the form in which the label carries it. Letters outside ASCII make a
    // wrong conversion visible: the last one alone takes the two bytes CE A9.
    const std::string utf8 = "\xD0\xA1\xD1\x82\xD1\x83\xD0\xB4\xD0\xB8\xD1\x8F \xCE\xA9";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        metrics::Registry registry;
        const auto buffer = c.build(registry, Context(c.type, c.channels, name));
        ASSERT_NE(buffer, nullptr);
        const metrics::Labels labels = {{"device_id", utf8}, {"comp_id", c.comp}};
        if (const auto* channels = dynamic_cast<const Media::RtpChannelsStretchBuffer*>(buffer.get())) {
            // Its own labels name nothing; the channel buffers register under theirs.
            EXPECT_EQ(channels->GetLabels(), labels);
            EXPECT_TRUE(Families(registry, labels).empty());
            for (unsigned i = 0; i < c.channels; ++i) {
                // Each channel buffer takes the stream's name with its index added, such as " #0"
                // and " #1" for stereo.
                const metrics::Labels channel = {{"device_id", utf8 + " #" + std::to_string(i)},
                                                 {"comp_id", "soxr_stretch_buffer"}};
                EXPECT_TRUE(Families(registry, channel).count("buffer_size")) << i;
            }
        } else {
            // The mono row has the type Channels but gives a soxr buffer, so everything other than
            // Bypass is expected to be soxr here.
            EXPECT_EQ(Kind(buffer.get()), c.type == StretchBufferType::Bypass ? "bypass" : "soxr");
            EXPECT_TRUE(Families(registry, labels).count("buffer_size"));
        }
    }
}

// Two streams of one name share the families of each kind; the kinds' "buffer_size" families differ in
// their constant labels and stand side by side.
TEST(StretchBufferFactory, StreamsOfOneNameShareARegistry)
{
    metrics::Registry registry;
    std::vector<std::shared_ptr<Media::ISyncStretchBuffer>> buffers;
    for (int stream = 0; stream < 2; ++stream) {
        // The second round registers the same names and labels again in one registry, which has to
        // succeed rather than throw. Both rounds together build eight buffers, and all stay alive
        // while samples are pushed.
        ASSERT_NO_THROW({
            buffers.push_back(
                Media::CreateAndInitSoxrStretchBuffer(registry, Context(StretchBufferType::Soxr, 2)));
            buffers.push_back(
                Media::CreateAndInitBypassStretchBuffer(registry, Context(StretchBufferType::Bypass, 2)));
            buffers.push_back(Media::CreateAndInitAsyncChannelsStretchBuffer(
                registry, Context(StretchBufferType::Channels, 2)));
            buffers.push_back(Media::CreateAndInitSyncChannelsStretchBuffer(
                registry, Context(StretchBufferType::Channels, 2)));
        });
    }
    // 48 frames of two channels, hence 96 floats.
    std::vector<float> samples(2 * 48, 0.25f);
    for (const auto& buffer : buffers) {
        ASSERT_NE(buffer, nullptr);
        buffer->PushData(samples.data(), 48);
    }
    for (const char* comp : {"soxr_stretch_buffer", "bypass_stretch_buffer"}) {
        EXPECT_TRUE(Families(registry, {{"device_id", "S"}, {"comp_id", comp}}).count("buffer_size")) << comp;
    }
    // The async and the sync channels buffers name their channels alike, so four buffers stand
    // behind each of these label sets.
    for (const char* channel : {"S #0", "S #1"}) {
        const auto names = Families(registry, {{"device_id", channel}, {"comp_id", "soxr_stretch_buffer"}});
        EXPECT_TRUE(names.count("buffer_size")) << channel;
        EXPECT_TRUE(names.count("info")) << channel;
    }
}

// A stereo channels buffer behind the sync interface moves both channels at once and keeps them apart.
TEST(StretchBufferFactory, SyncChannelsBufferWorksAsAWhole)
{
    metrics::Registry registry;
    const auto buffer =
        Media::CreateAndInitSyncChannelsStretchBuffer(registry, Context(StretchBufferType::Channels, 2));
    ASSERT_EQ(Kind(buffer.get()), "channels");

    constexpr int kPacket = 48;
    // The layout is planar: the first 48 floats belong to channel 0 and the next 48 to channel 1.
    // The pulled block follows the same plan, with channel 1 starting at float 480.
    std::vector<float> packet(2 * kPacket);
    std::fill_n(packet.begin(), kPacket, 0.25f);
    std::fill_n(packet.begin() + kPacket, kPacket, -0.5f);
    std::vector<float> block(2 * 480);
    bool lastPull = false;
    // Each cycle pushes ten packets of 48 frames and pulls 480, so input and output balance. Fifty
    // cycles make half a second, time enough to get past warming up.
    for (int cycle = 0; cycle < 50; ++cycle) {
        for (int i = 0; i < 10; ++i) {
            buffer->PushData(packet.data(), kPacket);
        }
        // Overwritten in each cycle: the early pulls may still find the buffers warming, so only
        // the last result counts.
        lastPull = buffer->PullData(block.data(), 480);
    }
    EXPECT_TRUE(lastPull);
    // The last sample of channel 0, and below it that of channel 1. A constant input must come out
    // as the same constant, with 1e-3 allowed for resampling; mixed or swapped channels would miss
    // by far more.
    EXPECT_NEAR(block[479], 0.25f, 1e-3);
    EXPECT_NEAR(block[959], -0.5f, 1e-3);
    // The object behind the sync interface also offers the async one, which reports the lowest and
    // highest fill among the channels.
    const auto channels = std::dynamic_pointer_cast<Media::IAsyncStretchBuffer>(buffer);
    ASSERT_NE(channels, nullptr);
    const auto [low, high] = channels->GetMinMaxNumElems();
    // Equal fills show that the channels moved in step, and the sync interface has to report that
    // same number.
    EXPECT_EQ(low, high);
    EXPECT_EQ(low, buffer->GetNumElems());
}
