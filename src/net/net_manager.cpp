// src/net/net_manager.cpp
#include "net/net_manager.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/sys_error.h"
#include "common/threads/thread.h"
#include "common/time/clock.h"
#include "net/net_manager_multi.h"
#include "net/step_clock.h"
#include "net/udp_sock.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace Network {

namespace {

// Number of reactors alive in the process. The first one installs the SIGUSR1 handler and the last
// one restores the previous action, so with two reactors the count runs 0, 1, 2, 1, 0 and
// sigaction() is called twice in all.
std::atomic<int> g_reactorCount{0};
// Makes the change of the count and the matching sigaction() call one step. Without it, a reactor
// being created while the last one is destroyed could have its handler replaced by the restored
// action.
std::mutex g_signalMutex;
struct sigaction g_previousUsr1 = {};

const char* const kNetManagerSource = "src/net/net_manager.cpp";

// The table grows by this many slots and keeps more than kMinFree of them free.
constexpr size_t kTableStep = 128;
constexpr size_t kMinFree = 43;

const wchar_t* OnOff(bool on)
{
    return on ? L"ON" : L"OFF";
}

const wchar_t* EpollOpName(int op)
{
    switch (op) {
    case EPOLL_CTL_ADD:
        return L"EPOLL_CTL_ADD";
    case EPOLL_CTL_DEL:
        return L"EPOLL_CTL_DEL";
    case EPOLL_CTL_MOD:
        return L"EPOLL_CTL_MOD";
    default:
        return L"EPOLL_CTL_UNDEFINED";
    }
}

// Socket event bits to the epoll bits of a registration.
uint32_t ToEpollMask(unsigned sockMask, bool watchWrite)
{
    // Only the bits the socket's handler mask asks for are translated; a mask of 0 gives a
    // registration that names no events.
    uint32_t mask = 0;
    if (sockMask & (FD_ACCEPT | FD_READ)) {
        mask |= EPOLLIN;
    }
    // Write interest needs both the handler's FD_WRITE and the current watch flag. Registrations
    // here are level-triggered, so a permanent EPOLLOUT on an idle socket with buffer room would
    // end each wait at once.
    if ((sockMask & FD_WRITE) && watchWrite) {
        mask |= EPOLLOUT;
    }
    // A finished connect() shows up as writability, so a socket that handles FD_CONNECT gets
    // EPOLLOUT even when watchWrite is false.
    if (sockMask & FD_CONNECT) {
        mask |= EPOLLOUT;
    }
    if (sockMask & FD_CLOSE) {
        mask |= EPOLLHUP | EPOLLRDHUP;
    }
    if (sockMask & FD_OOB) {
        mask |= EPOLLPRI;
    }
    return mask;
}

// Linux limits a thread name to 15 characters plus the terminator and refuses longer ones. The
// result is ignored, so a name that is too long would leave the thread with its old one.
void SetThreadName(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}

}  // namespace

// Builds text for log lines by appending the name of each known bit in table order: 0x2001 becomes
// ":EPOLLIN:EPOLLRDHUP". Bits without an entry are left out, and 0 gives an empty string.
std::wstring EpollMaskToStr(unsigned mask)
{
    static const struct
    {
        unsigned bit;
        const wchar_t* name;
    } kNames[] = {
        {0x1, L":EPOLLIN"},
        {0x2, L":EPOLLPRI"},
        {0x4, L":EPOLLOUT"},
        {0x8, L":EPOLLERR"},
        {0x10, L":EPOLLHUP"},
        {0x40, L":EPOLLRDNORM"},
        {0x80, L":EPOLLRDBAND"},
        {0x100, L":EPOLLWRNORM"},
        {0x200, L":EPOLLWRBAND"},
        {0x400, L":EPOLLMSG"},
        {0x2000, L":EPOLLRDHUP"},
        {0x20000000, L":EPOLLWAKEUP"},
        {0x40000000, L":EPOLLONESHOT"},
        {0x80000000, L":EPOLLET"},
    };
    std::wstring text;
    for (const auto& entry : kNames) {
        if (mask & entry.bit) {
            text += entry.name;
        }
    }
    return text;
}

// Reads the descriptor's flags and writes them back with O_NONBLOCK added, so its other flags
// survive. The returned ErrInfo carries the failure of whichever fcntl() call went wrong.
ErrInfo SetNonBlockingMode(int fd)
{
    ErrInfo err("SetNonBlockingMode", kNetManagerSource, __LINE__);
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        err.ApiLastError(L"NetManager::SetNonBlockingMode() failure; F_GETFL operation failed");
        return err;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        err.ApiLastError(L"NetManager::SetNonBlockingMode() failure; F_SETFL operation failed");
    }
    return err;
}

// Does nothing on purpose: a handler that returns lets the signal interrupt a blocking system
// call, whereas the default action of SIGUSR1 would end the process.
void SignalHandler(int) {}

// A count of 0 or 1 gives the single-threaded reactor; from 2 up the multi-threaded factory takes
// over. The single reactor comes from a plain new, so the caller has to delete it.
INetManager* NetFactory::CreateNetManager(const wchar_t* name, bool start, unsigned threads,
                                          bool asyncPostProcessing)
{
    if (threads > 1) {
        return NetFactory::CreateNetManagerMulti(name, start, threads, asyncPostProcessing);
    }
    return new NetManager(name, start, asyncPostProcessing);
}

NetManager::NetManager(const wchar_t* name, bool start, bool asyncPostProcessing)
    : _name(name ? name : L""), _log(Environment()->DebugLog()), _asyncPostProcessing(asyncPostProcessing)
{
    // The logging and statistics switches are settled before anything else because the setup steps
    // below already consult or report them.
    _statOn = _DecideStatistics();
    if (_log && _log->GetLogLevel() >= 4) {
        // Detailed logging needs level 4 or higher and either the common category or the one for
        // this reactor: for the name "feed" that is "NetManager-feed".
        _logOn = _log->IsLogEnabled(L"NetManager") || _log->IsLogEnabled(L"NetManager-" + _name);
    }
    _jobs.resize(kJobRingSize);
    _Log(wstring_format(L"NetManager \"%ls\" created; statistic is %ls; logging is %ls; watcher %ls", _name,
                        OnOff(_statOn), OnOff(_logOn), L"EPOLL"),
         0);
    _CreateStatistics();
    OsSpecificSetup();
    // Decided once: a ring made now tells whether the reactor thread can make its own. Post-processing
    // hands every datagram to another thread anyway and keeps epoll.
    if (_epoll >= 0 && !_asyncPostProcessing) {
        int error = 0;
        // The trial ring is dropped within this statement; only the answer is kept. The reactor
        // thread opens the ring it works with in _OpenRecvRing(), and that attempt can still turn
        // the flag off.
        _ringReceives.store(UdpRecvRing::Open(_epoll, error) != nullptr);
        _Log(
            _ringReceives.load()
                ? wstring_format(L"NetManager \"%ls\": UDP receives through io_uring", _name)
                : wstring_format(L"NetManager \"%ls\": io_uring is not available (%ls); UDP receives through "
                                 L"epoll",
                                 _name, os::SystemErrCodeTextW(error)),
            _ringReceives.load() ? 1 : 0);
    }
    if (start) {
        Start();
    }
}

