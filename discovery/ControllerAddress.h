#pragma once
// Whether an address can name one controller: a unicast IPv4 address that is neither the network
// nor the broadcast address of one of this machine's subnets. Anything else may reach several
// controllers at once (or none). The text is parsed here once, at the edge; everything past it
// carries the parsed value.

#include "platform/Platform.h"

#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <string>
#include <vector>

class ControllerAddress {
public:
    // The address when the text names one controller; otherwise nothing, and `refusal` (when
    // given) says why not, e.g. "the broadcast address". Unlike a discovery reply's sender, a
    // target is never this computer's own address (loopback aside).
    static std::optional<ControllerAddress> parse(const std::string& text, const std::vector<platform::LocalAddress>& local,
                                                  std::string* refusal = nullptr);
    // With this machine's addresses.
    static std::optional<ControllerAddress> parse(const std::string& text, std::string* refusal = nullptr);

    const boost::asio::ip::address_v4& ip() const { return address; }
    // The dotted four-part text.
    std::string text() const { return address.to_string(); }

    bool operator==(const ControllerAddress& other) const { return address == other.address; }
    bool operator!=(const ControllerAddress& other) const { return address != other.address; }

private:
    explicit ControllerAddress(boost::asio::ip::address_v4 address) : address(address) {}

    boost::asio::ip::address_v4 address;
};

// Empty when the text names one controller; otherwise why not.
std::string notOneController(const std::string& text, const std::vector<platform::LocalAddress>& local);
std::string notOneController(const std::string& text);
