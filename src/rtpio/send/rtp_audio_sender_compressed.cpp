/*
 * Cuts incoming audio blocks into frames of the encoder's size, encodes each and sends the result
 * as RTP. The path is a chain of nested calls: _sendAudio pushes a block into the partitioner, the
 * partitioner's callback hands a full frame to the encoder, and the encoder's callback picks one
 * packet, a run of fragments or a counted drop. Encoding and sending run under _encoderMutex,
 * which also covers _encoded, _datagram and the advance of _timestamp. _metricsMark and
 * _packetSent pass clock readings back up the chain, so that one reading closes an interval and
 * opens the next. Init has to succeed before a block gets through, because _sendAudio ignores
 * blocks while there is no partitioner.
 */
#include "rtpio/send/rtp_audio_sender_compressed.h"

#include "codecs/audio_encoder_factory.h"
#include "common/debug_log.h"
#include "common/text/string_format.h"
#include "common/time/clock.h"
#include "media/codec/audio_format_compressed_pcm.h"
#include "media/codec/audio_format_opus.h"
#include "rtp/packets/rtp_header.h"
#include "rtp/rtp_io.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Network {

namespace {

constexpr const char* kRtpAudioSenderCompressedSource = "src/rtpio/send/rtp_audio_sender_compressed.cpp";
// The 8 extension bytes stand between the RTP header and the piece. With FragmentPieceBytes of
// 1452 a full fragment comes to 1472 bytes, exactly MaxDatagramBytes, so a change to one of these
// sizes needs a change to the others.
constexpr unsigned long kFragmentHeaderBytes = RtpHeader::Size + 8;
// The fragment count travels in two bytes, so 65535 is the largest that can be written.
constexpr unsigned long kMaxFragments = 0xFFFF;

}  // namespace

RtpAudioSenderCompressed::~RtpAudioSenderCompressed()
{
    // The callbacks hold a bare this, so the partitioner and the encoder must go while the members
    // they use still exist. The base destructor could not do it: by then calls no longer reach
    // this class's Deinit.
    Deinit();
}

ErrInfo RtpAudioSenderCompressed::Init(const RtpAudioSenderInfo& info)
{
    ErrInfo err("Init", kRtpAudioSenderCompressedSource, __LINE__);
    if (!media::IsValidAudioType(info.format.GetCodecType())) {
        return err.StrError(L"Can't initialize RtpAudioSender: audio format is invalid");
    }
    if (!media::IsCompressedAudioType(info.format.GetCodecType())) {
        return err.StrError(
            wstring_format(L"Can't init RtpAudioSenderCompressed with the following codec: %ls",
                           info.format.GetCodecDecriptionString()));
    }
    // The base comes first because _initEncoder reads the block limit and the payload settings
    // through GetInfo(). An ErrInfo that tests false is a failure; one returned without StrError
    // is success.
    ErrInfo baseErr = RtpAudioSenderBase::Init(info);
    if (!baseErr) {
        return baseErr;
    }
    return _initEncoder(info.format);
}

void RtpAudioSenderCompressed::_ReleaseEncoder()
{
    // The partitioner's lock is taken before the encoder's when frames flow: never the other way round.
    _partitioner.reset();
    std::lock_guard lock(_encoderMutex);
    _encoded.reset();
    _encoder.reset();
}

void RtpAudioSenderCompressed::Deinit()
{
    // The renderer's clock stops first: it feeds the partitioner.
    RtpAudioSenderBase::Deinit();
    _ReleaseEncoder();
}

// Virtual, so a derived class can supply another encoder. An empty answer is allowed, and
// _initEncoder turns it into an error.
std::shared_ptr<media::IAudioStreamEncoderSync>
RtpAudioSenderCompressed::_createEncoder(media::AudioCodecType type)
{
    return media::CreateAudioStreamEncoderSync(type);
}