NetManager::~NetManager()
{
    if (_started.load()) {
        Stop();
    }
    // Sockets made but never served still hold open handles registered with this epoll set: close them
    // while the reactor is whole, not from their destructors during the reactor's own destruction.
    ClearAll();
    OsSpecificCleanup();
    _Log(wstring_format(L"NetManager \"%ls\" destroyed", _name), 0);
}

void NetManager::_Log(const std::wstring& text, int level) const
{
    if (_log) {
        _log->LogRecord(std::wstring_view(text), level);
    }
}

void NetManager::_LogPlain(const std::wstring& text) const
{
    if (_log) {
        _log->LogRecord(std::wstring_view(text));
    }
}

// Prepares what the reactor needs before it has a thread: the process-wide signal handler, the
// wake-up pipe and the epoll set. Sockets can therefore be registered before Start().
// OsSpecificCleanup() undoes the steps.
void NetManager::OsSpecificSetup()
{
    {
        std::lock_guard lock(g_signalMutex);
        if (g_reactorCount.fetch_add(1) == 0) {
            struct sigaction action = {};
            action.sa_handler = SignalHandler;
            sigemptyset(&action.sa_mask);
            // Without SA_RESTART an interrupted call returns EINTR instead of resuming; the wait
            // loop takes EINTR as a pass without events.
            action.sa_flags = 0;
            sigaction(SIGUSR1, &action, &g_previousUsr1);
        }
    }
    if (pipe(_pipe) != 0) {
        // Both ends are marked missing so that registration, kicks and cleanup skip the pipe. The
        // reactor still works, but a kick no longer shortens its wait of at most 1000 ms.
        _pipe[0] = _pipe[1] = -1;
        _Log(wstring_format(L"%ls Can not create pipe", _name), 0);
    } else {
        // The reading end must not block because the reactor drains it until read() finds nothing;
        // the writing end must not block because any thread may kick the reactor.
        SetNonBlockingMode(_pipe[0]);
        SetNonBlockingMode(_pipe[1]);
    }
    InitSocketEventWatching();
}

void NetManager::InitSocketEventWatching()
{
    // A failure leaves _epoll negative, which makes Start() return false and keeps the constructor
    // from trying the ring.
    _epoll = epoll_create1(0);
    if (_epoll < 0) {
        ErrInfo err("InitSocketEventWatching", kNetManagerSource, __LINE__);
        err.ApiLastError(L"Can not setup socket epoll engine");
        return;
    }
    if (_pipe[0] != -1) {
        epoll_event event = {};
        event.events = EPOLLIN;
        // The pipe shares the set with the sockets, whose user data is their table slot. This key
        // tells the two apart when events are resolved and dispatched.
        event.data.u64 = kPipeKey;
        if (epoll_ctl(_epoll, EPOLL_CTL_ADD, _pipe[0], &event) != 0) {
            ErrInfo err("InitSocketEventWatching", kNetManagerSource, __LINE__);
            err.ApiLastError(L"EPOLL_CTL_ADD pipe handling failed");
        }
    }
}

// Expects an open epoll set, which OsSpecificCleanup() checks first. The pipe is deregistered
// while both descriptors are still open, and its ends are closed by the caller afterwards.
void NetManager::TermSocketEventWatching()
{
    if (_pipe[0] != -1 && epoll_ctl(_epoll, EPOLL_CTL_DEL, _pipe[0], nullptr) != 0) {
        ErrInfo err("TermSocketEventWatching", kNetManagerSource, __LINE__);
        err.ApiLastError(L"EPOLL_CTL_DEL pipe handling failed");
    }
    close(_epoll);
    _epoll = -1;
}

void NetManager::OsSpecificCleanup()
{
    if (_epoll >= 0) {
        TermSocketEventWatching();
    }
    for (int& end : _pipe) {
        if (end != -1) {
            close(end);
            end = -1;
        }
    }
    std::lock_guard lock(g_signalMutex);
    // fetch_sub() returns the count before the subtraction, so 1 means that this was the last
    // reactor.
    if (g_reactorCount.fetch_sub(1) == 1) {
        sigaction(SIGUSR1, &g_previousUsr1, nullptr);
    }
}

// Starts the reactor thread, and the post-processing thread if asked for, and returns once the
// reactor thread has announced itself. A second call on a running reactor returns true without
// doing anything; without an epoll set it returns false.
bool NetManager::Start()
{
    if (_started.load()) {
        return true;
    }
    if (_epoll < 0) {
        return false;
    }
    // Both flags are set before the thread exists: the loop in Process() ends as soon as it reads
    // _started as false, and kicks are dropped while _hasThread is false.
    _started.store(true);
    _hasThread.store(true);
    {
        std::lock_guard lock(_readyMutex);
        // Reset on each start so that the wait below answers to the new thread and not to an
        // earlier run.
        _ready = false;
    }
    _thread = std::thread([this] { Process(); });
    if (_asyncPostProcessing) {
        _postThread = std::thread([this] { PostProcess(); });
    }
    std::unique_lock lock(_readyMutex);
    // Once this returns, the thread has stored its id, so IsMyThread() works, and has settled
    // whether it receives through io_uring. The predicate also covers a thread that was ready
    // before the wait began.
    _readyChanged.wait(lock, [this] { return _ready; });
    return true;
}

// Clears the run flag, wakes both threads and joins them, post-processing first. It must not run
// on either of these threads, since a thread cannot join itself. The sockets are closed by the
// reactor thread on its way out of Process().
void NetManager::Stop()
{
    if (!_started.load()) {
        return;
    }
    _started.store(false);
    KickOutOfWaiting();
    if (_postThread.joinable()) {
        {
            std::lock_guard lock(_jobMutex);
            // Set under the mutex of the condition, so a post-processing thread that has just
            // tested the flag and is about to sleep cannot miss the notification.
            _jobWake.store(true);
        }
        _jobCondition.notify_all();
        _postThread.join();
    }
    if (_thread.joinable()) {
        // The pipe may be missing: the loop then notices the flag within its 1000 ms wait.
        _thread.join();
    }
    // Cleared only after the joins, so kicks still reach the reactor thread while it is winding
    // down.
    _hasThread.store(false);
}

std::shared_ptr<IUdpSock> NetManager::CreateUdpSock()
{
    return _CreateSock<UdpSock, IUdpSock>("CreateUdpSock", L"%ls: Create UDP socket (%08X)");
}

size_t NetManager::GetNumSockets()
{
    LockGuard lock(_tableMutex, L"", 5, "GetNumSockets", __FILE__, __LINE__);
    // The table has holes, so its size alone is not the count: 128 slots with 43 free mean 85
    // sockets.
    return _sockets.size() - _freeSlots;
}

uint64_t NetManager::GetLoadFactor()
{
    LockGuard lock(_tableMutex, L"", 5, "GetLoadFactor", __FILE__, __LINE__);
    return _loadFactor;
}

// The timer itself lives in _timers and is run by the reactor loop through CheckAndRunAll(). The
// log line shows whole seconds, rounded down, so 1500 ms is reported as 1 sec.
bool NetManager::SetTimerEvent(BaseSock& sock, unsigned int milliseconds)
{
    const bool set = _timers.SetTimerEvent(sock, milliseconds);
    if (set && _logOn) {
        _Log(wstring_format(L"%ls: Socket %d (%08X) : Set TLS timeout in %d sec", _name,
                            sock.GetSystemHandle(), sock.GetIdentity(),
                            static_cast<int>(milliseconds / 1000)),
             2);
    }
    return set;
}

