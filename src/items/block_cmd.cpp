/*
 * Converts a block command to and from a JSON object, with CreateBlockCmdObject building a new one
 * through SetFromJson; a member that cannot be read gives 0 or the empty text, so no old value
 * survives a read.
 */
#include "items/block_cmd.h"

#include "common/fs/file_system.h"

namespace fs {

static FsPointer blockCmdFs;

}  // namespace fs

namespace media {

void BlockCmd::Clear()
{
    _channel = 0;
    _type = 0;
    _cmd.clear();
}

void BlockCmd::GetToJson(JSON::Value& v) const
{
    v.Clear();
    v[L"Chan"] = _channel;
    v[L"Type"] = _type;
    v[L"Cmd"] = _cmd;
}

bool BlockCmd::SetFromJson(const JSON::Value& v)
{
    Clear();
    _channel = v.TryGet<unsigned int>(L"Chan", 0);
    _type = v.TryGet<unsigned int>(L"Type", 0);
    _cmd = v.TryGet<std::wstring>(L"Cmd", std::wstring());
    return true;
}

BlockCmdPtr CreateBlockCmdObject(const JSON::Value& v)
{
    auto cmd = std::make_shared<BlockCmd>();
    if (!cmd->SetFromJson(v)) {
        return {};
    }
    return cmd;
}

}  // namespace media
