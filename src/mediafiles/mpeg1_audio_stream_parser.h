#pragma once

#include "codecs/mpeg/mpeg_decoder.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/codec_parameters.h"
#include "media/codec/mpeg1_audio_parameters.h"
#include "media/formats/audio_codec_type.h"
#include "media/formats/audio_format.h"
#include "media/media_position.h"
#include "mediafiles/abstract_file_reader.h"
#include "mediafiles/recycled_frame_buffers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace media {

// How a parser may index the frames of its stream.
enum class Mpeg1StreamIndexUsage : uint32_t
{
    IndexNever = 0,       // a stream of varying bit rate is refused
    IndexWhenNeeded = 1,  // indexed only when positions cannot be computed
    IndexAlways = 2,      // indexed in full during set-up
};

// Finds the frames, format, length and positioning of MPEG audio inside a byte range of a file.
class IMpeg1AudioStreamParser
{
public:
    virtual bool Setup(Mpeg1StreamIndexUsage usage) = 0;
    virtual void Cleanup() = 0;
    virtual bool SetSamplePos(SampleCounter position) = 0;
    virtual SampleCounter GetCurrentSamplePos() const = 0;
    virtual uint64_t GetCurrentBytePos() const = 0;
    virtual AudioBufferPtr GetMpegAudioFrame() = 0;
    virtual AudioCodecType GetCodecType() const = 0;
    virtual uint64_t GetNumSamples() const = 0;
    virtual uint32_t GetNumChannels() const = 0;
    virtual uint32_t GetSampleRate() const = 0;
    virtual uint32_t GetBitRate() const = 0;  // kbit/s; 1 for a stream of varying bit rate
    virtual uint32_t GetFrameSamples() const = 0;
    virtual uint32_t GetPrerollSamples() const = 0;
    virtual std::shared_ptr<CodecParameters> GetCodecParameters() const = 0;
    virtual ~IMpeg1AudioStreamParser() = default;
};

// A parser over [streamOffset, streamOffset + streamSize) of the reader's file; the reader outlives it.
// Nothing is read before Setup.
std::shared_ptr<IMpeg1AudioStreamParser> CreateMpeg1AudioStreamParser(IAbstractFileReader& reader,
                                                                      unsigned long streamOffset,
                                                                      unsigned long streamSize);

class Mpeg1AudioStreamParser : public IMpeg1AudioStreamParser
{
public:
    // Bytes of one read; reads end on multiples of it in the file.
    static constexpr uint32_t ReadBlockSize = 16384;
    // Room in front of a read block for the bytes of a frame carried over from the block before, so that
    // a frame across a block boundary still lies in one piece of memory (larger than any regular frame).
    static constexpr uint32_t CarryRoom = 4096;

    struct MpegStreamParseRequest
    {
        uint64_t start = 0;  // from the first frame offset
        uint64_t length = 0;
        uint64_t maxFrames = ~uint64_t{0};
        bool buildIndex = false;
        bool firstPass = false;
    };

    // Positions are counted from the stream's first byte.
    struct MpegStreamParseResult
    {
        uint64_t skip = 0;
        uint32_t frameCount = 0;
        uint32_t smallestFrameSize = 0;
        uint32_t largestFrameSize = 0;
        uint64_t firstFramePos = 0;
        uint32_t firstFrameSize = 0;
        uint64_t lastFramePos = 0;
        uint64_t lastFrameEnd = 0;
        uint32_t lastFramePadding = 0;
        uint32_t bitRate = 0;
        bool bitRateChanged = false;
    };

    Mpeg1AudioStreamParser(IAbstractFileReader& reader, uint64_t streamOffset, uint64_t streamSize);
    ~Mpeg1AudioStreamParser() override;
    Mpeg1AudioStreamParser(const Mpeg1AudioStreamParser&) = delete;
    Mpeg1AudioStreamParser& operator=(const Mpeg1AudioStreamParser&) = delete;

    bool Setup(Mpeg1StreamIndexUsage usage) override;
    void Cleanup() override;
    bool SetSamplePos(SampleCounter position) override;
    SampleCounter GetCurrentSamplePos() const override;
    uint64_t GetCurrentBytePos() const override { return _readBlockStart + _cursor; }
    AudioBufferPtr GetMpegAudioFrame() override;
    AudioCodecType GetCodecType() const override { return _codecType; }
    uint64_t GetNumSamples() const override { return _sampleCount; }
    uint32_t GetNumChannels() const override { return _channels; }
    uint32_t GetSampleRate() const override { return _sampleRate; }
    uint32_t GetBitRate() const override { return _bitRate; }
    uint32_t GetFrameSamples() const override { return _frameSamples; }
    uint32_t GetPrerollSamples() const override;
    std::shared_ptr<CodecParameters> GetCodecParameters() const override { return _codecParameters; }

