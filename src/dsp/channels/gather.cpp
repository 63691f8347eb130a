// src/dsp/channels/gather.cpp
#include "dsp/channels/gather.h"

#include "dsp/channels/channel_mask.h"
#include "dsp/channels/channel_select_common.h"

#include <cstddef>

namespace dsp {

namespace {

using detail::ConvertRun;
using detail::ForEachRunChunk;
using detail::InterleaveRuns;
using detail::TagType;

// Source arrays arrive as const S** (typed) or const void** (type-erased); Source<S> reads an entry
// of either without reinterpreting the array.
template <class S, class P> const S* Source(P entry)
{
    // The cast cannot check that entry really points to S samples, so the type picked by a
    // dispatcher has to match the data. For an entry that is already const S* it changes nothing.
    // A null entry stays null, which lets callers test the result.
    return static_cast<const S*>(entry);
}

// The strided path of both interleaved families: the non-null entries k of src go to channel
// selected[k] (or k), in chunks of up to kMaxRuns channels.
template <class D, class S, class P>
void GatherInterleavedChannels(D* dst, std::size_t channels, const P* src, const unsigned int* selected,
                               std::size_t count, std::size_t srcOffset, std::size_t frames)
{
    // S must be named by the caller, since it cannot be deduced from an array of const void*.
    // srcOffset is handed over here and not to InterleaveRuns, so the run pointers that reach the
    // callback already include it.
    ForEachRunChunk<const S>(src, selected, count, srcOffset,
                             [&](const std::size_t* pos, const S* const* runs, std::size_t k) {
                                 // The callback's k is the number of runs in this chunk, not an
                                 // index into src. The stride stays the full channel count: a
                                 // chunk of 2 runs in a 6-channel buffer writes 2 samples per
                                 // frame and steps over the other 4.
                                 InterleaveRuns<D, S, NanRule::Strided>(dst, channels, pos, runs, k, frames);
                             });
}

// Each level of ConvertGatherChannelsToInterleave ends here, with P as const void* or const S*,
// and so does GatherToInterleaveIns when its mask selects all channels. With channels = 2,
// dstOffset = 10 and srcOffset = 5, frame 0 of channel 1 is read from src[1][5] and written to
// dst[21].
template <class D, class S, class P>
void GatherToInterleave(D* dst, std::size_t dstOffset, const P* src, std::size_t srcOffset,
                        std::size_t frames, unsigned int channels)
{
    // The array pointers are tested before the offset arithmetic and the first read of src. Null
    // entries inside src are a separate case, handled per channel.
    if (dst == nullptr || src == nullptr || channels == 0 || frames == 0) {
        return;
    }
    // dstOffset counts whole frames and is scaled by channels, while srcOffset counts samples of
    // one run and is added as it is.
    D* base = dst + dstOffset * channels;
    // A single interleaved channel is one contiguous run, so ConvertRun applies the plain
    // conversion rules. Sending this case down the strided path would switch it to
    // NanRule::Strided and could change what a NaN becomes in short or unsigned char output.
    if (channels == 1) {
        if (const S* s = Source<S>(src[0]); s != nullptr) {
            ConvertRun(base, s + srcOffset, frames);
        }
        return;
    }
    // With a null selection list entry k goes to channel k, so src must hold one entry per
    // channel. No mask is involved, hence no limit of 32 channels.
    GatherInterleavedChannels<D, S>(base, channels, src, nullptr, channels, srcOffset, frames);
}

// The source array is compact: entry k belongs to the k-th set bit of the mask, not to channel k.
// With channels = 6 and mask 0x15 the selected channels are 0, 2 and 4, so src[0], src[1] and
// src[2] go to samples 6f, 6f + 2 and 6f + 4 of the buffer for frame f.
template <class D, class S, class P>
void GatherToInterleaveIns(D* dst, const P* src, std::size_t frames, unsigned int channels, unsigned int mask)
{
    if (channels == 0 || frames == 0 || dst == nullptr || src == nullptr) {
        return;
    }
    if (channels == 1) {
        // One channel needs only bit 0 of the mask; higher bits have no effect. src[0] is read
        // before that bit is tested, so the array needs an entry even when the mask is 0.
        if (const S* s = Source<S>(src[0]); (mask & 1u) != 0 && s != nullptr) {
            ConvertRun(dst, s, frames);
        }
        return;
    }
    // The count and the loop below both work on effective, so they have to agree on the selection.
    // When it is 0 the call ends before any entry of src is read.
    const unsigned int effective = EffectiveChannelMask(channels, mask);
    if (effective == 0) {
        return;
    }
    const unsigned int count = MaskToNumChannels(channels, effective);
    // With every channel selected, entry index and channel index coincide and no list is needed.
    // channels is at least 2 here, so GatherToInterleave takes its strided path and NaN handling
    // is the same as with a list.
    if (count == channels) {
        GatherToInterleave<D, S>(dst, 0, src, 0, frames, channels);
        return;
    }
    // One slot for each channel a 32-bit mask can name. Slots past the filled ones stay
    // uninitialised, so only the first count may be read.
    unsigned int selected[32];
    unsigned int k = 0;
    // Ascending c gives the order in which the compact source array is laid out. Shifting by c is
    // defined only below the width of the mask, so channels must not exceed 32 here. An effective
    // mask of 0x0A over 4 channels gives selected = {1, 3} and k = 2, which must equal count.
    for (unsigned int c = 0; c < channels; ++c) {
        if ((effective >> c & 1u) != 0) {
            selected[k++] = c;
        }
    }
    GatherInterleavedChannels<D, S>(dst, channels, src, selected, count, 0, frames);
}

// dstOffset is added once, not per plane, so the planes stay frames elements apart. With frames =
// 100, dstOffset = 10 and 3 channels they start at 10, 110 and 210, and the last element written
// is 309.
template <class D, class S, class P>
void GatherToPlanar(D* dst, std::size_t dstOffset, const P* src, std::size_t srcOffset, std::size_t frames,
                    unsigned int channels)
{
    if (dst == nullptr || src == nullptr || channels == 0 || frames == 0) {
        return;
    }
    D* plane = dst + dstOffset;
    // plane advances in the loop header, so a null src[c] skips a whole plane and later channels
    // still land in their own.
    for (unsigned int c = 0; c < channels; ++c, plane += frames) {
        if (const S* s = Source<S>(src[c]); s != nullptr) {
            // A plane is contiguous whatever the channel count, so NanRule::Strided plays no part
            // in the planar families.
            ConvertRun(plane, s + srcOffset, frames);
        }
    }
}

// Planes sit at their channel index while src is compact. With channels = 4, mask 0x0A and frames
// = 100, src[0] fills dst[100] to dst[199] and src[1] fills dst[300] to dst[399]; planes 0 and 2
// keep their contents.
template <class D, class S, class P>
void GatherToPlanarIns(D* dst, const P* src, std::size_t frames, unsigned int channels, unsigned int mask)
{
    const unsigned int effective = EffectiveChannelMask(channels, mask);
    if (frames == 0 || effective == 0 || dst == nullptr || src == nullptr) {
        return;
    }
    std::size_t k = 0;
    for (unsigned int c = 0; c < channels; ++c) {
        if ((effective >> c & 1u) == 0) {
            continue;
        }
        // k advances for a null entry too. Incrementing it only after a conversion would pair
        // every later run with the wrong channel.
        if (const S* s = Source<S>(src[k++]); s != nullptr) {
            ConvertRun(dst + c * frames, s, frames);
        }
    }
}

}  // namespace

// ---- ConvertGatherChannelsToInterleave

bool ConvertGatherChannelsToInterleave(void* dst, unsigned int dstBits, bool dstIsFloat,
                                       unsigned long dstOffset, const void** src, unsigned int srcBits,
                                       bool srcIsFloat, unsigned long srcOffset, unsigned long frames,
                                       unsigned int channels)
{
    // Only the destination type is resolved here; the destination-typed dispatcher looks up the
    // source pair, so an unknown pair on either side gives false before a sample is written. d
    // merely carries its type. A null dst stays null through the cast and is caught in
    // GatherToInterleave.
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto d) {
        using D = TagType<decltype(d)>;
        return ConvertGatherChannelsToInterleave<D>(static_cast<D*>(dst), dstOffset, src, srcBits, srcIsFloat,
                                                    srcOffset, frames, channels);
    });
}