bool NetManager::ClearTimerEvent(BaseSock& sock)
{
    const bool cleared = _timers.ClearTimerEvent(sock);
    if (cleared && _logOn) {
        _Log(wstring_format(L"%ls: Socket %d (%08X) : Clear TLS timeout", _name, sock.GetSystemHandle(),
                            sock.GetIdentity()),
             2);
    }
    return cleared;
}

// Gives the socket a slot in the table, whose reference keeps it alive until
// RemoveSocketFromService() or ClearAll(). The slot number is also the user data of its epoll
// registration, so this has to come before NotifySocketOpened(). A null socket or one that already
// has a slot is logged and left alone.
void NetManager::AddSocketToService(std::shared_ptr<BaseSock> sock)
{
    if (!sock) {
        _LogPlain(wstring_format(L"%ls: Error: Attempt to add <null> socket to service", _name));
        return;
    }
    const int current = sock->GetTableIndex();
    if (current != -1) {
        _LogPlain(wstring_format(L"%ls: Error: Socket %3d (%08X) alredy added to service as %zu", _name,
                                 sock->GetSystemHandle(), sock->GetIdentity(), static_cast<size_t>(current)));
        return;
    }
    LockGuard lock(_tableMutex, L"", 5, "AddSocketToService", __FILE__, __LINE__);
    if (_freeSlots <= kMinFree) {
        const size_t size = _sockets.size();
        // Slots in use are worked out before the resize, because the new free count is the new
        // size less these.
        const size_t inUse = _freeSlots < size ? size - _freeSlots : 0;
        // Rounds up to the next multiple of 128 above the present size: 0 becomes 128, 128 becomes
        // 256, and 127, which shrinking can leave, becomes 128.
        const size_t newSize = (size + kTableStep) & ~(kTableStep - 1);
        _sockets.resize(newSize);
        _freeSlots = newSize - inUse;
        if (_logOn) {
            _Log(wstring_format(L"%ls: Socket %d (%08X) : Socket collection expanded: size = %zu; free = %zu",
                                _name, sock->GetSystemHandle(), sock->GetIdentity(), newSize, _freeSlots),
                 2);
        }
    }
    const size_t size = _sockets.size();
    // The search starts three slots past the last one given out, so a slot just freed is not
    // usually reused at once. After ClearAll() the first socket lands in slot 3. The modulo also
    // covers a last index that a shrunken table no longer has.
    size_t slot = (_lastIndex + 3) % size;
    // Ends for certain, because the growth step above leaves more than kMinFree slots empty.
    while (_sockets[slot]) {
        slot = (slot + 1) % size;
    }
    // The index and load factor are taken from the socket before the pointer is moved into the
    // table; after the move the parameter is empty.
    sock->_tableIndex.store(static_cast<int>(slot));
    _loadFactor += sock->GetLoadFactor();
    _sockets[slot] = std::move(sock);
    --_freeSlots;
    _lastIndex = slot;
    if (_logOn) {
        const BaseSock& added = *_sockets[slot];
        _Log(wstring_format(
                 L"%ls: Socket %d (%08X) : Added to socket collection: index = #%zu; size = %zu; free = %zu",
                 _name, added.GetSystemHandle(), added.GetIdentity(), slot, size, _freeSlots),
             2);
    }
}

// Takes the socket out of its slot if the slot really holds this socket. A wrong slot or a missing
// one is logged, except that an empty table stays silent, which is what a socket closed by
// ClearAll() meets.
void NetManager::RemoveSocketFromService(BaseSock& sock)
{
    std::shared_ptr<BaseSock> removed;
    {
        LockGuard lock(_tableMutex, L"", 5, "RemoveSocketFromService", __FILE__, __LINE__);
        // An index of -1 becomes 4294967295, far past the end of the table, so a socket without a
        // slot fails the range test without a test of its own.
        const size_t index = static_cast<uint32_t>(sock.GetTableIndex());
        if (index < _sockets.size() && _sockets[index].get() == &sock) {
            removed = std::move(_sockets[index]);
            sock._tableIndex.store(-1);
            ++_freeSlots;
            _loadFactor -= sock.GetLoadFactor();
            if (_logOn) {
                _Log(wstring_format(
                         L"%ls: Socket %d (%08X) : Removed from socket collection: index = #%zu; size = %zu",
                         _name, sock.GetSystemHandle(), sock.GetIdentity(), index, _sockets.size()),
                     2);
            }
            bool shrunk = false;
            // Drops empty slots from the end while more than kMinFree are free; slots in the
            // middle must stay, since their numbers are in use as epoll user data. With one socket
            // in slot 3 of 128, its removal shrinks the table to 43 empty slots, and the next
            // addition grows it to 128 again.
            while (!_sockets.empty() && !_sockets.back() && _freeSlots > kMinFree) {
                _sockets.pop_back();
                --_freeSlots;
                shrunk = true;
            }
            if (shrunk && _logOn) {
                _Log(wstring_format(
                         L"%ls: Socket %d (%08X) : Socket collection shrinked: size = %zu; free = %zu", _name,
                         sock.GetSystemHandle(), sock.GetIdentity(), _sockets.size(), _freeSlots),
                     2);
            }
        } else if (index < _sockets.size()) {
            _LogPlain(wstring_format(
                L"%ls: Error: Socket %3d (%08X) contains invalid indx = %zu (attempt to remove)", _name,
                sock.GetSystemHandle(), sock.GetIdentity(), index));
        } else if (!_sockets.empty()) {
            _LogPlain(wstring_format(
                L"%ls: Error: Socket %3d (%08X) is not under service: indx = %zu (attempt to remove)", _name,
                sock.GetSystemHandle(), sock.GetIdentity(), index));
        }
    }
    // The socket may be destroyed here, outside the lock.
    removed.reset();
}

// Returns a reference that keeps the socket alive after the lock is gone, or null for an empty
// slot or an index past the end.
std::shared_ptr<BaseSock> NetManager::GetServicedSocket(size_t index)
{
    LockGuard lock(_tableMutex, L"", 5, "GetServicedSocket", __FILE__, __LINE__);
    return index < _sockets.size() ? _sockets[index] : nullptr;
}

// Copies the references under the lock so that the caller can walk the sockets without it, while
// others are added or removed.
void NetManager::GetAllServicedSockets(std::vector<std::shared_ptr<BaseSock>>& out)
{
    out.clear();
    LockGuard lock(_tableMutex, L"", 5, "GetAllServicedSockets", __FILE__, __LINE__);
    for (const auto& sock : _sockets) {
        if (sock) {
            out.push_back(sock);
        }
    }
}