    // What the analysis found, for the file kinds and their tests.
    uint32_t GetPositioningMode() const { return _positioningMode; }
    uint32_t GetFrameSize() const { return _frameSize; }
    uint64_t GetFrameCount() const { return _frameCount; }
    uint64_t GetFirstFrameOffset() const { return _firstFrameOffset; }
    uint64_t GetStreamSize() const { return _streamSize; }
    uint16_t GetVersion() const { return _version; }
    uint16_t GetLayer() const { return _layer; }
    const std::vector<uint64_t>& GetFrameIndexTable() const { return _frameIndexTable; }
    const std::shared_ptr<AudioFormat>& GetAudioFormat() const { return _audioFormat; }

private:
    // A piece of the file kept after its read, so that restarts do not read it again.
    struct CachedBlock
    {
        uint64_t fileOffset = 0;
        std::vector<uint8_t> bytes;
    };

    // Memory for one read block and the bytes carried in front of it. Frames are handed out as views of it,
    // so it stays alive (`owner`) while any of them is held and is read into again only when none is.
    struct ReadBlock
    {
        std::shared_ptr<const void> owner;
        unsigned char* memory = nullptr;  // CarryRoom bytes, then the read
    };

    enum class FrameVerdict
    {
        Counted,
        Ignored,
        Restart,
    };

    bool _ParseMpegStream(const MpegStreamParseRequest& request, MpegStreamParseResult& result);
    FrameVerdict _HandleParsedFrameResult(const MPEG::StreamInfo& info, uint64_t resetPos,
                                          const MpegStreamParseRequest& request,
                                          MpegStreamParseResult& result);
    bool _AnalyzeMpegStream();
    bool _Evaluate(const MpegStreamParseResult& result, bool indexBuilt);
    bool _EvaluateVaryingBitRate(bool indexBuilt);
    bool _CountFromIndex();
    bool _SetupCodecParameters(const MPEG::StreamInfo& info);
    // Out-of-range version, mode or emphasis values keep their defaults.
    static void _SetupCodecPars_CopyCommonFields(const MPEG::StreamInfo& info,
                                                 Mpeg1AudioCodecParameters& pars);
    // The bytes from stream position pos (from the first frame offset) to the end of its 16 KiB file
    // block, not past end; empty on a failed read or at the end of the file.
    bool _FetchBlock(uint64_t pos, uint64_t end, const uint8_t*& data, uint32_t& size);
    void _ResetDeliveryState();
    // Resets the decoder, ending the scanner's run of it first (a decoder in a run refuses the reset).
    void _ResetDecoder();

    // Frame delivery and seeking; stream positions count from the first frame offset.
    uint64_t _StreamEnd() const { return _streamSize - std::min(_firstFrameOffset, _streamSize); }
    bool _IsIndexBuiltAndUsed() const
    {
        return !_frameIndexTable.empty() && _frameIndexTable.size() >= _frameCount;
    }
    uint32_t _CalculateBufferSize(uint64_t position, uint64_t end, uint32_t block) const;
    // Reads the next block, keeping the last `carry` bytes (at most CarryRoom) of the one before in front of
    // it: the block then starts with them and the cursor stands after them.
    bool _RefuelBuffer(uint64_t carry = 0);
    // A block that no handed-out frame views; null when none can be made.
    ReadBlock* _FreeReadBlock();
    void _EmptyReadBlock();
    // The frame of `size` bytes at the cursor, handed out in place; the cursor moves past it.
    RecycledFrameBuffers* _HandOutView(uint64_t size);
    bool _FillFrameBuffer(AudioBuffer& buffer);
    // GetMpegAudioFrame beyond the frames known to lie whole in the read block.
    AudioBufferPtr _GetMpegAudioFrameChecked();
    // Sets _viewEnd for the read block and the cursor.
    void _FindFramesInBlock();
    // The paths answer the buffers holding the frame they filled, or null. The scanner's is called when
    // _TakeRepeatedFrame took none.
    RecycledFrameBuffers* _GetMpegAudioFrameViaIndex();
    RecycledFrameBuffers* _GetMpegAudioFrameViaScanner();
    // The scanner's steady state: the frame at the scan position when it repeats the last frame's header
    // (but for the padding bit) and lies whole in the block, taken without the decoder; null otherwise.
    RecycledFrameBuffers* _TakeRepeatedFrame();
    // Tells the decoder of the frames _TakeRepeatedFrame took; false when it does not end where they do.
    bool _CatchUpDecoder();
    void _StopRepeats();
    RecycledFrameBuffers* _RaiseErrorStreaming();
    // A frame buffer of the parser's format holding `bytes` bytes, reused when nobody holds it any more.
    AudioBuffer* _AllocateFrameBuffer(uint64_t bytes);
    // 2 with a table entry, 1 with an estimate, 0 when the mode has no way to find the offset.
    unsigned _CalculateStreamOffset(uint64_t frame, uint64_t& offset) const;
    bool _FindFrameBoundary(uint64_t& offset);

