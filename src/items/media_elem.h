#pragma once

#include "common/json/json_value.h"
#include "common/time/file_time.h"
#include "common/usage_counter.h"
#include "items/db_media_elem_loader.h"
#include "items/media_elem_marking.h"
#include "items/media_elem_type.h"
#include "items/media_zone_info.h"
#include "items/phono_rotator_info.h"
#include "items/rmt_elem.h"
#include "items/user_attribute.h"
#include "media/elements/media_metadata.h"
#include "media/formats/audio_codec_type.h"
#include "media/formats/video_codec_type.h"
#include "media/library_init.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace media {

class IMediaFile;
class IMediaSourceWithMarking;

// Stored as numbers; only bit 8 of the second word has a meaning here.
enum class MediaElemCmd : std::uint32_t
{
};
enum class MediaElemCmd2 : std::uint32_t
{
};
inline constexpr std::uint32_t mediaElemCmd2Retransmission = 256;

// Maps an item's file path to the path that is opened for playback; owned by the caller.
class IMediaElemPathResolver
{
public:
    virtual ~IMediaElemPathResolver() = default;

    virtual std::wstring ResolvePath(const std::wstring& path) = 0;
};

struct MediaElemPlayParams
{
    // Frames per block passed to the opened file.
    std::uint64_t BufferSize = 0;
    std::uint32_t SampleRate = 0;
    AudioCodecType AudioCodec = AudioCodecType{};
    std::wstring AudioStreamId;
    VideoCodecType VideoCodec = VideoCodecType{};
    std::wstring VideoStreamId;
    // May be null: the item's file path is opened as it is.
    IMediaElemPathResolver* PathResolver = nullptr;
};

using UserAttributeMap = std::map<std::wstring, UserAttributePtr>;

// One entry of a broadcast playlist: its file, timing, identifiers, metadata, marking, rotation, zones,
// attributes and commands. A copy shares every pointed-to part with its source; Clone makes independent
// copies of them all but the user attributes. Used by one thread at a time.
class MediaElem : private impl::LibraryInitTerm
{
public:
    MediaElem();
    // The file is not opened.
    explicit MediaElem(const std::wstring& filePath);
    // Shares the pointed-to parts; takes a library reference and counts one more item of its own.
    MediaElem(const MediaElem& other) = default;
    MediaElem& operator=(const MediaElem&) = delete;
    virtual ~MediaElem();

    // Every field back to its default except the user attributes, the zone information and the audio
    // format, video format and audio quality results blocks.
    void Clear();
    // A new item owned by the caller.
    MediaElem* Clone() const;

    // Fills metadata, source information, format descriptions and (for a file with audio) a new marking from
    // the file; fields it does not touch keep their values. False, changing nothing, when the file does not
    // open.
    bool LoadFileInfo();
    std::shared_ptr<IMediaFile> OpenOriginalMediaFile();
    // Plays the marked range of the file (the resolved path when the parameters carry a resolver).
    std::shared_ptr<IMediaSourceWithMarking> OpenMediaElemForPlayback(const MediaElemPlayParams& params);
    // The marking's duration, else the planned duration; seconds.
    double GetRealOrPlannedDuration() const;

    // Replaces value by the item object.
    void GetToJson(JSON::Value& value) const;
    // Reads an item object over the current fields. Throws JSON::Exception for a 64-bit member that is not
    // an integer and for the structural defects the part readers refuse.
    bool SetFromJson(const JSON::Value& item);
    // Clears, then reads entry index of the container's "ELEM" (or "ELEM" itself when it is no array).
    bool SetFromJson(const JSON::Value& container, std::uint64_t index);

