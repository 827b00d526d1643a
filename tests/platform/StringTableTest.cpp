/*
 * Checks the string table's texts byte for byte, along with its lookup rules. Decode turns the
 * escaped notation of kTexts into real bytes, which are compared with both forms of LoadString:
 * the one returning a string and the one filling a caller's buffer. Further tests cover unusual
 * bytes, identifiers without a text, truncation into small buffers and the mapping from error
 * codes to text identifiers. The tests share only constant data, so they can run in any order.
 */
#include "platform/StringTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace platform;

namespace {

// Expected texts in the notation the program's developers keep them in:
// \r carriage return, \n line feed, \\ one backslash, \" a double quotation mark.
std::string Decode(const char* notation) {
    // Works in one pass from left to right and consumes a backslash together with the character
    // after it, so an escaped backslash can't begin another escape. The three characters \\r
    // therefore give a backslash and the letter r, not a carriage return; replacing each escape in
    // a separate pass would get this wrong.
    std::string out;
    for (const char* p = notation; *p; ++p) {
        // A backslash at the very end has nothing to escape and is copied as it stands. Without
        // the p[1] test, the step below would land on the terminator and the loop's own increment
        // would then run past the end of the text.
        if (*p != '\\' || !p[1]) {
            out += *p;
            continue;
        }
        ++p;
        switch (*p) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        // Any other escaped character also ends up here and merely loses its backslash.
        default:
            out += *p;
            break; // \\ and \"
        }
    }
    return out;
}

// Pairs an identifier with its expected text. The notation is still escaped, so it has to go
// through Decode before it is compared with a loaded string.
struct TextCase {
    unsigned id;
    const char* notation;
};