// Builds the encoder first and the partitioner last, since the partitioner needs the frame size
// and the encoder gives it after Setup. If a step fails, the partitioner stays empty and
// _sendAudio drops blocks instead of feeding a half-made chain.
ErrInfo RtpAudioSenderCompressed::_initEncoder(const media::AudioFormat& format)
{
    ErrInfo err("_initEncoder", kRtpAudioSenderCompressedSource, __LINE__);
    if (!format.IsValidAudioFormat() || !format.IsCompressedAudioFormat()) {
        return err.StrError(L"Can't initialize encoder with non-compressed format");
    }
    if (!format.GetCodecSpecificParameters()) {
        return err.StrError(L"Can't get codec parameters from compressed audio format.");
    }
    // The partitioner's lock is taken before the encoder's when frames flow: never the other way round.
    _partitioner.reset();
    // A unique_lock rather than a lock_guard, because it is released by hand before the new
    // partitioner is made.
    std::unique_lock lock(_encoderMutex);
    if (_encoder) {
        _encoder->Reset();
    }
    const media::AudioCodecType type = format.GetCodecType();
    _encoder = _createEncoder(type);

    const uint64_t maxBlock = GetInfo().GetMaxRtpBlockLengthBytes();
    _maxBlockBytes = maxBlock;
    media::AudioFormat setup(format);
    const auto& params = setup.GetCodecSpecificParameters();
    // These two codecs can be told how long an encoded frame may be, so they are held to the
    // transport's block. Other codecs get no limit here, and a long frame of theirs is left to the
    // fragment path. If the parameters are not of the codec's own class, the cast gives null and
    // the limit is left as it was.
    if (type == media::AudioCodecType::OPUS) {
        if (auto opus = std::dynamic_pointer_cast<media::OpusAudioCodecParameters>(params)) {
            opus->MaxEncodedLength = static_cast<uint32_t>(maxBlock);
        }
    } else if (type == media::AudioCodecType::CompressedPCM) {
        if (auto pcm = std::dynamic_pointer_cast<media::CompressedPcmAudioCodecParameters>(params)) {
            pcm->MaxEncodedLength = static_cast<uint32_t>(maxBlock);
        }
    }
    const std::wstring& typeName = media::AudioCodecTypeToName(type);
    if (!_encoder) {
        return err.StrError(L"Encoder of requested type was not created: " + typeName);
    }
    if (!_encoder->Setup(setup)) {
        if (const auto& log = _GetLog()) {
            log->LogRecord(wstring_format(L"RtpAudioSender \"%ls\": Init: Encoder %ls setup failed",
                                          GetName(), typeName),
                           0);
        }
        _encoder.reset();
        return err.StrError(wstring_format(L"Init: Encoder %ls setup failed", typeName));
    }
    const std::optional<media::SampleCounter> frameSize = _encoder->GetFrameSize();
    // The partitioner cuts by this size, so a missing, zero or negative one is refused here. For
    // example, an encoder working in 20 ms frames at 48 kHz would answer 960.
    if (!frameSize || *frameSize <= 0) {
        _encoder.reset();
        return err.StrError(wstring_format(L"Init: Encoder %ls has no frame size", typeName));
    }
    _encoder->OnEncodedData = [this](const uint8_t* data, uint64_t length,
                                     const media::SampleCounter& frames) {
        _onEncryptedDataReady(data, length, frames);
    };
    // A first size for the output buffer. _onFrameReadyToEncrypt allocates again when the buffer
    // is missing or smaller than the estimate, which is why a failure here does not fail Init.
    _encoded = media::AudioBuffer::Allocate(format, static_cast<unsigned long>(maxBlock));
    // Sized once to the largest datagram; _sendAsSinglePacket compares against this size to decide
    // whether a frame fits in place.
    _datagram.assign(MaxDatagramBytes, 0);
    // A packet of nothing but a header is built once and its bytes are kept. Later datagrams copy
    // them instead of working out the payload type again, so a change in what _prepareZeroPacket
    // writes shows in them after the next Init.
    if (auto probe = _prepareZeroPacket(RtpHeader::Size)) {
        std::memcpy(_headerTemplate.data(), probe->GetDataPtr(), RtpHeader::Size);
    }
    lock.unlock();

    // The partitioner takes float PCM at the stream's own rate and channel count. The codec
    // parameters are cleared because they belong to the compressed type, not to PCM.
    media::AudioFormat pcm(format);
    pcm.SetCodecType(media::AudioCodecType::PCM32Float);
    pcm.SetCodecSpecificPars(nullptr);
    _partitioner = std::make_unique<media::AudioPartitionerPcm>(pcm, *frameSize);
    _partitioner->OutputCallback = [this](const media::AudioBuffer& frame,
                                          const media::SampleCounter& position) {
        _onFrameReadyToEncrypt(frame, position);
    };
    return err;
}

void RtpAudioSenderCompressed::_sendAudio(const media::AudioBuffer& buffer)
{
    if (!_partitioner) {
        return;
    }
    // Setting the mark to the block's start makes the first frame's encoding interval begin here,
    // without another clock reading.
    const long start = _metricsMark = HRT_GetMicrosec();
    OnMetricsSendAudioStartedAt(start);
    _partitioner->Push(buffer);
    // The duration is cast to an unsigned type, so a negative one is raised to 0 first; otherwise
    // it would turn into a huge number.
    OnMetricsSendAudioCompletedAt(_BlockEndMark(start), static_cast<uint64_t>(std::max<int64_t>(
                                                            buffer.GetBufferDuration().GetMicrosecs(), 0)));
}