    // Fills the item from the loader's row without clearing it first: new metadata, marking and rotation
    // read from the row, every field that has a column, the JSON blocks and the marking's gain list found in
    // "nc_root", and the commands of "RmtList" appended to the command list. Fields without a column keep
    // their values; text in "nc_root" that does not parse changes nothing. Exceptions of the loader pass
    // through, as does the JSON::Exception of a malformed gain list in "nc_root". A null loader does nothing.
    void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader);
    // Column name to column text for the item's row: its own columns, then those of the metadata, the
    // marking and the rotation (each replacing a column of the same name), "nc_root" with the JSON blocks
    // and gain list, and "nc_root_md5".
    std::map<std::string, std::wstring> GetValuesMap() const;

    const std::wstring& GetSourceFilePath() const { return _sourceFilePath; }
    void SetSourceFilePath(const std::wstring& path) { _sourceFilePath = path; }
    std::shared_ptr<IMediaMetadata> GetMetadata() const { return _metadata; }
    void SetMetadata(std::shared_ptr<IMediaMetadata> metadata) { _metadata = std::move(metadata); }
    std::shared_ptr<IMediaElemMarking> GetMarking() const { return _marking; }
    void SetMarking(std::shared_ptr<IMediaElemMarking> marking) { _marking = std::move(marking); }
    MediaElemType GetElemType() const { return _elemType; }
    void SetElemType(MediaElemType type) { _elemType = type; }
    MediaElemCmd GetCmd() const { return _cmd; }
    void SetCmd(MediaElemCmd cmd) { _cmd = cmd; }
    MediaElemCmd2 GetCmd2() const { return _cmd2; }
    void SetCmd2(MediaElemCmd2 cmd2) { _cmd2 = cmd2; }
    bool IsRetrElem() const { return (static_cast<std::uint32_t>(_cmd2) & mediaElemCmd2Retransmission) != 0; }
    // The planned duration in milliseconds, under two names.
    std::uint32_t GetSize() const { return _size; }
    void SetSize(std::uint32_t ms) { _size = ms; }
    std::uint32_t GetPlanDuration() const { return _size; }
    void SetPlanDuration(std::uint32_t ms) { _size = ms; }
    std::shared_ptr<JSON::Value> GetValStorage() const { return _valStorage; }
    void SetValStorage(std::shared_ptr<JSON::Value> storage) { _valStorage = std::move(storage); }
    std::uint64_t GetMaxTmStamp() const { return _maxTmStamp; }
    void SetMaxTmStamp(std::uint64_t stamp) { _maxTmStamp = stamp; }
    std::uint64_t GetDbModifyDt() const { return _dbModifyDt; }
    void SetDbModifyDt(std::uint64_t date) { _dbModifyDt = date; }
    std::uint32_t GetInBlockId() const { return _inBlockId; }
    void SetInBlockId(std::uint32_t id) { _inBlockId = id; }
    const std::wstring& GetFilePath() const { return _filePath; }
    void SetFilePath(const std::wstring& path) { _filePath = path; }
    PhonoElemType GetPhonoType() const { return _phonoType; }
    void SetPhonoType(PhonoElemType type) { _phonoType = type; }
    std::uint32_t GetDbId() const { return _dbId; }
    void SetDbId(std::uint32_t id) { _dbId = id; }
    std::shared_ptr<PhonoRotatorInfo> GetPhonoRotator() const { return _phonoRotator; }
    void SetPhonoRotator(std::shared_ptr<PhonoRotatorInfo> rotator) { _phonoRotator = std::move(rotator); }

    const UserAttributeMap& GetUserAttributes() const { return _userAttributes; }
    // The attribute objects are shared, the map is copied.
    void SetUserAttributes(const UserAttributeMap& attributes) { _userAttributes = attributes; }
    // Stores the attribute under its name, replacing one stored there; an empty pointer is refused.
    void AddUserAttribute(UserAttributePtr attribute);

    double GetSourceDuration() const { return _sourceDuration; }
    std::uint64_t GetSourceByteSize() const { return _sourceByteSize; }
    FileTimeVal GetSourceLastWrite() const { return _sourceLastWrite; }
    std::vector<std::wstring> GetSourceAudioFmtString() const { return _sourceAudioFmt; }
    std::vector<std::wstring> GetSourceVideoFmtString() const { return _sourceVideoFmt; }