// The raw literals keep backslashes as typed, so \r\n reaches Decode as four characters, not two
// bytes. A text must not contain a closing parenthesis directly followed by a double quotation
// mark, since that ends the literal; the one after 9600 in text 78 is followed by a space.
// Spelling and spacing are part of what is compared, so tidying an entry here makes the test fail
// unless the table changes with it.
const TextCase
    kTexts
        [] =
            {
                {12, R"(The Wireless PC Card could not be opened!\r\n\r\n)"},
                {14, R"(Error when preparing the Wireless PC Card!\r\n\r\n)"},
                {15, R"(Error when reading the settings from the radio modem!\r\n\r\n)"},
                {19,
                 R"(Error while downloading the settings to the radio modem!\r\nA file named backup.rcf has been created\r\nin the program directory of Quarnel.\r\nNo other configurations will be able to be downloaded\r\nuntil the backup.rcf file has either been restored\r\nto the modem, or deleted from the harddrive.\r\nDownload the file to restore the original settings!\r\n\r\n)"},
                {23, R"(Error while downloading protocol to the modem!\r\n\r\n)"},
                {24,
                 R"(WARNING!\r\n\r\nYou are about to erase the current settings\r\nin the radio modem!\r\nProceed to download?)"},
                {27, R"(Error when opening the Norvane Data File\r\n\r\n)"},
                {28, R"(Error when updating the radio modem settings with file data.\r\n\r\n)"},
                {33, R"(Could not read the Norvane Data File\r\n\r\n)"},
                {35, R"(Format error in the Norvane Data File\r\n\r\n)"},
                {36, R"(Could not find data for this type of radio modem in the supplied file.\r\n\r\n)"},
                {42, R"(Could not open the backup file\r\n\r\n)"},
                {49,
                 R"(A severe problem was detected during the last download.\r\nYour vexa settings may be damaged\r\n\r\nDo you want to restore the last configuration backup to the modem?)"},
                {51,
                 R"(A file could not be opened,\r\nreinstall the program and check that all files are installed properly.)"},
                {52,
                 R"(Error when reading file,\r\nThe file was not found, or doesn't have a correct format.)"},
                {53, R"(Wrong file format)"},
                {54, R"(The Wireless PC Card was removed.\r\nReinsert the PC Card and retry the operation.)"},
                {55,
                 R"(The Wireless PC Card is malfunctioning.\r\nRun Hardware Diagnostics.\r\nContact your card supplier if the problem persists.)"},
                {56,
                 R"(Cannot communicate with the radio modem.\r\nPrepare\\Retry new modem and retry the operation.\r\nContact your modem supplier if the problem persists.)"},
                {57,
                 R"(Error when reading or writing to the radio modem.\r\nContact the supplier of the radio modem.)"},
                {58,
                 R"(The radio modem is out of memory. Data in the settings file is too large\r\nContact the supplier of the settings file.)"},
                {59,
                 R"(Error when reading or writing to the radio modem.\r\nPrepare\\Retry modem and retry the operation.\r\nContact the supplier of the radio modem if the problem persists.)"},
                {60,
                 R"(The specified radio modem type is not in the Norvane Data File.\r\nTry another Norvane Data File.)"},
                {62, R"(Interrupted by user)"},
                {63,
                 R"(Cannot communicate with the radio modem, a protocol error occurred.\r\nPrepare\\Retry new modem and retry the operation.\r\nContact the supplier of the modem if the problem persists.)"},
                {64,
                 R"(The currently used radio modem does not match the configuration.\r\nChange to the original radio modem.)"},
                {66, R"(Unknown error.)"},
                {68,
                 R"(WARNING!\r\n\r\nYou are about to erase the current settings\r\nin the radio modem!\r\nProceed to download?)"},
                {69,
                 R"(No Wireless PC card is found.\r\nInsert the Wireless PC Card \r\ninto an empty PC Card slot before retrying.)"},
                {70,
                 R"(The Wireless PC Card is busy in another application.\r\nClose that application and try again.)"},
                {71, R"(Error when preparing the radio modem!\r\n\r\n)"},
                {75,
                 R"(WARNING!\r\n\r\nYou are about to erase the current settings\r\nin the radio modem!\r\nProceed to download?)"},
                {76, R"(The radio modem could not be opened!\r\n\r\n)"},
                {77,
                 R"(The serial port may be used by another application.\r\nQuit the application and retry the operation.)"},
                {78,
                 R"(No radio modem was found on the selected COM port.\r\n\r\nPossible reasons could be\r\n* The default baud rate for QTAL (9600) have been changed\r\n* Radio modem could be in an undefined state, toggle power to modem and try again\r\n* Radio modem is not connected to the correct COM port\r\n* Faulty cables)"},
                {79,
                 R"(Remove the power cable, and then reinsert it.\r\nPress the \"Prepare\\Retry new modem\" button to try again.)"},
                {80,
                 R"(This operation would interupt the current one, and could\r\ndamage the settings in the modem.\r\n\r\nAre you sure you want to continue)"},
                {81,
                 R"(The RAD number is invalid.\r\nSet the RAD number in the range of\r\n100 000 to 16 777 216\n\r)"},
                {82,
                 R"(Error, no Java code, firmware or configuration file\r\nis selected for download to modem\r\n\r\n)"},
                {83,
                 R"(A file named backup.rcf already exists.\r\nSomething went wrong when downloading\r\na previous configuration to a modem.\r\nDownload the backup.rcf file residing in the\r\nprogram directory where Quarnel was installed,\r\nto the damaged modem to restore the configuration.\r\nThis message box will be displayed until the file\r\nbackup.rcf is downloaded or deleted.\r\n\r\nThe download operation will be aborted.\r\n\r\n)"},
                {84,
                 R"(Prepare\\Retry new modem and retry the operation.\r\nContact your radio modem supplier if the problem persists.)"},
                {85, R"(Error while downloading the settings to the radio modem!\r\n\r\n)"},
                {86,
                 R"(The RSx is currently connected in configuration download mode. To enter firmware download mode for RSx, set the system connector pin 26 to ground (logical 0) at power on for the radio modem, and press the \"Prepeare/Retry new modem\" button.)"},
                {87,
                 R"(The RSx is currently connected in firmware download mode. To enter configuration download mode for RSx, set the system connector pin 26 to floating or a logical 1 at power on for the radio modem, and press the \"Prepeare/Retry new modem\" button.)"},
                {88,
                 R"(The radio modem is currently operating in QTAL mode,\r\ninsert the programming adapter and try again)"},
                {89,
                 R"(Error when reading file,\r\nThe file doesn't have a correct format for the current radio modem type\r\n)"},
                {90,
                 R"(Quarnel couldn't make out the model of the radio modem currently connected. Please choose the radio modem model currently connected in the dropdown list box below.)"},
};

TEST(StringTableTest, EveryTextIsExact) {
    for (const TextCase& c : kTexts) {
        // Puts the identifier into each failure message; the checks in the loop would otherwise
        // look alike for every text.
        SCOPED_TRACE(c.id);
        std::string expected = Decode(c.notation);
        EXPECT_EQ(LoadString(c.id), expected);
        char buffer[kStringBufferSize];
        // Non-zero filling makes the string comparison depend on LoadString writing the terminator
        // itself. A zeroed buffer would hide a missing one.
        std::memset(buffer, 'x', sizeof buffer);
        // The count leaves out the terminator: text 53, "Wrong file format", gives 17. Equality
        // here also means that the whole text fits into kStringBufferSize bytes, as a truncated
        // one would give a smaller count.
        EXPECT_EQ(LoadString(c.id, buffer, kStringBufferSize), static_cast<int>(expected.size()));
        EXPECT_EQ(std::string(buffer), expected);
    }
}

