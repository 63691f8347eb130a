/*
 * Compares two RTP I/O configurations field by field; a new field takes part only once it is added
 * here.
 */
#include "rtp/rtp_io_info.h"

namespace Network {

bool RtpIoInfo::operator==(const RtpIoInfo& other) const
{
    // The cast selects the comparison of the context part; without it the operator would call
    // itself without end.
    return static_cast<const RtpTransportContext&>(*this) == other && name == other.name &&
           receiveTransport == other.receiveTransport && sendTransport == other.sendTransport &&
           mappedChannels == other.mappedChannels && senderSyncSend == other.senderSyncSend &&
           senderSendQueueLength == other.senderSendQueueLength && autoSockets == other.autoSockets &&
           receiveResampleOnPull == other.receiveResampleOnPull &&
           sendResampleOnPull == other.sendResampleOnPull && serverSide == other.serverSide &&
           receiveEnabled == other.receiveEnabled && sendEnabled == other.sendEnabled;
}

}  // namespace Network