// Turns a batch of events into sockets, entry i of the result belonging to event i; the pipe's
// event and events of empty or unknown slots get null. The table lock is taken once for the batch
// and is free again before any socket is called. A count of 0 just drops the earlier references.
void NetManager::GetServicedSocketsByEpollEvents(const epoll_event* events, int count,
                                                 std::vector<std::shared_ptr<BaseSock>>& out)
{
    // Releasing the previous batch may destroy sockets, so it happens before the table lock is
    // taken.
    for (auto& sock : out) {
        sock.reset();
    }
    out.resize(static_cast<size_t>(count));
    LockGuard lock(_tableMutex, L"", 5, "GetServicedSocketsByEpollEvents", __FILE__, __LINE__);
    for (int i = 0; i < count; ++i) {
        const uint64_t data = events[i].data.u64;
        if (data == kPipeKey) {
            if (events[i].events & (EPOLLIN | EPOLLRDNORM)) {
                char buffer[32];
                // Empties the pipe completely; a byte left behind would make the level-triggered
                // set ready again at once.
                while (read(_pipe[0], buffer, sizeof(buffer)) > 0) {
                }
                // From here the next kick writes a byte again. A kick counted just before this
                // reset wrote none, but the reactor is awake and looks at its queued work before
                // it next waits.
                _kicks.store(0);
            }
        } else if (data < _sockets.size()) {
            out[static_cast<size_t>(i)] = _sockets[data];
        }
    }
}

bool NetManager::SetSocketNonBlockingMode(BaseSock& sock)
{
    if (!sock.IsHandleValid()) {
        ErrInfo err("SetSocketNonBlockingMode", kNetManagerSource, __LINE__);
        err.StrError(L"NetManager::SetSocketNonBlockingMode() failure; socket invalid?");
        return false;
    }
    return SetNonBlockingMode(sock.GetSystemHandle()).IsOk();
}

bool NetManager::NotifySocketOpened(BaseSock& sock)
{
    return InstallSocketEventHandling(sock);
}

// Makes the socket non-blocking, registers it with epoll and, for an eligible UDP socket, asks the
// reactor thread to move its receives to the ring. The socket needs its table slot by now, as the
// slot number goes into the registration.
bool NetManager::InstallSocketEventHandling(BaseSock& sock)
{
    if (_logOn) {
        _Log(wstring_format(L"%ls: Socket %d (%08X) : Install event handling (EPOLL/Linux)", _name,
                            sock.GetSystemHandle(), sock.GetIdentity()),
             2);
    }
    SockLock lock(sock.GetSockMutex(), L"", 5, "InstallSocketEventHandling", __FILE__, __LINE__);
    // Has to precede the registration: the reactor thread may serve the socket as soon as it is in
    // the set, and a blocking call there would hold up all the others.
    if (!SetSocketNonBlockingMode(sock)) {
        return false;
    }
    // Write watching starts switched on, so the first writability is reported;
    // _CheckWriteWatching() switches it off once there is nothing to send.
    if (!InvokeEpollCtl(sock, false, true)) {
        return false;
    }
    // The ring takes over the socket's reads once the reactor thread has armed its receive; epoll serves
    // them until then.
    if (_ringReceives.load() && sock.GetType() == kSockTypeUdp &&
        static_cast<UdpSock&>(sock)._RingEligible()) {
        RingRequest request;
        // The request holds a reference, so the socket outlives its stay in the queue even if it
        // is closed and removed meanwhile.
        request.arm = sock.SharedFromThis();
        _QueueRingRequest(std::move(request));
    }
    return true;
}

void NetManager::UninstallSocketEventHandling(BaseSock& sock)
{
    SockLock lock(sock.GetSockMutex(), L"", 5, "UninstallSocketEventHandling", __FILE__, __LINE__);
    if (sock.IsHandleValid()) {
        EpollRequest request{EPOLL_CTL_DEL, 0,
                             static_cast<uint64_t>(static_cast<uint32_t>(sock.GetTableIndex()))};
        InvokeEpollRequest(sock, request, 0);
    }
}

// The order matters: the epoll registration names the table slot, so it must be gone before the
// slot is freed for another socket. The removal comes last because it may release the last
// reference; nothing here touches the socket after it.
void NetManager::NotifySocketClosed(BaseSock& sock)
{
    ClearTimerEvent(sock);
    UninstallSocketEventHandling(sock);
    RemoveSocketFromService(sock);
}

// Writes the socket's whole registration anew from its handler mask, the write flag and the state
// of its ring receive. Callers that change one of these call it with modify set; the first
// registration passes false.
bool NetManager::InvokeEpollCtl(BaseSock& sock, bool modify, bool watchWrite)
{
    if (!sock.IsHandleValid()) {
        return false;
    }
    // The flag records what was last asked for. The write-watching methods compare against it to
    // save system calls, and a re-registration passes it back in to keep the setting.
    sock._writeWatch.store(watchWrite);
    const unsigned handlerMask = sock.GetHandlerEventMask();
    EpollRequest request;
    request.op = modify ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    request.mask = ToEpollMask(handlerMask, watchWrite);
    if (sock.GetType() == kSockTypeUdp &&
        static_cast<UdpSock&>(sock)._ringState.load() != UdpSock::kRingNone) {
        // Its datagrams come through the ring.
        request.mask &= ~uint32_t{EPOLLIN};
    }
    // The table index is the user data; -1 (not in the table) reads as a slot no event can find.
    request.data = static_cast<uint64_t>(static_cast<uint32_t>(sock.GetTableIndex()));
    return InvokeEpollRequest(sock, request, watchWrite ? handlerMask : (handlerMask & ~unsigned{FD_WRITE}));
}

// Performs the epoll_ctl() call and logs it. socketMask serves the log text alone; the kernel gets
// request.mask and request.data, and a removal passes neither.
bool NetManager::InvokeEpollRequest(BaseSock& sock, EpollRequest& request, unsigned socketMask)
{
    const int handle = sock.GetSystemHandle();
    if (handle == -1) {
        return false;
    }
    int rc;
    if (request.op == EPOLL_CTL_DEL) {
        rc = epoll_ctl(_epoll, request.op, handle, nullptr);
    } else {
        epoll_event event = {};
        event.events = request.mask;
        event.data.u64 = request.data;
        rc = epoll_ctl(_epoll, request.op, handle, &event);
    }
    // errno is saved at once, since building the log text could overwrite it.
    const int code = rc == 0 ? 0 : errno;
    const bool ok = rc == 0;
    if (ok && !_logOn) {
        return true;
    }
    // A failed removal is passed over quietly unless logging is on; a failed addition or change
    // goes on to be reported.
    if (!ok && request.op == EPOLL_CTL_DEL && !_logOn) {
        return false;
    }
    const std::wstring text =
        wstring_format(L"%ls: Socket %3d (%08X): epoll_ctl() %ls: Mask = %08X (%08X%ls) Op = %ls", _name,
                       handle, sock.GetIdentity(), ok ? L"OK" : L"FAILURE", request.mask, socketMask,
                       EpollMaskToStr(request.mask), EpollOpName(request.op));
    if (ok) {
        _Log(text, 4);
        return true;
    }
    ErrInfo err("InvokeEpollRequest", kNetManagerSource, __LINE__);
    err.ApiError(static_cast<uint32_t>(code), text);
    return false;
}

// Called when a send could not finish: EPOLLOUT then tells the reactor that there is room again.
// It does nothing if the watch is on already, so repeated calls cost no system call.
void NetManager::SetupSocketWriteWatching(BaseSock& sock)
{
    SockLock lock(sock.GetSockMutex(), L"", 5, "SetupSocketWriteWatching", __FILE__, __LINE__);
    if (sock._writeWatch.load() || !sock.IsHandleValid()) {
        return;
    }
    InvokeEpollCtl(sock, true, true);
}

