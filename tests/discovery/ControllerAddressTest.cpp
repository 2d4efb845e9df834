/*
 * Checks, from one table of address texts, which addresses may stand for exactly one controller,
 * given a fixed list of local addresses with their masks. Each row goes through two checks:
 * `notOneController`, which judges an address as the sender of a reply, and
 * `ControllerAddress::parse`, which judges it as a target and may refuse more. Both get the same
 * `machine` list, since whether an address is a broadcast or network address depends on the local
 * masks.
 */
#include "discovery/ControllerAddress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// As the platform gives them: the four bytes in network order, as they lie in memory.
uint32_t inMemory(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    // Copied byte by byte rather than shifted together, so the result has network order in memory
    // on a host of either endianness.
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

const std::vector<platform::LocalAddress> machine{
    {inMemory(127, 0, 0, 1), inMemory(255, 0, 0, 0)},
    {inMemory(192, 168, 10, 7), inMemory(255, 255, 255, 0)},
    {inMemory(10, 77, 1, 1), inMemory(255, 255, 254, 0)},
    {inMemory(172, 16, 5, 4), inMemory(255, 255, 255, 254)},   // a /31 link: both addresses are hosts
    {inMemory(172, 16, 9, 9), inMemory(255, 255, 255, 255)},
};

// One row feeds both checks. `targetRefusal` stays null where the target check must give the same
// answer as the sender check.
struct AddressCase {
    const char* text;
    const char* refusal;                  // empty: one controller
    const char* targetRefusal = nullptr;  // where a target is refused although a sender is not
};

// This fixture hides the class under test inside the unnamed namespace, which is why the test body
// writes `::ControllerAddress`.
class ControllerAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ControllerAddress, OnlyAUnicastIpv4AddressOfNoLocalNetworkOrBroadcastNamesOneController)
{
    EXPECT_EQ(notOneController(GetParam().text, machine), GetParam().refusal);
    // Preset to a text no check gives, so an accepted address passes only if `parse` empties the
    // string itself.
    std::string refusal = "unset";
    const std::optional<::ControllerAddress> parsed = ::ControllerAddress::parse(GetParam().text, machine, &refusal);
    EXPECT_EQ(refusal, GetParam().targetRefusal ? GetParam().targetRefusal : GetParam().refusal);
    // A value must come exactly when there is no refusal. The assertion also stops the test before
    // a wrong result is dereferenced.
    ASSERT_EQ(parsed.has_value(), refusal.empty());
    if (parsed) {
        EXPECT_EQ(parsed->text(), GetParam().text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ControllerAddress,
    ::testing::Values(AddressCase{"192.168.10.20", ""}, AddressCase{"127.0.120.5", ""},
                      AddressCase{"10.77.1.254", ""}, AddressCase{"10.77.0.255", ""},
                      AddressCase{"10.77.1.255", "the broadcast address of the local subnet 10.77.0.0/23"},
                      AddressCase{"172.16.5.4", "", "this computer's own address"}, AddressCase{"172.16.5.5", ""},
                      AddressCase{"172.16.9.9", "", "this computer's own address"}, AddressCase{"8.8.8.8", ""},
                      AddressCase{"192.168.10.7", "", "this computer's own address"},
                      AddressCase{"10.77.1.1", "", "this computer's own address"}, AddressCase{"127.0.0.1", ""},
                      AddressCase{"255.255.255.255", "the broadcast address"},
                      AddressCase{"0.0.0.0", "an address of this network, not of a controller"},
                      AddressCase{"0.1.2.3", "an address of this network, not of a controller"},
                      AddressCase{"224.0.0.1", "a multicast address"},
                      AddressCase{"239.255.255.250", "a multicast address"},
                      AddressCase{"240.0.0.1", "a reserved address"},
                      AddressCase{"192.168.10.255", "the broadcast address of the local subnet 192.168.10.0/24"},
                      AddressCase{"192.168.10.0", "the network address of the local subnet 192.168.10.0/24"},
                      AddressCase{"10.77.1.0", ""}, AddressCase{"10.77.0.0", "the network address of the local subnet 10.77.0.0/23"},
                      AddressCase{"127.255.255.255", "the broadcast address of the local subnet 127.0.0.0/8"},
                      AddressCase{"::1", "not an IPv4 address"}, AddressCase{"fe80::1", "not an IPv4 address"},
                      AddressCase{"300.1.2.3", "not an IP address"}, AddressCase{"10.0.0", "not an IP address"},
                      AddressCase{"", "not an IP address"}, AddressCase{"controller.local", "not an IP address"},
                      AddressCase{"10.0.0.1 ", "not an IP address"}));

}  // namespace
