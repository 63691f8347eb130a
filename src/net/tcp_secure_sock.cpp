/*
 * Puts a TLS session between TcpSock's plain byte stream and the owner, driving OpenSSL through an
 * input and an output BIO. Received bytes go into the input BIO, advance the handshake or come out
 * as decrypted packets, and are then delivered to the owner. Outgoing packets wait in a ring until
 * PreprocessOutboundData() encrypts them and FlushBioOut() passes the result to the plain send
 * path. HandshakeStart() must create the session before bytes can be processed, and the ring is
 * drained only once the session is established. The ring has its own mutex, taken inside the
 * socket lock and never around it, and Close() wakes the senders waiting on it.
 */
#include "net/tcp_secure_sock.h"

#include "common/debug_log.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "common/threads/lock_guard.h"
#include "net/packet.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>

namespace Network {

namespace {

constexpr const char* kTcpSecureSockSource = "subm_common/src/sockets/TcpSecureSock";
constexpr size_t kBioChunk = 8192;

ErrInfo MakeErr(const char* function)
{
    return ErrInfo(function, kTcpSecureSockSource, __LINE__);
}

// A read that finds the BIO empty for now sets this flag, which tells that case from a real
// failure. A missing BIO counts as no retry.
bool IsRetry(BIO* bio)
{
    return bio && BIO_test_flags(bio, BIO_FLAGS_SHOULD_RETRY) != 0;
}

}  // namespace

TcpSecureSock::TcpSecureSock(INetManagerImpl& reactor, int handle, const TcpSockInfo& info)
    : TcpSock(reactor, handle, info), _session(this, reactor, _log)
{
    Construct();
    // A socket made from an accepted handle plays the server, the other constructor makes a
    // client. Only the context is set up here; HandshakeStart() creates the SSL object.
    _session.InitContext(SSLRoleServer);
}

TcpSecureSock::TcpSecureSock(INetManagerImpl& reactor) : TcpSock(reactor), _session(this, reactor, _log)
{
    Construct();
    _session.InitContext(SSLRoleClient);
}

void TcpSecureSock::Construct()
{
    // The ring keeps this size for the socket's life, since all its indexes are taken modulo
    // kRingSize. Close() empties the slots without shrinking it.
    _ring.resize(kRingSize);
}

TcpSecureSock::~TcpSecureSock()
{
    TcpSecureSock::Close();
    if (LogIsOnForSock())
        WriteLog(wstring_format(L"%ls: TCP secure socket destroyed (%08X)", SockName().c_str(), SockId()), 2);
}

bool TcpSecureSock::IsServer() const
{
    return _session.GetSSLRole() == SSLRoleServer;
}

unsigned TcpSecureSock::GetType() const
{
    return kSockTypeTls;
}

void TcpSecureSock::SetExpectedPeerName(const std::wstring& name)
{
    SockLock lock(GetSockMutex(), L"SetExpectedPeerName", 5);
    _session.SetExpectedPeerName(text::UTF16_UTF8(name));
}

void TcpSecureSock::Cleanup()
{
    _session.Cleanup();
}

ITcpSock::ConnectState TcpSecureSock::GetConnectState() const
{
    const ConnectState state = TcpSock::GetConnectState();
    const SSLState ssl = _session.GetSSLState();
    // A TCP link that is up but still in its handshake is shown as Connecting, so callers don't
    // take it for ready.
    if (state == Connected && (ssl == SSLStateStarting || ssl == SSLStateHandshaking))
        return Connecting;
    return state;
}

bool TcpSecureSock::IsReadyToProtect() const
{
    std::lock_guard lock(_ringMutex);
    return _ringCount > 0;
}

// Bytes in the send queue may leave in any session state, as the handshake itself needs them to.
// Ring packets are still unencrypted and count only when the session is established.
bool TcpSecureSock::IsReadyToSend() const
{
    if (!_sendQueue.Empty())
        return true;
    return _session.GetSSLState() == SSLStateEstablished && IsReadyToProtect();
}

// Adds the encrypted and the unencrypted stage. The two are not read under one lock, so under
// traffic the sum is only a snapshot.
size_t TcpSecureSock::GetQueueSize() const
{
    const size_t queued = _sendQueue.Size();
    std::lock_guard lock(_ringMutex);
    return queued + _ringCount;
}

bool TcpSecureSock::HandshakeStart(const std::wstring& peer)
{
    SockLock lock(GetSockMutex(), L"HandshakeStart", 5);
    // Only an idle session can start, so a second call returns false and leaves the running
    // session alone.
    if (_session.GetSSLState() != SSLStateIdle)
        return false;
    _session.SetPeerName(text::UTF16_UTF8(peer));
    _session.SetState(SSLStateHandshaking);
    _handshakeFailure.clear();
    ErrInfo created = _session.CreateSSL();
    if (!created.IsOk()) {
        SockLog(0,
                L"%ls: TCP secure socket %d (%08X): OpenSSL session can't be created; Error [%ls]; sstate = "
                L"Disconnected",
                created.GetErrorText().c_str());
        created.Silent();
        Close();
        return false;
    }
    // Armed for both roles before the first handshake step, so a silent peer cannot hold the
    // socket open.
    GetNetManagerImpl().SetTimerEvent(*this, kHandshakeTimeoutMs);
    // The client speaks first: a server waits for its bytes, and ProcessInboundData() then drives
    // the handshake. A client has to send its opening message now.
    if (IsServer())
        return true;
    return DoHandshake() != kHandshakeFailed;
}

bool TcpSecureSock::OnAcceptEvent()
{
    return HandshakeStart(_info.remoteAddr.ToString());
}

ErrInfo TcpSecureSock::OnTcpConnectCompleted()
{
    ErrInfo err = MakeErr("OnTcpConnectCompleted");
    const std::wstring remote = _info.remoteAddr.ToString();
    if (HandshakeStart(remote))
        return err;
    const std::wstring text =
        FormatSock(L"%ls: TCPSecure socket %d (%08X) start SSL/TLS handshaking has failed : host = \"%ls\"",
                   remote.c_str());
    Close();
    _session.LogSSLErrors(L"HandshakeStart");
    return err.StrError(std::wstring_view(text));
}

// Moves all that OpenSSL has written to the plain send path. On return retry is true only if the
// output BIO was drained in the ordinary way; it stays false when there is no BIO or a send fails,
// and callers take that as a failure.
bool TcpSecureSock::FlushBioOut(bool& retry, ErrInfo* failure)
{
    retry = false;
    BIO* out = _session.GetBioOut();
    if (!out)
        return true;
    char buffer[kBioChunk];
    for (;;) {
        // At most 8192 bytes are taken at a time, so 20000 waiting bytes need at least three
        // sends.
        const int n = BIO_read(out, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        ErrInfo sent = SendBytesPlain(buffer, static_cast<size_t>(n));
        if (!sent.IsOk()) {
            if (failure)
                *failure = sent;
            sent.Silent();
            return false;
        }
    }
    retry = IsRetry(out);
    return true;
}

int TcpSecureSock::DoHandshake()
{
    SSL* ssl = _session.GetSSL();
    if (!ssl)
        return kHandshakeFailed;
    // SSL_get_error() also looks at the thread's error queue, where an entry left by an earlier
    // call would make this result look like a failure.
    ERR_clear_error();
    const int ret = IsServer() ? SSL_accept(ssl) : SSL_connect(ssl);
    const int e = SSL_get_error(ssl, ret);
    bool retry = false;
    switch (e) {
    case SSL_ERROR_NONE:
        // The state test makes the completion step run once; a later call on an established
        // session just reports done. Bytes written by the last step stay in the output BIO, and
        // the callers drain them after their SSL_read or SSL_write.
        if (SSL_is_init_finished(ssl) && _session.GetSSLState() == SSLStateHandshaking)
            return OnHandshakeComplete() ? kHandshakeDone : kHandshakeFailed;
        return kHandshakeDone;
    case SSL_ERROR_SYSCALL:
    case SSL_ERROR_ZERO_RETURN:
        if (_session.GetSSLState() == SSLStateHandshaking)
            _session.Error(L"Hanshake failed", ret, true);
        return kHandshakeFailed;
    case SSL_ERROR_WANT_READ:
        // OpenSSL waits for the peer, so what it has written must go out first or both sides would
        // wait.
        FlushBioOut(retry, nullptr);
        return retry ? kHandshakeGoesOn : kHandshakeFailed;
    case SSL_ERROR_SSL: {
        // A protocol or certificate failure cannot recover: send OpenSSL's alert and give up now rather
        // than at the handshake timeout.
        FlushBioOut(retry, nullptr);
        // A failed certificate check gives the more exact reason and is preferred to the error
        // queue. The queue is only peeked at, so its entries are still there for LogSSLErrors().
        // The text is kept for the error that ProcessInboundData() returns.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            _handshakeFailure =
                L"certificate verify failed: " + text::UTF8_UTF16(X509_verify_cert_error_string(verify));
        } else if (const char* reason = ERR_reason_error_string(ERR_peek_error())) {
            _handshakeFailure = text::UTF8_UTF16(reason);
        }
        const std::wstring prefix =
            _handshakeFailure.empty() ? L"Hanshake failed" : L"Hanshake failed: " + _handshakeFailure;
        _session.LogSSLErrors(L"Handshake");
        ERR_clear_error();
        if (_session.GetSSLState() == SSLStateHandshaking)
            _session.Error(prefix, ret, true);
        return kHandshakeFailed;
    }
    // Other results, such as SSL_ERROR_WANT_WRITE, leave the handshake open for a later call.
    default:
        return kHandshakeGoesOn;
    }
}

bool TcpSecureSock::OnHandshakeComplete()
{
    // Set before any callback, because CheckSendable() refuses data during the handshake and the
    // owner may want to send from OnConnect() or OnAccept().
    _session.SetState(SSLStateEstablished);
    GetNetManagerImpl().NotifyHandshakeCompleted(*this);
    if (!IsServer()) {
        _connectEnd = std::chrono::steady_clock::now();
        if (auto owner = LockManager())
            owner->OnConnect(this);
        return true;
    }
    if (!_acceptCompletion) {
        SockLog(0,
                L"%ls: Incoming TCP connection socket %d (%08X) - TLS handshake completed but Json manager "
                L"callback is missing");
        Close();
        return false;
    }
    if (_acceptCompletion()) {
        SockLog(2, L"%ls: Incoming TCP connection socket %d (%08X) added OK");
        // Dropped only after the call has returned: clearing it from within would destroy the
        // function while it runs.
        _acceptCompletion = nullptr;
        return true;
    }
    Close();
    return false;
}

// The firing alone is taken as the timeout, with no look at the session state. The timer therefore
// must not be left armed once the handshake is done.
void TcpSecureSock::OnTimerEvent()
{
    SockLog(2,
            L"%ls: TCP secure socket %d (%08X): Close() invoked after handshake timeout (3 sec) has expired; "
            L"state = Disconnected");
    Close();
}

ErrInfo TcpSecureSock::CheckSendable() const
{
    ErrInfo err = MakeErr("Send");
    if (GetSystemHandle() == -1) {
        SockLog(0, L"%ls: TCP secure socket: %d (%08X) : send failure; socket is not open");
        return err.StrError(L"TCP send failure : Socket is not open").Silent();
    }
    const SSLState ssl = _session.GetSSLState();
    // An open TCP link is not enough: a packet is refused until there is a finished handshake to
    // encrypt it with.
    if (TcpConnectState() != Connected || ssl == SSLStateStarting || ssl == SSLStateHandshaking) {
        SockLog(0, L"%ls: TCP secure socket: %d (%08X) : send failure; socket is not connected yet");
        return err
            .StrError(L"TCP send failure : Socket is not connected or SSL/TLS handshake is not completed yet")
            .Silent();
    }
    return err;
}

// Called with the ring mutex held, and returns with it held. True means that wanted slots are free
// and the socket was not closed since closeCount was read; a wanted of 0 needs no waiting.
bool TcpSecureSock::WaitForRoom(std::unique_lock<std::mutex>& lock, size_t wanted, uint64_t closeCount)
{
    // Close() empties the ring, which looks like room, so the count is needed to tell a drained
    // ring from a closed socket.
    auto room = [&] { return kRingSize - _ringCount >= wanted || _closeCount != closeCount; };
    while (!room()) {
        if (_eventThread.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
            _ringRoom.wait(lock, room);
            break;
        }
        // Called back on the reactor thread, which is the one that empties the ring: waiting would never
        // end, so encrypt the queued packets now.
        const size_t before = _ringCount;
        // PreprocessOutboundData() takes the socket lock and then the ring mutex. Keeping the
        // mutex here would reverse that order and could deadlock with another thread.
        lock.unlock();
        {
            SockLock sockLock(GetSockMutex(), L"Send", 5);
            PreprocessOutboundData().Silent();
        }
        lock.lock();
        // Encrypting freed nothing, for instance because the session is no longer established;
        // giving up avoids an endless loop.
        if (_ringCount >= before && !room())
            return false;
    }
    return _closeCount == closeCount;
}

ErrInfo TcpSecureSock::Send(std::shared_ptr<Packet> packet)
{
    return Send(&packet, 1);
}

// Gives the calling thread the sole right to queue on this socket until the destructor runs. A
// nested group returns without the mutex and leaves _locked alone, so only the outermost group
// unlocks. The holder can be compared without the mutex, because no other thread stores this
// thread's id.
TcpSecureSock::SendGroup::SendGroup(TcpSecureSock& sock) : _sock(sock)
{
    const std::thread::id me = std::this_thread::get_id();
    // A send made from a callback that a send of this thread caused is part of that send's group.
    if (_sock._sendGroupHolder.load() == me)
        return;
    if (_sock._eventThread.load(std::memory_order_relaxed) != me) {
        _sock._sendGroupMutex.lock();
    } else {
        // On the reactor thread, whose encrypting frees the ring slots the sender holding the group may
        // be waiting for: encrypt while waiting for the group.
        while (!_sock._sendGroupMutex.try_lock()) {
            {
                // Taken anew in each round, so other threads can get the socket lock between
                // attempts.
                SockLock sockLock(_sock.GetSockMutex(), L"Send", 5);
                _sock.PreprocessOutboundData().Silent();
            }
            std::this_thread::yield();
        }
    }
    _sock._sendGroupHolder.store(me);
    _locked = true;
}

TcpSecureSock::SendGroup::~SendGroup()
{
    if (_locked) {
        // Cleared before the unlock; afterwards it could wipe out the id of the next holder.
        _sock._sendGroupHolder.store(std::thread::id());
        _sock._sendGroupMutex.unlock();
    }
}

// Copies the packet pointers into the ring in order, waiting whenever it is full. If the socket
// closes during a wait an error is returned, though earlier pieces may already have been sent.
ErrInfo TcpSecureSock::Send(std::shared_ptr<Packet>* packets, size_t count)
{
    ErrInfo err = CheckSendable();
    if (!err.IsOk())
        return err;
    // A group that waits for ring room in between keeps other senders out until all of it is queued.
    SendGroup group(*this);
    std::unique_lock lock(_ringMutex);
    const uint64_t closeCount = _closeCount;
    size_t done = 0;
    // The body runs at least once, so a count of 0 queues nothing but still notifies the reactor.
    do {
        // More than the ring holds goes in pieces as the reactor frees slots.
        if (!WaitForRoom(lock, count == 0 ? 0 : 1, closeCount))
            return err.StrError(L"TCP send failure : Socket was closed while waiting to queue data").Silent();
        // With 10 packets and 4 free slots the first piece is 4, and the next round takes as many
        // of the other 6 as fit.
        const size_t piece = std::min(count - done, kRingSize - _ringCount);
        // The next free slot lies _ringCount places after the head, wrapping at the end: with the
        // head in the last slot and one packet queued, the new one goes to index 0.
        for (size_t i = 0; i < piece; ++i)
            _ring[(_ringHead + _ringCount++) % kRingSize] = packets[done + i];
        done += piece;
        // The mutex is released for the notification, so the reactor can start emptying the ring
        // at once.
        lock.unlock();
        GetNetManagerImpl().NotifyPacketsReadyToSend(*this);
        lock.lock();
    } while (done < count);
    return err;
}

ErrInfo TcpSecureSock::Send(const void* data, size_t size)
{
    ErrInfo err = MakeErr("Send");
    const SSLState ssl = _session.GetSSLState();
    if (ssl == SSLStateIdle || ssl == SSLStateClosing)
        return err.StrError(L"Secure socket can't send data - SSL/TLS session is not initialized").Silent();
    if (ssl != SSLStateEstablished)
        return err.StrError(L"Secure socket can't send data - SSL/TLS handshake is not completed.").Silent();
    // The chunks go as one group, so that another sender's data never lands between them.
    std::vector<std::shared_ptr<Packet>> chunks;
    // This sink only collects. It returns a fresh error object with no error set, so that the
    // splitting goes on to the next chunk.
    SendInChunks(data, size, [&chunks](std::shared_ptr<Packet> p) {
        chunks.push_back(std::move(p));
        return MakeErr("Send");
    });
    return chunks.empty() ? err : Send(chunks.data(), chunks.size());
}

void TcpSecureSock::FailAndClose(const std::wstring& text)
{
    ErrInfo failed = MakeErr("PreprocessOutboundData");
    failed.StrError(std::wstring_view(text)).Silent();
    // The owner must hear of the error before Close(), which drops the pointer to it.
    OnError(failed);
    Close();
}

// Empties the ring packet by packet under the socket lock, which keeps the encrypted stream in
// ring order. The ring mutex is held only to take a packet out, so senders can queue while one is
// being encrypted. Before the session is established the packets simply stay where they are.
ErrInfo TcpSecureSock::PreprocessOutboundData()
{
    SockLock lock(GetSockMutex(), L"PreprocessOutboundData", 5);
    ErrInfo err = MakeErr("PreprocessOutboundData");
    if (_session.GetSSLState() != SSLStateEstablished)
        return err;
    for (;;) {
        std::shared_ptr<Packet> packet;
        {
            std::lock_guard ringLock(_ringMutex);
            if (_ringCount == 0)
                return err;
            packet = std::move(_ring[_ringHead]);
            _ringHead = (_ringHead + 1) % kRingSize;
            --_ringCount;
        }
        // All waiters are woken and each tests its own condition again, since a sender may be
        // waiting for room or for a close.
        _ringRoom.notify_all();
        if (!packet)
            continue;
        size_t offset = 0;
        const size_t size = packet->GetDataSize();
        // SSL_write may take only part of a packet, so the offset advances by what it accepted:
        // 1000 bytes taken from 1500 leave 500 for the next turn.
        while (offset < size) {
            size_t written = 0;
            if (!DoProtectAndWrite(packet->GetDataPtr() + offset, size - offset, written)) {
                FailAndClose(L"SSL failed to encrypt and write");
                return err.StrError(L"SSL failed to encrypt and write");
            }
            // Without this exit the loop would never advance, because the offset would stay the
            // same.
            if (written == 0) {
                FailAndClose(L"SSL_write couldn't accept data");
                return err.StrError(L"SSL_write couldn't accept data");
            }
            offset += written;
        }
    }
}

// False means the session or the sending has failed. True with written at 0 means that nothing was
// accepted, either because the handshake is still going on or because SSL_write took no byte.
bool TcpSecureSock::DoProtectAndWrite(char* data, size_t size, size_t& written)
{
    written = 0;
    SSL* ssl = _session.GetSSL();
    if (!ssl)
        return false;
    if (!SSL_is_init_finished(ssl)) {
        if (DoHandshake() == kHandshakeFailed)
            return false;
        if (!SSL_is_init_finished(ssl))
            return true;
    }
    ERR_clear_error();
    // SSL_write takes an int length, so a larger size is capped and the caller's loop brings the
    // rest.
    const int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    const int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SSL)
        return false;
    bool retry = false;
    if (!FlushBioOut(retry, nullptr))
        return false;
    if (!retry)
        return false;
    written = n > 0 ? static_cast<size_t>(n) : 0;
    return true;
}

