/*
 * Narrows a list of firmware packages to those a controller's run may use, from the list and an
 * earlier record alone. packagesNamed picks by description or file name. preflight drops packages
 * without an image for either core, narrows the rest by the recorded identities, and finds the
 * choice ambiguous if several remain and the loader may not be asked.
 */
#include "cli/Preflight.h"

#include "images/FirmwareCatalogue.h"

namespace {

bool programmable(const FirmwareInfo& package)
{
    return package.c28Image || package.armImage;
}

}  // namespace

QList<FirmwareInfo> packagesNamed(const QList<FirmwareInfo>& catalogue, const std::string& name)
{
    const QString wanted = QString::fromStdString(name);
    QList<FirmwareInfo> named;
    for (const FirmwareInfo& package : catalogue)
        if (package.info == wanted || package.packageFile == wanted)
            named.append(package);
    return named;
}

Preflight preflight(const QList<FirmwareInfo>& catalogue, const std::optional<KnownIdentities>& known, bool numbered,
                    bool askLoader)
{
    Preflight result;
    for (const FirmwareInfo& package : catalogue)
        if (programmable(package))
            result.candidates.append(package);
    result.choices = result.candidates;
    // A number can only be resolved with the loader's identities, and one package or none leaves
    // nothing to narrow. The verdict stays Go even for an empty list, so the caller must look at
    // the candidates too.
    if (numbered || result.candidates.size() <= 1)
        return result;
    if (known) {
        const QList<FirmwareInfo> fitting = matchingFirmware(result.candidates, known->arm, known->c28);
        // A record that fits no package is ignored and all candidates stay. With three candidates,
        // two fitting ones set fromHistory; three fitting ones do not, as nothing was narrowed.
        if (!fitting.isEmpty()) {
            result.fromHistory = fitting.size() < result.candidates.size();
            result.candidates = fitting;
        }
    }
    if (result.candidates.size() > 1 && !askLoader)
        result.verdict = Preflight::Verdict::Ambiguous;
    return result;
}
