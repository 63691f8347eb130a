// src/dsp/channels/scatter.cpp
#include "dsp/channels/scatter.h"

#include "dsp/channels/channel_mask.h"
#include "dsp/channels/channel_select_common.h"

#include <cstddef>

namespace dsp {

namespace {

using detail::ConvertRun;
using detail::DeinterleaveRuns;
using detail::ForEachRunChunk;
using detail::TagType;

// Destination arrays arrive as D** (typed) or void** (type-erased); Destination<D> reads an entry of
// either without reinterpreting the array.
template <class D, class P> D* Destination(P entry)
{
    // For void* entries the cast relies on the (bits, isFloat) pair describing the buffers
    // correctly: a D wider than the real samples would write past their end. For D* entries it
    // changes nothing, and null stays null.
    return static_cast<D*>(entry);
}

// The strided path of both interleaved families: channel selected[k] (or k) goes to the non-null
// entries k of dst from element dstOffset on, in chunks of up to kMaxRuns channels.
template <class D, class S, class P>
void ScatterInterleavedChannels(P* dst, std::size_t dstOffset, const S* src, std::size_t channels,
                                const unsigned int* selected, std::size_t count, std::size_t frames)
{
    // The pointer array itself is only read; samples are written through its entries. dstOffset is
    // handed over here, so the runs reach the callback with it applied and DeinterleaveRuns needs
    // no offset.
    ForEachRunChunk<D>(dst, selected, count, dstOffset,
                       [&](const std::size_t* pos, D* const* runs, std::size_t k) {
                           // pos holds the channel to read for each run, and k is the number of
                           // runs in this chunk. The stride through src stays the full channel
                           // count, however few runs the chunk has.
                           DeinterleaveRuns<D, S, NanRule::Strided>(runs, src, channels, pos, k, frames);
                       });
}

// Each level of ConvertScatterInterleavedChannels ends here, with P as void* or D*. With channels
// = 2, srcOffset = 4 and dstOffset = 3, reading starts at src[8], so dst[0][3] receives src[8] and
// dst[1][3] receives src[9].
template <class D, class S, class P>
void ScatterInterleaved(P* dst, std::size_t dstOffset, const S* src, std::size_t srcOffset,
                        std::size_t frames, unsigned int channels)
{
    if (dst == nullptr || src == nullptr || channels == 0 || frames == 0) {
        return;
    }
    // srcOffset counts frames and is scaled by channels; dstOffset counts samples within each run
    // and is passed on unscaled. The null list sends channel k to dst[k], so dst needs one entry
    // per channel. A single channel takes this strided path as well, unlike in GatherToInterleave.
    ScatterInterleavedChannels<D>(dst, dstOffset, src + srcOffset * channels, channels, nullptr, channels,
                                  frames);
}

// The destination array is compact: dst[k] receives the k-th selected channel. With channels = 3
// and mask 0x6, dst[0][f] receives src[3f + 1] and dst[1][f] receives src[3f + 2], while channel 0
// is not read into any run.
template <class D, class S, class P>
void ScatterInterleavedSel(P* dst, const S* src, std::size_t frames, unsigned int channels, unsigned int mask)
{
    // An empty selection returns before dst is read, so a mask that selects nothing needs no
    // entries in the array.
    const unsigned int effective = EffectiveChannelMask(channels, mask);
    if (frames == 0 || effective == 0 || dst == nullptr || src == nullptr) {
        return;
    }
    // One channel makes src a contiguous run, which ConvertRun converts by the plain rules instead
    // of NanRule::Strided. A non-zero effective mask already means that channel 0 is selected, so
    // bit 0 is not tested again.
    if (channels == 1) {
        if (D* d = Destination<D>(dst[0]); d != nullptr) {
            ConvertRun(d, src, frames);
        }
        return;
    }
    // One slot for each channel a 32-bit mask can name; only the first count slots are ever
    // filled.
    unsigned int selected[32];
    unsigned int count = 0;
    // Going upwards through the channels keeps selected in the order of the compact dst array. The
    // shift needs c below 32, so channels must not exceed 32 here. An effective mask of 0x6 over 3
    // channels gives selected = {1, 2} and count = 2.
    for (unsigned int c = 0; c < channels; ++c) {
        if ((effective >> c & 1u) != 0) {
            selected[count++] = c;
        }
    }
    // A full mask has no shortcut here: selected is then simply 0, 1, 2 and so on, which pairs
    // entries and channels just as a null list would.
    ScatterInterleavedChannels<D>(dst, 0, src, channels, selected, count, frames);
}

// srcOffset is one flat element offset and dstOffset an offset within each destination run. With
// frames = 100, srcOffset = 10 and dstOffset = 5, channel 1 is read from src[110] to src[209] and
// written from dst[1][5] on.
template <class D, class S, class P>
void ScatterPlanar(P* dst, std::size_t dstOffset, const S* src, std::size_t srcOffset, std::size_t frames,
                   unsigned int channels)
{
    if (dst == nullptr || src == nullptr || channels == 0 || frames == 0) {
        return;
    }
    const S* plane = src + srcOffset;
    // plane moves on in the loop header, so a null dst[c] skips that channel's source plane and
    // later channels still read their own.
    for (unsigned int c = 0; c < channels; ++c, plane += frames) {
        if (D* d = Destination<D>(dst[c]); d != nullptr) {
            // dstOffset is added only after the null test, because an offset on a null pointer
            // would make it look valid. If two entries name the same buffer, the higher channel
            // overwrites the lower one.
            ConvertRun(d + dstOffset, plane, frames);
        }
    }
}

// Source planes are found by channel index, destinations by selection order. With channels = 4,
// mask 0x0A and frames = 100, dst[0] receives src[100] to src[199] and dst[1] receives src[300] to
// src[399].
template <class D, class S, class P>
void ScatterPlanarSel(P* dst, const S* src, std::size_t frames, unsigned int channels, unsigned int mask)
{
    const unsigned int effective = EffectiveChannelMask(channels, mask);
    if (frames == 0 || effective == 0 || dst == nullptr || src == nullptr) {
        return;
    }
    std::size_t k = 0;
    // Unselected channels take no entry of dst, so k stays behind c by the number of channels
    // skipped so far. As in the interleaved selection, the shift needs channels to be at most 32.
    for (unsigned int c = 0; c < channels; ++c) {
        if ((effective >> c & 1u) == 0) {
            continue;
        }
        // The increment happens before the null test, so a null entry drops its channel without
        // moving the following ones to other buffers.
        if (D* d = Destination<D>(dst[k++]); d != nullptr) {
            // The source position depends on c and not on k, because src holds all planes,
            // including the unselected ones.
            ConvertRun(d, src + c * frames, frames);
        }
    }
}

}  // namespace

// ---- ConvertScatterInterleavedChannels

bool ConvertScatterInterleavedChannels(void** dst, unsigned int dstBits, bool dstIsFloat,
                                       unsigned long dstOffset, const void* src, unsigned int srcBits,
                                       bool srcIsFloat, unsigned long srcOffset, unsigned long frames,
                                       unsigned int channels)
{
    // Both types are resolved in nested visits rather than through the destination-typed
    // dispatcher as in the gather entries. That dispatcher wants a D**, and a void** cannot be
    // static_cast to one, so dst is passed on as it is and Destination<D> casts each entry.
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto d) {
        using D = TagType<decltype(d)>;
        return VisitSampleType(srcBits, srcIsFloat, false, [&](auto s) {
            using S = TagType<decltype(s)>;
            // Only D is named; S comes from the cast source pointer and P from the array type.
            // This line is reached only when both pairs are known, so a false result means that
            // nothing was written.
            ScatterInterleaved<D>(dst, dstOffset, static_cast<const S*>(src), srcOffset, frames, channels);
            return true;
        });
    });
}

