#pragma once
// What a run of program or verify will choose, decided before anything is sent: a run that
// would stop a controller's program only to find it cannot choose a package without asking is
// not started. The packages a controller's run may choose from: those --package names (by name
// or file name), narrowed by the identities its last run on record read from its loaders.

#include "images/FirmwareInfo.h"
#include "wire/DeviceInfo.h"

#include <QList>

#include <optional>
#include <string>

// Both cores' identities as a controller's loaders reported them in an earlier run.
struct KnownIdentities {
    DeviceInfo c28;
    DeviceInfo arm;
};

struct Preflight {
    enum class Verdict {
        Go,           // the run may start; its catalogue is `candidates`
        Ambiguous,    // several packages fit and only the loader could tell which: nothing is sent
    };
    Verdict verdict = Verdict::Go;
    // Those expected to fit: the packages offered, narrowed by the identities on record.
    QList<FirmwareInfo> candidates;
    // What the run chooses from by the identities its loaders report. Not narrowed by the
    // record, which may be out of date (another board fitted since): the loaders have the say.
    QList<FirmwareInfo> choices;
    bool fromHistory = false;   // the identities on record narrowed the candidates
};

// The packages --package NAME names (its description text, or the file it was read from);
// empty when none does.
QList<FirmwareInfo> packagesNamed(const QList<FirmwareInfo>& catalogue, const std::string& name);

// `catalogue`: the packages that may be chosen (all, or those named). `numbered`: --package N,
// which counts among the packages the loader's identities match, so the loader must be asked.
// `askLoader`: the operator accepts that the controller is stopped to read its identities.
Preflight preflight(const QList<FirmwareInfo>& catalogue, const std::optional<KnownIdentities>& known, bool numbered,
                    bool askLoader);