template <SampleType D>
bool ConvertGatherChannelsToInterleave(D* dst, unsigned long dstOffset, const void** src,
                                       unsigned int srcBits, bool srcIsFloat, unsigned long srcOffset,
                                       unsigned long frames, unsigned int channels)
{
    return VisitSampleType(srcBits, srcIsFloat, false, [&](auto s) {
        // src is passed on as const void**, because static_cast cannot turn it into const S**.
        // Source<S> casts each entry when it is used.
        GatherToInterleave<D, TagType<decltype(s)>>(dst, dstOffset, src, srcOffset, frames, channels);
        return true;
    });
}

template <SampleType S>
bool ConvertGatherChannelsToInterleave(void* dst, unsigned int dstBits, bool dstIsFloat,
                                       unsigned long dstOffset, const S** src, unsigned long srcOffset,
                                       unsigned long frames, unsigned int channels)
{
    // The array's type already fixes S, so the destination pair is the only lookup and the only
    // cause of a false result.
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto d) {
        using D = TagType<decltype(d)>;
        GatherToInterleave<D, S>(static_cast<D*>(dst), dstOffset, src, srcOffset, frames, channels);
        return true;
    });
}

template <SampleType D, class S>
requires SampleType<std::remove_const_t<S>>
void ConvertGatherChannelsToInterleave(D* dst, unsigned long dstOffset, const S** src,
                                       unsigned long srcOffset, unsigned long frames, unsigned int channels)
{
    // S may be named as const T; the parameter type const S** is then the same as for T, and
    // std::remove_const_t leads both to one GatherToInterleave<D, T>.
    GatherToInterleave<D, std::remove_const_t<S>>(dst, dstOffset, src, srcOffset, frames, channels);
}