void NetManager::ClearSocketWriteWatching(BaseSock& sock)
{
    SockLock lock(sock.GetSockMutex(), L"", 5, "ClearSocketWriteWatching", __FILE__, __LINE__);
    if (!sock._writeWatch.load() || !sock.IsHandleValid()) {
        return;
    }
    InvokeEpollCtl(sock, true, false);
}

void NetManager::NotifySendBlock(BaseSock& sock)
{
    SetupSocketWriteWatching(sock);
}

// Only counts the announcement and wakes the reactor; which socket it was is not recorded.
// ProcessReadyToSend() finds it by asking each socket in the table.
void NetManager::NotifyPacketsReadyToSend(BaseSock&)
{
    _readyToSend.fetch_add(1);
    KickOutOfWaiting();
}

// The stored id is 0 while no reactor thread runs. Both sides are cut to 32 bits so that they
// compare alike.
bool NetManager::IsMyThread() const
{
    return _threadId.load() == static_cast<uint32_t>(os::MyThread::GetCurId());
}

// Ends the reactor's wait early by making the pipe readable. The reactor's own thread needs no
// byte, as it is not waiting when it calls this, and without a thread nobody would drain the pipe.
void NetManager::KickOutOfWaiting()
{
    if (_logOn) {
        _Log(wstring_format(L"%ls: KickOutOfWaiting", _name), 0);
    }
    if (!_hasThread.load() || IsMyThread()) {
        return;
    }
    // Only the first kick since the last drain writes: five kicks in a row put one byte into the
    // pipe, so it cannot fill up however often threads call this.
    if (_kicks.fetch_add(1) == 0 && _pipe[1] != -1) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = write(_pipe[1], &byte, 1);
    }
}

// Switches write watching off once the socket has nothing left to send and no connect under way; a
// watch left on would keep waking the loop for an idle socket.
void NetManager::_CheckWriteWatching(BaseSock& sock)
{
    if (!sock._writeWatch.load()) {
        return;
    }
    SockLock lock(sock.GetSockMutex(), L"", 5, "Process", __FILE__, __LINE__);
    // The flag is tested again under the lock because another thread may have changed it, or
    // queued data, since the quick look above.
    if (sock._writeWatch.load() && !sock.IsConnectInProgress() && !sock.IsReadyToSend() &&
        sock.IsHandleValid()) {
        InvokeEpollCtl(sock, true, false);
    }
}

// Translates one epoll event into socket event bits, settles a finished connect or a pending error
// first, and hands the rest to HandleSocketEvents(). The reference passed in keeps the socket
// alive even if a callback closes it and frees its slot.
void NetManager::_DispatchEvent(unsigned index, const epoll_event& event,
                                const std::shared_ptr<BaseSock>& sockPtr)
{
    const uint32_t ev = event.events;
    if (event.data.u64 == kPipeKey) {
        return;
    }
    if (!sockPtr) {
        if (_logOn) {
            _LogPlain(
                wstring_format(L"%ls: epoll_wait() has returned an event with bad socket pointer: indx = %zu",
                               _name, static_cast<size_t>(event.data.u64)));
        }
        return;
    }
    BaseSock& sock = *sockPtr;
    if (!sock.IsHandleValid()) {
        _LogPlain(
            wstring_format(L"%ls: Socket %3d (%08X): Event[%u] = -- (%08X%ls) for INVALID_SOCKET handle",
                           _name, -1, sock.GetIdentity(), index, ev, EpollMaskToStr(ev)));
        return;
    }
    unsigned bits = 0;
    if (ev & (EPOLLIN | EPOLLRDNORM)) {
        bits |= FD_READ;
    }
    if (ev & (EPOLLHUP | EPOLLRDHUP)) {
        bits |= FD_CLOSE;
    }
    if (ev & (EPOLLOUT | EPOLLWRNORM)) {
        bits |= FD_WRITE;
    }
    if (ev & (EPOLLRDBAND | EPOLLWRBAND)) {
        bits |= FD_OOB;
    }
    if (ev & EPOLLERR) {
        bits |= SOCK_ERR;
    }
    // epoll reports a waiting connection as plain readability; for a listening socket FD_ACCEPT is
    // added and FD_READ stays set.
    if ((bits & FD_READ) && sock.GetType() == kSockTypeListen) {
        bits |= FD_ACCEPT;
    }
    const bool readyToSend = sock.IsReadyToSend();
    // Data queued by now is offered along with the event, so it need not wait for
    // ProcessReadyToSend().
    if (readyToSend) {
        bits |= IDLE;
    }

    // Writability during a connect means that the connect has ended, well or badly; SO_ERROR below
    // tells which. The same query serves an error event on any other socket.
    const bool connectCompletion = (bits & FD_WRITE) && sock.IsConnectInProgress();
    const bool errorCheck = !connectCompletion && (bits & SOCK_ERR);
    if (connectCompletion || errorCheck) {
        bool done = false;
        {
            SockLock lock(sock.GetSockMutex(), L"", 5, "Process", __FILE__, __LINE__);
            const int handle = sock.GetSystemHandle();
            // Another thread may have closed the socket between the test above and this lock.
            if (handle == -1) {
                done = true;
            } else {
                int error = 0;
                socklen_t length = sizeof(error);
                // Reading SO_ERROR also clears the pending error in the kernel, so it is fetched
                // once here and passed on from the variable.
                if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                    error = errno;
                }
                if (_logOn) {
                    _LogPlain(wstring_format(L"%ls: Socket %3d (%08X): Events[%u] = %08X (%08X%ls)  connect "
                                             L"completed: result = %ls",
                                             _name, handle, sock.GetIdentity(), index,
                                             bits & ~unsigned{SOCK_ERR}, ev, EpollMaskToStr(ev),
                                             os::SystemErrCodeTextW(error)));
                }
                if (error != 0) {
                    ErrInfo err("Process", kNetManagerSource, __LINE__);
                    err.ApiError(static_cast<uint32_t>(error),
                                 connectCompletion ? L"NetManager: non-blocking connect() failure"
                                                   : L"NetManager: error on socket");
                    err.Silent();
                    sock.OnError(err);
                    done = true;
                }
            }
        }
        if (done) {
            return;
        }
        if (connectCompletion) {
            // Only the connect is delivered in this pass. Readability or a hang-up reported with
            // it is level-triggered and comes back with the next read of the epoll set.
            bits = FD_CONNECT;
        } else {
            // SO_ERROR held nothing, so the error bit is dropped and the remaining events are
            // served as usual.
            bits &= ~unsigned{SOCK_ERR};
        }
    } else {
        bits &= ~unsigned{SOCK_ERR};
    }

    bool handled = false;
    unsigned called = 0;
    if (bits != 0) {
        handled = sock.HandleSocketEvents(bits);
        called = bits;
        if (sock.GetType() != kSockTypeUdp) {
            // Untimed work: the next socket's steps read the clock anew.
            StepClock::Forget();
        }
    }
    if (_logOn) {
        const bool plainRead = called == FD_READ;
        // In a run of events that are reads alone only the first is logged; any other kind of
        // event is logged and ends the run.
        if (!plainRead || !_inReadRun) {
            _Log(wstring_format(
                     L"%ls: Socket %3d (%08X): Events[%u] = %08X (%08X%ls)  Handled = %u  RTS = %d", _name,
                     sock.GetSystemHandle(), sock.GetIdentity(), index, called, ev, EpollMaskToStr(ev),
                     static_cast<unsigned>(handled), static_cast<int>(readyToSend)),
                 4);
        }
        _inReadRun = plainRead;
    }
    _CheckWriteWatching(sock);
}