    IAbstractFileReader& _reader;
    uint64_t _streamOffset;
    uint64_t _streamSize;
    Mpeg1StreamIndexUsage _indexUsage = Mpeg1StreamIndexUsage::IndexWhenNeeded;
    std::unique_ptr<MPEG::Decoder> _decoder;
    // Frame detection resets its decoder, so seeks use their own: a failed seek keeps the delivery state.
    std::unique_ptr<MPEG::Decoder> _detector;
    uint16_t _version = 0;
    uint16_t _layer = 0;
    uint32_t _sampleRate = 0;
    uint32_t _frameSamples = 0;
    uint32_t _channels = 0;
    uint32_t _positioningMode = 0;
    uint32_t _bitRate = 0;
    uint32_t _frameSize = 0;
    uint64_t _firstFrameOffset = 0;
    std::shared_ptr<CodecParameters> _codecParameters;
    AudioCodecType _codecType = AudioCodecType::Undefined;
    std::shared_ptr<AudioFormat> _audioFormat;
    uint64_t _frameCount = 0;
    uint64_t _sampleCount = 0;
    uint64_t _frameIndex = 0;
    uint64_t _decoderBase = 0;
    uint64_t _readBlockStart = 0;
    uint64_t _nextRead = 0;
    // Frame delivery's read block (the analysis reads through _cache): _blockSize bytes at _blockData,
    // carried bytes first, inside the memory of _block.
    std::array<ReadBlock, 3> _readBlocks;
    ReadBlock* _block = nullptr;
    unsigned char* _blockData = nullptr;
    uint64_t _blockSize = 0;
    uint64_t _cursor = 0;
    // The index path's frames below this index lie whole in the read block from the cursor on (the index
    // path and delivery set up, no streaming error): 0 whenever the block, the cursor or the index change
    // any other way.
    uint64_t _viewEnd = 0;
    // Stream position of the first byte the scanner's decoder has not consumed; from there the decoder
    // reads the read block in place.
    uint64_t _scanPos = 0;
    // Where the bytes after a failed read begin: a frame found before it had its first bytes read again
    // after they were lost, so it is no frame to hand out (a streaming error).
    uint64_t _scanFloor = 0;
    // The scanner holds the decoder for its in-place reads (BeginInPlaceRun) until the next reset.
    bool _scanRun = false;
    // The frames the scanner may take itself, after one the decoder read (Word 0: none now). The decoder
    // stands at _repeatFrom; when _repeatTaken, the scanner went on to the end of the frame at _repeatLast.
    MPEG::Decoder::RepeatedFrames _repeat;
    uint64_t _repeatFrom = 0;
    uint64_t _repeatLast = 0;
    bool _repeatTaken = false;
    bool _streamingError = false;
    // Set up for delivery: every value GetMpegAudioFrame needs besides the reader is there.
    bool _deliverable = false;
    bool _deliverViaIndex = false;  // the table holds every frame (_IsIndexBuiltAndUsed, kept)
    bool _indexRising = false;      // and never falls
    uint64_t _meanFrameBytes = 0;   // of a rising table; 0 otherwise
    std::vector<uint64_t> _frameIndexTable;
    // The frame buffers, used again once their consumers have dropped them: views of the read blocks, and
    // buffers of their own for the frames that could not be kept in one block.
    RecycledFrameBuffers _frameViews;
    RecycledFrameBuffers _frameBuffers;
    CachedBlock _cache[2];
    unsigned _cacheNext = 0;
};

}  // namespace media