// ---- ConvertGatherChannelsToInterleaveIns

bool ConvertGatherChannelsToInterleaveIns(void* dst, unsigned int dstBits, bool dstIsFloat, const void** src,
                                          unsigned int srcBits, bool srcIsFloat, unsigned long frames,
                                          unsigned int channels, unsigned int mask)
{
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto d) {
        using D = TagType<decltype(d)>;
        // The argument order changes here: the destination-typed overload takes frames and
        // channels before srcBits and srcIsFloat. These are all arithmetic types that convert
        // silently, so a swapped pair would still compile.
        return ConvertGatherChannelsToInterleaveIns<D>(static_cast<D*>(dst), src, frames, channels, srcBits,
                                                       srcIsFloat, mask);
    });
}

template <SampleType D>
bool ConvertGatherChannelsToInterleaveIns(D* dst, const void** src, unsigned long frames,
                                          unsigned int channels, unsigned int srcBits, bool srcIsFloat,
                                          unsigned int mask)
{
    return VisitSampleType(srcBits, srcIsFloat, false, [&](auto s) {
        // The mask is examined only after the type lookup, so a mask of 0 with a known source pair
        // still returns true.
        GatherToInterleaveIns<D, TagType<decltype(s)>>(dst, src, frames, channels, mask);
        return true;
    });
}

template <SampleType S>
bool ConvertGatherChannelsToInterleaveIns(void* dst, unsigned int dstBits, bool dstIsFloat, const S** src,
                                          unsigned long frames, unsigned int channels, unsigned int mask)
{
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto d) {
        using D = TagType<decltype(d)>;
        GatherToInterleaveIns<D, S>(static_cast<D*>(dst), src, frames, channels, mask);
        return true;
    });
}

