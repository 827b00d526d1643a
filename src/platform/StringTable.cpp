#include "platform/StringTable.h"

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

struct Entry {
    unsigned id;
    const char* text;
};

// The program's texts by identifier, in ascending order. Identifiers not listed
// are absent and load as empty.
constexpr Entry kStrings[] = {
    {12, "The Wireless PC Card could not be opened!\r\n"
         "\r\n"},
    {14, "Error when preparing the Wireless PC Card!\r\n"
         "\r\n"},
    {15, "Error when reading the settings from the radio modem!\r\n"
         "\r\n"},
    {19, "Error while downloading the settings to the radio modem!\r\n"
         "A file named backup.rcf has been created\r\n"
         "in the program directory of Quarnel.\r\n"
         "No other configurations will be able to be downloaded\r\n"
         "until the backup.rcf file has either been restored\r\n"
         "to the modem, or deleted from the harddrive.\r\n"
         "Download the file to restore the original settings!\r\n"
         "\r\n"},
    {23, "Error while downloading protocol to the modem!\r\n"
         "\r\n"},
    {24, "WARNING!\r\n"
         "\r\n"
         "You are about to erase the current settings\r\n"
         "in the radio modem!\r\n"
         "Proceed to download?"},
    {27, "Error when opening the Norvane Data File\r\n"
         "\r\n"},
    {28, "Error when updating the radio modem settings with file data.\r\n"
         "\r\n"},
    {33, "Could not read the Norvane Data File\r\n"
         "\r\n"},
    {35, "Format error in the Norvane Data File\r\n"
         "\r\n"},
    {36, "Could not find data for this type of radio modem in the supplied file.\r\n"
         "\r\n"},
    {42, "Could not open the backup file\r\n"
         "\r\n"},
    {49, "A severe problem was detected during the last download.\r\n"
         "Your vexa settings may be damaged\r\n"
         "\r\n"
         "Do you want to restore the last configuration backup to the modem?"},
    {51, "A file could not be opened,\r\n"
         "reinstall the program and check that all files are installed properly."},
    {52, "Error when reading file,\r\n"
         "The file was not found, or doesn't have a correct format."},
    {53, "Wrong file format"},
    {54, "The Wireless PC Card was removed.\r\n"
         "Reinsert the PC Card and retry the operation."},
    {55, "The Wireless PC Card is malfunctioning.\r\n"
         "Run Hardware Diagnostics.\r\n"
         "Contact your card supplier if the problem persists."},
    {56, "Cannot communicate with the radio modem.\r\n"
         "Prepare\\Retry new modem and retry the operation.\r\n"
         "Contact your modem supplier if the problem persists."},
    {57, "Error when reading or writing to the radio modem.\r\n"
         "Contact the supplier of the radio modem."},
    {58, "The radio modem is out of memory. Data in the settings file is too large\r\n"
         "Contact the supplier of the settings file."},
    {59, "Error when reading or writing to the radio modem.\r\n"
         "Prepare\\Retry modem and retry the operation.\r\n"
         "Contact the supplier of the radio modem if the problem persists."},
    {60, "The specified radio modem type is not in the Norvane Data File.\r\n"
         "Try another Norvane Data File."},
    {62, "Interrupted by user"},
    {63, "Cannot communicate with the radio modem, a protocol error occurred.\r\n"
         "Prepare\\Retry new modem and retry the operation.\r\n"
         "Contact the supplier of the modem if the problem persists."},
    {64, "The currently used radio modem does not match the configuration.\r\n"
         "Change to the original radio modem."},
    {66, "Unknown error."},
    {68, "WARNING!\r\n"
         "\r\n"
         "You are about to erase the current settings\r\n"
         "in the radio modem!\r\n"
         "Proceed to download?"},
    {69, "No Wireless PC card is found.\r\n"
         "Insert the Wireless PC Card \r\n"
         "into an empty PC Card slot before retrying."},
    {70, "The Wireless PC Card is busy in another application.\r\n"
         "Close that application and try again."},
    {71, "Error when preparing the radio modem!\r\n"
         "\r\n"},
    {75, "WARNING!\r\n"
         "\r\n"
         "You are about to erase the current settings\r\n"
         "in the radio modem!\r\n"
         "Proceed to download?"},
    {76, "The radio modem could not be opened!\r\n"
         "\r\n"},
    {77, "The serial port may be used by another application.\r\n"
         "Quit the application and retry the operation."},
    {78, "No radio modem was found on the selected COM port.\r\n"
         "\r\n"
         "Possible reasons could be\r\n"
         "* The default baud rate for QTAL (9600) have been changed\r\n"
         "* Radio modem could be in an undefined state, toggle power to modem and try again\r\n"
         "* Radio modem is not connected to the correct COM port\r\n"
         "* Faulty cables"},
    {79, "Remove the power cable, and then reinsert it.\r\n"
         "Press the \"Prepare\\Retry new modem\" button to try again."},
    {80, "This operation would interupt the current one, and could\r\n"
         "damage the settings in the modem.\r\n"
         "\r\n"
         "Are you sure you want to continue"},
    {81, "The RAD number is invalid.\r\n"
         "Set the RAD number in the range of\r\n"
         "100 000 to 16 777 216\n\r"},
    {82, "Error, no Java code, firmware or configuration file\r\n"
         "is selected for download to modem\r\n"
         "\r\n"},
    {83, "A file named backup.rcf already exists.\r\n"
         "Something went wrong when downloading\r\n"
         "a previous configuration to a modem.\r\n"
         "Download the backup.rcf file residing in the\r\n"
         "program directory where Quarnel was installed,\r\n"
         "to the damaged modem to restore the configuration.\r\n"
         "This message box will be displayed until the file\r\n"
         "backup.rcf is downloaded or deleted.\r\n"
         "\r\n"
         "The download operation will be aborted.\r\n"
         "\r\n"},
    {84, "Prepare\\Retry new modem and retry the operation.\r\n"
         "Contact your radio modem supplier if the problem persists."},
    {85, "Error while downloading the settings to the radio modem!\r\n"
         "\r\n"},
    {86, "The RSx is currently connected in configuration download mode. To enter firmware download mode for "
         "RSx, set the system connector pin 26 to ground (logical 0) at power on for the radio modem, and "
         "press the \"Prepeare/Retry new modem\" button."},
    {87, "The RSx is currently connected in firmware download mode. To enter configuration download mode for "
         "RSx, set the system connector pin 26 to floating or a logical 1 at power on for the radio modem, "
         "and press the \"Prepeare/Retry new modem\" button."},
    {88, "The radio modem is currently operating in QTAL mode,\r\n"
         "insert the programming adapter and try again"},
    {89, "Error when reading file,\r\n"
         "The file doesn't have a correct format for the current radio modem type\r\n"},
    {90, "Quarnel couldn't make out the model of the radio modem currently connected. Please choose the "
         "radio modem model currently connected in the dropdown list box below."},
};

