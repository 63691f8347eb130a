/*
 * Keeps a playlist block in memory and converts it to and from its JSON object. Items enter
 * through the add and insert calls, which stamp them with an id from the block's counter, or
 * through the JSON reader, which first clears the block and then takes both the items and the
 * counter from the input. Copying a block copies only the pointers, so cloning adds a second pass
 * that replaces each shared entry. Times are held in seconds and written as whole milliseconds.
 * Writer and reader have to change together, because the reader's defaults decide which members
 * the writer may leave out.
 */
#include "items/media_elems_block.h"

#include "common/fs/file_system.h"
#include "items/marking_numbers.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace fs {

static FsPointer mediaElemsBlockFs;

}  // namespace fs

namespace media {

// The filler getters return references, so the empty result needs an object that outlives the
// call. The extern declaration in the header gives this constant external linkage; a
// namespace-scope const would otherwise be private to this source.
const std::wstring EmptyStringW;

namespace {

// Whole milliseconds, truncated; a time read from milliseconds writes the same count again.
std::int64_t Milliseconds(double seconds)
{
    // A rate of 1000 samples a second makes one sample a millisecond: 2.5 seconds gives 2500.
    return impl::SecondsToSamples(seconds, 1000);
}

double Seconds(const JSON::Value& v, const wchar_t* key)
{
    // The inverse of Milliseconds: 2500 gives 2.5, and a missing key gives 0.
    return static_cast<double>(v.TryGet<long>(key, 0)) * 0.001;
}

std::uint32_t Unsigned(const JSON::Value& v, const wchar_t* key, std::uint32_t defaultValue = 0)
{
    return v.TryGet<unsigned int>(key, defaultValue);
}

std::uint64_t Unsigned64(const JSON::Value& v, const wchar_t* key)
{
    return v.TryGet<unsigned long>(key, 0);
}

std::wstring Text(const JSON::Value& v, const wchar_t* key)
{
    return v.TryGet<std::wstring>(key, std::wstring());
}

// The result refers to the string inside the storage, not to a copy. It must not be used after the
// member is deleted or the storage is dropped, as Clear or a setter given an empty id may do.
const std::wstring& FillerId(const std::shared_ptr<JSON::Value>& storage, std::wstring_view key)
{
    if (!storage) {
        return EmptyStringW;
    }
    const JSON::Value* member = storage->Find(key);
    if (member == nullptr) {
        return EmptyStringW;
    }
    return static_cast<const std::wstring&>(*member);
}

// "key" as one object for a single entry or an array for more; nothing when every entry is empty.
template <typename List> void WriteEntries(JSON::Value& v, const wchar_t* key, const List& list)
{
    // The filled entries are counted first because the count decides the JSON shape, and because
    // v[key] below would already create the member for a list with nothing to write.
    std::size_t count = 0;
    for (const auto& entry : list) {
        count += entry ? 1 : 0;
    }
    if (count == 0) {
        return;
    }
    JSON::Value& out = v[key];
    if (count == 1) {
        for (const auto& entry : list) {
            if (entry) {
                entry->GetToJson(out);
            }
        }
        return;
    }
    // The index advances only for filled entries, so the array has no holes: a list of item,
    // empty, item gives an array of 2 with the third entry at index 1. Positions can therefore
    // shift between writing and reading back.
    out.SetArraySize(count);
    unsigned long i = 0;
    for (const auto& entry : list) {
        if (entry) {
            entry->GetToJson(out[i++]);
        }
    }
}

}  // namespace

// An existing storage is changed in place, so every block copy that shares it sees the new value.
// A storage created here belongs only to the caller's pointer, and blocks copied earlier stay
// without one.
void SetValStorageVal(std::shared_ptr<JSON::Value>& storage, std::wstring_view key, std::wstring_view value)
{
    if (value.empty()) {
        if (storage) {
            storage->Delete(key);
        }
        return;
    }
    if (!storage) {
        storage = std::make_shared<JSON::Value>();
    }
    (*storage)[key] = value;
}

// Shared objects are let go, not emptied: items, commands and storage that a block copy also holds
// stay intact there. A new data member needs a line here too, or a block that is read again keeps
// its old value.
void MediaElemsBlock::Clear()
{
    _dbId = 0;
    _name.clear();
    _fileName.clear();
    _blockType = MediaElemBlockType::Invalid;
    _elems.clear();
    _commands.clear();
    _rmtList.clear();
    _blockFlags = 0;
    _valStorage.reset();
    _plannedBegin = 0;
    _plannedDuration = 0;
    _realSize = 0;
    _deltaTimeMin = 0;
    _deltaTimeMax = 0;
    _dateTime = 0;
    _retrChanNum = 0;
    _retrFlags = 0;
    _dbTimestamp = 0;
    _scheduleId = 0;
    _blockVersion = 0;
    // Ids can start over because the items that carried the old ones are gone as well;
    // ClearMediaElems, in contrast, leaves the counter alone.
    _nextInBlockId = 1;
    _lastOperId.clear();
    _playlistType = 1;
    _behaviour = MediaElemBlockBehaviour::Unknown;
    _jnglBtn = 0;
    _lastSendTime = 0;
    _kfbFileId = 0;
    _kfbId = 0;
    _kfbOwner.clear();
    _casseteLengthFps = 0;
    _casseteStartFps = 0;
    _media.clear();
    _template.clear();
    _comment.clear();
    _description.clear();
    _repeatScheduleName.clear();
    _repeatIntervalBegin = 0;
}

// The copy constructor duplicates the lists but shares what they point to, and the second step
// separates them. The unique_ptr frees the half-finished copy if cloning an entry throws; release
// then hands ownership to the caller.
MediaElemsBlock* MediaElemsBlock::Clone() const
{
    auto copy = std::make_unique<MediaElemsBlock>(*this);
    copy->_DeepCloneMembers();
    return copy.release();
}

// Works on a block whose lists are already its own: only the pointers in them are replaced, so the
// source block keeps its entries. Any new member held by shared pointer has to be duplicated here
// as well.
void MediaElemsBlock::_DeepCloneMembers()
{
    if (_valStorage) {
        _valStorage = std::make_shared<JSON::Value>(*_valStorage);
    }
    // Empty entries stay empty at their positions.
    for (BlockCmdPtr& cmd : _commands) {
        if (cmd) {
            // A command is rebuilt from its channel, type and command value; nothing else of it is
            // carried over.
            auto copy = std::make_shared<BlockCmd>();
            copy->SetChannel(cmd->GetChannel());
            copy->SetType(cmd->GetType());
            copy->SetCmd(cmd->GetCmd());
            cmd = std::move(copy);
        }
    }
    for (RmtElemPtr& element : _rmtList) {
        if (element) {
            element = RmtElemPtr(element->Clone());
        }
    }
    for (MediaElemPtr& elem : _elems) {
        if (elem) {
            elem = MediaElemPtr(elem->Clone());
        }
    }
}

const std::wstring& MediaElemsBlock::GetFillerOwnerId() const
{
    return FillerId(_valStorage, StrId_FillerOwnerId);
}

const std::wstring& MediaElemsBlock::GetFillerBlockId() const
{
    return FillerId(_valStorage, StrId_FillerBlockId);
}

void MediaElemsBlock::SetFillerOwnerId(std::wstring_view id)
{
    SetValStorageVal(_valStorage, StrId_FillerOwnerId, id);
}

void MediaElemsBlock::SetFillerBlockId(std::wstring_view id)
{
    SetValStorageVal(_valStorage, StrId_FillerBlockId, id);
}

// The id is written into the item itself, not kept beside it in the list. An item shared with
// another block therefore changes its id there too.
void MediaElemsBlock::AddMediaElem(const MediaElemPtr& elem)
{
    if (!elem) {
        return;
    }
    elem->SetInBlockId(_TakeInBlockId());
    _elems.push_back(elem);
}

void MediaElemsBlock::InsertMediaElem(std::uint32_t position, const MediaElemPtr& elem)
{
    if (!elem) {
        return;
    }
    elem->SetInBlockId(_TakeInBlockId());
    // Ids follow the order of adding, not the play order: inserting at position 0 into a new block
    // with items 1 and 2 gives 3, 1, 2.
    const auto at = position < _elems.size() ? _elems.begin() + position : _elems.end();
    _elems.insert(at, elem);
}

MediaElemPtr MediaElemsBlock::GetMediaElem(std::uint64_t position) const
{
    return position < _elems.size() ? _elems[position] : MediaElemPtr();
}

MediaElemInBlock MediaElemsBlock::FindMediaElemByInBlockId(std::uint32_t inBlockId) const
{
    const auto found = std::find_if(_elems.begin(), _elems.end(), [inBlockId](const MediaElemPtr& elem) {
        return elem && elem->GetInBlockId() == inBlockId;
    });
    MediaElemInBlock result;
    // A plain pointer to this block, so the result must not be used after the block is destroyed.
    result.Block = this;
    // Without a match the search ends at end(), which makes the difference equal to the item
    // count.
    result.Position = static_cast<std::uint64_t>(found - _elems.begin());
    if (found != _elems.end()) {
        result.Elem = *found;
    }
    return result;
}

void MediaElemsBlock::RemoveMediaElem(std::uint32_t position)
{
    // Erasing at or past the end would be undefined behaviour, hence the range check. The counter
    // is not turned back, so the id of the removed item is not given out again.
    if (position < _elems.size()) {
        _elems.erase(_elems.begin() + position);
    }
}

void MediaElemsBlock::RemoveAll(const std::function<bool(const MediaElemPtr&)>& predicate)
{
    // remove_if calls the predicate exactly once per element, in order.
    _elems.erase(std::remove_if(_elems.begin(), _elems.end(), predicate), _elems.end());
}

void MediaElemsBlock::GetToJson(JSON::Value& v) const
{
    // Whatever v held before is dropped, so no member of an earlier use survives next to the new
    // ones.
    v.Clear();
    v.SetTypeObject();
    v[L"BlockID"] = _dbId;
    v[L"Name"] = _name;
    v[L"FileName"] = _fileName;
    v[L"Type"] = static_cast<std::uint32_t>(_blockType);
    v[L"Flags"] = _blockFlags;
    v[L"Time"] = Milliseconds(_plannedBegin);
    v[L"Size"] = Milliseconds(_plannedDuration);
    v[L"DeltaTimeMin"] = Milliseconds(_deltaTimeMin);
    v[L"DeltaTimeMax"] = Milliseconds(_deltaTimeMax);
    v[L"DateTime"] = _dateTime;
    v[L"Behaviour"] = static_cast<std::uint32_t>(_behaviour);
    // Written even when 0, like "PListType": the reader takes a missing value of either as 1, so
    // leaving out a 0 would change it.
    v[L"CurId"] = _nextInBlockId;
    v[L"LastOperId"] = _lastOperId;
    v[L"PListType"] = _playlistType;
    v[L"RetrChanNum"] = _retrChanNum;
    v[L"RetrFlags"] = _retrFlags;
    v[L"ScheduleID"] = _scheduleId;
    v[L"BlockVersion"] = _blockVersion;
    v[L"BlockTimestamp"] = _dbTimestamp;
    v[L"RealBlockSize"] = Milliseconds(_realSize);

    // Leaves out zeros to keep the object small in members; a number read with a default of 0
    // comes back the same without its key.
    const auto number = [&v](const wchar_t* key, auto value) {
        if (value != 0) {
            v[key] = value;
        }
    };
    const auto text = [&v](const wchar_t* key, const std::wstring& value) {
        if (!value.empty()) {
            v[key] = value;
        }
    };
    // The KFB members and the template are read back under other keys ("KfbFileID", "KfbID", "KfbOwner",
    // "TemplateName"); stored blocks have both spellings, so both stay.
    number(L"JnglBtn", _jnglBtn);
    number(L"LastSendTime", _lastSendTime);
    number(L"KFB_FileID", _kfbFileId);
    number(L"KFB_ID", _kfbId);
    text(L"KFB_Owner", _kfbOwner);
    number(L"CasseteStartFPS", _casseteStartFps);
    number(L"CasseteLengthFPS", _casseteLengthFps);
    text(L"Media", _media);
    text(L"Template", _template);
    text(L"Comment", _comment);
    text(L"Description", _description);
    text(L"RepeatScheduleName", _repeatScheduleName);
    // The cast writes a negative value as its unsigned 32-bit form, -1 as 4294967295.
    number(L"RepeatIntervalBegin", static_cast<std::uint32_t>(_repeatIntervalBegin));

    WriteEntries(v, L"ELEM", _elems);
    // Checked before v["CmdArr"] is touched, since that access alone would leave an empty member
    // behind.
    if (std::any_of(_commands.begin(), _commands.end(),
                    [](const BlockCmdPtr& cmd) { return cmd != nullptr; })) {
        WriteEntries(v[L"CmdArr"], L"BlkCmd", _commands);
    }
    if (!_rmtList.empty()) {
        RmtListToJson(v, _rmtList);
    }
    if (_valStorage) {
        v[L"ValStorage"] = *_valStorage;
    }
}

bool MediaElemsBlock::SetFromJson(const JSON::Value& v)
{
    // Comes before the type check, so even a refused value leaves the block in its default state
    // and not with its former contents.
    Clear();
    if (!v.IsObject()) {
        return false;
    }
    bool result = true;

    // Accepts both shapes the writer produces, one object or an array. A block without "ELEM"
    // simply has no items, which is no error.
    if (const JSON::Value* elem = v.Find(L"ELEM")) {
        std::size_t count = 0;
        if (elem->IsObject()) {
            count = 1;
        } else if (elem->Type() == JSON::ObjectType_t::Array) {
            count = elem->ArraySize();
        } else {
            result = false;
        }
        _elems.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            // The item reader gets the whole block object and an index and finds the entry itself.
            // One that fails leaves its position empty and turns the result false, while the loop
            // goes on, so later items keep their positions.
            _elems[i] = CreateMediaElemObject(v, i);
            result = result && _elems[i] != nullptr;
        }
    }

