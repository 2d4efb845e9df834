// kelvane-fwgen: writes sample firmware packages (HEX, XML descriptions, zip archives)
// that fit the simulator's default identities, plus packages that fit no device.

#include "sim/fwgen/HexWriter.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QDir>
#include <QFile>

#include <getopt.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using fwgen::HexContent;

struct Identity {
    int devId;
    int modId;
    // The module id takes the high byte, so 2:1 gives 0x0102; hexText later writes the low byte
    // first. Both parts must lie in 0..255 or they would run into each other.
    int word() const { return devId | modId << 8; }
};

// The name is the stem of the file names that filesOf builds. An empty optional means that the
// package has neither a HEX file nor an attribute for that core.
struct Package {
    std::string name;
    std::string info;
    std::optional<HexContent> arm;
    std::optional<HexContent> c28;
};

// The same length and seed give the same bytes on each run, so packages can be regenerated and
// compared. A longer request with an equal seed starts with the bytes of the shorter one, since
// each byte takes one draw.
std::vector<uint8_t> pseudoRandom(size_t length, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(length);
    for (uint8_t& b : bytes)
        b = uint8_t(generator());
    return bytes;
}

// The caller must leave room for four bytes from offset on, because the vector is neither grown
// nor checked here.
void storeLe32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + size_t(i)] = uint8_t(value >> (8 * i));
}

// M3 image: vector table and code from the RESETISR sector on, constants further up.
HexContent m3Image(Identity id, bool full, uint32_t version)
{
    HexContent image;
    image.identity = id.word();
    image.startAddress = 0x00204401;  // reset handler after the vector block, Thumb bit set
    if (full) {
        // The three full sections touch each other and cover 0x204000 up to 0x27C000 without a
        // gap. Seeds are spaced by version: version 2 uses 201 to 203 here and 211 upwards for the
        // C28, so no two sections share a seed.
        image.sections[0x204000] = pseudoRandom(0x208000 - 0x204000, version * 100 + 1);
        image.sections[0x208000] = pseudoRandom(0x240000 - 0x208000, version * 100 + 2);
        image.sections[0x240000] = pseudoRandom(0x27C000 - 0x240000, version * 100 + 3);
    } else {
        image.sections[0x204000] = pseudoRandom(0x1C00, version * 100 + 1);
        image.sections[0x210000] = pseudoRandom(0x800, version * 100 + 2);
        image.sections[0x230100] = pseudoRandom(0x1F0, version * 100 + 3);
    }
    // This has to follow the filling of the sections, as the two stores replace the first eight
    // pseudo-random bytes with real vector entries.
    std::vector<uint8_t>& vectors = image.sections[0x204000];
    storeLe32(vectors, 0, 0x20008000);       // initial stack pointer
    storeLe32(vectors, 4, image.startAddress);
    return image;
}

// C28 image, keyed by byte address = 2 x word address; codestart at word 0x13BFF0.
HexContent c28Image(Identity id, bool full, uint32_t version)
{
    HexContent image;
    image.identity = id.word();
    // The start address stays a word address, unlike the section keys, which are doubled to byte
    // addresses.
    image.startAddress = 0x0013BFF0;
    // Word 0x13BFF0 becomes byte address 0x277FE0. Lengths need the same factor of two, which is
    // why each size below is written as 2 * words.
    auto words = [](uint32_t word) { return word * 2; };
    if (full) {
        image.sections[words(0x102000)] = pseudoRandom(2 * (0x13BFF0 - 0x102000), version * 100 + 11);
        image.sections[words(0x13BFF0)] = pseudoRandom(2 * (0x13E000 - 0x13BFF0), version * 100 + 12);
    } else {
        image.sections[words(0x104000)] = pseudoRandom(2 * 0x900, version * 100 + 11);
        image.sections[words(0x118000)] = pseudoRandom(2 * 0x200, version * 100 + 12);
        // Sixteen words are 32 bytes, from 0x277FE0 up to 0x278000, which hexText writes as a
        // single data record.
        image.sections[words(0x13BFF0)] = pseudoRandom(2 * 0x10, version * 100 + 13);
    }
    return image;
}

