/*
 * Splits loader requests between the M3's resident loader and the C28 core. Three commands are
 * dealt with here: reset and start act on the C28 core, and relay unwraps an inner request, runs
 * it on the C28 loader and wraps the answer. The rest goes to the M3 engine unchanged.
 */
#include "sim/M3LoaderDevice.h"

#include "wire/LoaderErrors.h"
#include "sim/DevicePackets.h"

namespace devsim {

RelayOutcome M3LoaderDevice::handle(const uint8_t* data, size_t length)
{
    RelayOutcome result;
    const bool own = length >= 2 && (data[1] == cmd::relay || data[1] == cmd::startC28Core ||
                                     data[1] == cmd::resetC28Core);
    if (!own) {
        result.outer = m3_.handle(data, length);
        return result;
    }

    LoaderOutcome& outer = result.outer;
    // The order matters: the parameter at byte 4 is read only once the frame has been accepted,
    // and an injected error comes before the command so that it has no effect on the C28 core.
    if (auto refused = LoaderEngine::checkFrame(data, length, outer)) {
        outer.answer = std::move(refused);
    } else if (auto code = injectError_ ? injectError_(outer.command, getLe32(data + 4)) : std::nullopt) {
        outer.answer = statusAnswer(*code, getLe32(data + 4));
    } else if (outer.command == cmd::resetC28Core) {
        c28_.reset();
        outer.answer = statusAnswer(ERR_OK, 0);
    } else if (outer.command == cmd::startC28Core) {
        outer.answer = c28_.start() ? statusAnswer(ERR_OK, 0) : statusAnswer(ERR_INVALID_NEW_STATE, 0);
    } else {
        Bytes answer = relay(data, length, result);
        // An empty result means that the relayed command has no answer, so outer.answer stays
        // unset and nothing is sent.
        if (!answer.empty())
            outer.answer = std::move(answer);
    }
    if (outer.answer && (*outer.answer)[1] == answerType::status)
        outer.errorCode = getLe32(outer.answer->data() + 4);
    return result;
}

Bytes M3LoaderDevice::relay(const uint8_t* data, size_t length, RelayOutcome& result)
{
    const uint32_t innerLength = getLe32(data + 4);
    // The frame is an 8-byte header, the inner packet and 2 trailing bytes, so an inner length of
    // 12 needs a length of 22. In 32 bits, 0xFFFFFFFF + 10 would wrap to 9 and could match a short
    // frame.
    if (uint64_t(innerLength) + 10 != length)
        return relayErrorAnswer(ERR_DATA_SIZE, innerLength);
    const uint8_t* inner = data + 8;
    if (!crcValid(inner, innerLength))
        return relayErrorAnswer(ERR_BAD_CHECKSUM, innerLength);
    // Only a C28 core in its loader can take the packet. In the other states the M3 answers for
    // it, and relayed stays false.
    switch (c28_.state()) {
    case C28Core::State::Reset:
        return relayErrorAnswer(ERR_IPC_NO_WRITE, 0);
    case C28Core::State::Application:
    case C28Core::State::NoApplication:
        return relayErrorAnswer(ERR_IPC_NO_READ, 0);
    case C28Core::State::Loader:
        break;
    }
    result.relayed = true;
    result.inner = c28_.loader().handle(inner, innerLength);
    // The C28 core leaves its loader here, so later relays are refused until it is back in the
    // loader state.
    if (result.inner.startProgram) {
        c28_.leaveLoader(result.inner.startAddress);
        return {};
    }
    return relayedAnswer(*result.inner.answer);
}

}  // namespace devsim
