// src/net/base_sock.cpp
#include "net/base_sock.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Network {

// Implements what reactor sockets share: closing, the blocking mode, callbacks and log records.
// OnError and OnClose take the recursive socket lock and call the derived class's implOnError and
// implOnClose with it held. doClose notifies the reactor under the same lock before it closes the
// handle; the destructor only logs. Log records carry the reactor's name, while the name passed in
// labels the mutex.
BaseSock::BaseSock(INetManagerImpl& manager, const std::wstring& name)
    : _sockMutex(name + L"::_SockMutex"), _log(Environment()->DebugLog()), _manager(manager),
      _name(manager.Name()), _logOn(manager.LogIsOn())
{}

BaseSock::~BaseSock()
{
    if (_logOn) {
        _WriteLog(wstring_format(L"%ls: destroy basic socket object %d (%08X)", _name, GetSystemHandle(),
                                 GetIdentity()),
                  2);
    }
}

void BaseSock::_WriteLog(const std::wstring& text, int level) const
{
    if (!_log) {
        return;
    }
    // A negative level selects the overload without a level, as doLogSocketEvents does with -1.
    if (level < 0) {
        _log->LogRecord(std::wstring_view(text));
    } else {
        _log->LogRecord(std::wstring_view(text), level);
    }
}

bool BaseSock::SetSocketBlockingMode(bool blocking)
{
    const int handle = GetSystemHandle();
    if (handle == -1) {
        return false;
    }
    const int flags = fcntl(handle, F_GETFL);
    if (flags == -1) {
        return false;
    }
    // F_SETFL replaces the status flags as a set, so the current ones are read first and only
    // O_NONBLOCK is changed.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(handle, F_SETFL, wanted) != -1;
}

bool BaseSock::doClose()
{
    SockLock lock(_sockMutex, L"Close", 5, "doClose", __FILE__, __LINE__);
    if (GetSystemHandle() == -1) {
        // A socket that never opened still leaves the reactor's table when its owner closes it.
        if (GetTableIndex() != -1) {
            _manager.NotifySocketClosed(*this);
        }
        return false;
    }
    _manager.NotifySocketClosed(*this);
    // Read again because the handle may be gone after the notification. Nothing is left to close
    // then, but the result is still true, as there was a handle on entry.
    const int handle = GetSystemHandle();
    if (handle == -1) {
        return true;
    }
    if (_logOn) {
        _WriteLog(wstring_format(L"%ls: socket %d (%08X): close socket handle", _name, handle, GetIdentity()),
                  2);
    }
    const unsigned type = GetType();
    // Only these two types carry a connection to shut down in both directions; the others go
    // straight to close.
    if (type == kSockTypeTcp || type == kSockTypeTls) {
        shutdown(handle, SHUT_RDWR);
    }
    close(handle);
    // With -1 stored, a second doClose returns early instead of closing a number the system may
    // have given to another descriptor.
    _handle.store(-1);
    return true;
}

void BaseSock::OnError(const ErrInfo& error)
{
    SockLock lock(_sockMutex, L"", 5, "OnError", __FILE__, __LINE__);
    implOnError(error);
}

void BaseSock::OnClose(const ErrInfo& error)
{
    SockLock lock(_sockMutex, L"", 5, "OnClose", __FILE__, __LINE__);
    implOnClose(error);
}

void BaseSock::LogRecord(const wchar_t* text)
{
    if (_logOn) {
        _WriteLog(
            wstring_format(L"%ls: socket %d (%08X): %ls", _name, GetSystemHandle(), GetIdentity(), text), 2);
    }
}

std::wstring BaseSock::EventsToStr(unsigned events)
{
    static const struct
    {
        unsigned bit;
        const wchar_t* name;
    } kNames[] = {
        {IDLE, L"IDLE "},         {FD_ACCEPT, L"FD_ACCEPT "},   {FD_READ, L"FD_READ "},
        {FD_WRITE, L"FD_WRITE "}, {FD_CONNECT, L"FD_CONNECT "}, {FD_CLOSE, L"FD_CLOSE "},
        {FD_OOB, L"FD_OOB "},     {SOCK_ERR, L"SOCK_ERR "},
    };
    std::wstring list;
    for (const auto& entry : kNames) {
        // Names follow the table's order, not the bit values: 0x0022 gives "FD_ACCEPT FD_READ ".
        // Bits outside the table are dropped, and 0 gives an empty string.
        if (events & entry.bit) {
            list += entry.name;
        }
    }
    return list;
}

void BaseSock::doLogSocketEvents(const wchar_t* kind, unsigned events)
{
    if (_logOn) {
        _WriteLog(wstring_format(L"%ls: %ls socket %d (%08X): handle events = %ls", _name, kind,
                                 GetSystemHandle(), GetIdentity(), EventsToStr(events)),
                  -1);
    }
}

}  // namespace Network