void RtpAudioSenderCompressed::_sendAudio(const std::vector<float*>& channels,
                                          const media::SampleCounter& count)
{
    if (!_partitioner || count <= 0) {
        return;
    }
    // The partitioner reads as many arrays as the stream has channels.
    if (channels.size() != GetInfo().format.GetNumberOfChannels()) {
        return;
    }
    const long start = _metricsMark = HRT_GetMicrosec();
    OnMetricsSendAudioStartedAt(start);
    _partitioner->Push(channels.data(), count);
    const uint64_t rate = GetInfo().format.GetSampleFrequency();
    // The duration is in microseconds: 480 samples at 48000 Hz give 480 * 1000000 / 48000 = 10000.
    // A rate of 0 answers 0 rather than dividing by it.
    OnMetricsSendAudioCompletedAt(_BlockEndMark(start),
                                  rate == 0 ? 0 : static_cast<uint64_t>(count) * 1000000 / rate);
}

// Takes no lock itself; _onFrameReadyToEncrypt calls it with _encoderMutex held. The answer is one
// and a half times the encoder's own estimate, but at least a whole block: with a block of 1400,
// an estimate of 1000 gives 1500 and one of 800 gives 1400.
uint64_t RtpAudioSenderCompressed::_estimateEncodedLength() const
{
    if (!_encoder) {
        return 0;
    }
    return std::max<uint64_t>(_maxBlockBytes, _encoder->EstimateEncodedLength() * 3 / 2);
}

void RtpAudioSenderCompressed::_onFrameReadyToEncrypt(const media::AudioBuffer& frame,
                                                      const media::SampleCounter& position)
{
    if (!_encoder) {
        return;
    }
    // Within a block, its last reading (the block's start or the previous frame's end) starts the frame; a
    // packet sent from inside the encoder leaves the reading that ends it.
    if (_metricsMark == 0) {
        _metricsMark = HRT_GetMicrosec();
    }
    const long encodingStart = _metricsMark;
    _packetSent = false;
    {
        // The lock is held through Encode, and the encoder's callback sends from inside that call.
        // _onEncryptedDataReady and what it calls must therefore not lock _encoderMutex again, as
        // a std::mutex can't be taken twice by one thread.
        std::lock_guard lock(_encoderMutex);
        const uint64_t need = _estimateEncodedLength();
        // The buffer is replaced when it is too small and never shrunk, so a steady stream stops
        // allocating once the largest estimate has been met.
        if (!_encoded || _encoded->GetMemorySize() < need) {
            _encoded = media::AudioBuffer::Allocate(GetInfo().format, static_cast<unsigned long>(need));
        }
        if (_encoded) {
            _encoder->Encode(_encoded->GetBufferPtr(), frame, position);
        }
    }
    // No packet went out, for instance because the encoder gave no data or the frame was too
    // large, so no send left a reading and the clock is read here.
    if (!_packetSent) {
        _metricsMark = HRT_GetMicrosec();
    }
    OnMetricsEncodingObserve(encodingStart, _metricsMark);
}

void RtpAudioSenderCompressed::_onEncryptedDataReady(const uint8_t* data, uint64_t length,
                                                     const media::SampleCounter& frames)
{
    if (data == nullptr || length == 0) {
        return;
    }
    // Up to 1460 encoded bytes fit beside a 12-byte header in 1472. A frame of 1461 bytes becomes
    // two fragments of 1452 and 9 bytes. Over TCP there is no datagram limit, so a frame of any
    // length stays whole.
    if (length + RtpHeader::Size <= MaxDatagramBytes || GetInfo().useTcp) {
        _sendAsSinglePacket(data, static_cast<unsigned long>(length));
    } else if (length / FragmentPieceBytes + 1 > kMaxFragments) {
        // The count field cannot describe the frame; a receiver would join a wrong frame from it.
        ++_oversizedFrames;
        if (const auto& log = _GetLog()) {
            log->LogRecord(wstring_format(L"RtpAudioSender \"%ls\": frame of %llu bytes is too large to send",
                                          GetName(), static_cast<unsigned long long>(length)),
                           1);
        }
    } else {
        _sendAsFragmentedPackets(data, static_cast<unsigned long>(length));
    }
    // The stream's clock runs on even where a frame could not be sent.
    _timestamp += static_cast<uint64_t>(std::max<media::SampleCounter>(frames, 0));
}