template <SampleType D>
bool ConvertScatterInterleavedChannels(D** dst, unsigned long dstOffset, const void* src,
                                       unsigned int srcBits, bool srcIsFloat, unsigned long srcOffset,
                                       unsigned long frames, unsigned int channels)
{
    // Here dst is already D**, so P becomes D* and only the source pair can make the call fail.
    return VisitSampleType(srcBits, srcIsFloat, false, [&](auto s) {
        using S = TagType<decltype(s)>;
        ScatterInterleaved<D>(dst, dstOffset, static_cast<const S*>(src), srcOffset, frames, channels);
        return true;
    });
}

template <SampleType S>
bool ConvertScatterInterleavedChannels(void** dst, unsigned int dstBits, bool dstIsFloat,
                                       unsigned long dstOffset, const S* src, unsigned long srcOffset,
                                       unsigned long frames, unsigned int channels)
{
    // The destination type comes from the visit and S from the pointer, so no cast is needed on
    // src.
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto d) {
        ScatterInterleaved<TagType<decltype(d)>>(dst, dstOffset, src, srcOffset, frames, channels);
        return true;
    });
}

template <SampleType D, class S>
requires SampleType<std::remove_const_t<S>>
void ConvertScatterInterleavedChannels(D** dst, unsigned long dstOffset, const S* src,
                                       unsigned long srcOffset, unsigned long frames, unsigned int channels)
{
    // No std::remove_const_t is needed, unlike in the gather routines: ScatterInterleaved deduces
    // S from a const S* parameter, which drops a const given in the template argument.
    ScatterInterleaved<D>(dst, dstOffset, src, srcOffset, frames, channels);
}

