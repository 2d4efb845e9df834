/*
 * Walks the image chunk by chunk and compares each byte inside the flash window with the file byte
 * at the same offset, stopping at the first difference. Image bytes outside the window are
 * skipped.
 */
#include "ui/demo/FlashCheck.h"

#include <QtCore/QFile>

namespace {

// Both cores' flash files start at image byte address 0x200000 (the C28's word address
// 0x100000 counts twice in its image), and span 512 KiB.
constexpr uint32_t flashByteBase = 0x200000;
constexpr uint32_t flashFileBytes = 0x80000;

}  // namespace

QString compareFlashWithImage(const QString& flashFile, const MemoryData& image)
{
    QFile file(flashFile);
    if (!file.open(QIODevice::ReadOnly))
        return "cannot read " + flashFile;
    const QByteArray flash = file.readAll();
    // The exact size keeps every offset computed below inside the array.
    if (flash.size() != int(flashFileBytes))
        return QString("%1 has %2 bytes").arg(flashFile).arg(flash.size());
    size_t compared = 0;
    for (const auto& chunk : image.chunks()) {
        for (size_t i = 0; i < chunk.second.size(); ++i) {
            const uint32_t address = chunk.first + uint32_t(i);
            if (address < flashByteBase || address >= flashByteBase + flashFileBytes)
                continue;
            // Image address 0x200010 reads file offset 0x10.
            const uint8_t actual = uint8_t(flash[int(address - flashByteBase)]);
            if (actual != chunk.second[i])
                return QString("%1: byte %2 is %3, the image has %4")
                    .arg(flashFile)
                    .arg(address, 8, 16, QChar('0'))
                    .arg(actual, 2, 16, QChar('0'))
                    .arg(chunk.second[i], 2, 16, QChar('0'));
            ++compared;
        }
    }
    // Without this count, an image lying wholly outside the window would pass with nothing
    // compared.
    if (compared == 0)
        return "the image has no bytes inside the flash";
    return QString();
}
