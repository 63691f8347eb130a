/*
 * Measures an MPEG audio stream that lies somewhere in a file and hands out its frames one by one.
 * Setup lets the decoder run over parts of the stream, or all of it, to find the format, the frame
 * count and a way to turn frame numbers into offsets, which may be an index of them.
 * GetMpegAudioFrame then gives views into large read blocks, guided by the index if there is one
 * and by the scanning decoder otherwise, while SetSamplePos moves both. Index entries and delivery
 * offsets count from _firstFrameOffset, but the positions in a parse result count from the
 * stream's first byte.
 */
#include "mediafiles/mpeg1_audio_stream_parser.h"

#include "codecs/mpeg/mpeg_frame_header.h"
#include "common/fs/file_system.h"
#include "common/threads/let_go.h"
#include "media/codec/mpeg1_audio_parameters.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <new>

namespace MPEG {

// The decoder's tables exist before any parser is made.
static DecoderLibraryInitTerm _Mpeg_Decoder_Library_InitTerm_;

}  // namespace MPEG

namespace media {

static fs::FsPointer mpeg1AudioStreamParserFs;

namespace {

// Bytes handed to the decoder at once: a restart after a false sync then re-feeds only a little.
constexpr uint32_t FeedPieceSize = 512;
constexpr unsigned MaxEmptyBlocks = 50;
constexpr uint64_t AnalysedFrames = 100;
constexpr uint64_t NoLimit = ~uint64_t{0};

__extension__ typedef unsigned __int128 Wide;

// Saturates a 128-bit result, so that an oversized product becomes the largest 64-bit value and
// not a small wrapped one.
uint64_t Clamp64(Wide value)
{
    return value > Wide(NoLimit) ? NoLimit : static_cast<uint64_t>(value);
}

}  // namespace

std::shared_ptr<IMpeg1AudioStreamParser> CreateMpeg1AudioStreamParser(IAbstractFileReader& reader,
                                                                      unsigned long streamOffset,
                                                                      unsigned long streamSize)
{
    return std::make_shared<Mpeg1AudioStreamParser>(reader, streamOffset, streamSize);
}

Mpeg1AudioStreamParser::Mpeg1AudioStreamParser(IAbstractFileReader& reader, uint64_t streamOffset,
                                               uint64_t streamSize)
    : _reader(reader), _streamOffset(streamOffset), _streamSize(streamSize), _decoder(MPEG::Decoder::Create())
{}

Mpeg1AudioStreamParser::~Mpeg1AudioStreamParser()
{
    Cleanup();
}

// Setup calls this on each of its failures, so a half-measured stream leaves no format, count or
// index behind. _streamSize is not touched and keeps the value the analysis trimmed it to.
void Mpeg1AudioStreamParser::Cleanup()
{
    _deliverable = false;
    _deliverViaIndex = false;
    _indexRising = false;
    _meanFrameBytes = 0;
    _version = 0;
    _layer = 0;
    _sampleRate = 0;
    _frameSamples = 0;
    _channels = 0;
    _positioningMode = 0;
    _bitRate = 0;
    _frameSize = 0;
    _firstFrameOffset = 0;
    _codecParameters.reset();
    _codecType = AudioCodecType::Undefined;
    _audioFormat.reset();
    _frameCount = 0;
    _sampleCount = 0;
    _ResetDeliveryState();
    _frameIndexTable.clear();
    for (auto& block : _cache) {
        block.bytes.clear();
    }
}

// Puts delivery at the first frame with nothing read yet. The decoder keeps its own state, so
// _ResetDecoder has to follow before frames are scanned.
void Mpeg1AudioStreamParser::_ResetDeliveryState()
{
    _frameIndex = 0;
    _decoderBase = 0;
    _readBlockStart = 0;
    _nextRead = 0;
    _EmptyReadBlock();
    _scanPos = _scanFloor = 0;
    _streamingError = false;
    _StopRepeats();
}

void Mpeg1AudioStreamParser::_StopRepeats()
{
    _repeat.Word = 0;
    _repeatTaken = false;
}

// The repeat record speaks of frames the decoder saw before the reset, so it goes first. A run
// opened by the scanner is closed before the decoder is reset, and the scanner opens a new one
// with its next frame.
void Mpeg1AudioStreamParser::_ResetDecoder()
{
    _StopRepeats();
    if (_scanRun) {
        _decoder->EndInPlaceRun();
        _scanRun = false;
    }
    _decoder->ResetDecoder(false);
}

// Forgets the current block but leaves its memory in _readBlocks, where _FreeReadBlock can pick it
// again. _viewEnd has to fall together with _block, because GetMpegAudioFrame uses the block
// unchecked while _viewEnd lies above the frame index.
void Mpeg1AudioStreamParser::_EmptyReadBlock()
{
    _viewEnd = 0;
    _block = nullptr;
    _blockData = nullptr;
    _blockSize = 0;
    _cursor = 0;
}

bool Mpeg1AudioStreamParser::Setup(Mpeg1StreamIndexUsage usage)
{
    uint64_t position = 0;
    // The test against NoLimit refuses a stream whose end in the file would not fit in 64 bits, so
    // the later sums of stream offset and position cannot wrap.
    if (!_reader.IsFileOpened() || _firstFrameOffset > _streamSize || _streamSize == 0 || !_decoder ||
        _streamOffset > NoLimit - _streamSize ||
        !_reader.SetFilePointer(_streamOffset + _firstFrameOffset, 0, position)) {
        Cleanup();
        return false;
    }
    _indexUsage = usage;
    // A sample rate is left from an earlier successful setup: its results go, and the analysis
    // begins again at the stream's first byte.
    if (_sampleRate != 0) {
        Cleanup();
    }
    _ResetDecoder();
    if (!_AnalyzeMpegStream() || !_reader.SetFilePointer(_streamOffset + _firstFrameOffset, 0, position)) {
        Cleanup();
        return false;
    }
    // The analysis has moved the decoder through the stream, so both it and the delivery state
    // start afresh at the first frame.
    _ResetDeliveryState();
    _ResetDecoder();
    _audioFormat = std::make_shared<AudioFormat>(_codecType, _sampleRate, _channels, _codecParameters);
    // Settled once here, so that the delivery path tests one flag for each frame. With a varying
    // bit rate _frameSize and _bitRate hold 1, which lets these tests pass.
    _deliverable = _streamSize != 0 && _decoder && _frameSamples != 0 && _frameSize != 0 &&
                   _sampleRate != 0 && _channels != 0 && _bitRate != 0 && _positioningMode != 0;
    _deliverViaIndex = _IsIndexBuiltAndUsed();
    _indexRising = std::is_sorted(_frameIndexTable.begin(), _frameIndexTable.end());
    // The mean is only a first guess for _FindFramesInBlock: entries 0, 417, 835 and 1253 give
    // 1253 / 3 = 417. It is 0 for a table that falls somewhere or has fewer than two entries.
    _meanFrameBytes =
        _indexRising && _frameIndexTable.size() > 1
            ? (_frameIndexTable.back() - _frameIndexTable.front()) / (_frameIndexTable.size() - 1)
            : 0;
    return true;
}

// Gives the bytes at pos, counted from the first frame, out of two cached blocks, so that a parse
// restarted a little further on need not read the file again. The pointer looks into the cache and
// may be overwritten by the next call that has to read.
bool Mpeg1AudioStreamParser::_FetchBlock(uint64_t pos, uint64_t end, const uint8_t*& data, uint32_t& size)
{
    data = nullptr;
    size = 0;
    const uint64_t fileOffset = _streamOffset + _firstFrameOffset + pos;
    for (const auto& block : _cache) {
        if (!block.bytes.empty() && fileOffset >= block.fileOffset &&
            fileOffset - block.fileOffset < block.bytes.size()) {
            const uint64_t from = fileOffset - block.fileOffset;
            data = block.bytes.data() + from;
            size = static_cast<uint32_t>(std::min<uint64_t>(block.bytes.size() - from, end - pos));
            return true;
        }
    }
    // Reads end on a multiple of ReadBlockSize in the file. Were that 1000, a miss at file offset
    // 2300 would ask for 700 bytes, and the following one would start at 3000.
    const uint64_t boundary = (fileOffset / ReadBlockSize + 1) * ReadBlockSize;
    const uint64_t want = std::min(boundary - fileOffset, end - pos);
    if (!_reader.IsFileOpened()) {
        return false;
    }
    auto& block = _cache[_cacheNext];
    _cacheNext = (_cacheNext + 1) % 2;
    block.bytes.resize(want);
    block.fileOffset = fileOffset;
    uint64_t position = 0;
    uint32_t got = 0;
    _reader.Lock();
    const bool ok = _reader.SetFilePointer(fileOffset, 0, position) &&
                    _reader.ReadRawFileBytes(block.bytes.data(), static_cast<uint32_t>(want), got);
    _reader.Unlock();
    if (!ok || got == 0) {
        // An emptied slot matches no lookup, so the bytes of a failed read are not served later.
        block.bytes.clear();
        return false;
    }
    block.bytes.resize(std::min<uint64_t>(got, want));
    data = block.bytes.data();
    size = static_cast<uint32_t>(block.bytes.size());
    return true;
}

// Counts the frames of a range and, on request, writes their offsets to the index. A restart
// begins the count again behind a header that proved false; result.skip outlives the restarts and
// grows with each of them, so the outer loop always moves forward.
bool Mpeg1AudioStreamParser::_ParseMpegStream(const MpegStreamParseRequest& request,
                                              MpegStreamParseResult& result)
{
    if (!_decoder) {
        return false;
    }
    // An index is built only over everything from _firstFrameOffset on, since its entries are
    // frame numbers from the first frame and its last entry is the end of the stream's frames.
    if (request.buildIndex &&
        (request.start != 0 || request.length != _streamSize - std::min(_firstFrameOffset, _streamSize))) {
        return false;
    }
    result.skip = 0;
    // No read passes the end of the stream, nor the end of the range.
    const uint64_t streamLeft = _streamSize - std::min(_firstFrameOffset, _streamSize);
    // A sum that would wrap is replaced by NoLimit, after which the bytes left in the stream set
    // the end.
    const uint64_t rangeEnd = std::min(
        streamLeft, request.start > NoLimit - request.length ? NoLimit : request.start + request.length);

    for (;;) {  // one round per restart
        _decoder->ResetDecoder(false);
        if (request.buildIndex) {
            _frameIndexTable.clear();
        }
        result.frameCount = 0;
        result.firstFramePos = result.firstFrameSize = 0;
        result.lastFramePos = result.lastFrameEnd = 0;
        // A later pass keeps the sizes and the bit rate its caller put into the result, so that
        // the tail is compared with the head and not just with itself.
        if (request.firstPass) {
            result.smallestFrameSize = result.largestFrameSize = 0;
            result.lastFramePadding = 0;
            result.bitRate = 0;
            result.bitRateChanged = false;
        }
        if (request.length == 0) {
            return false;
        }
        const uint64_t resetPos = result.skip + request.start;  // from the first frame offset
        uint64_t pos = resetPos;
        unsigned emptyBlocks = 0;
        bool restart = false;
        bool done = false;
        while (!restart && !done) {
            const uint8_t* block = nullptr;
            uint32_t blockSize = 0;
            // The end of the range and a failed read both leave the loop here, and the frames
            // counted so far decide the answer.
            if (pos >= rangeEnd || !_FetchBlock(pos, rangeEnd, block, blockSize) || blockSize == 0) {
                break;
            }
            pos += blockSize;
            bool sawOther = false;
            for (uint32_t fed = 0; fed < blockSize && !restart && !done;) {
                const uint32_t piece = std::min(FeedPieceSize, blockSize - fed);
                const uint8_t* data = block + fed;
                uint32_t dataSize = piece;
                fed += piece;
                // The first call for a piece brings the data and the others bring none: they draw
                // out the frames the piece completed, until the decoder asks for more.
                for (unsigned calls = 0;; ++calls) {
                    unsigned answer = MPEG::DecodeFailed;
                    try {
                        answer = _decoder->SkipFrame(data, dataSize);
                    } catch (const std::exception&) {
                        // Asked again without data below; a decoder that keeps throwing fails the pass.
                        answer = calls > 1000 ? MPEG::DecodeFailed : MPEG::DecodeNewStream;
                    }
                    data = nullptr;
                    dataSize = 0;
                    if (answer == MPEG::DecodeFailed) {
                        if (request.buildIndex) {
                            _frameIndexTable.clear();
                        }
                        return false;
                    }
                    if (answer == MPEG::DecodeNeedMore) {
                        break;
                    }
                    sawOther = true;
                    if (answer != MPEG::DecodeOk) {
                        continue;
                    }
                    const MPEG::StreamInfo* info = _decoder->GetInfo();
                    if (info == nullptr || info->SampleRate <= 0 || info->BitRate <= 0 ||
                        info->FrameBytes <= 0) {
                        continue;
                    }
                    const FrameVerdict verdict = _HandleParsedFrameResult(*info, resetPos, request, result);
                    if (verdict == FrameVerdict::Restart) {
                        restart = true;
                        break;
                    }
                    // One change of bit rate settles the matter for a pass without an index: the
                    // caller turns to the full index, so an incomplete count does no harm.
                    if (result.bitRateChanged && !request.buildIndex) {
                        return true;
                    }
                }
            }
            if (restart) {
                break;
            }
            // A block that gave anything counts as 1, so the pass gives up after 49 further blocks
            // that only ask for more, or after 50 such blocks at its very start.
            emptyBlocks = sawOther ? 1 : emptyBlocks + 1;
            if (emptyBlocks >= MaxEmptyBlocks) {
                if (request.buildIndex) {
                    _frameIndexTable.clear();
                }
                return false;
            }
            // Tested between blocks and not between frames, so the count may end above maxFrames.
            if (!request.buildIndex && result.frameCount >= request.maxFrames) {
                return true;
            }
        }
        if (restart) {
            continue;
        }
        if (result.frameCount == 0) {
            if (request.buildIndex) {
                _frameIndexTable.clear();
            }
            return false;
        }
        // The end of the last frame closes the table, which makes it one entry longer than the
        // frame count: frames of 417 and 418 bytes give 0, 417 and 835. The size of frame i is
        // therefore entry i + 1 less entry i.
        if (request.buildIndex) {
            _frameIndexTable.push_back(result.lastFrameEnd - result.firstFramePos);
        }
        return true;
    }
}

Mpeg1AudioStreamParser::FrameVerdict
Mpeg1AudioStreamParser::_HandleParsedFrameResult(const MPEG::StreamInfo& info, uint64_t resetPos,
                                                 const MpegStreamParseRequest& request,
                                                 MpegStreamParseResult& result)
{
    if (info.FramePos < 0) {
        return FrameVerdict::Ignored;
    }
    const uint32_t size = static_cast<uint32_t>(info.FrameBytes);
    // From the stream's first byte.
    const uint64_t pos = _firstFrameOffset + resetPos + static_cast<uint64_t>(info.FramePos);
    // Moves the next round to the byte behind this header. With _firstFrameOffset and resetPos at
    // 0 and a false header at 1000, skip becomes 1001 and the next round starts there.
    const auto restartAfterFirst = [&]() {
        result.skip += pos - (_firstFrameOffset + resetPos) + 1;
        return FrameVerdict::Restart;
    };

    if (result.frameCount == 0) {
        // The first frame of the first pass sets what the stream is; the tail pass and
        // _FindFrameBoundary measure their frames against these values.
        if (request.firstPass) {
            result.firstFramePos = pos;
            result.firstFrameSize = size;
            _version = info.Version;
            _layer = info.Layer;
            _sampleRate = static_cast<uint32_t>(info.SampleRate);
            _frameSamples = static_cast<uint32_t>(std::max(info.SamplesPerFrame, 0));
            _bitRate = static_cast<uint32_t>(info.BitRate);
            _channels = static_cast<uint32_t>(std::max(info.Channels, 0));
            result.bitRate = _bitRate;
            _SetupCodecParameters(info);
        } else if (request.buildIndex) {
            result.firstFramePos = pos;
            result.firstFrameSize = size;
        } else {
            // A pass that starts inside the stream can meet a chance header in the middle of a
            // frame. One of another layer, rate or channel count is taken for false and skipped.
            if (info.Layer != _layer || static_cast<uint32_t>(info.SampleRate) != _sampleRate ||
                static_cast<uint32_t>(info.Channels) != _channels) {
                return restartAfterFirst();
            }
            result.firstFramePos = pos;
            result.firstFrameSize = size;
        }
    } else if (result.frameCount == 1) {
        // The second frame has to begin where the first ends, which confirms the first header.
        // With a first frame at 0 of 417 bytes, a second one at 417 is accepted, while one at 500
        // restarts the pass from byte 1. Index passes and passes from further in do without this
        // test.
        if (request.start == 0 && !request.buildIndex &&
            pos != result.firstFramePos + result.firstFrameSize) {
            result.skip += result.firstFramePos - (_firstFrameOffset + resetPos) + 1;
            return FrameVerdict::Restart;
        }
        // The smallest and largest sizes start with the second frame; a later pass widens the
        // values it was given.
        if (request.firstPass) {
            result.smallestFrameSize = result.largestFrameSize = size;
        } else {
            result.smallestFrameSize = std::min(result.smallestFrameSize, size);
            result.largestFrameSize = std::max(result.largestFrameSize, size);
        }
    } else {
        result.smallestFrameSize = std::min(result.smallestFrameSize, size);
        result.largestFrameSize = std::max(result.largestFrameSize, size);
    }
    // Without an index the frame that brings the new rate stays uncounted and the flag ends the
    // pass; with one, the frame is entered like the others.
    if (result.frameCount >= 1 && static_cast<uint32_t>(info.BitRate) != result.bitRate) {
        result.bitRateChanged = true;
        if (!request.buildIndex) {
            return FrameVerdict::Ignored;
        }
    }
    ++result.frameCount;
    result.lastFramePadding = info.Padding;
    result.lastFramePos = pos;
    result.lastFrameEnd = pos + size;
    if (request.buildIndex) {
        _frameIndexTable.push_back(result.lastFramePos - result.firstFramePos);
    }
    return FrameVerdict::Counted;
}

// Judges a long stream by its first frames and its last, so that one with a steady bit rate need
// not be read through. A bit rate that changes in either part, or a tail in which no frame is
// found, leads to a full pass that builds the index, unless the usage rules an index out.
bool Mpeg1AudioStreamParser::_AnalyzeMpegStream()
{
    const bool always = _indexUsage == Mpeg1StreamIndexUsage::IndexAlways;
    MpegStreamParseResult result;
    MpegStreamParseRequest first;
    first.start = 0;
    first.length = _streamSize;
    first.maxFrames = always ? NoLimit : AnalysedFrames;
    first.buildIndex = always;
    first.firstPass = true;
    if (!_ParseMpegStream(first, result)) {
        return false;
    }
    // A stream of one frame has no second one to measure.
    if (result.smallestFrameSize == 0) {
        result.smallestFrameSize = result.largestFrameSize = result.firstFrameSize;
    }
    _firstFrameOffset = result.firstFramePos;
    if (_firstFrameOffset >= _streamSize) {
        return false;
    }
    if (always) {
        return _Evaluate(result, true);
    }
    if (result.bitRateChanged) {
        return _EvaluateVaryingBitRate(false);
    }
    // The estimate divides by the mean of the two sizes: 4180000 bytes with frames of 417 and 418
    // give 8360000 / 835 = 10011 frames. At 100 or fewer the first pass counts as enough and no
    // tail is parsed.
    const uint64_t bytes = _streamSize - _firstFrameOffset;
    const uint64_t sizes = uint64_t{result.smallestFrameSize} + result.largestFrameSize;
    const uint64_t estimate = Clamp64(Wide(2) * bytes / sizes);
    if (estimate <= AnalysedFrames) {
        return _Evaluate(result, false);
    }

    const uint64_t tailFrames = std::max(estimate - AnalysedFrames, AnalysedFrames);
    uint64_t tailStart = 0;
    if (result.smallestFrameSize == result.largestFrameSize) {
        tailStart = Clamp64(Wide(tailFrames) * result.smallestFrameSize);
    } else if (_sampleRate != 0) {
        tailStart = Clamp64(Wide(tailFrames) * result.bitRate * 1000 * _frameSamples / _sampleRate / 8);
    }
    // With those numbers at 128 kbit/s, 44100 Hz and 1152 samples a frame, tailFrames is 9911 and
    // tailStart 4142393, which leaves less than 100 frames. The limit by the largest size pulls it
    // back to 4180000 - 41800 = 4138200.
    const uint64_t lastFrames = AnalysedFrames * result.smallestFrameSize;
    if (bytes > lastFrames) {
        tailStart = std::max(tailStart, bytes - lastFrames);
    }
    // The estimate counts frames of the mean of two sizes, which overshoots on long streams: the tail must
    // still hold about 100 frames, or the check finds none and the whole stream gets read.
    const uint64_t lastLargest = AnalysedFrames * result.largestFrameSize;
    if (bytes > lastLargest) {
        tailStart = std::min(tailStart, bytes - lastLargest);
    }
    MpegStreamParseRequest tail;
    tail.start = std::min(tailStart, bytes);
    tail.length = bytes - tail.start;
    tail.maxFrames = AnalysedFrames;
    // Starts as a copy of the head's result, so that a frame of another size or bit rate in the
    // tail shows up as a difference.
    MpegStreamParseResult tailResult = result;
    if (_ParseMpegStream(tail, tailResult)) {
        return _Evaluate(tailResult, false);
    }
    // A tail that gave frames and failed all the same ends the analysis; one without a single
    // frame leads on to the full pass.
    if (tailResult.frameCount != 0 || _indexUsage == Mpeg1StreamIndexUsage::IndexNever) {
        return false;
    }
    MpegStreamParseRequest full;
    full.start = 0;
    full.length = bytes;
    full.buildIndex = true;
    MpegStreamParseResult fullResult = result;
    if (!_ParseMpegStream(full, fullResult)) {
        return false;
    }
    return _Evaluate(fullResult, true);
}

bool Mpeg1AudioStreamParser::_Evaluate(const MpegStreamParseResult& result, bool indexBuilt)
{
    if (result.bitRateChanged) {
        return _EvaluateVaryingBitRate(indexBuilt);
    }
    // Both values count from the stream's first byte. Cutting the stream at the last counted frame
    // keeps bytes behind it out of the frame count and out of delivery.
    if (result.lastFrameEnd != 0 && result.lastFrameEnd < _streamSize) {
        _streamSize = result.lastFrameEnd;
    }
    _frameSize = result.smallestFrameSize;
    // Mode 1 stands for frames of differing size, whose offsets are estimated from the bit rate.
    // Modes 2 and 3 stand for one size, whose multiples are the offsets; they differ in the
    // padding of the last frame. Mode 4, set for a varying bit rate, has offsets only through the
    // index.
    _positioningMode = result.largestFrameSize > result.smallestFrameSize ? 1
                       : result.lastFramePadding != 0                     ? 2
                                                                          : 3;
    if (indexBuilt) {
        return _CountFromIndex();
    }
    const uint64_t bytes = _streamSize - std::min(_firstFrameOffset, _streamSize);
    if (_positioningMode == 1) {
        // At 128 kbit/s and 1152 samples a frame this is 18432000, so 4180000 bytes at 44100 Hz
        // come to 10000 frames. The product is taken before the division by the sample rate could
        // lose the fraction of a byte.
        const Wide bytesPerFrameTimes1000 = Wide(_bitRate) * _frameSamples / 8 * 1000;
        if (bytesPerFrameTimes1000 == 0) {
            return false;
        }
        _frameCount = Clamp64((Wide(bytes) + 1) * _sampleRate / bytesPerFrameTimes1000);
    } else {
        if (_frameSize == 0) {
            return false;
        }
        _frameCount = bytes / _frameSize;
    }
    _sampleCount = Clamp64(Wide(_frameCount) * _frameSamples);
    return true;
}

// No single frame size or bit rate describes such a stream, so both are set to 1, which satisfies
// the tests for zero in Setup and SetSamplePos. Offsets come from the index, hence the failure
// when its use is ruled out.
bool Mpeg1AudioStreamParser::_EvaluateVaryingBitRate(bool indexBuilt)
{
    if (_indexUsage == Mpeg1StreamIndexUsage::IndexNever) {
        return false;
    }
    _positioningMode = 4;
    _frameSize = 1;
    _bitRate = 1;
    if (!indexBuilt) {
        MpegStreamParseRequest full;
        full.start = 0;
        full.length = _streamSize - _firstFrameOffset;
        full.buildIndex = true;
        MpegStreamParseResult result;
        if (!_ParseMpegStream(full, result)) {
            return false;
        }
    }
    return _CountFromIndex();
}

// Entries 0, 417 and 835 count as two frames, and _firstFrameOffset + 835 becomes the end of the
// stream if it lies below the present one.
bool Mpeg1AudioStreamParser::_CountFromIndex()
{
    if (_frameIndexTable.empty()) {
        return false;
    }
    _frameCount = _frameIndexTable.size() - 1;
    _sampleCount = Clamp64(Wide(_frameCount) * _frameSamples);
    const uint64_t end = _frameIndexTable.back();
    if (end <= NoLimit - _firstFrameOffset && _firstFrameOffset + end < _streamSize) {
        _streamSize = _firstFrameOffset + end;
    }
    return true;
}

// The caller does not look at the answer: a layer 1 stream is analysed on, with the type Undefined
// and no parameters.
bool Mpeg1AudioStreamParser::_SetupCodecParameters(const MPEG::StreamInfo& info)
{
    _codecParameters.reset();
    _codecType = AudioCodecType::Undefined;
    if (info.Layer == 2) {
        _codecType = AudioCodecType::MP2;
    } else if (info.Layer == 3) {
        _codecType = AudioCodecType::MP3;
    } else {
        return false;
    }
    _codecParameters = AudioFormat::CreateCodecParameters(_codecType);
    Mpeg1AudioCodecParameters* pars = nullptr;
    if (info.Layer == 2) {
        pars = static_cast<Mp2AudioCodecParameters*>(*_codecParameters);
    } else {
        pars = static_cast<Mp3AudioCodecParameters*>(*_codecParameters);
    }
    if (pars == nullptr) {
        return false;
    }
    _SetupCodecPars_CopyCommonFields(info, *pars);
    return true;
}

void Mpeg1AudioStreamParser::_SetupCodecPars_CopyCommonFields(const MPEG::StreamInfo& info,
                                                              Mpeg1AudioCodecParameters& pars)
{
    pars.bitRate = static_cast<uint32_t>(std::max(info.BitRate, 0));
    pars.paddingBytes = info.Padding;
    pars.formatFlags = static_cast<uint16_t>(info.Flags & 0xF);
    // A number outside the range leaves the field as CreateCodecParameters made it, so no enum
    // receives a value it has no name for.
    if (info.Version >= 1 && info.Version <= 3) {
        pars.version = static_cast<Mpeg1AudioVersion>(info.Version);
    }
    if (info.Mode <= 3) {
        pars.mode = static_cast<Mpeg1AudioMode>(info.Mode);
    }
    if (info.Emphasis <= 3) {
        pars.emphasis = static_cast<Mpeg1AudioEmphasis>(info.Emphasis);
    }
}

// A decoder that starts in mid-stream needs earlier frames before its output is right, in layer 3
// also because a frame may use bits stored in those before it. With 1152 samples a frame that
// makes 2304 samples for layer 2 and 3456 for layer 3.
uint32_t Mpeg1AudioStreamParser::GetPrerollSamples() const
{
    if (_streamingError) {
        return 0;
    }
    if (_layer == 1 || _layer == 2) {
        return 2 * _frameSamples;
    }
    if (_layer == 3) {
        return 3 * _frameSamples;
    }
    return 0;
}

SampleCounter Mpeg1AudioStreamParser::GetCurrentSamplePos() const
{
    return static_cast<SampleCounter>(_frameIndex * _frameSamples);
}

// Sizes a read so that it ends on a block boundary of the file, or at the end of the data if that
// comes first. For a block of 4096 and file offset 10000, into is 1808 and the read is 2288 bytes;
// the next one starts aligned.
uint32_t Mpeg1AudioStreamParser::_CalculateBufferSize(uint64_t position, uint64_t end, uint32_t block) const
{
    if (position >= end || block == 0) {
        return 0;
    }
    const uint64_t fileOffset = _streamOffset + _firstFrameOffset + position;
    // Blocks are powers of two in practice: a mask instead of a division once per read.
    const uint64_t into = (block & (block - 1)) == 0 ? fileOffset & (block - 1) : fileOffset % block;
    const uint64_t toBoundary = block - into;
    return static_cast<uint32_t>(std::min(toBoundary, end - position));
}

// Finds a block whose bytes may be overwritten, which holds only when no frame handed out still
// looks into it. Answers null if new memory is needed and cannot be had.
Mpeg1AudioStreamParser::ReadBlock* Mpeg1AudioStreamParser::_FreeReadBlock()
{
    // The current block first (read into again once its frames are all back), then the others.
    const std::size_t first = _block != nullptr ? static_cast<std::size_t>(_block - _readBlocks.data()) : 0;
    ReadBlock* spare = nullptr;
    for (std::size_t k = 0; k < _readBlocks.size(); ++k) {
        ReadBlock& block = _readBlocks[(first + k) % _readBlocks.size()];
        if (!block.owner) {
            spare = spare != nullptr ? spare : &block;
            continue;
        }
        // Slots that are back keep the block without viewing it for anyone; letting them go here would only
        // make them take it again for the next frames.
        if (static_cast<std::size_t>(block.owner.use_count()) ==
            1 + _frameViews.BackViewsOf(block.owner.get())) {
            // Holders let go of the block on other threads: their reads of it come before our writes.
            AcquireLetGo(block.owner);
            return &block;
        }
    }
    // All viewed by frames still held: one of them (never the current block, whose bytes may be carried) is
    // left to its holders and new memory takes its place.
    if (spare == nullptr) {
        spare = &_readBlocks[(first + 1) % _readBlocks.size()];
    }
    try {
        auto memory = std::make_shared<AlignedMemoryBuffer>();
        // Reads land on a cache-line boundary: the kernel copies to such a destination markedly faster.
        constexpr std::uintptr_t kLine = 64;
        static_assert(CarryRoom % kLine == 0);
        if (!memory->SetMemorySize(CarryRoom + ReadBlockSize + kLine, false)) {
            return nullptr;
        }
        // An address 16 bytes past a line is moved on by 48; the outer remainder turns a full 64
        // into 0 for one that is aligned already. The extra kLine in the size pays for the shift,
        // and since CarryRoom is a multiple of the line, the read position behind it is aligned
        // too.
        const auto at = reinterpret_cast<std::uintptr_t>(memory->GetMemoryPtr());
        spare->memory = memory->GetMemoryPtr() + ((kLine - at % kLine) % kLine);
        spare->owner = std::move(memory);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return spare;
}

// Reads the next block and puts the last carry bytes of the current one directly in front of it,
// so that a frame cut by the block's end lies in one piece. After a success _readBlockStart +
// _blockSize equals _nextRead, and the cursor stands behind the carried bytes.
bool Mpeg1AudioStreamParser::_RefuelBuffer(uint64_t carry)
{
    carry = std::min({carry, _blockSize, uint64_t{CarryRoom}});
    _viewEnd = 0;
    const unsigned char* carried = carry != 0 ? _blockData + _blockSize - carry : nullptr;
    _cursor = 0;
    _readBlockStart = _nextRead;
    const uint32_t size = _CalculateBufferSize(_nextRead, _StreamEnd(), ReadBlockSize);
    ReadBlock* block = size != 0 ? _FreeReadBlock() : nullptr;
    if (block == nullptr) {
        _EmptyReadBlock();
        return false;
    }
    unsigned char* data = block->memory + CarryRoom;
    if (carry != 0) {
        // The free block may be the current one, in which case source and target can overlap.
        std::memmove(data - carry, carried, carry);
    }
    uint32_t got = 0;
    uint64_t position = 0;
    _reader.Lock();
    const bool ok =
        _firstFrameOffset + _readBlockStart <= _streamSize && _reader.IsFileOpened() &&
        _reader.SetFilePointer(_streamOffset + _firstFrameOffset + _readBlockStart, 0, position) &&
        _reader.ReadRawFileBytes(data, size, got);
    _reader.Unlock();
    if (!ok || got == 0) {
        // The carried bytes go with the block while _nextRead stays behind them. A caller that
        // passed a carry has to go back for them itself, as the index path and the scanner do.
        _EmptyReadBlock();
        _nextRead = _readBlockStart;
        return false;
    }
    got = std::min(got, size);
    _nextRead = _readBlockStart + got;
    _block = block;
    _blockData = data - carry;
    _blockSize = carry + got;
    _readBlockStart -= carry;
    _cursor = carry;
    return true;
}

// Gives out the frame at the cursor as a view that shares the block's memory, without copying it.
// The cursor moves only once the view exists; the frame index is left to the caller.
RecycledFrameBuffers* Mpeg1AudioStreamParser::_HandOutView(uint64_t size)
{
    AudioBuffer* buffer = _frameViews.AcquireView(_audioFormat, _block->owner, _blockData + _cursor,
                                                  static_cast<unsigned long>(size));
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->SetAudioPositionCounter(static_cast<SampleCounter>(_frameIndex * _frameSamples));
    _cursor += size;
    return &_frameViews;
}

bool Mpeg1AudioStreamParser::_FillFrameBuffer(AudioBuffer& buffer)
{
    unsigned char* to = buffer.GetMemoryPtr();
    uint64_t need = buffer.GetDataSize();
    while (need != 0) {
        const uint64_t held = _blockSize - std::min(_cursor, _blockSize);
        // The refuel comes when the block is used up, so there is nothing to carry over.
        if (held == 0) {
            if (!_RefuelBuffer()) {
                return false;
            }
            continue;
        }
        const uint64_t count = std::min(held, need);
        std::memcpy(to, _blockData + _cursor, count);
        to += count;
        _cursor += count;
        need -= count;
    }
    return true;
}

AudioBuffer* Mpeg1AudioStreamParser::_AllocateFrameBuffer(uint64_t bytes)
{
    if (bytes > ~0UL) {
        return nullptr;
    }
    return _frameBuffers.Acquire(_audioFormat, static_cast<unsigned long>(bytes));
}

// The error holds for the calls that follow, until SetSamplePos moves to another frame or Setup
// runs again. _viewEnd falls with it, because the quick path does not look at the flag.
RecycledFrameBuffers* Mpeg1AudioStreamParser::_RaiseErrorStreaming()
{
    _streamingError = true;
    _viewEnd = 0;
    return nullptr;
}

AudioBufferPtr Mpeg1AudioStreamParser::GetMpegAudioFrame()
{
    // Frames the index path found whole in the read block go out in place without further ado. Set up with
    // a read block: the format and the block's memory are there.
    if (_frameIndex < _viewEnd && _reader.IsFileOpened()) {
        if (RecycledFrameBuffers::Slot* slot =
                _frameViews.ReadyViewSlot(_audioFormat.get(), _block->owner.get())) {
            const uint64_t i = _frameIndex;
            const uint64_t size = _frameIndexTable[i + 1] - _frameIndexTable[i];
            if (AudioBuffer* buffer =
                    _frameViews.View(*slot, _blockData + _cursor, static_cast<unsigned long>(size))) {
                buffer->SetAudioPositionCounter(static_cast<SampleCounter>(i * _frameSamples));
                _cursor += size;
                _frameIndex = i + 1;
                return _frameViews.HandOut();
            }
        }
    }
    return _GetMpegAudioFrameChecked();
}

// Takes a frame without asking the decoder when its header equals the one the decoder reported as
// repeating, the padding bit aside. That bit picks one of the two sizes, such as 417 or 418 bytes.
[[gnu::always_inline]] inline RecycledFrameBuffers* Mpeg1AudioStreamParser::_TakeRepeatedFrame()
{
    const uint64_t from = _scanPos - _readBlockStart;
    // A word other than 0 also vouches for the block: it is set after a frame was given out of it,
    // and _CatchUpDecoder clears it before the scanner can read another.
    if (_repeat.Word == 0 || from + MPEG::kHeaderBytes > _blockSize) {
        return nullptr;
    }
    unsigned char* const frame = _blockData + from;
    const uint32_t word = MPEG::HeaderWord(frame);
    if ((word & ~MPEG::kHeaderPaddingBit) != _repeat.Word) {
        return nullptr;
    }
    const unsigned size = _repeat.Bytes[(word & MPEG::kHeaderPaddingBit) != 0];
    if (size > _blockSize - from) {
        return nullptr;
    }
    // A slot that needs more than the steady state gets it through the decoder's path.
    AudioBuffer* buffer = _frameViews.TryAcquireView(_audioFormat, _block->owner, frame, size);
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->SetAudioPositionCounter(static_cast<SampleCounter>(_frameIndex * _frameSamples));
    // The decoder knows nothing of this frame yet. Its start is noted before _scanPos moves on, so
    // that _CatchUpDecoder can bring the decoder up to it.
    _repeatLast = _scanPos;
    _repeatTaken = true;
    _scanPos += size;
    _cursor = from + size;
    ++_frameIndex;
    return &_frameViews;
}

AudioBufferPtr Mpeg1AudioStreamParser::_GetMpegAudioFrameChecked()
{
    // The paths fill a buffer of the parser's own; its handle is made only here, as the one handed out.
    if (!_deliverable || _streamingError || !_reader.IsFileOpened()) {
        return {};
    }
    // The scanner's steady state first, without the call of its whole path.
    RecycledFrameBuffers* filled = nullptr;
    if (_deliverViaIndex) {
        filled = _GetMpegAudioFrameViaIndex();
    } else if ((filled = _TakeRepeatedFrame()) == nullptr) {
        filled = _GetMpegAudioFrameViaScanner();
    }
    return filled != nullptr ? filled->HandOut() : AudioBufferPtr{};
}

void Mpeg1AudioStreamParser::_FindFramesInBlock()
{
    // The frames from the cursor on that lie whole in the block, with the table rising.
    _viewEnd = 0;
    if (!_deliverViaIndex || _block == nullptr || _frameIndex >= _frameIndexTable.size()) {
        return;
    }
    const uint64_t* const table = _frameIndexTable.data();
    const uint64_t* const last = table + _frameIndexTable.size() - 1;
    const uint64_t* entry = table + _frameIndex;
    // The limit is the block's end written as a table offset. With entries 0, 417, 835 and 1253,
    // frame 1 next, the cursor at 417 and a block of 1000 bytes, it is 1000: the last entry within
    // it is number 2, so _viewEnd becomes 2 and frame 1 alone lies whole.
    const uint64_t limit = *entry + (_blockSize - std::min(_cursor, _blockSize));
    if (_indexRising) {
        // The last entry at or below the limit ends the last whole frame. Searched outwards from where the
        // mean frame size puts it, then halved: only entries near it are touched. Kept: entry[low] <= limit,
        // and entry[high] > limit unless high is past the table.
        const auto room = static_cast<std::size_t>(last - entry);
        // In that example the guess is 583 / 417 = 1, which is entry 835. The next entry, 1253, is
        // too large, so the search is over after one step.
        const auto guess = static_cast<std::size_t>(
            std::min<uint64_t>(_meanFrameBytes != 0 ? (limit - *entry) / _meanFrameBytes : 0, room));
        std::size_t low = 0;
        std::size_t high = room + 1;
        std::size_t step = 1;
        if (entry[guess] <= limit) {
            low = guess;
            while (low + step <= room && entry[low + step] <= limit) {
                low += step;
                step *= 2;
            }
            high = std::min(low + step, room + 1);
        } else {
            high = guess;
            while (step < high && entry[high - step] > limit) {
                high -= step;
                step *= 2;
            }
            // Low may drop to 0 without a test, because the limit is entry 0 plus the bytes left
            // in the block and so is not below it.
            low = step < high ? high - step : 0;
        }
        entry = std::upper_bound(entry + low, entry + high, limit) - 1;
    } else {
        // A table that falls somewhere cannot be halved, so it is followed step by step and left
        // at the first entry that goes down.
        while (entry < last && entry[1] >= entry[0] && entry[1] <= limit) {
            ++entry;
        }
    }
    _viewEnd = static_cast<uint64_t>(entry - table);
}

RecycledFrameBuffers* Mpeg1AudioStreamParser::_GetMpegAudioFrameViaIndex()
{
    const uint64_t i = _frameIndex;
    // The last entry is an end and not a frame, so reaching it means the end of the stream.
    if (i + 1 >= _frameIndexTable.size() || _frameIndexTable[i + 1] < _frameIndexTable[i]) {
        return nullptr;
    }
    const uint64_t size = _frameIndexTable[i + 1] - _frameIndexTable[i];
    const uint64_t held = _blockSize - std::min(_cursor, _blockSize);
    bool readFailed = false;
    if (size > held && held <= CarryRoom) {
        // The frame's first bytes go in front of the next block, so that it lies in one piece.
        readFailed = !_RefuelBuffer(held);
        // With 100 bytes held of a 417-byte frame, the refuel leaves the cursor at 100, behind the
        // carried bytes. Stepping back puts it on the frame's first byte at 0. After a failed
        // refuel the cursor is 0 already and stays there.
        _cursor -= std::min(held, _cursor);
    }
    if (!readFailed && size <= _blockSize - _cursor) {
        RecycledFrameBuffers* filled = _HandOutView(size);
        if (filled != nullptr) {
            _frameIndex = i + 1;
            // Tells the quick path which of the next frames it may take from this block.
            _FindFramesInBlock();
        }
        return filled;
    }
    // Longer than a block with its carried bytes (bytes between frames go with the frame before them), or
    // cut by a failed read: copied.
    AudioBuffer* buffer = readFailed ? nullptr : _AllocateFrameBuffer(size);
    if (!readFailed && (buffer == nullptr || buffer->GetDataSize() != size)) {
        return nullptr;  // the cursor still stands at the frame: the next call tries it again
    }
    if (readFailed || !_FillFrameBuffer(*buffer)) {
        // The bytes taken so far are gone with the block: the next call starts this frame again, rather
        // than handing out the rest of it as the next frame.
        _EmptyReadBlock();
        _readBlockStart = _nextRead = _frameIndexTable[i];
        return nullptr;
    }
    buffer->SetAudioPositionCounter(static_cast<SampleCounter>(i * _frameSamples));
    _frameIndex = i + 1;
    return &_frameBuffers;
}

// Brings the decoder past the frames _TakeRepeatedFrame gave out. If it stood at 1000 and three
// frames of 417 bytes were taken, _repeatLast is 1834 and _scanPos 2251: it passes 834 bytes and
// reads the last frame, which must use exactly 417. Any other outcome counts as a streaming error.
bool Mpeg1AudioStreamParser::_CatchUpDecoder()
{
    _repeat.Word = 0;
    if (!_repeatTaken) {
        return true;
    }
    _repeatTaken = false;
    // The frames lie in the block still: the decoder passes all but the last, which it reads.
    const uint64_t at = _repeatLast - _readBlockStart;
    unsigned used = 0;
    unsigned answer = MPEG::DecodeFailed;
    try {
        answer = _decoder->SkipFrameInPlaceAfter(_repeatLast - _repeatFrom, _blockData + at,
                                                 static_cast<unsigned>(_blockSize - at), used);
    } catch (const std::exception&) {
        answer = MPEG::DecodeFailed;
    }
    return answer == MPEG::DecodeOk && _repeatLast + used == _scanPos;
}

RecycledFrameBuffers* Mpeg1AudioStreamParser::_GetMpegAudioFrameViaScanner()
{
    // Past the frames _TakeRepeatedFrame took.
    if (!_CatchUpDecoder()) {
        return _RaiseErrorStreaming();
    }
    // The decoder is ours alone: taken once for all frames up to the next reset, rather than for each.
    if (!_scanRun) {
        _scanRun = _decoder->BeginInPlaceRun();
    }
    // A decoder that keeps asking to be called again without taking data would loop for ever.
    for (unsigned calls = 0;; ++calls) {
        if (calls > 1000) {
            return _RaiseErrorStreaming();
        }
        if (_scanPos < _readBlockStart) {
            // A failed read took the bytes the decoder has not consumed with the block: they are read again
            // for the decoder, but a frame that began in them is lost.
            _scanFloor = std::max(_scanFloor, _readBlockStart + _cursor);
            _EmptyReadBlock();
            _readBlockStart = _nextRead = _scanPos;
        }
        // The decoder reads the block in place, from the first byte it has not consumed.
        const uint64_t from = _scanPos - _readBlockStart;
        // With an empty or used-up block this answer stands, and the loop goes straight on to the
        // refuel.
        unsigned answer = MPEG::DecodeNeedMore;
        if (from < _blockSize) {
            unsigned used = 0;
            try {
                answer = _decoder->SkipFrameInPlace(_blockData + from,
                                                    static_cast<unsigned>(_blockSize - from), used);
            } catch (const std::exception&) {
                answer = MPEG::DecodeFailed;
            }
            _scanPos += std::min<uint64_t>(used, _blockSize - from);
        }
        if (answer == MPEG::DecodeOk) {
            break;
        }
        if (answer == MPEG::DecodeNewStream || answer == MPEG::DecodeTagFrame) {
            // An information frame is consumed, neither delivered nor counted.
            continue;
        }
        if (answer != MPEG::DecodeNeedMore) {
            return _RaiseErrorStreaming();
        }
        // What the decoder left (a frame's first bytes at most, which fit) leads the next block, so that
        // the frame lies there in one piece.
        static_assert(MPEG::kMaxFrameBytes < CarryRoom);
        // For a block that starts at 0 with 1000 bytes and _scanPos at 900, the last 100 bytes are
        // carried. The new block then starts at 900 and the decoder goes on at its first byte.
        if (!_RefuelBuffer(_readBlockStart + _blockSize - _scanPos)) {
            return nullptr;  // the end of the stream
        }
        // New data is progress, so the count of fruitless calls begins again.
        calls = 0;
    }

    // The frame is the last bytes the decoder consumed.
    const MPEG::StreamInfo* info = _decoder->GetInfo();
    const uint64_t frameEnd = _scanPos - _readBlockStart;
    // The decoder counts from its last reset, so _decoderBase is added: after a move to 5000, a
    // frame at 417 of 418 bytes must end at _scanPos 5835. The frame must also lie whole in the
    // block and not start below the floor; otherwise the view would show the wrong bytes.
    if (info == nullptr || info->FrameBytes <= 0 || static_cast<uint64_t>(info->FrameBytes) > frameEnd ||
        static_cast<uint64_t>(info->FramePos) + _decoderBase + static_cast<uint64_t>(info->FrameBytes) !=
            _scanPos ||
        _scanPos - static_cast<uint64_t>(info->FrameBytes) < _scanFloor) {
        return _RaiseErrorStreaming();
    }
    _cursor = frameEnd - static_cast<uint64_t>(info->FrameBytes);
    // The decoder has passed the frame: one that cannot be handed out is lost, and says so.
    RecycledFrameBuffers* filled = _HandOutView(static_cast<uint64_t>(info->FrameBytes));
    if (filled == nullptr) {
        return _RaiseErrorStreaming();
    }
    ++_frameIndex;
    // From this frame's end on, _TakeRepeatedFrame may go ahead of the decoder, and _repeatFrom
    // keeps the place where the decoder stands.
    _repeat = _decoder->GetRepeatedFrames();
    _repeatFrom = _scanPos;
    return filled;
}

// Turns a frame number into an offset from the first frame. The answer is 2 for an exact offset
// from the index, 1 for a computed one that _FindFrameBoundary must still bring to a frame, and 0
// if there is none.
unsigned Mpeg1AudioStreamParser::_CalculateStreamOffset(uint64_t frame, uint64_t& offset) const
{
    if (_IsIndexBuiltAndUsed()) {
        if (frame >= _frameIndexTable.size()) {
            return 0;
        }
        offset = _frameIndexTable[frame];
        return 2;
    }
    switch (_positioningMode) {
    case 1: {
        // At 128 kbit/s, 44100 Hz and 1152 samples, frame 1000 is estimated at 417959. The search
        // for a boundary goes forward only, so it starts 100 bytes earlier, at 417859; small
        // frames back off by half their size, so as not to land on the frame before.
        const uint64_t estimate = Clamp64(Wide(_bitRate) * 1000 * _frameSamples * frame / _sampleRate / 8);
        const uint64_t backOff = _frameSize > 201 ? 100 : _frameSize / 2;
        offset = estimate > backOff ? estimate - backOff : 0;
        return 1;
    }
    case 2:
    case 3:
        offset = Clamp64(Wide(frame) * _frameSize);
        return 1;
    default:
        return 0;
    }
}

// Moves an estimated offset forward to the next frame of this stream. On failure the offset is
// unchanged.
bool Mpeg1AudioStreamParser::_FindFrameBoundary(uint64_t& offset)
{
    if (!_reader.IsFileOpened() || _streamSize == 0 || !_decoder || _frameSize == 0) {
        return false;
    }
    const uint64_t end = _StreamEnd();
    if (offset == end) {
        return true;
    }
    if (offset > end) {
        return false;
    }
    const uint64_t window =
        std::min<uint64_t>(std::max<uint64_t>(uint64_t{8} * _frameSize, ReadBlockSize), end - offset);
    // Too little data is left to confirm a run of frames, so the position becomes the end. With a
    // _frameSize of 417 this holds for the last 1250 bytes.
    if (window < uint64_t{3} * _frameSize) {
        offset = end;
        return true;
    }
    // A decoder of its own, made at the first need and then kept, leaves the delivering one
    // undisturbed when the search fails.
    if (!_detector) {
        _detector = MPEG::Decoder::Create();
        if (!_detector) {
            return false;
        }
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(window);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint32_t got = 0;
    uint64_t position = 0;
    _reader.Lock();
    const bool ok = _firstFrameOffset + offset <= _streamSize &&
                    _reader.SetFilePointer(_streamOffset + _firstFrameOffset + offset, 0, position) &&
                    _reader.ReadRawFileBytes(bytes.data(), static_cast<uint32_t>(window), got);
    _reader.Unlock();
    if (!ok) {
        got = 0;
    }
    // A run of frames may begin with a false header of another stream whose length happens to reach the
    // next true frame: the search goes on past any run that does not start with a frame of this stream.
    for (uint32_t base = 0; base < got;) {
        unsigned found = 0;
        unsigned answer = MPEG::DecodeFailed;
        try {
            answer = _detector->DetectFrame(bytes.data() + base, got - base, found, 3);
        } catch (const std::exception&) {
            return false;
        }
        if (answer != MPEG::DecodeOk || found > got - base) {
            return false;
        }
        const uint64_t at = uint64_t{base} + found;
        MPEG::FrameHeader header;
        // The test of at keeps the header within the bytes read. Version, layer and sample rate
        // must be those the first pass found.
        if (at + MPEG::kHeaderBytes <= got && MPEG::ParseFrameHeader(bytes.data() + at, header) &&
            header.Version == _version && header.Layer == _layer && header.SampleRate == _sampleRate) {
            offset += at;
            return true;
        }
        base = static_cast<uint32_t>(at + 1);
    }
    return false;
}

bool Mpeg1AudioStreamParser::SetSamplePos(SampleCounter position)
{
    if (!_reader.IsFileOpened() || _streamSize == 0 || !_decoder || _frameSamples == 0 || _frameSize == 0 ||
        _sampleRate == 0 || _channels == 0 || _bitRate == 0 || _positioningMode == 0) {
        return false;
    }
    // A negative position becomes 0 and one past the end becomes _sampleCount, whose frame number
    // is _frameCount, the place behind the last frame. Rounding goes down to a frame start: with
    // 1152 samples a frame, sample 3000 leads to frame 2 at sample 2304.
    const uint64_t sample = position <= 0 ? 0 : std::min(static_cast<uint64_t>(position), _sampleCount);
    const uint64_t frame = sample / _frameSamples;
    if (frame == _frameIndex) {
        return true;
    }
    uint64_t offset = 0;
    const unsigned how = _CalculateStreamOffset(frame, offset);
    if (how == 0 || offset > _StreamEnd()) {
        return false;
    }
    if (how != 2 && !_FindFrameBoundary(offset)) {
        return false;
    }
    // Nothing of the delivery state changes before this point, so a failed move leaves delivery
    // where it was.
    _frameIndex = frame;
    // These offsets must agree, and the reset below makes the decoder count from 0 again, so
    // _decoderBase holds what its positions lack. The old block belongs to the former place and is
    // emptied, and bytes lost there no longer matter to the floor.
    _decoderBase = _readBlockStart = _nextRead = _scanPos = offset;
    _scanFloor = 0;
    _EmptyReadBlock();
    _streamingError = false;
    _ResetDecoder();
    return true;
}

}  // namespace media