// Serves sockets that have data queued but no epoll event of their own. They are collected under
// the table lock and called after it is released, so their handlers may use the table.
void NetManager::ProcessReadyToSend(std::vector<std::shared_ptr<BaseSock>>& scratch)
{
    if (_readyToSend.load() == 0) {
        return;
    }
    // Zeroed before the scan: an announcement that arrives during it raises the counter again and
    // gets a pass of its own, where zeroing afterwards could wipe it out.
    _readyToSend.store(0);
    scratch.clear();
    {
        LockGuard lock(_tableMutex, L"", 5, "ProcessReadyToSend", __FILE__, __LINE__);
        for (const auto& sock : _sockets) {
            if (sock && sock->IsReadyToSend()) {
                scratch.push_back(sock);
            }
        }
    }
    for (const auto& sock : scratch) {
        sock->HandleSocketEvents(IDLE);
        _CheckWriteWatching(*sock);
    }
    scratch.clear();
}

// Reads the epoll set once and serves what it finds. The result counts all events, the pipe's
// included; 0 stands for a timeout, an interruption or a failure.
int NetManager::_ServeEpoll(std::vector<epoll_event>& events, std::vector<std::shared_ptr<BaseSock>>& scratch,
                            int timeoutMs)
{
    int n = epoll_wait(_epoll, events.data(), kMaxEvents, timeoutMs);
    if (n < 0 && errno != EINTR) {
        ErrInfo err("Process", kNetManagerSource, __LINE__);
        err.ApiLastError(L"NetManager: epoll_wait() failure");
    }
    if (n <= 0) {
        return 0;
    }
    return _DispatchEpollEvents(events, n, scratch);
}

// Looks up the sockets of the whole batch first and then calls them one by one without the table
// lock, so a callback can add or remove sockets.
int NetManager::_DispatchEpollEvents(std::vector<epoll_event>& events, int n,
                                     std::vector<std::shared_ptr<BaseSock>>& scratch)
{
    if (n > kMaxEvents) {
        ErrInfo err("Process", kNetManagerSource, __LINE__);
        err.StrError(L"NetManager: epoll_wait() returned more events than possible by its args");
        n = kMaxEvents;
    }
    GetServicedSocketsByEpollEvents(events.data(), n, scratch);
    for (int i = 0; i < n; ++i) {
        _DispatchEvent(static_cast<unsigned>(i), events[static_cast<size_t>(i)],
                       scratch[static_cast<size_t>(i)]);
    }
    return n;
}

// Body of the reactor thread. Each pass runs due timers, waits on the ring or on epoll, serves the
// events and then the sockets with queued data. When _started goes false it closes the remaining
// sockets, then the ring.
void NetManager::Process()
{
    SetThreadName("NetManager");
    const uint32_t threadId = static_cast<uint32_t>(os::MyThread::GetCurId());
    _threadId.store(threadId);
    _Log(wstring_format(L"NetManager \"%ls\" started; service thread ID=", _name) + std::to_wstring(threadId),
         1);
    // A refusal is reported and otherwise ignored; the loop then runs at the priority the thread
    // already has.
    if (const int64_t rc = os::MyThread::MakeCurrentThreadRealtime(os::DispatchFIFO, -10); rc != 0) {
        ErrInfo err("Process", kNetManagerSource, __LINE__);
        err.ApiError(static_cast<uint32_t>(rc), L"Can not set realtime priority");
    }
    // Done before readiness is announced, so that Start() returns with the choice between ring and
    // epoll already made.
    if (_ringReceives.load()) {
        _OpenRecvRing();
    }
    {
        std::lock_guard lock(_readyMutex);
        _ready = true;
    }
    _readyChanged.notify_all();
    uint64_t previousEnd = hrt::GetClock();
    std::vector<std::shared_ptr<BaseSock>> eventSockets;
    std::vector<std::shared_ptr<BaseSock>> readySockets;
    std::vector<epoll_event> events(kMaxEvents);

    while (_started.load()) {
        if (_logOn) {
            _Log(wstring_format(L"%ls: Wait for socket events: serviced == %u sockets", _name,
                                static_cast<unsigned>(_sockets.size())),
                 5);
        }
        const int next = _timers.CheckAndRunAll();
        // The next timer bounds the wait: 250 gives 250 ms, while 0, a negative value or 5000
        // gives 1000. The ceiling also bounds how long a stop can go unnoticed without the pipe.
        const int timeout = (next >= 1 && next <= 1000) ? next : 1000;
        uint64_t waitStart = 0;
        if (_statOn) {
            waitStart = StepClock::Read();
            NotifyStatistics(Total, static_cast<unsigned long>(previousEnd),
                             static_cast<unsigned long>(waitStart));
            LogStatistics();
        }
        int n = 0;
        if (_recvRing) {
            // Sockets opened meanwhile are armed before the wait, whose submission takes them along.
            _ServeRingRequests();
            // The ring also reports readiness of the epoll set, so TCP sockets and the wake-up
            // pipe end this wait too. With epoll events possibly left over it only looks and does
            // not sleep, since they would not be announced again.
            if (const int error = _recvRing->Wait(_epollPending ? 0 : timeout); error != 0) {
                ErrInfo err("Process", kNetManagerSource, __LINE__);
                err.ApiError(static_cast<uint32_t>(error), L"NetManager: io_uring_enter() failure");
            }
        } else {
            n = epoll_wait(_epoll, events.data(), kMaxEvents, timeout);
            if (n < 0 && errno != EINTR) {
                ErrInfo err("Process", kNetManagerSource, __LINE__);
                err.ApiLastError(L"NetManager: epoll_wait() failure");
            }
        }
        // The sockets' first steps start at this reading.
        const uint64_t waitEnd = StepClock::Read();
        if (_statOn) {
            NotifyStatistics(Wait, static_cast<unsigned long>(waitStart),
                             static_cast<unsigned long>(waitEnd));
            if (_logOn) {
                _Log(wstring_format(
                         L"%ls: Wait for socket events: serviced == %u sockets; num events = %d; just.wait "
                         L"= %llu mcs; prev.proc = %llu mcs",
                         _name, static_cast<unsigned>(_sockets.size()), n,
                         static_cast<unsigned long long>((waitEnd - waitStart) / 1000),
                         static_cast<unsigned long long>((waitStart - previousEnd) / 1000)),
                     3);
            }
            previousEnd = waitEnd;
        }
        // After a stop the events just fetched are not delivered; the sockets are closed below
        // instead.
        if (!_started.load()) {
            break;
        }
        if (_recvRing) {
            // A second look after the wait, because a request often is what ended it: a thread
            // closing a socket may be blocked until its release is served here.
            _ServeRingRequests();
            if (_ServeRingCompletions(eventSockets) || _epollPending) {
                // Level-triggered events a pass leaves raise no new readiness of the set: read it again
                // until it has none.
                _epollPending = _ServeEpoll(events, eventSockets, 0) > 0;
            }
        } else if (n <= 0) {
            if (_logOn) {
                _LogPlain(wstring_format(
                    L"%ls: epoll_wait() has returned %d -- continue (no events to handle)", _name, n));
            }
            // A kick or timeout can come without socket events while data is queued; then the pass
            // goes on to ProcessReadyToSend() instead of starting over.
            if (_readyToSend.load() == 0) {
                continue;
            }
            GetServicedSocketsByEpollEvents(events.data(), 0, eventSockets);
        } else {
            _DispatchEpollEvents(events, n, eventSockets);
        }
        ProcessReadyToSend(readySockets);
    }
    eventSockets.clear();
    readySockets.clear();
    // The sockets are closed while the ring is open and this thread still counts as the reactor's:
    // a receive released from here is cancelled on the spot instead of being queued to a loop that
    // has ended. The thread id is therefore cleared last.
    ClearAll();
    _CloseRecvRing();
    _Log(wstring_format(L"NetManager \"%ls\" ended", _name), 1);
    _threadId.store(0);
}

