// The item's database row: reading one row through the loader and producing the column values of a row.
#include "common/fs/file_system.h"
#include "common/numbers/md5.h"
#include "common/text/text_convert.h"
#include "items/media_elem.h"

#include <string>
#include <utility>

namespace fs {

static FsPointer mediaElemDbFs;

}  // namespace fs

namespace media {

namespace {

// The JSON blocks that travel inside "nc_root", in the order of the item's block pointers below.
const wchar_t* const jsonBlockNames[] = {L"ValStorage", L"ExtendedFields", L"AudioFormat", L"VideoFormat",
                                         L"AudioQualityResults"};

// A member of an object, or null for a missing member or a value that is no object; never throws.
const JSON::Value* Member(const JSON::Value& object, std::wstring_view key)
{
    // FindEx returns a pair; the second half is the pointer to the value.
    return object.FindEx(key).second;
}

}  // namespace

// Fills the item from the loader's current row. Metadata, marking and rotator read their own
// columns from the same loader; the plain columns are read here, and the JSON blocks are unpacked
// from "nc_root". A null loader leaves the item untouched.
void MediaElem::SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader)
{
    if (!loader) {
        return;
    }
    IDbMediaElemLoader& row = *loader;
    const auto integer = [&row](const char* column) { return row.GetInt(column, 0); };
    // The loader hands out signed cells, so the cast restores the upper half of the range: a cell
    // of -1 reads as 4294967295.
    const auto unsigned32 = [&row](const char* column) {
        return static_cast<std::uint32_t>(row.GetInt(column, 0));
    };
    const auto unsigned64 = [&row](const char* column) { return row.GetUInt64(column, 0); };
    const auto text = [&row](const char* column) { return text::UTF8_UTF16(row.GetString(column, {})); };

    // Metadata and marking are filled as locals before a member is assigned, so an exception while
    // reading them leaves the item as it was. The metadata factory's result may be null and is
    // then stored as null.
    std::shared_ptr<IMediaMetadata> metadata = CreateMediaMetadataObject();
    if (metadata) {
        metadata->SetFromDb(loader);
    }
    std::shared_ptr<IMediaElemMarking> marking = CreateMediaElemMarkingObject();
    marking->SetFromDb(loader);
    _metadata = std::move(metadata);
    // Copied, not moved: the local pointer is used again below to attach the gain list.
    _marking = marking;

    _dbId = unsigned32("ID");
    _phonoType = static_cast<PhonoElemType>(unsigned32("Type"));
    _size = unsigned32("Duration");
    _filePath = text("FileName");
    _cmd = static_cast<MediaElemCmd>(unsigned32("Cmd"));
    _idNumber = text("ID_Number");
    _dbModifyDt = unsigned64("ModifyDate");
    _cdId = text("CDId");
    _cdTrackId = unsigned32("CDTrackId");
    _lcCode = text("LcCode");
    _version = unsigned32("Version");
    _radioId = integer("RadioID");
    _remoteCmd = integer("RemoteCmd");
    _lastPlayTime = unsigned64("LastPlayTime");
    _deleted = integer("Deleted") != 0;
    _publisher = text("Publisher");
    _rds = text("Rds");
    _cmd2 = static_cast<MediaElemCmd2>(unsigned32("Cmd2"));
    _ownerName = text("OwnerName");
    _decroId = text("DecroId");
    _kfbOwner = text("KFB_Owner");
    _kfbId = integer("KFB_ID");
    _kfbTmStamp = unsigned64("KfbTmStamp");
    _crc32 = unsigned32("CRC32");
    _textSizeMs = unsigned32("TextSizeMs");
    // The column names mislead: "PhonoType" holds the element type, while "Type" above holds the
    // phono type. GetValuesMap writes them the same way round.
    _elemType = static_cast<MediaElemType>(unsigned32("PhonoType"));
    _keyFrame = integer("KeyFrame");
    _protyagFirst = unsigned32("ProtyagFirst");
    _protyagLast = unsigned32("ProtyagLast");
    _leftRightCh = integer("LeftRightCh");
    _casseteStartFps = unsigned32("CasseteStartFPS");
    _casseteLengthFps = unsigned32("CasseteLengthFPS");
    _backupTapeName = text("BackupTapeName");
    _backupTimeCode = unsigned32("BackupTimeCode");
    _backupLength = unsigned32("BackupLength");
    _maxTmStamp = unsigned64("tmstamp");

    const std::wstring ncRoot = text("nc_root");
    JSON::Value document;
    // An empty or unparsable text skips the JSON part; the rotator and the remote list are still
    // read below.
    if (!ncRoot.empty() && JSON::Value::Parse(ncRoot, document)) {
        if (const JSON::Value* root = Member(document, L"root")) {
            std::shared_ptr<JSON::Value>* blocks[] = {&_valStorage, &_extendedFields, &_audioFormat,
                                                      &_videoFormat, &_audioQualityResults};
            for (std::size_t i = 0; i < std::size(blocks); ++i) {
                const JSON::Value* block = Member(*root, jsonBlockNames[i]);
                // Only an object replaces a block. Otherwise the pointer keeps what it held before
                // this call.
                if (block != nullptr && block->IsObject()) {
                    *blocks[i] = std::make_shared<JSON::Value>(*block);
                }
            }
            const JSON::Value* gains = Member(*root, L"GainList");
            if (gains != nullptr && gains->IsObject()) {
                // The gain list is read against the row's sample rate, so without a rate it is
                // skipped.
                if (const std::int32_t freq = integer("Freq"); freq != 0) {
                    auto list = std::make_shared<RubberGainList>();
                    list->SetFromJson(*gains, static_cast<std::uint32_t>(freq));
                    // Has to come after the marking's own SetFromDb, which resets the marking and
                    // with it the gain list.
                    marking->SetRubberGainList(std::move(list));
                }
            }
        }
    }

    auto rotator = std::make_shared<PhonoRotatorInfo>();
    rotator->SetFromDb(loader);
    _phonoRotator = std::move(rotator);

    // Passed on as the raw column string, without the UTF-16 conversion of the other texts;
    // GetValuesMap converts it on the way out.
    RmtListFromString(row.GetString("RmtList", {}), _rmtList);
}

