/*
 * Fills a freshly reset TrustPolicy line by line and stops at the first line it must refuse. Each
 * line is decoded on its own, skipped if blank or a comment, split into key and value, then
 * matched against the known keys. After a refusal the policy still holds what earlier lines set,
 * so use it only when the result is true.
 */
#include "images/TrustPolicy.h"

#include <QSet>
#include <QString>
#include <QTextCodec>

bool readTrustPolicy(const QByteArray& text, TrustPolicy& policy, std::string& reason)
{
    policy = TrustPolicy{};
    reason.clear();
    QTextCodec* const utf8 = QTextCodec::codecForName("UTF-8");
    QSet<QString> given;
    const QList<QByteArray> lines = text.split('\n');
    for (int index = 0; index < lines.size(); ++index) {
        const auto refuse = [&](const std::string& what) {
            reason = "line " + std::to_string(index + 1) + ": " + what;
            return false;
        };
        // Only the first line may shed a byte-order mark; on later lines it stays in the text as a
        // character.
        QTextCodec::ConverterState state(index == 0 ? QTextCodec::DefaultConversion : QTextCodec::IgnoreHeader);
        const QString line = utf8->toUnicode(lines[index].constData(), lines[index].size(), &state).trimmed();
        if (state.invalidChars > 0 || state.remainingChars > 0)
            return refuse("not UTF-8 text");
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // The first equals sign splits, so "history = a=b.db" gives the value "a=b.db".
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            return refuse("expected \"key = value\"");
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key.isEmpty())
            return refuse("expected \"key = value\": the key is missing");
        // Skipped before the duplicate check, so unknown keys may repeat.
        if (key != QLatin1String("require-signed") && key != QLatin1String("history"))
            continue;
        if (given.contains(key))
            return refuse("\"" + key.toStdString() + "\" is given a second time");
        given.insert(key);
        if (key == QLatin1String("history")) {
            if (value.isEmpty())
                return refuse("\"history\" needs a file or a postgresql:// URL");
            policy.history = value;
        } else if (value == QLatin1String("yes"))
            policy.requireSigned = true;
        else if (value == QLatin1String("no"))
            policy.requireSigned = false;
        else
            return refuse("\"require-signed\" must be yes or no, not \"" + value.toUtf8().toStdString() + "\"");
    }
    return true;
}