// ---- Receives through io_uring

bool NetManager::_OpenRecvRing()
{
    int error = 0;
    _recvRing = UdpRecvRing::Open(_epoll, error);
    if (!_recvRing) {
        // New UDP sockets now stop asking for a ring receive and stay with epoll, and the main
        // loop takes its epoll branch because _recvRing is empty.
        _ringReceives.store(false);
        _Log(wstring_format(L"NetManager \"%ls\": io_uring is not available to the reactor thread (%ls); UDP "
                            L"receives through epoll",
                            _name, os::SystemErrCodeTextW(error)),
             0);
        return false;
    }
    std::lock_guard lock(_ringMutex);
    // Tells ReleaseRingReceive() that a queued release will be answered; it reads the flag under
    // the same mutex.
    _ringOpen = true;
    // Whatever is ready in the epoll set already raises no new readiness.
    _epollPending = true;
    return true;
}

// Shuts the queue to further releases, answers those already in it while the ring can still cancel
// their receives, and only then destroys the ring. Closing the flag first leaves no gap in which a
// release could be queued and never answered.
void NetManager::_CloseRecvRing()
{
    {
        std::lock_guard lock(_ringMutex);
        _ringOpen = false;
    }
    // Releases queued before the ring closed still wait for their answer.
    _ServeRingRequests();
    _recvRing.reset();
}

// Hands work to the reactor thread, which alone arms and cancels receives while it runs. Called on
// that thread itself, the kick does nothing and the request is served before the next wait.
void NetManager::_QueueRingRequest(RingRequest request)
{
    {
        std::lock_guard lock(_ringMutex);
        _ringRequests.push_back(std::move(request));
        _ringRequested.store(true);
    }
    KickOutOfWaiting();
}

// Swaps the queue out under the mutex and works through it afterwards, so threads that queue
// requests do not wait for system calls. The flag lets a pass without requests skip the mutex.
void NetManager::_ServeRingRequests()
{
    if (!_ringRequested.load()) {
        return;
    }
    {
        std::lock_guard lock(_ringMutex);
        _ringWork.swap(_ringRequests);
        _ringRequested.store(false);
    }
    for (RingRequest& request : _ringWork) {
        if (request.arm) {
            _ArmRing(*request.arm);
        } else {
            _ReleaseRing(request);
        }
    }
    _ringWork.clear();
}

// Moves a UDP socket's receives from epoll to the ring. Any step that fails before the end leaves
// the socket as it was, with epoll still watching for its datagrams.
void NetManager::_ArmRing(BaseSock& sock)
{
    if (!_recvRing || !_ringReceives.load()) {
        return;
    }
    auto& udp = static_cast<UdpSock&>(sock);
    SockLock lock(sock.GetSockMutex(), L"", 5, "_ArmRing", __FILE__, __LINE__);
    const int fd = sock.GetSystemHandle();
    const int index = sock.GetTableIndex();
    // The socket may have been closed or taken out of the table since the request was queued. A
    // slot number too large for the key's slot bits also stays with epoll.
    if (fd == -1 || index < 0 || static_cast<uint64_t>(index) >> UdpRecvRing::kSlotBits != 0) {
        return;
    }
    _ringSequence = (_ringSequence + 1) & ((UdpRecvRing::kKeyLimit >> UdpRecvRing::kSlotBits) - 1);
    // The key joins a sequence number and the slot: sequence 2 in slot 5 gives (2 << kSlotBits) |
    // 5. The sequence lets completions of an earlier receive in the same slot be told from this
    // one's. It is at least 1, so a key is not 0, the value left when no receive is armed.
    const uint64_t key = (std::max<uint64_t>(_ringSequence, 1) << UdpRecvRing::kSlotBits) | uint64_t(index);
    // The key first: a closing thread that finds the receive armed reads it.
    udp._ringKey.store(key);
    int expected = UdpSock::kRingNone;
    // Fails if the socket is already being closed or armed; ReleaseRingReceive() sets its state
    // without the lock, so the exchange decides which side wins.
    if (!udp._ringState.compare_exchange_strong(expected, UdpSock::kRingArmed)) {
        return;
    }
    if (!_recvRing->Arm(fd, key)) {
        udp._ringState.store(UdpSock::kRingNone);
        return;
    }
    // Now that the state says armed, this registration leaves EPOLLIN out. It follows the arming
    // so that the socket is not left without anyone watching its datagrams; the write watch keeps
    // its setting.
    InvokeEpollCtl(sock, true, sock._writeWatch.load());
}

// Ends the receive, closes the descriptor and then tells the waiting thread, in that order, so
// that a waiter that sees done knows the descriptor is closed. Without a ring there is nothing to
// cancel and only the last two steps remain.
void NetManager::_ReleaseRing(RingRequest& request)
{
    if (_recvRing && !_recvRing->Cancel(request.key)) {
        ErrInfo err("_ReleaseRing", kNetManagerSource, __LINE__);
        err.StrError(
            wstring_format(L"%ls: socket %d: the kernel has not ended its io_uring receive; its port "
                           L"stays bound until it does",
                           _name, request.fd));
    }
    if (request.fd != -1) {
        close(request.fd);
    }
    if (request.release) {
        std::lock_guard lock(request.release->mutex);
        request.release->done = true;
        request.release->condition.notify_all();
    }
}

