/*
 * Decides whether a text names a single controller and, if not, words the reason. refusalOf makes
 * the tests shared by both public functions, and an empty string from it means no objection. parse
 * adds a test against this computer's own addresses and builds the value; notOneController leaves
 * that test out. Comparisons are made on host-order integers, so platform addresses pass through
 * hostOrder first.
 */
#include "discovery/ControllerAddress.h"

#include <boost/asio/ip/address.hpp>

#include <cstring>

namespace {

std::string subnetText(uint32_t network, int prefix)
{
    return boost::asio::ip::address_v4(network).to_string() + "/" + std::to_string(prefix);
}

// The platform gives addresses as they lie in memory in network byte order.
uint32_t hostOrder(uint32_t networkOrder)
{
    // Copying bytes keeps their order, and address_v4 takes the first as the most significant, so
    // the result does not depend on the processor: bytes 192, 168, 1, 20 give 0xC0A80114.
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &networkOrder, bytes.size());
    return boost::asio::ip::address_v4(bytes).to_uint();
}

// Counts the leading one bits and stops at the first zero: 0xFFFFFF00 gives 24. For a mask of all
// ones, `bit` is shifted out to 0 and ends the loop at 32.
int prefixLength(uint32_t mask)
{
    int length = 0;
    for (uint32_t bit = 0x80000000u; bit != 0 && (mask & bit); bit >>= 1)
        ++length;
    return length;
}

std::string refusalOf(const std::string& text, const std::vector<platform::LocalAddress>& local)
{
    // With an error code passed in, malformed text is reported through it instead of by an
    // exception.
    boost::system::error_code error;
    const boost::asio::ip::address parsed = boost::asio::ip::make_address(text, error);
    // Windows' parser also takes short forms ("10.0.0"); only the four-part text is an address.
    if (error || (parsed.is_v4() && parsed.to_string() != text))
        return "not an IP address";
    if (!parsed.is_v4())
        return "not an IPv4 address";
    const uint32_t address = parsed.to_v4().to_uint();
    if (address == 0xFFFFFFFFu)
        return "the broadcast address";
    if (address >> 24 == 0)
        return "an address of this network, not of a controller";
    if (parsed.is_multicast())
        return "a multicast address";
    if (address >> 28 == 0xF)
        return "a reserved address";
    for (const platform::LocalAddress& entry : local) {
        const uint32_t mask = hostOrder(entry.mask);
        const uint32_t own = hostOrder(entry.address);
        // /31 and /32 subnets have neither address (RFC 3021).
        if (~mask <= 1u)
            continue;
        const uint32_t network = own & mask;
        if (address == network)
            return "the network address of the local subnet " + subnetText(network, prefixLength(mask));
        if (address == (network | ~mask))
            return "the broadcast address of the local subnet " + subnetText(network, prefixLength(mask));
    }
    return {};
}

}  // namespace

std::optional<ControllerAddress> ControllerAddress::parse(const std::string& text,
                                                          const std::vector<platform::LocalAddress>& local,
                                                          std::string* refusal)
{
    std::string why = refusalOf(text, local);
    // Only a text that passed refusalOf gets here, so it is a full four-part address and the
    // throwing parser below cannot fail on it.
    if (why.empty()) {
        // A controller is another machine; loopback is left to the simulators that stand in for one.
        const uint32_t address = boost::asio::ip::make_address_v4(text).to_uint();
        for (const platform::LocalAddress& entry : local)
            if (hostOrder(entry.address) == address && address >> 24 != 127)
                why = "this computer's own address";
    }
    // Written on success too, where it becomes empty, so a caller's old text does not survive.
    if (refusal)
        *refusal = why;
    if (!why.empty())
        return std::nullopt;
    return ControllerAddress(boost::asio::ip::make_address_v4(text));
}

// Reads the machine's addresses afresh on each call, so a changed network setup counts from the
// next call on.
std::optional<ControllerAddress> ControllerAddress::parse(const std::string& text, std::string* refusal)
{
    return parse(text, platform::localAddresses(), refusal);
}

// Unlike parse, does not object to this computer's own address.
std::string notOneController(const std::string& text, const std::vector<platform::LocalAddress>& local)
{
    return refusalOf(text, local);
}

std::string notOneController(const std::string& text)
{
    return refusalOf(text, platform::localAddresses());
}