// ---- ConvertScatterInterleavedChannelsSel

bool ConvertScatterInterleavedChannelsSel(void** dst, unsigned int dstBits, bool dstIsFloat, const void* src,
                                          unsigned int srcBits, bool srcIsFloat, unsigned long frames,
                                          unsigned int channels, unsigned int mask)
{
    // Nested visits again, because dst is a void**. The mask is not looked at until both types are
    // known, so an unknown pair gives false even when the mask selects nothing.
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto d) {
        using D = TagType<decltype(d)>;
        return VisitSampleType(srcBits, srcIsFloat, false, [&](auto s) {
            using S = TagType<decltype(s)>;
            ScatterInterleavedSel<D>(dst, static_cast<const S*>(src), frames, channels, mask);
            return true;
        });
    });
}

template <SampleType D>
bool ConvertScatterInterleavedChannelsSel(D** dst, const void* src, unsigned long frames,
                                          unsigned int channels, unsigned int srcBits, bool srcIsFloat,
                                          unsigned int mask)
{
    // In this overload frames and channels come before srcBits and srcIsFloat, while the
    // type-erased entry has them after. The compiler would accept a mixed-up order, as the
    // integers convert silently.
    return VisitSampleType(srcBits, srcIsFloat, false, [&](auto s) {
        using S = TagType<decltype(s)>;
        ScatterInterleavedSel<D>(dst, static_cast<const S*>(src), frames, channels, mask);
        return true;
    });
}

template <SampleType S>
bool ConvertScatterInterleavedChannelsSel(void** dst, unsigned int dstBits, bool dstIsFloat, const S* src,
                                          unsigned long frames, unsigned int channels, unsigned int mask)
{
    // S is known from src, so one lookup is enough; dst remains void** and its entries are cast
    // one by one.
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto d) {
        ScatterInterleavedSel<TagType<decltype(d)>>(dst, src, frames, channels, mask);
        return true;
    });
}

template <SampleType D, class S>
requires SampleType<std::remove_const_t<S>>
void ConvertScatterInterleavedChannelsSel(D** dst, const S* src, unsigned long frames, unsigned int channels,
                                          unsigned int mask)
{
    // The typed form has no lookup that could fail and so returns nothing; channels = 0 or an
    // empty selection is a silent no-op.
    ScatterInterleavedSel<D>(dst, src, frames, channels, mask);
}