std::unique_ptr<Packet> RtpAudioSenderCompressed::_prepareZeroPacket(unsigned long n)
{
    auto packet = AllocateUdpPacket(n);
    packet->SetDataSize(n);
    if (RtpHeader* header = GetRtpHeader(*packet)) {
        header->Clear(2);
        const RtpAudioSenderInfo& info = GetInfo();
        const auto type =
            static_cast<uint8_t>(IRtpIo::AudioFormatToPayloadType(info.format, info.payloadProtocolVersion));
        // A type of 0 is written as it is up to protocol version 4. Above that it gives way to the
        // configured payloadType, cut to its low byte, or to 0 when none is set: with type 0 and
        // payloadType 96, version 5 writes 96 and version 4 writes 0.
        if (type != 0 || info.payloadProtocolVersion <= 4) {
            header->SetPayloadType(type);
        } else {
            header->SetPayloadType(static_cast<uint8_t>(info.payloadType.value_or(0) & 0xFF));
        }
    }
    return packet;
}

void RtpAudioSenderCompressed::_sendAsSinglePacket(const uint8_t* data, unsigned long length)
{
    // The usual way: the frame is built in _datagram and nothing is allocated. Frames beyond that
    // size get here over TCP alone, since _onEncryptedDataReady splits or drops them otherwise.
    if (length + RtpHeader::Size <= _datagram.size()) {
        _StartDatagram(false);
        std::memcpy(_datagram.data() + RtpHeader::Size, data, length);
        _sendDatagramAndMark(length + RtpHeader::Size);
        return;
    }
    // A whole frame over the pipe may exceed a datagram.
    auto packet = _prepareZeroPacket(length + RtpHeader::Size);
    if (RtpHeader* header = GetRtpHeader(*packet)) {
        header->SetExt(false);
    }
    std::memcpy(packet->GetDataPtr() + RtpHeader::Size, data, length);
    packet->SetDataSize(length + RtpHeader::Size);
    _sendAndMark(std::move(packet));
}

void RtpAudioSenderCompressed::_StartDatagram(bool extension)
{
    // The whole header is copied afresh for each datagram, so nothing that the previous send
    // stamped into the buffer is carried over.
    std::memcpy(_datagram.data(), _headerTemplate.data(), RtpHeader::Size);
    reinterpret_cast<RtpHeader*>(_datagram.data())->SetExt(extension);
}

void RtpAudioSenderCompressed::_sendDatagramAndMark(size_t bytes)
{
    // The send answers with a clock reading, and dividing it by 1000 brings it to the microseconds
    // of _metricsMark: 5000000 becomes 5000.
    _metricsMark = static_cast<long>(_sendDatagramAtClock(_datagram.data(), bytes, hrt::GetClock()) / 1000);
    _packetSent = true;
}

long RtpAudioSenderCompressed::_BlockEndMark(long start)
{
    // A block that completed a frame ends at the frame's last reading; one that only filled the partitioner
    // reads the clock once more.
    const long end = _metricsMark != start ? _metricsMark : HRT_GetMicrosec();
    _metricsMark = 0;
    return end;
}

void RtpAudioSenderCompressed::_sendAndMark(std::unique_ptr<Packet> packet)
{
    _metricsMark = static_cast<long>(_sendPacketAtClock(std::move(packet), hrt::GetClock()) / 1000);
    _packetSent = true;
}

// Needs a length that _onEncryptedDataReady has already checked, because the count is narrowed to
// 16 bits. A frame of 3000 bytes gives last = 2 and count = 3, with pieces of 1452, 1452 and 96
// bytes. An exact multiple such as 2904 also gives count = 3, and its third piece is empty.
void RtpAudioSenderCompressed::_sendAsFragmentedPackets(const uint8_t* data, unsigned long length)
{
    const unsigned long last = length / FragmentPieceBytes;
    const auto count = static_cast<uint16_t>(last + 1);
    unsigned long sent = 0;
    uint8_t* bytes = _datagram.data();
    for (unsigned long i = 0; i <= last; ++i) {
        _StartDatagram(true);
        // The last four bytes hold the fragment's index, from 0, and the count, both with the high
        // byte first. The second of three fragments ends in 00 01 00 03.
        const uint8_t extension[8] = {0x00,
                                      0x01,
                                      0x00,
                                      0x00,
                                      static_cast<uint8_t>(i >> 8),
                                      static_cast<uint8_t>(i),
                                      static_cast<uint8_t>(count >> 8),
                                      static_cast<uint8_t>(count)};
        std::memcpy(bytes + RtpHeader::Size, extension, sizeof extension);
        // Full pieces until the rest is shorter, so the last fragment takes what is left and the
        // copy never reads past the frame.
        const unsigned long piece = std::min(FragmentPieceBytes, length - sent);
        std::memcpy(bytes + kFragmentHeaderBytes, data + sent, piece);
        sent += piece;
        // The base stamps the frame's timestamp: the counter moves only after the last fragment.
        _sendDatagramAndMark(piece + kFragmentHeaderBytes);
    }
}

}  // namespace Network
