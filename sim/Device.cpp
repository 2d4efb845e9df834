/*
 * Joins the two simulated cores to a state file that outlives the process. The constructor wires
 * the callbacks, open() fills the flash, takes over earlier counts and boots, and from then on
 * requests go through the M3 loader, which may change the mode. Changes are noted in two flags:
 * changed_ for state that should be written at once, countersChanged_ for counters that can wait.
 * saveIfNeeded() acts on them, so it has to be called regularly for the file to keep up.
 */
#include "sim/Device.h"

#include "sim/Bytes.h"
#include "sim/DevicePackets.h"
#include "sim/HexImage.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace devsim {

namespace {
constexpr uint32_t factoryImageBytes = 1024;
constexpr auto counterSaveInterval = std::chrono::seconds(1);

const char* modeName(Device::Mode mode) { return mode == Device::Mode::Loader ? "loader" : "application"; }
}  // namespace

Device::Device(const SimOptions& options, FaultInjector& faults)
    : options_(options),
      statePath_(options.stateDir + "/state.json"),
      timing_(options.realisticTiming, options.seed),
      m3Memory_(m3Layout()),
      c28Memory_(c28Layout()),
      m3Engine_(m3Memory_, {options.m3DevId, options.m3ModId, options.m3Description}, timing_),
      c28Engine_(c28Memory_, {options.c28DevId, options.c28ModId, options.c28Description}, timing_),
      c28_(c28Engine_),
      m3Loader_(m3Engine_, c28_)
{
    // The returned function keeps a reference to faults, which must therefore outlive the device.
    // The core flag is captured by value because the outer call has ended by the time the function
    // runs.
    auto injector = [&faults](bool c28) {
        return [&faults, c28](uint8_t command, uint32_t parameter) { return faults.errorFor(c28, command, parameter); };
    };
    m3Engine_.setErrorInjector(injector(false));
    m3Loader_.setErrorInjector(injector(false));
    c28Engine_.setErrorInjector(injector(true));
    // The observers hold this, so the device must stay at the same place in memory while its
    // engines are in use.
    m3Engine_.setEraseObserver([this](uint32_t sector) {
        ++eraseCounts_["m3"][sector];
        changed_ = true;
    });
    c28Engine_.setEraseObserver([this](uint32_t sector) {
        ++eraseCounts_["c28"][sector];
        changed_ = true;
    });
    // Each address is looked up in both cores' maps, and one that lies in a sector of both marks a
    // sector in each. An address in neither is ignored.
    for (const uint32_t address : options.wornSectors)
        for (const CoreMemory* memory : {&m3Memory_, &c28Memory_})
            if (const auto sector = memory->sectorOf(address))
                timing_.setWornSector(memory->layout().name, *sector);
    for (LoaderEngine* engine : {&m3Engine_, &c28Engine_}) {
        engine->setStrictFlash(options.strictFlash);
        engine->setStrictState(options.strictState);
        engine->setReprogramObserver([this] { count("reprogrammedPieces"); });
    }
}

void Device::open()
{
    const bool m3Created = m3Memory_.open(options_.stateDir);
    const bool c28Created = c28Memory_.open(options_.stateDir);
    // Must come before the save() below, which would otherwise replace the earlier counts with
    // empty ones.
    loadPreviousState();
    // A HEX file is loaded at every start and replaces what was there. The factory image goes only
    // into a newly created flash file, so firmware programmed in an earlier run survives.
    if (!options_.m3Hex.empty())
        preload(m3Memory_, options_.m3Hex);
    else if (m3Created && !options_.blankFlash)
        writeFactoryImage(m3Memory_);
    if (!options_.c28Hex.empty())
        preload(c28Memory_, options_.c28Hex);
    else if (c28Created && !options_.blankFlash)
        writeFactoryImage(c28Memory_);
    boot();
    save();
}

void Device::writeFactoryImage(CoreMemory& memory)
{
    static const char pattern[] = "KELVANE FACTORY APPLICATION ";
    Bytes block(factoryImageBytes);
    // Leaves out the string's terminating zero, so the text repeats without a gap.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint8_t(pattern[i % (sizeof pattern - 1)]);
    // Placed at the reset vector block, so that the core finds an application to boot.
    memory.preload(memory.layout().resetIsr, block.data(), uint32_t(block.size()));
}

void Device::preload(CoreMemory& memory, const std::string& hexPath)
{
    const HexImage image = readHexFile(hexPath);
    const CoreLayout& layout = memory.layout();
    // Flash the HEX file does not cover reads as erased instead of keeping older contents. The
    // file is read first, so an exception from reading it leaves the flash as it was.
    memory.eraseAll();
    size_t outside = 0;
    for (const auto& [byteAddress, bytes] : image.records) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            // HEX records count in bytes, the core in units: with 2-byte units, byte address
            // 0x2001 is offset 1 in unit 0x1000. The 64-bit sum keeps a record near the top of the
            // address space from wrapping.
            const uint64_t at = uint64_t(byteAddress) + i;
            const uint64_t flashByteStart = uint64_t(layout.flash.start) * layout.unitBytes;
            const uint64_t flashByteEnd = uint64_t(layout.flash.end) * layout.unitBytes;
            if (at < flashByteStart || at >= flashByteEnd) {
                ++outside;
                continue;
            }
            const uint32_t unit = uint32_t(at / layout.unitBytes);
            memory.at(unit)[at % layout.unitBytes] = bytes[i];
        }
    }
    if (outside)
        std::cerr << "kelvane-devsim: " << hexPath << ": " << outside << " bytes outside the " << layout.name
                  << " flash were not loaded\n";
}