// One pass over the input means that the ampersand of an inserted entity is never escaped again.
// Apostrophes stay as they are, since filesOf puts its attribute values in double quotes.
std::string xmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

struct PackageFiles {
    std::string xmlName;
    std::string xml;
    std::vector<std::pair<std::string, std::string>> hexFiles;  // name, text
};

// Builds the texts in memory once, so the zip and the loose layout of a package hold identical
// bytes. The name in the ARM or C28 attribute and the name in hexFiles come from one variable,
// because that name is what ties the description to its HEX file.
PackageFiles filesOf(const Package& package)
{
    PackageFiles files;
    files.xmlName = package.name + ".xml";
    std::string attributes;
    if (package.arm) {
        const std::string name = package.name + "-m3.hex";
        attributes += " ARM=\"" + xmlEscape(name) + "\"";
        files.hexFiles.emplace_back(name, fwgen::hexText(*package.arm));
    }
    if (package.c28) {
        const std::string name = package.name + "-c28.hex";
        attributes += " C28=\"" + xmlEscape(name) + "\"";
        files.hexFiles.emplace_back(name, fwgen::hexText(*package.c28));
    }
    files.xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n    <pkg" + attributes + " info=\"" +
                xmlEscape(package.info) + "\"/>\n</root>\n";
    return files;
}

// An existing file is overwritten. A write that takes fewer bytes than asked, as on a full disk,
// counts as a failure just like an open that fails.
bool writeFile(const QString& path, const std::string& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) != qint64(text.size())) {
        std::cerr << "kelvane-fwgen: cannot write " << path.toStdString() << "\n";
        return false;
    }
    return true;
}

// Writes the description first and the HEX files after it, one member at a time. A failure returns
// false after a message that names the archive, except for an error found at the final close.
bool writeZip(const QString& path, const PackageFiles& files)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate)) {
        std::cerr << "kelvane-fwgen: cannot create " << path.toStdString() << "\n";
        return false;
    }
    std::vector<std::pair<std::string, std::string>> entries{{files.xmlName, files.xml}};
    entries.insert(entries.end(), files.hexFiles.begin(), files.hexFiles.end());
    for (const auto& [name, text] : entries) {
        QuaZipFile member(&zip);
        if (!member.open(QIODevice::WriteOnly, QuaZipNewInfo(QString::fromStdString(name))) ||
            member.write(text.data(), qint64(text.size())) != qint64(text.size())) {
            std::cerr << "kelvane-fwgen: cannot add " << name << " to " << path.toStdString() << "\n";
            return false;
        }
        // Each member has to be closed before the next one is opened, as an archive takes one
        // member at a time for writing.
        member.close();
    }
    zip.close();
    // Closing writes the archive's central directory, so the error can be judged just after it.
    return zip.getZipError() == 0;
}

const char* const usage =
    "Usage: kelvane-fwgen --out DIR [--layout zip|loose|both] [--size small|full]\n"
    "                     [--m3-id DEV:MOD] [--c28-id DEV:MOD]\n"
    "Writes DIR/firmware/ (packages) and DIR/old-firmware/ (m3.hex, c28.hex to preload a simulator).\n"
    "Packages: kelvane-2.0 (both cores), kelvane-2.0-core1 (C28 only), kelvane-2.0-core2 (M3 only)\n"
    "fit the given identities (default M3 2:1, C28 1:1); other-device (M3 7:3, C28 5:3) fits none.\n"
    "  --layout   zip archives, loose XML and HEX files, or both side by side (default both)\n"
    "  --size     small images of a few KiB per core, or full images filling the unprotected flash\n";