ErrInfo TcpSecureSock::ProcessInboundData(std::shared_ptr<Packet> packet)
{
    if (!packet)
        return ProcessInboundData(nullptr, 0);
    return ProcessInboundData(packet->GetDataPtr(), packet->GetDataSize());
}

// Feeds the bytes to OpenSSL, advances the handshake while it is unfinished, and collects
// decrypted packets. These reach the owner only after the loop, when its callbacks can no longer
// disturb the decrypting.
ErrInfo TcpSecureSock::ProcessInboundData(char* data, size_t size)
{
    ErrInfo err = MakeErr("ProcessInboundData");
    if (!data || size == 0)
        return err.StrError(L"Trying to process empty packet");
    bool deliver = true;
    while (size > 0) {
        // Fetched anew each round, because a callback during the handshake may have closed the
        // socket and released the session.
        BIO* in = _session.GetBioIn();
        SSL* ssl = _session.GetSSL();
        if (!in || !ssl)
            break;
        const int n = BIO_write(in, data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (n <= 0) {
            // The rest of the stream cannot be decrypted in order any more.
            FailAndClose(L"Unrecoverable bio write failure");
            return err.StrError(L"Unrecoverable bio write failure");
        }
        // The BIO may take less than it was offered; the loop comes back with the remainder.
        data += n;
        size -= static_cast<size_t>(n);
        if (!SSL_is_init_finished(ssl)) {
            if (DoHandshake() == kHandshakeFailed) {
                // The owner has heard of the failure from the session; the returned error is what the log
                // shows by default, so it carries OpenSSL's reason.
                Close();
                return err.StrError(_handshakeFailure.empty()
                                        ? L"SSL/TLS handshake failed"
                                        : L"SSL/TLS handshake failed: " + _handshakeFailure);
            }
            // A finished handshake goes straight on to reading, as the same input may already hold
            // application data.
            if (!_session.GetSSL() || !SSL_is_init_finished(_session.GetSSL()))
                continue;
            ssl = _session.GetSSL();
        }
        int k = 0;
        ERR_clear_error();
        // One input may complete several TLS records, so reading goes on until SSL_read has no
        // more to give; anything left would wait for the next bytes from the network. The packet
        // allocated for the last, fruitless read is dropped.
        for (;;) {
            std::shared_ptr<Packet> plain = AllocateUdpPacket(_info.recvChunkSize);
            k = SSL_read(ssl, plain->GetDataPtr(),
                         static_cast<int>(std::min<size_t>(plain->GetBufSize(), INT_MAX)));
            if (k <= 0)
                break;
            plain->SetWrittenSize(static_cast<size_t>(k));
            _decrypted.push_back(std::move(plain));
        }
        // After a close the ssl pointer may be stale, so the loop is left before SSL_get_error()
        // uses it.
        if (GetSystemHandle() == -1 || !_session.GetSSL()) {
            deliver = false;
            break;
        }
        const int e = SSL_get_error(ssl, k);
        // The usual end of a round: all complete records are read. Reading can itself produce
        // output, and the last handshake bytes may still be waiting, so the output BIO is flushed.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            bool retry = false;
            ErrInfo failure;
            if (!FlushBioOut(retry, &failure))
                return failure;
            if (!retry)
                return err;
        } else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
            return err.StrError(L"ProcessReceivedBytes failed with SSL");
        } else if (e == SSL_ERROR_SSL) {
            ERR_clear_error();
            FailAndClose(L"ProcessReceivedBytes failed with SSL");
            return err.StrError(L"ProcessReceivedBytes failed with SSL");
        }
    }
    if (!deliver)
        return err;
    std::vector<std::shared_ptr<Packet>> packets;
    // Swapped into a local list, because an owner that closes the socket from its callback makes
    // Close() clear _decrypted, which would break a loop running over it.
    packets.swap(_decrypted);
    for (auto& packet : packets) {
        ErrInfo delivered = DeliverToOwner(std::move(packet));
        delivered.Silent();
    }
    return err;
}

// Ends the session and drops all queued data, whether encrypted or not.
void TcpSecureSock::Close()
{
    SockLog(2, L"%ls: TCP secure socket %d (%08X): Close() invoked; state = Disconnected");
    SockLock lock(GetSockMutex(), L"CloseTCPSecure", 5);
    _state = Disconnected;
    {
        std::lock_guard ringLock(_ringMutex);
        for (auto& slot : _ring)
            slot.reset();
        _ringHead = 0;
        _ringCount = 0;
        // Raised under the same mutex that empties the ring, so a sender in WaitForRoom() never
        // sees the room without the close.
        ++_closeCount;
    }
    _ringRoom.notify_all();
    _sendQueue.Clear();
    _info.sockManager.reset();
    // Set before the cleanup, so that a Send() that checks the state is refused while the SSL
    // object is being released.
    _session.SetState(SSLStateClosing);
    _session.Cleanup();
    _decrypted.clear();
    doClose();
}

}  // namespace Network
