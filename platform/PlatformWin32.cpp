/*
 * Implements the platform interface with Winsock, the IP Helper tables and the system's message
 * texts. startSocketLibrary must succeed before the socket calls can work. Those calls leave their
 * error for WSAGetLastError, whereas the library start and the table reads return their error
 * number directly. The route table and message buffers belong to the single network object and are
 * overwritten by later calls, so results are copied out before a method returns.
 */
#include "platform/Platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <iphlpapi.h>
#include <shlobj.h>

#include <cstdlib>
#include <vector>

namespace platform {

namespace {

constexpr WORD socketLibraryVersion = MAKEWORD(2, 2);
constexpr ULONG initialRouteTableSize = 4096;
constexpr DWORD errorTextCapacity = 2048;

sockaddr_in ipv4Address(uint32_t address)
{
    sockaddr_in socketAddress;
    ZeroMemory(&socketAddress, sizeof socketAddress);
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = 0;
    socketAddress.sin_addr.s_addr = address;
    return socketAddress;
}

// Winsock's handle type is unsigned while the interface's is signed; the cast keeps the bits, both
// being pointer-sized.
SOCKET toNative(Socket socket)
{
    return static_cast<SOCKET>(socket);
}

class Win32Network : public Network {
public:
    int startSocketLibrary() override
    {
        WSADATA data;
        // The result is the error itself: WSAGetLastError cannot be relied on when the library
        // failed to start.
        return WSAStartup(socketLibraryVersion, &data);
    }

    int readRouteTable(std::vector<RouteRow>& rows) override
    {
        // Starts from the buffer's present size, so a buffer that grew in an earlier call is used
        // at once.
        ULONG size = static_cast<ULONG>(tableBuffer.size());
        DWORD result = GetIpForwardTable(table(), &size, FALSE);
        // If 4096 bytes are too few and the system asks for 6000, the buffer becomes 6000 and the
        // call is repeated. It loops because the table can outgrow that size in between.
        while (result == ERROR_INSUFFICIENT_BUFFER) {
            // The system reports the size it needs; the table may still grow before the next ask.
            tableBuffer.assign(size, 0);
            // table() is called again because assign may have moved the storage.
            result = GetIpForwardTable(table(), &size, FALSE);
        }
        if (result != NO_ERROR)
            return static_cast<int>(result);
        const MIB_IPFORWARDTABLE* forward = table();
        // The rows are copied out of the raw buffer and swapped in only after a successful read,
        // so a failure leaves the caller's rows as they were.
        std::vector<RouteRow> read;
        read.reserve(forward->dwNumEntries);
        for (DWORD i = 0; i < forward->dwNumEntries; ++i) {
            const MIB_IPFORWARDROW& entry = forward->table[i];
            RouteRow row;
            row.destination = entry.dwForwardDest;
            row.mask = entry.dwForwardMask;
            row.nextHop = entry.dwForwardNextHop;
            row.type = entry.dwForwardType;
            read.push_back(row);
        }
        rows.swap(read);
        return 0;
    }

    Socket openRawUdpSocket() override
    {
        // No flags means no overlapped mode, so a send on this socket finishes within the call.
        const SOCKET socket = WSASocketW(AF_INET, SOCK_RAW, IPPROTO_UDP, nullptr, 0, 0);
        // Failure is translated to the interface's own marker, which is what callers and
        // closeSocket compare with.
        return socket == INVALID_SOCKET ? invalidSocket : static_cast<Socket>(socket);
    }

    bool setBlocking(Socket socket) override
    {
        u_long nonBlocking = 0;
        DWORD returned = 0;
        return WSAIoctl(toNative(socket), FIONBIO, &nonBlocking, sizeof nonBlocking, nullptr, 0, &returned,
                        nullptr, nullptr) == 0;
    }