bool parseIdentity(const std::string& text, Identity& id)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    char* end = nullptr;
    // Base 0 lets strtol choose the notation by prefix: 0x10 reads as 16, 010 as 8 and 10 as ten.
    const long dev = std::strtol(text.substr(0, colon).c_str(), &end, 0);
    if (*end) return false;
    const long mod = std::strtol(text.substr(colon + 1).c_str(), &end, 0);
    if (*end || dev < 0 || dev > 255 || mod < 0 || mod > 255) return false;
    // The identity is assigned as the last step, so the caller's default survives a refused text.
    id = {int(dev), int(mod)};
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string out, layout = "both", size = "small";
    Identity m3{2, 1}, c28{1, 1};
    const option longOptions[] = {
        {"out", required_argument, nullptr, 'o'},    {"layout", required_argument, nullptr, 'l'},
        {"size", required_argument, nullptr, 's'},   {"m3-id", required_argument, nullptr, 'm'},
        {"c28-id", required_argument, nullptr, 'c'}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int id;
    // Turns off getopt's own messages, since the loop prints one of its own with the usage text.
    opterr = 0;
    while ((id = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        // optarg is null for an option without argument such as --help, and a std::string must not
        // be built from a null pointer.
        const std::string arg = optarg ? optarg : "";
        bool ok = true;
        switch (id) {
        case 'o': out = arg; break;
        case 'l': layout = arg; ok = arg == "zip" || arg == "loose" || arg == "both"; break;
        case 's': size = arg; ok = arg == "small" || arg == "full"; break;
        case 'm': ok = parseIdentity(arg, m3); break;
        case 'c': ok = parseIdentity(arg, c28); break;
        case 'h': std::cout << usage; return 0;
        default: ok = false;
        }
        if (!ok) {
            // optind already points past what was consumed. For "--size big" the element before it
            // is the value, so the message shows "big"; for "--size=big" it shows the whole
            // option.
            std::cerr << "kelvane-fwgen: bad option " << argv[optind - 1] << "\n" << usage;
            return 2;
        }
    }
    // Positional arguments are refused as well: optind below argc means some are left. Usage
    // errors exit with 2, failures to write with 1.
    if (out.empty() || optind < argc) {
        std::cerr << "kelvane-fwgen: --out DIR is required\n" << usage;
        return 2;
    }

    const bool full = size == "full";
    // The single-core packages call the image functions with the same arguments as the combined
    // one, so their images are byte for byte the same. The other-device package ignores --size and
    // --m3-id and is small in each run.
    const std::vector<Package> packages{
        {"kelvane-2.0", "Kelvane 2.0, Core 1 and Core 2", m3Image(m3, full, 2), c28Image(c28, full, 2)},
        {"kelvane-2.0-core1", "Kelvane 2.0, Core 1 only", std::nullopt, c28Image(c28, full, 2)},
        {"kelvane-2.0-core2", "Kelvane 2.0, Core 2 only", m3Image(m3, full, 2), std::nullopt},
        {"other-device", "Other controller 5.1", m3Image({7, 3}, false, 5), c28Image({5, 3}, false, 5)},
    };

    const QString firmwareDir = QString::fromStdString(out) + "/firmware";
    const QString oldDir = QString::fromStdString(out) + "/old-firmware";
    if (!QDir().mkpath(firmwareDir) || !QDir().mkpath(oldDir)) {
        std::cerr << "kelvane-fwgen: cannot create " << firmwareDir.toStdString() << "\n";
        return 1;
    }
    for (const Package& package : packages) {
        const PackageFiles files = filesOf(package);
        // The two layout tests are written as exclusions, so "both" passes each of them.
        if (layout != "loose" && !writeZip(firmwareDir + "/" + QString::fromStdString(package.name) + ".zip", files))
            return 1;
        if (layout != "zip") {
            if (!writeFile(firmwareDir + "/" + QString::fromStdString(files.xmlName), files.xml))
                return 1;
            for (const auto& [name, text] : files.hexFiles)
                if (!writeFile(firmwareDir + "/" + QString::fromStdString(name), text))
                    return 1;
        }
    }
    // Version 1 changes the seeds, for example 101 instead of 201, so the preloaded contents
    // differ from the 2.0 packages. The identities are the same as theirs, and the size is small
    // whatever --size says.
    if (!writeFile(oldDir + "/m3.hex", fwgen::hexText(m3Image(m3, false, 1))) ||
        !writeFile(oldDir + "/c28.hex", fwgen::hexText(c28Image(c28, false, 1))))
        return 1;
    std::cout << "kelvane-fwgen: wrote " << firmwareDir.toStdString() << " and " << oldDir.toStdString() << "\n";
    return 0;
}