template <SampleType D, class S>
requires SampleType<std::remove_const_t<S>>
void ConvertGatherChannelsToInterleaveIns(D* dst, const S** src, unsigned long frames, unsigned int channels,
                                          unsigned int mask)
{
    GatherToInterleaveIns<D, std::remove_const_t<S>>(dst, src, frames, channels, mask);
}

// ---- ConvertGatherChannelsToPlanar

bool ConvertGatherChannelsToPlanar(void* dst, unsigned int dstBits, bool dstIsFloat, unsigned long dstOffset,
                                   const void** src, unsigned int srcBits, bool srcIsFloat,
                                   unsigned long srcOffset, unsigned long frames, unsigned int channels)
{
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto d) {
        using D = TagType<decltype(d)>;
        // dstOffset passes through unscaled, because GatherToPlanar reads it as a flat element
        // offset and not as frames.
        return ConvertGatherChannelsToPlanar<D>(static_cast<D*>(dst), dstOffset, src, srcBits, srcIsFloat,
                                                srcOffset, frames, channels);
    });
}

template <SampleType D>
bool ConvertGatherChannelsToPlanar(D* dst, unsigned long dstOffset, const void** src, unsigned int srcBits,
                                   bool srcIsFloat, unsigned long srcOffset, unsigned long frames,
                                   unsigned int channels)
{
    return VisitSampleType(srcBits, srcIsFloat, false, [&](auto s) {
        // srcOffset applies inside each source run, while dstOffset moves the whole block of
        // planes.
        GatherToPlanar<D, TagType<decltype(s)>>(dst, dstOffset, src, srcOffset, frames, channels);
        return true;
    });
}

template <SampleType S>
bool ConvertGatherChannelsToPlanar(void* dst, unsigned int dstBits, bool dstIsFloat, unsigned long dstOffset,
                                   const S** src, unsigned long srcOffset, unsigned long frames,
                                   unsigned int channels)
{
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto d) {
        using D = TagType<decltype(d)>;
        GatherToPlanar<D, S>(static_cast<D*>(dst), dstOffset, src, srcOffset, frames, channels);
        return true;
    });
}

template <SampleType D, class S>
requires SampleType<std::remove_const_t<S>>
void ConvertGatherChannelsToPlanar(D* dst, unsigned long dstOffset, const S** src, unsigned long srcOffset,
                                   unsigned long frames, unsigned int channels)
{
    GatherToPlanar<D, std::remove_const_t<S>>(dst, dstOffset, src, srcOffset, frames, channels);
}

// ---- ConvertGatherChannelsToPlanarIns

bool ConvertGatherChannelsToPlanarIns(void* dst, unsigned int dstBits, bool dstIsFloat, const void** src,
                                      unsigned int srcBits, bool srcIsFloat, unsigned long frames,
                                      unsigned int channels, unsigned int mask)
{
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto d) {
        using D = TagType<decltype(d)>;
        // As in the interleaved Ins entry, frames and channels move ahead of the source pair in
        // this call.
        return ConvertGatherChannelsToPlanarIns<D>(static_cast<D*>(dst), src, frames, channels, srcBits,
                                                   srcIsFloat, mask);
    });
}

template <SampleType D>
bool ConvertGatherChannelsToPlanarIns(D* dst, const void** src, unsigned long frames, unsigned int channels,
                                      unsigned int srcBits, bool srcIsFloat, unsigned int mask)
{
    return VisitSampleType(srcBits, srcIsFloat, false, [&](auto s) {
        // Planes are addressed from dst itself, as the masked family has no offsets; a caller that
        // needs one has to move the pointers beforehand.
        GatherToPlanarIns<D, TagType<decltype(s)>>(dst, src, frames, channels, mask);
        return true;
    });
}