// ---- ConvertScatterPlanarChannels

bool ConvertScatterPlanarChannels(void** dst, unsigned int dstBits, bool dstIsFloat, unsigned long dstOffset,
                                  const void* src, unsigned int srcBits, bool srcIsFloat,
                                  unsigned long srcOffset, unsigned long frames, unsigned int channels)
{
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto d) {
        using D = TagType<decltype(d)>;
        return VisitSampleType(srcBits, srcIsFloat, false, [&](auto s) {
            using S = TagType<decltype(s)>;
            // Both offsets go through unscaled: srcOffset shifts the start of the whole planar
            // block, dstOffset the start of each destination run.
            ScatterPlanar<D>(dst, dstOffset, static_cast<const S*>(src), srcOffset, frames, channels);
            return true;
        });
    });
}

template <SampleType D>
bool ConvertScatterPlanarChannels(D** dst, unsigned long dstOffset, const void* src, unsigned int srcBits,
                                  bool srcIsFloat, unsigned long srcOffset, unsigned long frames,
                                  unsigned int channels)
{
    // Only the source pair is checked. Null pointers and zero counts are left to ScatterPlanar,
    // which returns early while this call still gives true.
    return VisitSampleType(srcBits, srcIsFloat, false, [&](auto s) {
        using S = TagType<decltype(s)>;
        ScatterPlanar<D>(dst, dstOffset, static_cast<const S*>(src), srcOffset, frames, channels);
        return true;
    });
}

template <SampleType S>
bool ConvertScatterPlanarChannels(void** dst, unsigned int dstBits, bool dstIsFloat, unsigned long dstOffset,
                                  const S* src, unsigned long srcOffset, unsigned long frames,
                                  unsigned int channels)
{
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto d) {
        // D has to be named explicitly, since a void** says nothing about the destination's sample
        // type.
        ScatterPlanar<TagType<decltype(d)>>(dst, dstOffset, src, srcOffset, frames, channels);
        return true;
    });
}

template <SampleType D, class S>
requires SampleType<std::remove_const_t<S>>
void ConvertScatterPlanarChannels(D** dst, unsigned long dstOffset, const S* src, unsigned long srcOffset,
                                  unsigned long frames, unsigned int channels)
{
    // Planes are contiguous, so samples go through ConvertRun under the plain conversion rules,
    // for one channel as for many.
    ScatterPlanar<D>(dst, dstOffset, src, srcOffset, frames, channels);
}

// ---- ConvertScatterPlanarChannelsSel

bool ConvertScatterPlanarChannelsSel(void** dst, unsigned int dstBits, bool dstIsFloat, const void* src,
                                     unsigned int srcBits, bool srcIsFloat, unsigned long frames,
                                     unsigned int channels, unsigned int mask)
{
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto d) {
        using D = TagType<decltype(d)>;
        return VisitSampleType(srcBits, srcIsFloat, false, [&](auto s) {
            using S = TagType<decltype(s)>;
            // The selection is worked out inside ScatterPlanarSel, once per call, after both types
            // are fixed.
            ScatterPlanarSel<D>(dst, static_cast<const S*>(src), frames, channels, mask);
            return true;
        });
    });
}

template <SampleType D>
bool ConvertScatterPlanarChannelsSel(D** dst, const void* src, unsigned long frames, unsigned int channels,
                                     unsigned int srcBits, bool srcIsFloat, unsigned int mask)
{
    return VisitSampleType(srcBits, srcIsFloat, false, [&](auto s) {
        using S = TagType<decltype(s)>;
        // src is still one pointer to the full planar buffer; the mask picks planes from it, so it
        // must cover the highest selected channel.
        ScatterPlanarSel<D>(dst, static_cast<const S*>(src), frames, channels, mask);
        return true;
    });
}

