/*
 * Reads the test options in two separate passes over the arguments, one for the connection triple
 * and one for the refining options, so either may come first on the command line. Port and pairing
 * code stay raw text here; autoTestArgumentErrors checks them with the connection form's own
 * functions and only reports, leaving the options unchanged.
 */
#include "app/shell/autotest_options.h"

#include "ui/qt/connection_form.h"

namespace koc {

AutoTestOptions scanAutoTestOptions(const QStringList& arguments) {
    AutoTestOptions options;
    const qsizetype count = arguments.size();
    // The bound keeps all three reads inside the list: with five arguments only i = 1 qualifies.
    // The first complete match wins.
    for (qsizetype i = 1; i + 3 < count; ++i) {
        if (arguments[i] == QLatin1String("--autotest")) {
            options.host = arguments[i + 1];
            options.port = arguments[i + 2];
            options.pairingCode = arguments[i + 3];
            break;
        }
    }

    for (qsizetype i = 1; i < count; ++i) {
        const QString& name = arguments[i];
        if (name == QLatin1String("--autotest-h264")) {
            options.preferH264 = true;
            continue;
        }
        const bool takesValue = name == QLatin1String("--autotest-screen") ||
                                name == QLatin1String("--autotest-input") ||
                                name == QLatin1String("--autotest-exit-ms");
        if (!takesValue || i + 1 >= count) continue;
        // Steps past the value, so it is not read as an option name as well: "--autotest-screen
        // --autotest-h264" changes neither setting.
        const QString& value = arguments[++i];
        if (name == QLatin1String("--autotest-screen")) {
            bool ok = false;
            const int screen = value.toInt(&ok);
            if (ok && screen >= 0) options.screenIndex = screen;
        } else if (name == QLatin1String("--autotest-input")) {
            options.inputScriptPath = value;
        } else {
            options.exitAfterMs = value.toInt();  // 0 when it does not convert
        }
    }
    return options;
}

QStringList autoTestArgumentErrors(const AutoTestOptions& options) {
    QStringList errors;
    if (!options.testMode()) return errors;
    if (formPort(options.port) == 0)
        errors << QStringLiteral("[AutoTest] error=invalid_port port=%1 (not a number from 1 to 65535)\n").arg(options.port);
    if (!isFormPairingCode(options.pairingCode))
        errors << QStringLiteral("[AutoTest] error=invalid_pairing_code (not 8 digits)\n");
    return errors;
}

QStringList argumentsFromLocal8Bit(int argc, char** argv) {
    QStringList arguments;
    arguments.reserve(argc);
    for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

}  // namespace koc