void Device::boot()
{
    mode_ = Mode::Loader;
    m3Boot_ = "no-application";
    if (m3Memory_.resetVectorProgrammed()) {
        m3Boot_ = "application";
        mode_ = Mode::Application;
    }
    // Overrides the mode only; m3Boot_ still tells what the flash would have booted.
    if (options_.startInLoader)
        mode_ = Mode::Loader;
    m3Engine_.restart();
    c28_.boot();
    changed_ = true;
}

void Device::enterLoader()
{
    mode_ = Mode::Loader;
    m3Engine_.restart();
    count("loaderStarts");
    changed_ = true;
}

RelayOutcome Device::handleLoaderRequest(const uint8_t* data, size_t length)
{
    // Taken before the request is handled, to be compared afterwards: no callback set up here
    // reports these three changes.
    const bool m3Protection = m3Engine_.protectionDisabled();
    const bool c28Protection = c28Engine_.protectionDisabled();
    const C28Core::State c28State = c28_.state();

    RelayOutcome outcome = m3Loader_.handle(data, length);
    count("loaderRequests");
    // A relayed request is counted under both names.
    if (outcome.relayed)
        count("relayed");
    // The address is recorded, but the reset vector decides what runs. Only when it is programmed
    // does the mode change and the C28 boot as well; otherwise the mode stays as it was.
    if (outcome.outer.startProgram) {
        m3StartAddresses_.push_back(outcome.outer.startAddress);
        m3Engine_.restart();
        if (m3Memory_.resetVectorProgrammed()) {
            mode_ = Mode::Application;
            m3Boot_ = "application";
            c28_.boot();
        } else {
            // With an erased reset vector the boot code falls back to the loader.
            m3Boot_ = "no-application";
        }
        changed_ = true;
    }
    // Without this, a change of protection or core state would wait for the counter interval
    // before it reached the file.
    if (m3Protection != m3Engine_.protectionDisabled() || c28Protection != c28Engine_.protectionDisabled() ||
        c28State != c28_.state())
        changed_ = true;
    return outcome;
}

void Device::count(const std::string& counter, long increment)
{
    counters_[counter] += increment;
    countersChanged_ = true;
}

void Device::saveIfNeeded()
{
    // If only counters changed and the last save was 0.4 s ago, nothing is written; a later call
    // has to pick it up, as there is no timer here.
    if (changed_ || (countersChanged_ && std::chrono::steady_clock::now() - lastSave_ >= counterSaveInterval))
        save();
}

void Device::save()
{
    auto addresses = [](const std::vector<uint32_t>& list) {
        QJsonArray array;
        // JSON numbers are doubles, which hold every 32-bit value exactly.
        for (uint32_t a : list)
            array.append(double(a));
        return array;
    };
    auto erased = [this](const std::string& core) {
        QJsonArray array;
        // A core without erases gets an empty entry here, and so an empty array in the file.
        for (const auto& [sector, times] : eraseCounts_[core])
            array.append(QJsonObject{{"sector", double(sector)}, {"hex", QString::fromStdString(hexAddress(sector))},
                                     {"count", double(times)}});
        return array;
    };
    QJsonObject counters;
    for (const auto& [name, value] : counters_)
        counters.insert(QString::fromStdString(name), double(value));

    const QJsonObject m3{
        {"boot", QString::fromStdString(m3Boot_)},
        {"resetVectorProgrammed", m3Memory_.resetVectorProgrammed()},
        {"protectionDisabled", m3Engine_.protectionDisabled()},
        {"erasedSectors", erased("m3")},
        {"startAddresses", addresses(m3StartAddresses_)},
    };
    const QJsonObject c28{
        {"core", QString::fromStdString(c28_.stateName())},
        {"resetVectorProgrammed", c28Memory_.resetVectorProgrammed()},
        {"protectionDisabled", c28Engine_.protectionDisabled()},
        {"erasedSectors", erased("c28")},
        {"startAddresses", addresses(c28_.startAddresses())},
    };
    const QJsonObject timing{{"realistic", timing_.realistic()}, {"modelledMicros", double(timing_.modelledMicros())}};
    const QJsonObject root{{"mode", modeName(mode_)}, {"m3", m3}, {"c28", c28}, {"counters", counters}, {"timing", timing}};

    // Writes to a temporary file that replaces the old one on commit, so an interrupted save
    // leaves the previous state readable.
    QSaveFile file(QString::fromStdString(statePath_));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
        if (!file.commit())
            std::cerr << "kelvane-devsim: cannot write " << statePath_ << "\n";
    }
    // Cleared even when the write failed: the next attempt comes with the next change, not with
    // every call.
    changed_ = false;
    countersChanged_ = false;
    lastSave_ = std::chrono::steady_clock::now();
}

void Device::loadPreviousState()
{
    QFile file(QString::fromStdString(statePath_));
    // No file yet, as on a first run: counts and lists start empty.
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Text that is not valid JSON yields an empty object, and the loops below then find nothing.
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonObject counters = root["counters"].toObject();
    for (auto it = counters.begin(); it != counters.end(); ++it)
        counters_[it.key().toStdString()] = long(it.value().toDouble());
    // Reads back only the history. Mode and boot result are left out because boot() works them out
    // from the flash.
    auto readCore = [&](const char* core, std::vector<uint32_t>& starts) {
        const QJsonObject object = root[core].toObject();
        for (const QJsonValue& entry : object["erasedSectors"].toArray())
            eraseCounts_[core][uint32_t(entry["sector"].toDouble())] = long(entry["count"].toDouble());
        for (const QJsonValue& address : object["startAddresses"].toArray())
            starts.push_back(uint32_t(address.toDouble()));
    };
    readCore("m3", m3StartAddresses_);
    std::vector<uint32_t> c28Starts;
    readCore("c28", c28Starts);
    c28_.setStartAddresses(std::move(c28Starts));
}

}  // namespace devsim
