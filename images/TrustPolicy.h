#pragma once
// An administrator's policy file for package signatures: UTF-8 text, one "key = value" per line,
// "#" starts a comment line, blank lines and white space around keys and values carry no meaning,
// LF or CR LF line ends, one byte-order mark allowed. Known key:
//   require-signed = yes|no     yes: no unsigned package is accepted, even while no key is trusted
//   history = PATH|URL          where the history of runs is kept (a SQLite file, or postgresql://)
// Unknown keys are ignored, so that later keys can be added.
// The Windows installer writes this format (require-signed = yes); keep it.

#include <QByteArray>
#include <QString>

#include <string>

struct TrustPolicy {
    bool requireSigned = false;
    QString history;   // empty: the computer's default
};

// False for a text that is not such a file; `reason` then names the line ("line 3: ...").
// A known key given twice is refused: which one the administrator meant is not clear.
bool readTrustPolicy(const QByteArray& text, TrustPolicy& policy, std::string& reason);
