/*
 * Moves a playlist item between its fields in memory, the media file it describes and its stored
 * JSON object. LoadFileInfo fills an item from the file; the container overload of SetFromJson
 * picks one entry and hands it to the item overload, which reads metadata, then marking, then the
 * item's own fields. Plain copies share the parts held by pointer, so Clone follows the copy with
 * _DeepCloneMembers. A read that fails part way keeps what it has read so far; the Create
 * functions drop such an item and return an empty pointer.
 */
#include "items/media_elem.h"

#include "common/fs/file_system.h"
#include "common/fs/paths.h"
#include "items/media_source_with_marking.h"
#include "mediafiles/media_file_factory.h"
#include "mediafiles/media_file_iface.h"

#include <utility>

namespace fs {

static FsPointer mediaElemFs;

}  // namespace fs

namespace media {

namespace {

// A null block stays null, so a cloned item still leaves the member out of its JSON.
std::shared_ptr<JSON::Value> CopyBlock(const std::shared_ptr<JSON::Value>& block)
{
    return block ? std::make_shared<JSON::Value>(*block) : nullptr;
}

// The "Read as" conversions: a member of another kind or out of range gives 0 or the empty text.
std::int32_t ReadSigned(const JSON::Value& object, const wchar_t* key)
{
    return object.TryGet<int>(key, 0);
}

std::uint32_t ReadUnsigned(const JSON::Value& object, const wchar_t* key)
{
    return object.TryGet<unsigned int>(key, 0);
}

std::wstring ReadText(const JSON::Value& object, const wchar_t* key)
{
    return object.TryGet<std::wstring>(key, std::wstring());
}

// Stored time stamps: a member that is not an integer throws, as callers of the stored form expect.
std::uint64_t ReadStamp(const JSON::Value& object, const wchar_t* key)
{
    const JSON::Value* member = object.Find(key);
    // Missing reads as 0, which is why GetToJson can leave out a zero DB_ModifyDT and still get
    // the same value back.
    return member == nullptr ? 0 : static_cast<unsigned long>(*member);
}

// A JSON block member: missing leaves the field, an object replaces it, anything else fails the read.
bool ReadBlock(const JSON::Value& object, const wchar_t* key, std::shared_ptr<JSON::Value>& field)
{
    const JSON::Value* member = object.Find(key);
    if (member == nullptr) {
        return true;
    }
    if (!member->IsObject()) {
        return false;
    }
    // The item gets a Value object of its own; the previous one is released, not overwritten, so a
    // plain copy that shares it keeps its data.
    field = std::make_shared<JSON::Value>(*member);
    return true;
}

}  // namespace

MediaElem::MediaElem()
{
    Clear();
}

MediaElem::MediaElem(const std::wstring& filePath) : MediaElem()
{
    // Must follow the delegated constructor, because Clear empties the path as well.
    _filePath = filePath;
}

MediaElem::~MediaElem() = default;

// Pointed-to parts are released and not emptied, so a plain copy that shares them is unaffected.
// The type goes back to Invalid, the value for which the item reader reports failure.
void MediaElem::Clear()
{
    _sourceFilePath.clear();
    _metadata.reset();
    _marking.reset();
    _elemType = MediaElemType::Invalid;
    _cmd = MediaElemCmd{};
    _cmd2 = MediaElemCmd2{};
    _size = 0;
    _valStorage.reset();
    _maxTmStamp = 0;
    _dbModifyDt = 0;
    _inBlockId = 0;
    _runtime = 0;
    _planStartTime = 0;
    _startTime = 0;
    _stopTime = 0;
    _primaryCat = 0;
    _state = 0;
    _jnglBtn = 0;
    _lastAirStartTime = 0;
    _lastPlayTime = 0;
    _sourceComp.clear();
    _ownerName.clear();
    _beatPerMinute.clear();
    _availableMeasure.clear();
    _cdId.clear();
    _lcCode.clear();
    _publisher.clear();
    _rds.clear();
    _subjText.clear();
    _cdTrackId = 0;
    _deleted = false;
    _kfbId = 0;
    _kfbOwner.clear();
    _kfbTmStamp = 0;
    _textSizeMs = 0;
    _crc32 = 0;
    _extendedFields.reset();
    // The user attributes, the zone information and the format and quality blocks describe the item's
    // material rather than its place in a list, and stay.
    _phonoRotator.reset();
    _filePath.clear();
    _phonoType = PhonoElemType::Undefined;
    _dbId = 0;
    _versionIsNull = false;
    _idNumber.clear();
    _decroId.clear();
    _runtimePriority = 0;
    _version = 0;
    _radioId = 0;
    _remoteCmd = 0;
    _keyFrame = 0;
    _protyagFirst = 0;
    _protyagLast = 0;
    _leftRightCh = 0;
    _casseteStartFps = 0;
    _casseteLengthFps = 0;
    _backupTapeName.clear();
    _backupTimeCode = 0;
    _backupLength = 0;
    _rmtList.clear();
    _sourceDuration = 0;
    _sourceByteSize = 0;
    _sourceLastWrite = FileTimeVal();
    _sourceAudioFmt.clear();
    _sourceVideoFmt.clear();
}

MediaElem* MediaElem::Clone() const
{
    // The copy constructor only shares the parts. The unique_ptr owns the half-finished copy until
    // release, so an exception while the parts are cloned does not leak it.
    auto copy = std::make_unique<MediaElem>(*this);
    copy->_DeepCloneMembers();
    return copy.release();
}

// Works on a fresh copy whose pointers still refer to the source's parts, and replaces each with a
// duplicate; null ones stay null. The attribute map is already a separate map, but its attribute
// objects stay shared, so a value added to one shows in both items.
void MediaElem::_DeepCloneMembers()
{
    if (_metadata) {
        _metadata = std::shared_ptr<IMediaMetadata>(_metadata->Clone());
    }
    if (_marking) {
        _marking = std::shared_ptr<IMediaElemMarking>(_marking->Clone());
    }
    _valStorage = CopyBlock(_valStorage);
    _extendedFields = CopyBlock(_extendedFields);
    _audioFormat = CopyBlock(_audioFormat);
    _videoFormat = CopyBlock(_videoFormat);
    _audioQualityResults = CopyBlock(_audioQualityResults);
    if (_phonoRotator) {
        _phonoRotator = std::make_shared<PhonoRotatorInfo>(*_phonoRotator);
    }
    if (_zoneInfo) {
        _zoneInfo = std::make_shared<MediaZoneInfo>(*_zoneInfo);
    }
    // Taken by reference so that the assignment replaces the entry in the list itself; empty
    // entries keep their position.
    for (RmtElemPtr& element : _rmtList) {
        if (element) {
            element = RmtElemPtr(element->Clone());
        }
    }
}

void MediaElem::AddUserAttribute(UserAttributePtr attribute)
{
    if (!attribute) {
        // The name is read through the pointer: an empty one has nowhere to go.
        return;
    }
    // The map key is this copy of the name; a later change of the attribute's own name would not
    // move its entry.
    const std::wstring name = attribute->GetName();
    _userAttributes[name] = std::move(attribute);
}

bool MediaElem::LoadFileInfo()
{
    // Opened before any field is touched, so a failure leaves the item as it was. The item's own
    // path is used here, without a resolver.
    const std::shared_ptr<IMediaFile> file = OpenMediaFile(_filePath);
    if (!file) {
        return false;
    }
    _metadata = file->GetFileMetadata();
    _sourceDuration = file->GetMediaDuration();
    _sourceByteSize = file->GetFileByteSize();
    _sourceLastWrite = file->GetFileLastWriteTimestamp();

    // One slot for each stream, filled with empty text first, so that the index stays the stream
    // number. With three audio streams of which the second yields no format, the result is text,
    // empty, text.
    _sourceAudioFmt.assign(file->GetNumberOfStreams(MediaType::Audio), std::wstring());
    for (std::size_t i = 0; i < _sourceAudioFmt.size(); ++i) {
        if (const auto format = file->GetOriginAudioFormat(i)) {
            _sourceAudioFmt[i] = format->GetCodecDecriptionString();
        }
    }
    _sourceVideoFmt.assign(file->GetNumberOfStreams(MediaType::Video), std::wstring());
    for (std::size_t i = 0; i < _sourceVideoFmt.size(); ++i) {
        if (const auto format = file->GetOriginVideoFormat(i)) {
            _sourceVideoFmt[i] = format->GetCodecDecriptionString();
        }
    }

    // Only the first audio stream decides. With a format there, the item gets a new marking that
    // carries the file's duration and that stream's sample frequency, and edits in the old marking
    // are dropped; without one, the marking held before stays.
    if (const auto audio = file->GetOriginAudioFormat(0)) {
        auto marking = CreateMediaElemMarkingObject();
        marking->SetSourceDuration(_sourceDuration);
        marking->SetFreq(audio->GetSampleFrequency());
        marking->SetFadeInType(FadeType::Linear);
        marking->SetFadeOutType(FadeType::Linear);
        _marking = std::move(marking);
    }
    // A file without a name in its metadata is listed under a name taken from its path.
    if (_metadata && _metadata->GetName().empty()) {
        _metadata->SetName(fs::GetLastName(_filePath));
    }
    // Existing rotation data is kept. Having an object here also means that GetToJson writes a
    // FONO_ROTATOR_INFO block for an item loaded from a file.
    if (!_phonoRotator) {
        _phonoRotator = std::make_shared<PhonoRotatorInfo>();
    }
    return true;
}

// Opens the stored path as it is, whereas playback may go through a resolver. The pointer is empty
// when the file does not open.
std::shared_ptr<IMediaFile> MediaElem::OpenOriginalMediaFile()
{
    return OpenMediaFile(_filePath);
}

std::shared_ptr<IMediaSourceWithMarking>
MediaElem::OpenMediaElemForPlayback(const MediaElemPlayParams& params)
{
    // The resolved path is used for this call only; the item's stored path does not change. The
    // marking goes along as a shared pointer and is null when the item has none.
    const std::wstring path = params.PathResolver ? params.PathResolver->ResolvePath(_filePath) : _filePath;
    return CreateAudioVideoSourceWithMarking(path, _marking, params.BufferSize, params.SampleRate,
                                             params.AudioCodec, params.AudioStreamId, params.VideoCodec,
                                             params.VideoStreamId);
}

// A marking wins whenever there is one, whatever the planned duration says. Without it, the
// planned milliseconds are converted: 215500 gives 215.5 seconds.
double MediaElem::GetRealOrPlannedDuration() const
{
    if (_marking) {
        return _marking->GetDuration();
    }
    return _size * 0.001;
}

void MediaElem::GetToJson(JSON::Value& value) const
{
    value.Clear();
    value.SetTypeObject();
    // The key names cross over: PhonoType in the item object carries _elemType, while _phonoType
    // is stored as Type inside FONO_INFO. The reader uses the same pairing.
    value[L"PhonoType"] = static_cast<std::uint32_t>(_elemType);
    value[L"Cmd"] = static_cast<std::uint32_t>(_cmd);
    value[L"Cmd2"] = static_cast<std::uint32_t>(_cmd2);
    value[L"Size"] = _size;
    value[L"ID"] = _inBlockId;
    value[L"SourceFile"] = _sourceFilePath;
    value[L"SourceComp"] = _sourceComp;
    value[L"BeatPerMinute"] = _beatPerMinute;
    value[L"Runtime"] = _runtime;
    value[L"PlanStartTime"] = _planStartTime;
    value[L"StartTime"] = _startTime;
    value[L"StopTime"] = _stopTime;
    value[L"State"] = _state;
    value[L"AvailableMeasure"] = _availableMeasure;
    value[L"LastAirStartTime"] = _lastAirStartTime;
    // From here on zero numbers and empty texts are mostly left out. The reader gives 0 or the
    // empty text for a missing member, so nothing is lost by it.
    if (_dbModifyDt != 0) {
        value[L"DB_ModifyDT"] = _dbModifyDt;
    }
    if (_jnglBtn != 0) {
        value[L"JnglBtn"] = _jnglBtn;
    }
    const auto text = [&value](const wchar_t* key, const std::wstring& field) {
        if (!field.empty()) {
            value[key] = field;
        }
    };
    text(L"OwnerName", _ownerName);
    if (_primaryCat != 0) {
        value[L"PrimaryCat"] = _primaryCat;
    }
    text(L"CDId", _cdId);
    if (_cdTrackId != 0) {
        value[L"CDTrackId"] = _cdTrackId;
    }
    text(L"LcCode", _lcCode);
    text(L"Publisher", _publisher);
    text(L"Rds", _rds);
    value[L"MaxTmStamp"] = _maxTmStamp;

    // Always written and always an object, because the reader refuses an item without it. The
    // block is completed before value receives further members, so the reference need not outlive
    // an insertion into value.
    JSON::Value& info = value[L"FONO_INFO"];
    info.SetTypeObject();
    info[L"Type"] = static_cast<std::uint32_t>(_phonoType);
    info[L"RuntimePriority"] = _runtimePriority;
    const auto infoText = [&info](const wchar_t* key, const std::wstring& field) {
        if (!field.empty()) {
            info[key] = field;
        }
    };
    const auto infoNumber = [&info](const wchar_t* key, auto field) {
        if (field != 0) {
            info[key] = field;
        }
    };
    infoText(L"FileName", _filePath);
    infoNumber(L"dbID", _dbId);
    infoText(L"ID_Number", _idNumber);
    infoNumber(L"Version", _version);
    // Keeps a null version apart from version 0: a plain 0 writes neither member, a null one
    // writes VersionIsNull as 1.
    if (_versionIsNull) {
        info[L"VersionIsNull"] = 1u;
    }
    infoText(L"DecroId", _decroId);
    infoNumber(L"RadioID", _radioId);
    infoNumber(L"RemoteCmd", _remoteCmd);
    infoNumber(L"KeyFrame", _keyFrame);
    infoNumber(L"ProtyagFirst", _protyagFirst);
    infoNumber(L"ProtyagLast", _protyagLast);
    infoNumber(L"LeftRightCh", _leftRightCh);
    infoNumber(L"CasseteStartFPS", _casseteStartFps);
    infoNumber(L"CasseteLengthFPS", _casseteLengthFps);
    if (_phonoRotator) {
        _phonoRotator->GetToJson(info[L"FONO_ROTATOR_INFO"]);
    }
    if (_zoneInfo) {
        _zoneInfo->GetToJson(info[L"CN_ZoneInfo2"]);
    }

    // Both parts write straight into the item object, beside its own members, and not into a block
    // of their own; SetFromJson accordingly gives each of their readers the whole item.
    if (_marking) {
        _marking->GetToJson(value);
    }
    if (_metadata) {
        _metadata->GetToJson(value);
    }
    if (!_rmtList.empty()) {
        RmtListToJson(value, _rmtList);
    }

    const auto block = [&value](const wchar_t* key, const std::shared_ptr<JSON::Value>& field) {
        if (field) {
            value[key] = *field;
        }
    };
    block(L"AudioFormat", _audioFormat);
    block(L"VideoFormat", _videoFormat);
    block(L"AudioQualityResults", _audioQualityResults);
    block(L"ValStorage", _valStorage);
    block(L"ExtendedFields", _extendedFields);

    // A single attribute is stored as an object and several as an array, in the order of the map,
    // which is by name. The map key itself is not written; the reader takes the name from each
    // entry's Name member.
    if (!_userAttributes.empty()) {
        JSON::Value& elem = value[L"UserAttribs"][L"ELEM"];
        if (_userAttributes.size() == 1) {
            elem.SetTypeObject();
            _userAttributes.begin()->second->GetToJson(elem);
        } else {
            elem.SetArraySize(_userAttributes.size());
            unsigned long i = 0;
            for (const auto& [name, attribute] : _userAttributes) {
                JSON::Value& entry = elem[i++];
                entry.SetTypeObject();
                attribute->GetToJson(entry);
            }
        }
    }
}

bool MediaElem::SetFromJson(const JSON::Value& item)
{
    // Existing metadata is read into in place, so a plain copy of this item that shares it sees
    // the new values too. If the metadata refuses the object, the marking and the item's own
    // fields have not been touched yet.
    if (!_metadata) {
        _metadata = CreateMediaMetadataObject();
    }
    if (_metadata && !_metadata->SetFromJson(item)) {
        return false;
    }
    // Unlike the metadata, the marking is replaced by a new object, so a copy that shares the old
    // one keeps it.
    _marking = CreateMediaElemMarkingObject(item);
    return _SetOurFieldsFromJson(item);
}

// Overwrites the fields in order, so a false result or an exception after the FONO_INFO check
// leaves new values in the fields already read and old ones in the rest. A missing plain member
// resets its field to 0 or empty, but a missing block, rotation or zone member leaves what the
// item had.
bool MediaElem::_SetOurFieldsFromJson(const JSON::Value& item)
{
    const JSON::Value* info = item.Find(L"FONO_INFO");
    if (info == nullptr || !info->IsObject()) {
        return false;
    }

    _elemType = static_cast<MediaElemType>(ReadUnsigned(item, L"PhonoType"));
    _cmd = static_cast<MediaElemCmd>(ReadUnsigned(item, L"Cmd"));
    _cmd2 = static_cast<MediaElemCmd2>(ReadUnsigned(item, L"Cmd2"));
    // Read as signed and kept as unsigned, here and for the other fields cast this way: a stored
    // -1 becomes 4294967295.
    _size = static_cast<std::uint32_t>(ReadSigned(item, L"Size"));
    _inBlockId = static_cast<std::uint32_t>(ReadSigned(item, L"ID"));
    _sourceFilePath = ReadText(item, L"SourceFile");
    _sourceComp = ReadText(item, L"SourceComp");
    _beatPerMinute = ReadText(item, L"BeatPerMinute");
    _runtime = static_cast<std::uint32_t>(ReadSigned(item, L"Runtime"));
    _planStartTime = static_cast<std::uint32_t>(ReadSigned(item, L"PlanStartTime"));
    _startTime = static_cast<std::uint32_t>(ReadSigned(item, L"StartTime"));
    _stopTime = static_cast<std::uint32_t>(ReadSigned(item, L"StopTime"));
    _state = static_cast<std::uint32_t>(ReadSigned(item, L"State"));
    _availableMeasure = ReadText(item, L"AvailableMeasure");
    _lastAirStartTime = ReadStamp(item, L"LastAirStartTime");
    _dbModifyDt = ReadStamp(item, L"DB_ModifyDT");
    _jnglBtn = ReadSigned(item, L"JnglBtn");
    _ownerName = ReadText(item, L"OwnerName");
    _primaryCat = ReadUnsigned(item, L"PrimaryCat");
    _cdId = ReadText(item, L"CDId");
    _cdTrackId = ReadUnsigned(item, L"CDTrackId");
    _lcCode = ReadText(item, L"LcCode");
    _publisher = ReadText(item, L"Publisher");
    _rds = ReadText(item, L"Rds");
    _maxTmStamp = ReadStamp(item, L"MaxTmStamp");

    _phonoType = static_cast<PhonoElemType>(ReadSigned(*info, L"Type"));
    _runtimePriority = static_cast<std::uint32_t>(ReadSigned(*info, L"RuntimePriority"));
    _filePath = ReadText(*info, L"FileName");
    _dbId = static_cast<std::uint32_t>(ReadSigned(*info, L"dbID"));
    _idNumber = ReadText(*info, L"ID_Number");
    _version = ReadUnsigned(*info, L"Version");
    _versionIsNull = ReadSigned(*info, L"VersionIsNull") != 0;
    _decroId = ReadText(*info, L"DecroId");
    _radioId = ReadSigned(*info, L"RadioID");
    _remoteCmd = ReadSigned(*info, L"RemoteCmd");
    _keyFrame = ReadSigned(*info, L"KeyFrame");
    _protyagFirst = ReadUnsigned(*info, L"ProtyagFirst");
    _protyagLast = ReadUnsigned(*info, L"ProtyagLast");
    _leftRightCh = ReadSigned(*info, L"LeftRightCh");
    _casseteStartFps = ReadUnsigned(*info, L"CasseteStartFPS");
    _casseteLengthFps = ReadUnsigned(*info, L"CasseteLengthFPS");

    // Evaluation stops at the first member that is not an object; blocks before it have already
    // been replaced.
    if (!ReadBlock(item, L"ValStorage", _valStorage) ||
        !ReadBlock(item, L"ExtendedFields", _extendedFields) ||
        !ReadBlock(item, L"AudioFormat", _audioFormat) || !ReadBlock(item, L"VideoFormat", _videoFormat) ||
        !ReadBlock(item, L"AudioQualityResults", _audioQualityResults)) {
        return false;
    }

    if (const JSON::Value* attribs = item.Find(L"UserAttribs")) {
        if (!attribs->IsObject()) {
            return false;
        }
        if (const JSON::Value* elem = attribs->Find(L"ELEM")) {
            // Merges into the attributes the item already holds, which Clear does not remove.
            // Entries named A, B, A on an item without attributes give two map entries: the first
            // A creates its attribute and the second adds its value to it. Entries without a name
            // are skipped.
            ComplexJsonEnumerator(*elem, [this](const JSON::Value& entry) {
                const std::wstring name = entry.TryGet<std::wstring>(L"Name", std::wstring());
                if (name.empty()) {
                    return;
                }
                const auto found = _userAttributes.find(name);
                // A name stored with an empty pointer counts as absent and gets a new attribute.
                if (found != _userAttributes.end() && found->second) {
                    found->second->AddValue(entry);
                } else if (UserAttributePtr attribute = CreateUserAttribute(entry)) {
                    _userAttributes[name] = std::move(attribute);
                }
            });
        }
    }

    if (const JSON::Value* rotator = info->Find(L"FONO_ROTATOR_INFO")) {
        if (!rotator->IsObject()) {
            return false;
        }
        // Filled as a separate object and swapped in afterwards, so an exception from the read
        // leaves the item's rotation as it was, and copies that share the old object do not
        // change.
        auto read = std::make_shared<PhonoRotatorInfo>();
        read->SetFromJson(*rotator);
        _phonoRotator = std::move(read);
    }
    if (const JSON::Value* zones = info->Find(L"CN_ZoneInfo2")) {
        if (!zones->IsObject()) {
            return false;
        }
        auto read = std::make_shared<MediaZoneInfo>();
        read->SetFromJson(*zones);
        _zoneInfo = std::move(read);
    }

    RmtListFromJson(item, _rmtList);
    // Tested last, so an item with an invalid type reports failure although all its fields have
    // been filled.
    return _elemType != MediaElemType::Invalid;
}

bool MediaElem::SetFromJson(const JSON::Value& container, std::uint64_t index)
{
    // Comes before every check, so a failed read leaves a cleared item and not the previous one.
    Clear();
    if (!container.IsObject()) {
        return false;
    }
    const JSON::Value* elem = container.Find(L"ELEM");
    // A container without entries is a valid, empty result: the item stays at its defaults and the
    // index is not looked at.
    if (elem == nullptr) {
        return true;
    }
    const JSON::Value* entry = elem;
    // An ELEM that is no array is the single entry itself, and the index is ignored. In an array
    // of three, index 2 is the last that works and index 3 fails.
    if (elem->Type() == JSON::ObjectType_t::Array) {
        if (index >= elem->ArraySize()) {
            return false;
        }
        entry = &(*elem)[static_cast<unsigned long>(index)];
    }
    if (!entry->IsObject()) {
        return false;
    }
    // Clear has dropped the old metadata, so the item overload creates new metadata and does not
    // write into an object shared with a copy.
    return SetFromJson(*entry);
}

MediaElemPtr CreateMediaElemObject()
{
    return std::make_shared<MediaElem>();
}

MediaElemPtr CreateMediaElemObject(const std::wstring& filePath)
{
    auto item = std::make_shared<MediaElem>(filePath);
    // On failure the new item is destroyed with its last pointer, and the caller sees only an
    // empty result.
    if (!item->LoadFileInfo()) {
        return {};
    }
    return item;
}

MediaElemPtr CreateMediaElemObject(const JSON::Value& container, std::uint64_t index)
{
    auto item = std::make_shared<MediaElem>();
    // A container without ELEM counts as success here, so the caller gets a default item and not
    // an empty pointer.
    if (!item->SetFromJson(container, index)) {
        return {};
    }
    return item;
}

// The alternative is looked up only when nothing is found under key. The pointer refers into
// object, so it must not be used after object is changed or destroyed.
const JSON::Value* Find(const JSON::Value& object, std::wstring_view key, std::wstring_view alternative)
{
    if (const JSON::Value* member = object.FindEx(key).second) {
        return member;
    }
    return object.FindEx(alternative).second;
}

}  // namespace media