private:
    bool _SetOurFieldsFromJson(const JSON::Value& item);
    // Replaces the shared parts of a fresh copy by copies of their own.
    void _DeepCloneMembers();

    cmn::UsageCounter<MediaElem> _usageCounter{"MediaElem"};

    std::wstring _sourceFilePath;
    std::shared_ptr<IMediaMetadata> _metadata;
    std::shared_ptr<IMediaElemMarking> _marking;
    MediaElemType _elemType = MediaElemType::Invalid;
    MediaElemCmd _cmd = MediaElemCmd{};
    MediaElemCmd2 _cmd2 = MediaElemCmd2{};
    std::uint32_t _size = 0;
    std::shared_ptr<JSON::Value> _valStorage;
    std::uint64_t _maxTmStamp = 0;
    std::uint64_t _dbModifyDt = 0;
    std::uint32_t _inBlockId = 0;
    std::uint32_t _runtime = 0;
    std::uint32_t _planStartTime = 0;
    std::uint32_t _startTime = 0;
    std::uint32_t _stopTime = 0;
    std::uint32_t _primaryCat = 0;
    std::uint32_t _state = 0;
    std::int32_t _jnglBtn = 0;
    std::uint64_t _lastAirStartTime = 0;
    std::uint64_t _lastPlayTime = 0;
    std::wstring _sourceComp;
    std::wstring _ownerName;
    std::wstring _beatPerMinute;
    std::wstring _availableMeasure;
    std::wstring _cdId;
    std::wstring _lcCode;
    std::wstring _publisher;
    std::wstring _rds;
    std::wstring _subjText;
    std::uint32_t _cdTrackId = 0;
    bool _deleted = false;
    std::int32_t _kfbId = 0;
    std::wstring _kfbOwner;
    std::uint64_t _kfbTmStamp = 0;
    std::uint32_t _textSizeMs = 0;
    std::uint32_t _crc32 = 0;
    std::shared_ptr<JSON::Value> _extendedFields;
    UserAttributeMap _userAttributes;
    std::shared_ptr<PhonoRotatorInfo> _phonoRotator;
    std::shared_ptr<MediaZoneInfo> _zoneInfo;
    std::shared_ptr<JSON::Value> _audioFormat;
    std::shared_ptr<JSON::Value> _videoFormat;
    std::shared_ptr<JSON::Value> _audioQualityResults;
    std::wstring _filePath;
    PhonoElemType _phonoType = PhonoElemType::Undefined;
    std::uint32_t _dbId = 0;
    bool _versionIsNull = false;
    std::wstring _idNumber;
    std::wstring _decroId;
    std::uint32_t _runtimePriority = 0;
    std::uint32_t _version = 0;
    std::int32_t _radioId = 0;
    std::int32_t _remoteCmd = 0;
    std::int32_t _keyFrame = 0;
    std::uint32_t _protyagFirst = 0;
    std::uint32_t _protyagLast = 0;
    std::int32_t _leftRightCh = 0;
    std::uint32_t _casseteStartFps = 0;
    std::uint32_t _casseteLengthFps = 0;
    std::wstring _backupTapeName;
    std::uint32_t _backupTimeCode = 0;
    std::uint32_t _backupLength = 0;
    RmtList _rmtList;
    double _sourceDuration = 0;
    std::uint64_t _sourceByteSize = 0;
    FileTimeVal _sourceLastWrite;
    std::vector<std::wstring> _sourceAudioFmt;
    std::vector<std::wstring> _sourceVideoFmt;
};

using MediaElemPtr = std::shared_ptr<MediaElem>;

// A default item: no metadata, no marking.
MediaElemPtr CreateMediaElemObject();
// An item filled from its file; empty when the file does not open.
MediaElemPtr CreateMediaElemObject(const std::wstring& filePath);
// An item filled from entry index of the container's "ELEM"; empty when that read fails. Exceptions of the
// reader pass on.
MediaElemPtr CreateMediaElemObject(const JSON::Value& container, std::uint64_t index);

// The member under key, else under alternative, else null; never creates members.
const JSON::Value* Find(const JSON::Value& object, std::wstring_view key, std::wstring_view alternative);

}  // namespace media