template <SampleType S>
bool ConvertGatherChannelsToPlanarIns(void* dst, unsigned int dstBits, bool dstIsFloat, const S** src,
                                      unsigned long frames, unsigned int channels, unsigned int mask)
{
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto d) {
        using D = TagType<decltype(d)>;
        GatherToPlanarIns<D, S>(static_cast<D*>(dst), src, frames, channels, mask);
        return true;
    });
}

template <SampleType D, class S>
requires SampleType<std::remove_const_t<S>>
void ConvertGatherChannelsToPlanarIns(D* dst, const S** src, unsigned long frames, unsigned int channels,
                                      unsigned int mask)
{
    // With no type pair to look up there is no failure to report, so the routine returns void, and
    // null or empty input simply writes nothing.
    GatherToPlanarIns<D, std::remove_const_t<S>>(dst, src, frames, channels, mask);
}

// ---- Instantiations: six of each dispatcher, and each typed routine for S and const S.

#define QUILLON_GATHER_DISPATCHERS(T)                                                                        \
    template bool ConvertGatherChannelsToInterleave<T>(T*, unsigned long, const void**, unsigned int, bool,  \
                                                       unsigned long, unsigned long, unsigned int);          \
    template bool ConvertGatherChannelsToInterleave<T>(void*, unsigned int, bool, unsigned long, const T**,  \
                                                       unsigned long, unsigned long, unsigned int);          \
    template bool ConvertGatherChannelsToInterleaveIns<T>(T*, const void**, unsigned long, unsigned int,     \
                                                          unsigned int, bool, unsigned int);                 \
    template bool ConvertGatherChannelsToInterleaveIns<T>(void*, unsigned int, bool, const T**,              \
                                                          unsigned long, unsigned int, unsigned int);        \
    template bool ConvertGatherChannelsToPlanar<T>(T*, unsigned long, const void**, unsigned int, bool,      \
                                                   unsigned long, unsigned long, unsigned int);              \
    template bool ConvertGatherChannelsToPlanar<T>(void*, unsigned int, bool, unsigned long, const T**,      \
                                                   unsigned long, unsigned long, unsigned int);              \
    template bool ConvertGatherChannelsToPlanarIns<T>(T*, const void**, unsigned long, unsigned int,         \
                                                      unsigned int, bool, unsigned int);                     \
    template bool ConvertGatherChannelsToPlanarIns<T>(void*, unsigned int, bool, const T**, unsigned long,   \
                                                      unsigned int, unsigned int);
// The template bodies live in this .cpp, so other translation units can link only to what is
// instantiated here. Each type T gets eight functions, a destination-typed and a source-typed
// dispatcher for each of the four families; both are named by <T> and told apart by their
// parameter lists. A new sample type has to appear in this list and in the pair list below.
QUILLON_DSP_EACH_TYPE(QUILLON_GATHER_DISPATCHERS)

#define QUILLON_GATHER_TYPED_FOR(D, S, SP)                                                                   \
    template void ConvertGatherChannelsToInterleave<D, SP>(D*, unsigned long, const S**, unsigned long,      \
                                                           unsigned long, unsigned int);                     \
    template void ConvertGatherChannelsToInterleaveIns<D, SP>(D*, const S**, unsigned long, unsigned int,    \
                                                              unsigned int);                                 \
    template void ConvertGatherChannelsToPlanar<D, SP>(D*, unsigned long, const S**, unsigned long,          \
                                                       unsigned long, unsigned int);                         \
    template void ConvertGatherChannelsToPlanarIns<D, SP>(D*, const S**, unsigned long, unsigned int,        \
                                                          unsigned int);
#define QUILLON_GATHER_TYPED(D, S) QUILLON_GATHER_TYPED_FOR(D, S, S) QUILLON_GATHER_TYPED_FOR(D, S, const S)
QUILLON_DSP_EACH_PAIR(QUILLON_GATHER_TYPED)

}  // namespace dsp