struct Description {
    int code;
    unsigned id;
};

// Error numbers of the error manager and the texts that describe them.
constexpr Description kDescriptions[] = {
    {2, 51},  {3, 52},  {4, 89},  {5, 66},  {6, 53},  {9, 54},  {10, 55}, {11, 56},
    {12, 62}, {13, 63}, {14, 64}, {15, 69}, {16, 70}, {19, 57}, {20, 58}, {21, 59},
    {24, 60}, {25, 61}, {26, 66}, {28, 77}, {29, 79}, {30, 78}, {31, 84}, {32, 88},
};

} // namespace

const char* FindString(unsigned id) {
    auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                               [](const Entry& e, unsigned v) { return e.id < v; });
    return (it != std::end(kStrings) && it->id == id) ? it->text : nullptr;
}

int LoadString(unsigned id, char* buffer, int bufferSize) {
    if (!buffer || bufferSize <= 0) return 0;
    const char* text = FindString(id);
    std::size_t n = text ? std::strlen(text) : 0;
    if (n > static_cast<std::size_t>(bufferSize - 1)) n = static_cast<std::size_t>(bufferSize - 1);
    if (n > 0) std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

std::string LoadString(unsigned id) {
    char buffer[kStringBufferSize];
    int n = LoadString(id, buffer, kStringBufferSize);
    return std::string(buffer, static_cast<std::size_t>(n));
}

unsigned ErrorDescriptionId(int code) {
    for (const Description& d : kDescriptions)
        if (d.code == code) return d.id;
    return kUnknownErrorId;
}

} // namespace platform