// These expectations use ordinary C++ escapes, so they still hold the table to the right bytes if
// Decode and the notation were both changed in the same way.
TEST(StringTableTest, TextsWithUnusualBytes) {
    std::string t81 = LoadString(81);
    ASSERT_GE(t81.size(), 2u);
    // The five characters are the digits 216, a line feed and a carriage return, the reverse of
    // the usual pair. Normalising line ends in the table would break this.
    EXPECT_EQ(t81.substr(t81.size() - 5), "216\n\r") << "81 ends in line feed, carriage return";
    for (unsigned id : {79u, 86u, 87u}) {
        std::string t = LoadString(id);
        // Two marks are the single pair around the button's name.
        EXPECT_EQ(std::count(t.begin(), t.end(), '"'), 2) << id;
    }
    std::string t79 = LoadString(79);
    // The doubled backslash is a C++ escape here, so the text searched for has one backslash
    // between Prepare and Retry.
    EXPECT_NE(t79.find("Press the \"Prepare\\Retry new modem\" button"), std::string::npos);
    // The space before the line break belongs to the text and must survive any trimming of line
    // ends.
    EXPECT_NE(LoadString(69).find("Card \r\ninto"), std::string::npos);
    // Three identifiers carry the same warning, so a change to one has to be made to all three.
    EXPECT_EQ(LoadString(24), LoadString(68));
    EXPECT_EQ(LoadString(24), LoadString(75));
}

TEST(StringTableTest, AbsentIdentifiersLoadEmpty) {
    // Covers zero, gaps between used identifiers, 91 just past the last entry of kTexts, and
    // 65535, the largest 16-bit value.
    for (unsigned id : {0u, 1u, 11u, 13u, 16u, 50u, 61u, 65u, 67u, 72u, 91u, 65535u}) {
        SCOPED_TRACE(id);
        // The old content shows whether a failed lookup still empties the buffer; returning 0
        // alone would leave "stale" for the caller to display.
        char buffer[kStringBufferSize] = "stale";
        EXPECT_EQ(LoadString(id, buffer, kStringBufferSize), 0);
        EXPECT_STREQ(buffer, "");
        EXPECT_EQ(LoadString(id), "");
        // FindString reports absence as a null pointer, unlike LoadString, so its callers have to
        // check before using the result.
        EXPECT_EQ(FindString(id), nullptr);
    }
}

TEST(StringTableTest, LoadsIntoSmallBuffers) {
    char buffer[8];
    // The size includes the terminator, so 8 bytes hold seven of the text's 17 characters. The
    // result is the number stored, not the full length.
    EXPECT_EQ(LoadString(53, buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "Wrong f");
    // A size of 1 has room for the terminator only, which must replace the first byte of the
    // "Wrong f" left by the call before.
    EXPECT_EQ(LoadString(53, buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
    // A null buffer gives 0 even though the size claims eight bytes.
    EXPECT_EQ(LoadString(53, nullptr, 8), 0);
}

// Text 66, "Unknown error.", is the fallback. The last row probes it with codes in gaps, such as 7
// and 27, with 33 just past the highest code that has its own text, and with -1 and 1000 far
// outside. Codes 5 and 26 give 66 as well. The codes follow no formula, so a new one needs its own
// row.
TEST(StringTableTest, ErrorDescriptionIds) {
    const struct {
        int code;
        unsigned id;
    } cases[] = {
        {2, 51},  {3, 52},  {4, 89},  {5, 66},  {6, 53},  {9, 54},  {10, 55}, {11, 56},
        {12, 62}, {13, 63}, {14, 64}, {15, 69}, {16, 70}, {19, 57}, {20, 58}, {21, 59},
        {24, 60}, {25, 61}, {26, 66}, {28, 77}, {29, 79}, {30, 78}, {31, 84}, {32, 88},
        {0, 66},  {1, 66},  {7, 66},  {8, 66},  {27, 66}, {33, 66}, {-1, 66}, {1000, 66},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorDescriptionId(c.code), c.id) << c.code;
}

} // namespace