// Called when a UDP socket closes: if its receive is armed, takes the descriptor over and has the
// reactor thread cancel and close it, waiting up to 2 s for that. In any other case it returns
// with the handle still in the socket.
void NetManager::ReleaseRingReceive(BaseSock& sock)
{
    if (sock.GetType() != kSockTypeUdp) {
        return;
    }
    auto& udp = static_cast<UdpSock&>(sock);
    // The exchange lets just one caller find the receive armed, and the closing state it leaves
    // behind makes a later attempt to arm the socket fail.
    if (udp._ringState.exchange(UdpSock::kRingClosing) != UdpSock::kRingArmed) {
        return;
    }
    RingRequest request;
    request.key = udp._ringKey.load();
    // From here this method owns the descriptor; the socket no longer has it, so it cannot be
    // closed twice.
    request.fd = sock.ExtractSystemHandle();
    if (request.fd == -1) {
        return;
    }
    // Out of the epoll set now: its registration names a table slot that may soon hold another socket.
    epoll_ctl(_epoll, EPOLL_CTL_DEL, request.fd, nullptr);
    // The reactor thread cannot wait for itself, so it does the work directly.
    if (IsMyThread()) {
        _ReleaseRing(request);
        return;
    }
    const int fd = request.fd;
    // Shared between the waiter and the request: if the wait below gives up, the reactor thread
    // can still signal this object later.
    auto release = std::make_shared<RingRelease>();
    request.release = release;
    {
        std::lock_guard lock(_ringMutex);
        if (!_ringOpen) {
            // The ring went with every receive.
            close(request.fd);
            return;
        }
        _ringRequests.push_back(std::move(request));
        _ringRequested.store(true);
    }
    KickOutOfWaiting();
    // A reactor thread held up in a long callback closes the descriptor when it gets there.
    std::unique_lock lock(release->mutex);
    if (!release->condition.wait_for(lock, std::chrono::seconds(2), [&] { return release->done; })) {
        // Said aloud: whoever opens the same port next finds it taken.
        ErrInfo err("ReleaseRingReceive", kNetManagerSource, __LINE__);
        err.StrError(wstring_format(L"%ls: socket %d: the reactor thread has not closed it within 2 s; its "
                                    L"port stays bound until it does",
                                    _name, fd));
    }
}

// Delivers everything the ring has completed, in batches of up to 64, and returns whether the
// epoll set was reported ready, which the loop then reads. Like the epoll path it looks up sockets
// under the table lock and calls them without it.
bool NetManager::_ServeRingCompletions(std::vector<std::shared_ptr<BaseSock>>& scratch)
{
    constexpr unsigned kBatch = 64;
    constexpr uint64_t kSlotMask = (uint64_t{1} << UdpRecvRing::kSlotBits) - 1;
    bool epollReady = false;
    UdpRecvRing::Completion items[kBatch];
    for (;;) {
        const unsigned n = _recvRing->Take(items, kBatch);
        if (n == 0) {
            return epollReady;
        }
        scratch.assign(n, nullptr);
        {
            // The sockets of the whole batch under one taking of the table lock.
            LockGuard lock(_tableMutex, L"", 5, "_ServeRingCompletions", __FILE__, __LINE__);
            for (unsigned i = 0; i < n; ++i) {
                const uint64_t slot = items[i].key & kSlotMask;
                // The low bits of the key are the slot. A readiness report belongs to the epoll
                // set and not to a socket, so it is not looked up.
                if (items[i].kind != UdpRecvRing::Completion::EpollReady && slot < _sockets.size()) {
                    scratch[i] = _sockets[slot];
                }
            }
        }
        for (unsigned i = 0; i < n;) {
            const UdpRecvRing::Completion& item = items[i];
            if (item.kind == UdpRecvRing::Completion::EpollReady) {
                epollReady = true;
                ++i;
                continue;
            }
            // Completions of a receive that ended or of another socket in the slot go nowhere.
            BaseSock* sock = scratch[i].get();
            UdpSock* udp = sock && sock->GetType() == kSockTypeUdp &&
                                   static_cast<UdpSock*>(sock)->_ringKey.load() == item.key
                               ? static_cast<UdpSock*>(sock)
                               : nullptr;
            if (item.kind == UdpRecvRing::Completion::Ended) {
                if (udp) {
                    _OnRingEnded(*udp, item);
                }
                ++i;
                continue;
            }
            unsigned end = i + 1;
            // Neighbouring datagrams of one receive are delivered in a single call: keys A, A, B,
            // A make three calls with 2, 1 and 1 datagrams, which keeps the order of arrival.
            while (end < n && items[end].kind == UdpRecvRing::Completion::Datagram &&
                   items[end].key == item.key) {
                ++end;
            }
            if (udp) {
                udp->_OnRingDatagrams(items + i, end - i);
            }
            i = end;
        }
        // The items go back to the ring only after the last handler of the batch has returned,
        // since the handlers are given pointers into them.
        _recvRing->Release(items, n);
        scratch.clear();
    }
}

// Handles a receive that the kernel has ended: arms it again if it merely ran out of buffers,
// otherwise returns the socket to epoll. A socket being closed is left alone, as its release deals
// with the receive.
void NetManager::_OnRingEnded(BaseSock& sock, const UdpRecvRing::Completion& ended)
{
    auto& udp = static_cast<UdpSock&>(sock);
    if (udp._ringState.load() != UdpSock::kRingArmed) {
        return;
    }
    // A completion carries a failure as a negative errno value, so -105 reads as ENOBUFS on most
    // Linux platforms.
    const int error = -ended.result;
    if (error == 0 || error == ENOBUFS) {
        // Every buffer was taken: the datagrams wait in the socket for the receive armed again.
        const int fd = sock.GetSystemHandle();
        // The same key is used again, so completions of the new receive still match the key stored
        // in the socket.
        if (fd != -1 && _recvRing->Arm(fd, ended.key)) {
            return;
        }
    }
    // Anything else hands the socket back to epoll, whose receive calls report what goes wrong; a kernel
    // that refuses the receive itself gets no more of them.
    if (error == EINVAL || error == EOPNOTSUPP || error == ENOSYS) {
        // Stops further sockets from being armed. Those with a running receive keep it until it
        // ends by itself.
        _ringReceives.store(false);
    }
    _Log(wstring_format(L"%ls: Socket %d (%08X): io_uring receive ended (%ls); it receives through epoll",
                        _name, sock.GetSystemHandle(), sock.GetIdentity(), os::SystemErrCodeTextW(error)),
         0);
    SockLock lock(sock.GetSockMutex(), L"", 5, "_OnRingEnded", __FILE__, __LINE__);
    int expected = UdpSock::kRingArmed;
    // If a close has begun meanwhile, the state is no longer armed and the registration is left
    // alone. Otherwise the state change comes first, because InvokeEpollCtl() puts EPOLLIN back
    // only when no receive is marked as armed.
    if (udp._ringState.compare_exchange_strong(expected, UdpSock::kRingNone)) {
        udp._ringKey.store(0);
        InvokeEpollCtl(sock, true, sock._writeWatch.load());
    }
}

// Empties the table under the lock and closes the sockets after releasing it, since a closing
// socket may call back into methods that take that lock. The local references keep the sockets
// alive until all are closed.
void NetManager::ClearAll()
{
    std::vector<std::shared_ptr<BaseSock>> sockets;
    {
        LockGuard lock(_tableMutex, L"", 5, "ClearAll", __FILE__, __LINE__);
        if (_sockets.empty()) {
            return;
        }
        _Log(wstring_format(L"NetManager \"%ls\" proceed to stop and cleanup", _name), 1);
        for (auto& sock : _sockets) {
            if (sock) {
                // With the index at -1, a later RemoveSocketFromService() for this socket finds no
                // slot and cannot disturb one given to a new socket.
                sock->_tableIndex.store(-1);
                sockets.push_back(std::move(sock));
            }
        }
        _sockets.clear();
        _lastIndex = 0;
        _freeSlots = 0;
        _loadFactor = 0;
    }
    for (const auto& sock : sockets) {
        sock->Close();
    }
}

}  // namespace Network
