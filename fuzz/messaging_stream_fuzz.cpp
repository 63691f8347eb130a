// libFuzzer target: any bytes through the message stream parser, split in one call, byte by byte and in
// chunks the input chooses, which must all give the same messages, attachments and errors; every message
// it completes is built, written into a packet and read back unchanged. The same bytes are also read as
// one packet. A factory knows one protocol type besides the built-ins.
#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "messaging/json_msg.h"
#include "messaging/json_msg_stream_parser.h"
#include "net/packet.h"
#include "net/sock_addr.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Small limits, so that inputs reach them.
const Network::JsonMsgSizeLimits kLimits{4096, 4096};

class Login : public Network::JsonMsg
{
public:
    Login() : JsonMsg(L"login") {}
    ErrInfo Serialize(JSON::Value& value) const override
    {
        ErrInfo err = JsonMsg::Serialize(value);
        if (err.IsOk()) {
            value[L"name"] = _name;
            value[L"channels"] = _channels;
        }
        return err;
    }
    ErrInfo Deserialize(const JSON::Value& value) override
    {
        ErrInfo err = JsonMsg::Deserialize(value);
        if (err.IsOk()) {
            // The throwing accessors, as protocol classes use them.
            _name = static_cast<const std::wstring&>(value[L"name"]);
            _channels = static_cast<int>(value[L"channels"]);
        }
        return err;
    }

private:
    std::wstring _name;
    int _channels = 0;
};

class Factory : public Network::IJsonMsgFactory
{
public:
    std::unique_ptr<Network::JsonMsg> CreateJsonMsg(const std::wstring& name) override
    {
        return name == L"login" ? std::make_unique<Login>() : nullptr;
    }
};

std::string PacketBytes(const Network::JsonMsg& msg)
{
    Network::Packet packet(0);
    ErrInfo err = msg.ToPacket(packet, false, 0);
    if (!err.IsOk()) {
        // Only a character outside Unicode can fail, and a parsed text holds none.
        std::abort();
    }
    return std::string(packet.GetDataPtr(), packet.GetDataSize());
}

// A message built from a parsed text writes a packet that reads back to the same packet.
void CheckRoundTrip(const JSON::Value& value, Network::JsonMsg::Attachment& attachment, Factory& factory)
{
    const Network::SockAddr from(L"127.0.0.1", 9);
    std::unique_ptr<Network::JsonMsg> msg = Network::JsonMsg::Create(value, &factory, &from);
    if (msg == nullptr) {
        return;
    }
    if (!attachment.empty()) {
        msg->GetAttachment() = std::move(attachment);
    }
    if (msg->GetAttachmentSize() != msg->GetAttachment().size()) {
        return;
    }
    const std::string bytes = PacketBytes(*msg);
    Network::Packet packet(0);
    packet.Append(bytes.data(), bytes.size());
    // The written text may be longer than the one read (members with defaults), so the default limits.
    std::unique_ptr<Network::JsonMsg> back = Network::JsonMsg::Create(packet, &factory, nullptr);
    if (back == nullptr || back->GetName() != msg->GetName() || PacketBytes(*back) != bytes) {
        std::abort();
    }
}

// Feeds the input in chunks of the given size (0: all at once); returns one line per report.
std::vector<std::string> Stream(const uint8_t* data, size_t size, size_t chunk, Factory& factory, bool build)
{
    Network::JsonMsgStreamParser parser(nullptr, kLimits);
    std::vector<std::string> reports;
    const char* bytes = reinterpret_cast<const char*>(data);
    for (size_t pos = 0; pos < size;) {
        const size_t piece = chunk == 0 || chunk > size - pos ? size - pos : chunk;
        size_t done = 0;
        while (done < piece) {
            ErrInfo err(__func__, __FILE__, __LINE__);
            const JSON::Value* value = nullptr;
            Network::JsonMsg::Attachment attachment;
            const size_t used =
                parser.ConsumeUtf8Stream(bytes + pos + done, piece - done, err, value, attachment);
            if (used == 0 || used > piece - done) {
                std::abort();
            }
            done += used;
            if (!err.IsOk()) {
                err.Silent();
                reports.push_back("E" + std::to_string(err.GetErrorStr().size()));
            } else if (value != nullptr) {
                reports.push_back("V" + text::UTF16_UTF8(value->GetString()) + "|" +
                                  std::string(attachment.begin(), attachment.end()));
                if (build) {
                    CheckRoundTrip(*value, attachment, factory);
                }
            }
        }
        pos += piece;
    }
    return reports;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Factory factory;
    const std::vector<std::string> whole = Stream(data, size, 0, factory, true);
    if (Stream(data, size, 1, factory, false) != whole) {
        std::abort();
    }
    const size_t chunk = size == 0 ? 1 : 1 + data[0] % 17;
    if (Stream(data, size, chunk, factory, false) != whole) {
        std::abort();
    }

    Network::Packet packet(0);
    packet.Append(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<Network::JsonMsg> msg = Network::JsonMsg::Create(packet, &factory, nullptr, kLimits);
    if (msg != nullptr) {
        if (msg->GetAttachment().size() > kLimits.maxAttachmentSize ||
            msg->GetAttachmentSize() > msg->GetAttachment().size()) {
            std::abort();
        }
        (void)msg->ToString();
    }
    return 0;
}