template <SampleType S>
bool ConvertScatterPlanarChannelsSel(void** dst, unsigned int dstBits, bool dstIsFloat, const S* src,
                                     unsigned long frames, unsigned int channels, unsigned int mask)
{
    return VisitSampleType(dstBits, dstIsFloat, false, [&](auto d) {
        // The array needs only as many entries as there are selected channels, not one per
        // channel.
        ScatterPlanarSel<TagType<decltype(d)>>(dst, src, frames, channels, mask);
        return true;
    });
}

template <SampleType D, class S>
requires SampleType<std::remove_const_t<S>>
void ConvertScatterPlanarChannelsSel(D** dst, const S* src, unsigned long frames, unsigned int channels,
                                     unsigned int mask)
{
    // S is deduced afresh here too, so <D, S> and <D, const S> share one ScatterPlanarSel body.
    ScatterPlanarSel<D>(dst, src, frames, channels, mask);
}

// ---- Instantiations: six of each dispatcher, and each typed routine for S and const S.

#define QUILLON_SCATTER_DISPATCHERS(T)                                                                       \
    template bool ConvertScatterInterleavedChannels<T>(T**, unsigned long, const void*, unsigned int, bool,  \
                                                       unsigned long, unsigned long, unsigned int);          \
    template bool ConvertScatterInterleavedChannels<T>(void**, unsigned int, bool, unsigned long, const T*,  \
                                                       unsigned long, unsigned long, unsigned int);          \
    template bool ConvertScatterInterleavedChannelsSel<T>(T**, const void*, unsigned long, unsigned int,     \
                                                          unsigned int, bool, unsigned int);                 \
    template bool ConvertScatterInterleavedChannelsSel<T>(void**, unsigned int, bool, const T*,              \
                                                          unsigned long, unsigned int, unsigned int);        \
    template bool ConvertScatterPlanarChannels<T>(T**, unsigned long, const void*, unsigned int, bool,       \
                                                  unsigned long, unsigned long, unsigned int);               \
    template bool ConvertScatterPlanarChannels<T>(void**, unsigned int, bool, unsigned long, const T*,       \
                                                  unsigned long, unsigned long, unsigned int);               \
    template bool ConvertScatterPlanarChannelsSel<T>(T**, const void*, unsigned long, unsigned int,          \
                                                     unsigned int, bool, unsigned int);                      \
    template bool ConvertScatterPlanarChannelsSel<T>(void**, unsigned int, bool, const T*, unsigned long,    \
                                                     unsigned int, unsigned int);
// Callers in other translation units link against these instantiations, as the bodies are defined
// in this .cpp. Each T yields eight functions, one with T as destination and one with T as source
// for each of the four families. The typed routines come from the pair list below, so a new sample
// type has to be in both lists.
QUILLON_DSP_EACH_TYPE(QUILLON_SCATTER_DISPATCHERS)

#define QUILLON_SCATTER_TYPED_FOR(D, S, SP)                                                                  \
    template void ConvertScatterInterleavedChannels<D, SP>(D**, unsigned long, const S*, unsigned long,      \
                                                           unsigned long, unsigned int);                     \
    template void ConvertScatterInterleavedChannelsSel<D, SP>(D**, const S*, unsigned long, unsigned int,    \
                                                              unsigned int);                                 \
    template void ConvertScatterPlanarChannels<D, SP>(D**, unsigned long, const S*, unsigned long,           \
                                                      unsigned long, unsigned int);                          \
    template void ConvertScatterPlanarChannelsSel<D, SP>(D**, const S*, unsigned long, unsigned int,         \
                                                         unsigned int);
#define QUILLON_SCATTER_TYPED(D, S)                                                                          \
    QUILLON_SCATTER_TYPED_FOR(D, S, S) QUILLON_SCATTER_TYPED_FOR(D, S, const S)
QUILLON_DSP_EACH_PAIR(QUILLON_SCATTER_TYPED)

}  // namespace dsp