// Builds the values as text, keyed by column name. Later groups overwrite earlier ones on an equal
// key, in the order item, metadata, marking, rotator, "nc_root". It is no exact mirror of
// SetFromDb: the item itself adds no "Deleted" or "tmstamp" here, for example, and the id is read
// from "ID" but written as "DbId".
std::map<std::string, std::wstring> MediaElem::GetValuesMap() const
{
    std::map<std::string, std::wstring> values;
    const auto number = [](auto value) { return std::to_wstring(value); };
    std::string commands;
    RmtListToString(_rmtList, commands);

    values["DbId"] = number(_dbId);
    values["Type"] = number(static_cast<std::uint32_t>(_phonoType));
    values["Duration"] = number(_size);
    values["FileName"] = _filePath;
    values["Cmd"] = number(static_cast<std::uint32_t>(_cmd));
    values["RadioID"] = number(_radioId);
    values["RemoteCmd"] = number(_remoteCmd);
    values["CDId"] = _cdId;
    values["CDTrackId"] = number(_cdTrackId);
    values["ID_Number"] = _idNumber;
    values["RmtList"] = text::UTF8_UTF16(commands);
    // Version 0 stands for no version and is written as the word NULL; version 3 is written as
    // "3".
    values["Version"] = _version == 0 ? std::wstring(L"NULL") : number(_version);
    values["CRC32"] = number(_crc32);
    values["SubjText"] = _subjText;
    values["CasseteStartFPS"] = number(_casseteStartFps);
    values["CasseteLengthFPS"] = number(_casseteLengthFps);
    values["BackupTapeName"] = _backupTapeName;
    values["BackupTimeCode"] = number(_backupTimeCode);
    values["KeyFrame"] = number(_keyFrame);
    values["LcCode"] = _lcCode;
    values["Publisher"] = _publisher;
    values["Rds"] = _rds;
    values["Cmd2"] = number(static_cast<std::uint32_t>(_cmd2));
    values["TextSizeMs"] = number(_textSizeMs);
    values["PhonoType"] = number(static_cast<std::uint32_t>(_elemType));
    values["OwnerName"] = _ownerName;
    values["KfbTmStamp"] = number(_kfbTmStamp);
    values["DecroId"] = _decroId;

    if (_metadata) {
        for (auto& [column, value] : _metadata->GetValuesMap()) {
            // The map is a temporary that lives until the loop ends, so its strings can be moved
            // out.
            values[column] = std::move(value);
        }
    }

    if (_marking) {
        JSON::Value marking = JSON::Object();
        // The marking has no value map of its own, so its JSON form is flattened into columns.
        // Keys are therefore the JSON names, such as "RollIn", and not the "Ph_Start" the marking
        // reads from a row.
        _marking->GetToJson(marking);
        // At the top level the marking writes integers and objects; its "FONO_INFO" integers and doubles.
        marking.EnumSubObjects([&values](const std::wstring& key, const JSON::Value& member) {
            // Skips the nested objects; "FONO_INFO" is opened separately below, and the gain list
            // travels in "nc_root".
            if (member.Type() == JSON::ObjectType_t::Integer) {
                values[text::UTF16_UTF8(key)] = std::to_wstring(static_cast<long>(member));
            }
        });
        if (const JSON::Value* info = Member(marking, L"FONO_INFO")) {
            info->EnumSubObjects([&values](const std::wstring& key, const JSON::Value& member) {
                if (member.Type() == JSON::ObjectType_t::Integer) {
                    values[text::UTF16_UTF8(key)] = std::to_wstring(static_cast<long>(member));
                } else if (member.Type() == JSON::ObjectType_t::Double) {
                    // Writes six decimals: a "Gain" of -3.5 becomes "-3.500000".
                    values[text::UTF16_UTF8(key)] = std::to_wstring(static_cast<double>(member));
                }
            });
        }
    }

    if (_phonoRotator) {
        for (auto& [column, value] : _phonoRotator->GetValuesMap()) {
            values[column] = std::move(value);
        }
    }

    JSON::Value document;
    JSON::Value& root = document[L"root"];
    // Makes "root" an object even when the item has no block to put into it.
    root.SetTypeObject();
    const std::shared_ptr<JSON::Value>* blocks[] = {&_valStorage, &_extendedFields, &_audioFormat,
                                                    &_videoFormat, &_audioQualityResults};
    for (std::size_t i = 0; i < std::size(blocks); ++i) {
        if (*blocks[i]) {
            root[jsonBlockNames[i]] = **blocks[i];
        }
    }
    if (_marking) {
        if (const std::shared_ptr<RubberGainList> gains = _marking->GetRubberGainList()) {
            // Written with the marking's own rate, the counterpart of the "Freq" column that
            // SetFromDb passes when it reads the list back.
            gains->GetToJson(root[L"GainList"], _marking->GetFreq());
        }
    }
    std::wstring ncRoot = document.GetString();
    // Hash first, move second: after the move below, ncRoot no longer holds the text that the hash
    // must describe.
    values["nc_root_md5"] = text::UTF8_UTF16(cmn::CalculateMD5StringHash(ncRoot.c_str()));
    values["nc_root"] = std::move(ncRoot);
    return values;
}

}  // namespace media
