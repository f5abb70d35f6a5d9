// The connection form's refusals, which the user interface matches character for character.
#include <gtest/gtest.h>

#include "device-sim/device_sim.h"
#include "ui/qt/connection_form.h"

namespace {

// Feeds host, port and pairing code to validateConnectionForm() and compares the outcome with the
// exact refusal text, or with acceptance where a row has no refusal. Two further tests check what
// an accepted form holds after trimming and that codes made by the simulator pass.
struct FormRow {
    const char* host;
    const char* port;
    const char* code;
    const char* refusal;  // nullptr: accepted
};

// Ports 1 and 65535 are the accepted ends of the range, with 0 and 65536 just outside. "0x50" must
// fail although it would read as 80 in hexadecimal, and "1234 678" has eight characters but only
// seven digits, as trimming leaves inner spaces alone.
constexpr FormRow kRows[] = {
    {"", "8888", "12345678", "Enter a server address"},
    {"   \t", "8888", "12345678", "Enter a server address"},
    {"", "0", "1", "Enter a server address"},  // the host is checked first
    {"h", "0", "12345678", "Enter a valid port"},
    {"h", "65536", "12345678", "Enter a valid port"},
    {"h", "-1", "12345678", "Enter a valid port"},
    {"h", "80a", "12345678", "Enter a valid port"},
    {"h", "", "12345678", "Enter a valid port"},
    {"h", "0x50", "12345678", "Enter a valid port"},
    {"h", "1", "1234567", "Pairing code must be 8 digits"},
    {"h", "1", "123456789", "Pairing code must be 8 digits"},
    {"h", "1", "1234567a", "Pairing code must be 8 digits"},
    {"h", "1", "1234 678", "Pairing code must be 8 digits"},
    {"h", "1", "١٢٣٤٥٦٧٨", "Pairing code must be 8 digits"},  // non-ASCII digits
    {"h", "1", "12345678", nullptr},
    {"h", "65535", "12345678", nullptr},
    {" device.local ", "8888", "  00000000 ", nullptr},
};

TEST(ConnectionForm, RefusalsAndAcceptance) {
    for (const FormRow& row : kRows) {
        // Names the failing row as host|port|code, since all rows share the same checks.
        SCOPED_TRACE(std::string(row.host) + "|" + row.port + "|" + row.code);
        const auto form = koc::validateConnectionForm(QString::fromUtf8(row.host), row.port,
                                                      QString::fromUtf8(row.code));
        if (row.refusal) {
            EXPECT_FALSE(form.ok);
            EXPECT_EQ(form.refusal, QString::fromUtf8(row.refusal));
        } else {
            EXPECT_TRUE(form.ok);
            EXPECT_TRUE(form.refusal.isEmpty());
        }
    }
}

TEST(ConnectionForm, AcceptedFormIsTrimmed) {
    const auto form = koc::validateConnectionForm(" device.local ", "65535", "  01234567 ");
    ASSERT_TRUE(form.ok);
    EXPECT_EQ(form.host, QByteArray("device.local"));
    EXPECT_EQ(form.port, 65535);
    // The code stays text: read as a number, "01234567" would lose its leading zero and be one
    // digit short.
    EXPECT_EQ(form.pairingCode, QByteArray("01234567"));
}

// The code the simulator prints when it is given none is one a user can type into the form.
TEST(ConnectionForm, TheSimulatorsOwnPairingCodesAreAccepted) {
    // Repeated because each call makes a new code, and one that is only sometimes malformed could
    // slip past a single try.
    for (int i = 0; i < 200; ++i) {
        const std::string code = koc::sim::makePairingCode();
        EXPECT_TRUE(koc::validateConnectionForm("127.0.0.1", "8888", QString::fromStdString(code)).ok) << code;
    }
}

}  // namespace