    bool bindToAddress(Socket socket, uint32_t address) override
    {
        const sockaddr_in local = ipv4Address(address);
        return bind(toNative(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    }

    bool setBroadcast(Socket socket, bool on) override
    {
        // The option is read as a BOOL, which is wider than a C++ bool, so the value is converted
        // before its address is passed.
        const BOOL value = on ? TRUE : FALSE;
        return setsockopt(toNative(socket), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&value),
                          sizeof value) == 0;
    }

    bool setTimeToLive(Socket socket, int hops) override
    {
        const DWORD value = static_cast<DWORD>(hops);
        return setsockopt(toNative(socket), IPPROTO_IP, IP_TTL, reinterpret_cast<const char*>(&value),
                          sizeof value) == 0;
    }

    bool sendTo(Socket socket, const uint8_t* data, int length, uint32_t destination) override
    {
        // A negative length would become a huge unsigned one in WSABUF; the error is set so that
        // lastSocketError can explain the refusal.
        if (length < 0) {
            WSASetLastError(WSAEINVAL);
            return false;
        }
        const sockaddr_in remote = ipv4Address(destination);
        WSABUF buffer;
        buffer.len = static_cast<ULONG>(length);
        // WSABUF has only a non-const pointer; a send reads the data and does not change it.
        buffer.buf = reinterpret_cast<char*>(const_cast<uint8_t*>(data));
        DWORD sent = 0;
        return WSASendTo(toNative(socket), &buffer, 1, &sent, 0, reinterpret_cast<const sockaddr*>(&remote),
                         sizeof remote, nullptr, nullptr) == 0;
    }

    void closeSocket(Socket socket) override
    {
        // Closing a socket that never opened does nothing.
        if (socket != invalidSocket)
            closesocket(toNative(socket));
    }

    // Winsock keeps this per thread, and a later call may replace it, so ask right after the
    // failure.
    int lastSocketError() override { return WSAGetLastError(); }

    std::string errorText(int errorNumber) override
    {
        // IGNORE_INSERTS leaves placeholders such as %1 in the text; without it the function would
        // look for arguments that are not supplied.
        const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                            static_cast<DWORD>(errorNumber), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                            errorTextBuffer, errorTextCapacity, nullptr);
        if (length == 0)
            return std::string();
        // The length excludes the terminating null, and the line end of the system text is kept.
        return toUtf8(errorTextBuffer, static_cast<int>(length));
    }

private:
    static std::string toUtf8(const wchar_t* text, int length)
    {
        // The first call only measures and the second converts. With an explicit length no
        // terminating null is counted, so the string has exactly the size of the text.
        const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
        if (size <= 0)
            return std::string();
        std::string utf8(static_cast<size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, text, length, &utf8[0], size, nullptr, nullptr);
        return utf8;
    }

    MIB_IPFORWARDTABLE* table() { return reinterpret_cast<MIB_IPFORWARDTABLE*>(tableBuffer.data()); }

    // Heap storage from operator new is aligned for the table's DWORD fields.
    std::vector<unsigned char> tableBuffer = std::vector<unsigned char>(initialRouteTableSize, 0);
    // Counted in wide characters, the unit FormatMessageW expects for its capacity.
    wchar_t errorTextBuffer[errorTextCapacity] = {};
};

}  // namespace

Network& systemNetwork()
{
    // Built on the first call, once even if several threads arrive together, and shared by all
    // callers.
    static Win32Network network;
    return network;
}

std::vector<LocalAddress> localAddresses()
{
    std::vector<LocalAddress> found;
    ULONG size = 0;
    std::vector<unsigned char> buffer;
    // Preset so that the loop runs at least once.
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    while (result == ERROR_INSUFFICIENT_BUFFER) {
        // The first pass offers room for a single row; when that is too little, the call has put
        // the needed size into size and the next pass allocates it.
        buffer.assign(size > 0 ? size : sizeof(MIB_IPADDRTABLE), 0);
        size = static_cast<ULONG>(buffer.size());
        result = GetIpAddrTable(reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data()), &size, FALSE);
    }
    // Any other error ends in an empty list, as the interface describes.
    if (result != NO_ERROR)
        return found;
    const auto* table = reinterpret_cast<const MIB_IPADDRTABLE*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
        found.push_back(LocalAddress{table->table[i].dwAddr, table->table[i].dwMask});
    return found;
}

bool hasRawSocketRights()
{
    return IsUserAnAdmin() != FALSE;
}

bool disableUdpConnectionReset(Socket udpSocket)
{
    // FALSE turns the reporting off. It is passed as a BOOL, the type this control code takes.
    BOOL reportReset = FALSE;
    DWORD returned = 0;
    return WSAIoctl(toNative(udpSocket), SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &returned,
                    nullptr, nullptr) == 0;
}

}  // namespace platform