    _dbId = Unsigned(v, L"BlockID");
    _name = Text(v, L"Name");
    _fileName = Text(v, L"FileName");
    if (const JSON::Value* storage = v.Find(L"ValStorage")) {
        // The block gets a storage of its own, so later filler changes do not reach the value
        // being read.
        _valStorage = std::make_shared<JSON::Value>(*storage);
    }
    // Written as the unsigned form of its 32 bits: -1 arrives as 4294967295.
    _behaviour = static_cast<MediaElemBlockBehaviour>(Unsigned(v, L"Behaviour"));
    _blockType = static_cast<MediaElemBlockType>(Unsigned(v, L"Type"));
    _blockFlags = Unsigned(v, L"Flags");
    _plannedBegin = Seconds(v, L"Time");
    _plannedDuration = Seconds(v, L"Size");
    _realSize = Seconds(v, L"RealBlockSize");
    _deltaTimeMin = Seconds(v, L"DeltaTimeMin");
    _deltaTimeMax = Seconds(v, L"DeltaTimeMax");
    _dateTime = Unsigned64(v, L"DateTime");
    _retrChanNum = Unsigned(v, L"RetrChanNum");
    _retrFlags = Unsigned(v, L"RetrFlags");
    _dbTimestamp = Unsigned64(v, L"BlockTimestamp");
    _scheduleId = Unsigned(v, L"ScheduleID");
    _blockVersion = Unsigned(v, L"BlockVersion");
    // Restores the counter next to the items, so that an item added after reading continues the
    // numbering: with 4 stored, the next one gets id 4.
    _nextInBlockId = Unsigned(v, L"CurId", 1);
    _lastOperId = Text(v, L"LastOperId");
    _playlistType = Unsigned(v, L"PListType", 1);
    _jnglBtn = Unsigned(v, L"JnglBtn");
    _lastSendTime = Unsigned64(v, L"LastSendTime");
    _kfbFileId = Unsigned(v, L"KfbFileID");
    _kfbId = Unsigned(v, L"KfbID");
    _kfbOwner = Text(v, L"KfbOwner");
    _casseteLengthFps = Unsigned64(v, L"CasseteLengthFPS");
    _casseteStartFps = Unsigned64(v, L"CasseteStartFPS");
    _media = Text(v, L"Media");
    _template = Text(v, L"TemplateName");
    _comment = Text(v, L"Comment");
    _description = Text(v, L"Description");
    _repeatScheduleName = Text(v, L"RepeatScheduleName");
    _repeatIntervalBegin = v.TryGet<int>(L"RepeatIntervalBegin", 0);

    if (const JSON::Value* cmdArr = v.Find(L"CmdArr")) {
        // Throws for a "CmdArr" that is no object.
        if (const JSON::Value* commands = cmdArr->Find(L"BlkCmd")) {
            if (commands->Type() == JSON::ObjectType_t::Array) {
                const std::size_t count = commands->ArraySize();
                // Sized up front so that an undefined element leaves an empty pointer at its
                // position and the commands after it keep theirs.
                _commands.resize(count);
                for (std::size_t i = 0; i < count; ++i) {
                    const JSON::Value& entry = (*commands)[static_cast<unsigned long>(i)];
                    if (entry.IsObject()) {
                        _commands[i] = CreateBlockCmdObject(entry);
                    } else if (entry.Type() != JSON::ObjectType_t::Undefined) {
                        // Leaves at once: the commands after this one and the remote-control list
                        // are not read, while all members set above stay.
                        return false;
                    }
                }
            } else if (commands->IsObject()) {
                _commands.push_back(CreateBlockCmdObject(*commands));
            }
        }
    }

    RmtListFromJson(v, _rmtList);
    // The type is tested last, so a block of type 0 is still filled completely although the call
    // returns false.
    return result && _blockType != MediaElemBlockType::Invalid;
}

}  // namespace media
