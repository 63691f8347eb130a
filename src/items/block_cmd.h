#pragma once

#include "common/json/json_value.h"
#include "media/library_init.h"

#include <cstdint>
#include <memory>
#include <string>

namespace media {

// One command attached to a playlist block: a channel, a type and the command text, all carried unchanged.
class BlockCmd : private impl::LibraryInitTerm
{
public:
    BlockCmd() = default;
    BlockCmd(const BlockCmd&) = default;
    BlockCmd& operator=(const BlockCmd&) = default;
    virtual ~BlockCmd() = default;

    std::uint32_t GetChannel() const { return _channel; }
    void SetChannel(std::uint32_t channel) { _channel = channel; }
    std::uint32_t GetType() const { return _type; }
    void SetType(std::uint32_t type) { _type = type; }
    const std::wstring& GetCmd() const { return _cmd; }
    void SetCmd(const std::wstring& cmd) { _cmd = cmd; }

    void Clear();

    // Replaces v by {"Chan", "Type", "Cmd"}.
    void GetToJson(JSON::Value& v) const;
    // Clears, then reads each member that is present and convertible; always true.
    bool SetFromJson(const JSON::Value& v);

private:
    std::uint32_t _channel = 0;
    std::uint32_t _type = 0;
    std::wstring _cmd;
};

using BlockCmdPtr = std::shared_ptr<BlockCmd>;

// A command read from v; empty only when the reader refuses v, which it never does.
BlockCmdPtr CreateBlockCmdObject(const JSON::Value& v);

}  // namespace media
